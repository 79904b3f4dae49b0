#!/usr/bin/env bash
# All unit and process tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVP_SANITIZE=address,undefined
cmake --build build-asan -j"$JOBS"
# detect_stack_use_after_return keeps locals off the thread stacks: this toolchain's runtime
# otherwise trips over its own stack bookkeeping when a cancelled thread's stack is unwound
# (a failed internal check, exit 1, no report), and it catches more besides.
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 ctest --test-dir build-asan --output-on-failure -j"$JOBS"
