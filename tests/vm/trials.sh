#!/usr/bin/env bash
# Runs the same scenarios in several guests at once and counts how often each check
# failed: how the power-cycle road's failure rate was measured (tests/vm/README.md).
# Usage (as root, after one tests/vm/run.sh has built build-vm/):
#   tests/vm/trials.sh [-n GUESTS] [--scenarios LIST] [--build DIR]
# Defaults: 8 guests (at most 16), scenario 5 (scenario 1 always runs).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
N=8 SCENARIOS=5 BUILD=$(cd "$HERE/../.." && pwd)/build-vm
while [ $# -gt 0 ]; do
    case "$1" in
    -n) N=$2; shift 2 ;;
    --scenarios) SCENARIOS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    *) echo "trials.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
case "$N" in [1-9] | 1[0-6]) ;; *) echo "trials.sh: -n takes 1 to 16" >&2; exit 2 ;; esac
WORK=$(mktemp -d /tmp/kvp-vm-trials.XXXXXX)
pids=()
for i in $(seq 1 "$N"); do
    "$HERE/run.sh" --build "$BUILD" --no-build --quiet --scenarios "$SCENARIOS" \
        --out "$WORK/$i" --timeout 400 >"$WORK/$i.out" 2>&1 &
    pids+=($!)
done
failed=0
for i in $(seq 1 "$N"); do
    wait "${pids[$((i - 1))]}" || failed=$((failed + 1))
    echo "guest $i: $(grep -cE '^PASS ' "$WORK/$i/serial.log" || true) passed," \
        "$(grep -cE '^FAIL ' "$WORK/$i/serial.log" || true) failed" \
        "$(grep -E '^MEASURE ' "$WORK/$i/serial.log" | sed 's/^MEASURE /| /' | tr '\n' ' ')"
done
echo "failed checks over all guests:"
cat "$WORK"/*/serial.log | grep -E '^FAIL ' | sort | uniq -c || echo "   none"
echo "guests that failed: $failed of $N (logs in $WORK)"
[ "$failed" = 0 ]
