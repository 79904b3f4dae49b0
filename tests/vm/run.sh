#!/usr/bin/env bash
# End-to-end run against the real Linux kernel: boots a Debian kernel under qemu (software
# emulation, no network card) with vhci_hcd and usbip-vudc loaded, starts the simulated USB
# server in the guest with devices backed by in-kernel USB gadgets, and drives the
# production kv-usb-porthauler (real paths: /var/run, /tmp, /sys, /proc/modules,
# /dev/kmsg) through the scenarios of tests/vm/scenarios.sh. Prints the transcript and
# exits 0 when every scenario passed.
#
# Run from anywhere: tests/vm/run.sh [options] (as root; any other user runs it again
# through sudo)
#   --build DIR       static build directory (default: <source>/build-vm)
#   --out DIR         run directory: initramfs, serial log (default: <build>/run)
#   --scenarios LIST  comma-separated scenario numbers (default: all, 1-7 and 9; 8,
#                     the benchmark of plug -b to the enumerated device, only when named)
#   --no-build        reuse the binaries of an earlier build
#   --timeout S       time bound of the guest in seconds (default: 600)
#   --quiet           print only the summary, not the live transcript
# The kernel package is kept in $KVP_VM_CACHE (default /var/cache/kvp-vm) for later runs.
set -euo pipefail
ARGS=("$@")

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=$SRC/build-vm
OUT=
SCENARIOS=all
DO_BUILD=1
TIME_LIMIT=600
QUIET=0
CACHE=${KVP_VM_CACHE:-/var/cache/kvp-vm}

while [ $# -gt 0 ]; do
    case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --scenarios) SCENARIOS=$2; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --timeout) TIME_LIMIT=$2; shift 2 ;;
    --quiet) QUIET=1; shift ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
case "$SCENARIOS" in all | [0-9]*) ;; *) echo "run.sh: bad --scenarios $SCENARIOS" >&2; exit 2 ;; esac
[ -n "$OUT" ] || OUT=$BUILD/run
say() { echo "[vm] $*"; }

# Root is needed (it installs packages and reads the kernel package): a machine where the
# user is root may have no sudo at all, so sudo is asked only by any other user.
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "run.sh: must run as root (it installs packages and reads the kernel package)" >&2
        exit 2
    fi
    exec sudo -- "$HERE/$(basename "$0")" "${ARGS[@]}"
fi

# need_pkgs: installs the named Debian packages that are missing (says which through say).
# shellcheck source=../../.ci/lib.sh
. "$SRC/.ci/lib.sh"
need_pkgs --no-install-recommends qemu-system-x86 busybox-static cpio cmake g++ make libgtest-dev

# --- the kernel: the image package linux-image-amd64 depends on, fetched, never installed
kernel_pkg() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
mkdir -p "$CACHE"
PKG=$(kernel_pkg || true)
if [ -z "$PKG" ]; then
    apt-get update -q >/dev/null; KVP_APT_UPDATED=1
    PKG=$(kernel_pkg || true)
fi
DEB=
if [ -n "$PKG" ]; then
    DEB=$(ls -1 "$CACHE/${PKG}"_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -z "$DEB" ]; then
        say "downloading $PKG into $CACHE"
        (cd "$CACHE" && timeout 900 apt-get download -q "$PKG")
        DEB=$(ls -1 "$CACHE/${PKG}"_*.deb | sort -V | tail -n 1)
    fi
else
    # No package index at all: use what an earlier run left in the cache.
    DEB=$(ls -1 "$CACHE"/linux-image-[0-9]*.deb 2>/dev/null | sort -V | tail -n 1 || true)
fi
[ -n "$DEB" ] || { echo "run.sh: no kernel package found" >&2; exit 1; }
KDIR=$CACHE/$(basename "$DEB" .deb)
if [ ! -f "$KDIR/.unpacked" ]; then
    say "unpacking $(basename "$DEB")"
    rm -rf "$KDIR"
    dpkg-deb -x "$DEB" "$KDIR"
    touch "$KDIR/.unpacked"
fi
KVER=$(ls -1 "$KDIR/lib/modules" | sort -V | tail -n 1)
VMLINUZ=$KDIR/boot/vmlinuz-$KVER
[ -f "$VMLINUZ" ] || { echo "run.sh: $VMLINUZ missing" >&2; exit 1; }

# --- static copies of the product and of the simulated USB server
if [ "$DO_BUILD" = 1 ]; then
    say "building kv-usb-porthauler and usbsrv-sim (static) in $BUILD"
    mkdir -p "$BUILD"
    cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_EXE_LINKER_FLAGS=-static >"$BUILD/vm-cmake.log" 2>&1 ||
        { cat "$BUILD/vm-cmake.log"; exit 1; }
    cmake --build "$BUILD" -j"$JOBS" --target kv-usb-porthauler usbsrv-sim kvp-bench-vm-plug \
        >"$BUILD/vm-build.log" 2>&1 || { tail -n 40 "$BUILD/vm-build.log"; exit 1; }
fi
PROD=$BUILD/kv-usb-porthauler
SIM=$(find "$BUILD/tests/sim" -maxdepth 1 -name usbsrv-sim -type f 2>/dev/null | head -n 1)
[ -x "$PROD" ] && [ -n "$SIM" ] || { echo "run.sh: binaries missing in $BUILD" >&2; exit 1; }

# --- the initramfs
R=$OUT/rootfs
rm -rf "$R"
mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,var/run,etc/kvp-vm,lib/modules/"$KVER"}

# Copies a program; a dynamically linked one brings the libraries ldd names.
install_prog() {
    local src=$1 dst=$2 lib
    install -m 755 "$src" "$R$dst"
    if ldd "$src" >/dev/null 2>&1; then
        for lib in $(ldd "$src" | grep -o '/[^ ]*'); do
            mkdir -p "$R$(dirname "$lib")"
            cp -L "$lib" "$R$lib"
        done
    fi
}
install_prog "$(command -v busybox)" /bin/busybox
ln -s busybox "$R/bin/sh"
install_prog "$PROD" /usr/sbin/kv-usb-porthauler
install_prog "$SIM" /usr/bin/usbsrv-sim
BENCH=$BUILD/bench/kvp-bench-vm-plug
if [ -x "$BENCH" ]; then install_prog "$BENCH" /usr/bin/kvp-bench-vm-plug; fi

# Modules in load order, at their paths below /lib/modules/<version>, so that the
# guest's modinfo and modprobe find them too.
MODULES="usb-common usbcore usbip-core vhci-hcd configfs udc-core libcomposite usbip-vudc usb_f_ss_lb"
ORDER=$KDIR/lib/modules/$KVER/modules.order
: >"$R/etc/kvp-vm/modules"
for m in $MODULES; do
    rel=$(grep -E "/(${m}|${m//-/_}|${m//_/-})\.ko(\.[a-z]+)?$" "$ORDER" | head -n 1 || true)
    [ -n "$rel" ] || { echo "run.sh: module $m not in $KVER" >&2; exit 1; }
    mkdir -p "$R/lib/modules/$KVER/$(dirname "$rel")"
    case "$rel" in
    *.ko) cp "$KDIR/lib/modules/$KVER/$rel" "$R/lib/modules/$KVER/$rel" ;;
    *.ko.xz) xz -dc "$KDIR/lib/modules/$KVER/$rel" >"$R/lib/modules/$KVER/${rel%.xz}"; rel=${rel%.xz} ;;
    *.ko.zst) zstd -dc "$KDIR/lib/modules/$KVER/$rel" >"$R/lib/modules/$KVER/${rel%.zst}"; rel=${rel%.zst} ;;
    esac
    echo "/lib/modules/$KVER/$rel" >>"$R/etc/kvp-vm/modules"
done
busybox depmod -b "$R" "$KVER"

install -m 755 "$HERE/init" "$R/init"
install -m 755 "$HERE/scenarios.sh" "$R/etc/kvp-vm/scenarios.sh"
install -m 644 "$HERE/sim.conf" "$R/etc/kvp-vm/sim.conf"
INITRD=$OUT/initramfs.cpio.gz
(cd "$R" && find . | cpio -o -H newc --quiet) | gzip -6 >"$INITRD"
say "kernel $KVER, initramfs $(du -h "$INITRD" | cut -f1), scenarios: $SCENARIOS"

# --- boot; the guest reports through the serial console and the isa-debug-exit port
LOG=$OUT/serial.log
say "booting (qemu -accel tcg -nic none, at most ${TIME_LIMIT}s)"
start=$(date +%s)
set +e
QEMU=(timeout -k 10 "$TIME_LIMIT" qemu-system-x86_64 -accel tcg -smp 1 -m 512
    -display none -monitor none -serial stdio -no-reboot -nic none
    -device isa-debug-exit,iobase=0xf4,iosize=4
    -kernel "$VMLINUZ" -initrd "$INITRD"
    -append "console=ttyS0 quiet loglevel=1 panic=-1 kvp_scenarios=$SCENARIOS")
if [ "$QUIET" = 1 ]; then
    "${QEMU[@]}" </dev/null 2>&1 | tr -d '\r' >"$LOG"
else
    "${QEMU[@]}" </dev/null 2>&1 | tr -d '\r' | tee "$LOG"
fi
rc=${PIPESTATUS[0]}
set -e
took=$(($(date +%s) - start))

# isa-debug-exit: the guest writes 0x10 (passed) or 0x11 (failed); qemu exits with
# (value << 1) | 1, so 33 or 35.
echo
say "guest ran ${took}s, qemu exit code $rc; serial log: $LOG"
grep -E '^(PASS|FAIL|MEASURE) ' "$LOG" | sed 's/^/[vm]   /' || true
# The plugged device as the daemon's status table and the kernel showed it.
view=$(sed -n '/^=== 2:/,/^=== 3:/p' "$LOG" | grep -E '^    (Host |---|127\.|kernel\|)' || true)
if [ -n "$view" ]; then
    say "the plugged device, as 'status' and the kernel showed it:"
    echo "$view"
fi
verdict=$(grep -E '^VERDICT ' "$LOG" | tail -n 1 || true)
if [ "$rc" = 33 ] && [ "$verdict" = "VERDICT passed" ]; then
    say "all scenarios passed"
    exit 0
fi
case "$rc" in
33 | 35) ;;
124 | 137) say "the guest did not finish within ${TIME_LIMIT}s" ;;
*) say "the guest ended without a verdict (qemu exit code $rc)" ;;
esac
say "FAILED${verdict:+: $verdict}"
exit 1
