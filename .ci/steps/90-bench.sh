#!/usr/bin/env bash
# Benchmarks: print the figures of the daemon on every run (they never fail CI for being
# slow; only a benchmark that cannot run at all does). The idle figure is shortened to
# KVP_BENCH_IDLE_S (default 30 s here; the README command runs the full 60 s). The
# virtual machine figure boots the guest of tests/vm/run.sh once more (about a minute,
# reusing build-vm of the step before).
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
need_pkgs iproute2
cmake --build build -j"$JOBS" --target kvp-bench
timeout 1500 build/bench/kvp-bench --idle-seconds "${KVP_BENCH_IDLE_S:-30}"
