#!/usr/bin/env bash
# End to end against the real Linux kernel: tests/vm/run.sh boots a Debian kernel under
# qemu (software emulation, no network card) with vhci_hcd and usbip-vudc, and the
# production kv-usb-porthauler plugs a device that the kernel enumerates. It installs what
# it needs and keeps the kernel package in /var/cache/kvp-vm; about two minutes once the
# package is there (the first download took up to 2.5 minutes).
# Run by .ci/run from the top of the source tree.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
tests/vm/run.sh --build build-vm --timeout 600
