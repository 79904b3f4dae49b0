#!/usr/bin/env bash
# Every libFuzzer target, built with clang under ASan+UBSan, run for a bounded time from
# its committed seed corpus. Any crash, leak or sanitizer report fails CI.
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
FUZZ_SECONDS=${KVP_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
    -DKVP_FUZZ=ON -DKVP_TESTS=OFF -DKVP_SANITIZE=address,undefined
cmake --build build-fuzz -j"$JOBS"
for target in build-fuzz/tests/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target" _fuzz)
    work=$(mktemp -d)
    [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/"
    echo "--- fuzz $name for ${FUZZ_SECONDS}s"
    "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$work" 2>&1 | tail -n 15
    rc=${PIPESTATUS[0]}
    rm -rf "$work"
    [ "$rc" -eq 0 ] || { echo "fuzz target $name failed"; exit 1; }
done
