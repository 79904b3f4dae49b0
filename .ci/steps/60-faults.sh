#!/usr/bin/env bash
# The fault suite: the test daemon in a network namespace of its own, simulated USB servers
# in another, partitions through nftables, server crashes and reboots, a crowd of local
# clients, shutdown in every connection state. Prints its table of scenarios, expectations,
# outcomes and recovery times; any failed scenario fails CI. Bounded by the suite's own
# waits (about five minutes) and by the time-out below.
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
need_pkgs nftables
cmake --build build -j"$JOBS" --target kvp_faults
faults_log=$(mktemp)
set +e
timeout 900 build/tests/faults/kvp_faults >"$faults_log" 2>&1
faults_rc=$?
set -e
# The daemon's own log lines are long; the suite's lines, the table and failures are shown.
grep -v -E '^(INFO|WARN|ERR|WARNING):' "$faults_log" | tail -n 120
rm -f "$faults_log"
[ "$faults_rc" -eq 0 ] || { echo "fault suite failed ($faults_rc)"; exit 1; }
