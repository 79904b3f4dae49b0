#!/usr/bin/env bash
# Every test again under ThreadSanitizer: the daemon's threads (supervision loop, kernel-log
# monitor, command server, connection threads) and the test helpers' own threads. The whole
# suite takes seconds, so nothing is left out. No suppressions: a report is a fault.
#
# Each instrumented process (test programs, and the daemons and user commands they start)
# writes its reports to a file of its own below $tsan_logs; a process with a report also
# exits with status 66. The step fails when any test fails or any report was written, so a
# race inside a daemon that a test merely stopped is caught as well.
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVP_SANITIZE=thread
cmake --build build-tsan -j"$JOBS"
tsan_logs=$(mktemp -d)
tsan_rc=0
TSAN_OPTIONS="log_path=$tsan_logs/report second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" || tsan_rc=$?
if compgen -G "$tsan_logs/report*" > /dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$tsan_logs"/report*
    tsan_rc=1
fi
rm -rf "$tsan_logs"
[ "$tsan_rc" -eq 0 ] || { echo "ThreadSanitizer step failed"; exit 1; }
