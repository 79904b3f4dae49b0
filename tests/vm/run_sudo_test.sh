#!/usr/bin/env bash
# run.sh started by a user other than root runs itself again through sudo, with its
# arguments; without sudo it says that it needs root. Run as a user that is not root
# (setpriv to nobody when this runs as root); sudo is a stand-in that only notes its
# arguments, so nothing of the real run starts. Exit 77: cannot change user here.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)

as_user=()
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null 2>&1 || { echo "no setpriv to drop privileges"; exit 77; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

T=$(mktemp -d /tmp/kvp-runsh-XXXXXX)
trap 'rm -rf "$T"' EXIT
chmod 755 "$T"
mkdir -m 755 "$T/vm" "$T/with-sudo" "$T/without-sudo"
mkdir -m 777 "$T/notes"
cp "$SRC/tests/vm/run.sh" "$T/vm/run.sh"
chmod 755 "$T/vm/run.sh"
cat >"$T/with-sudo/sudo" <<STUB
#!/bin/sh
printf '%s\n' "\$@" >"$T/notes/sudo-args"
exit 0
STUB
chmod 755 "$T/with-sudo/sudo"
# Only the tools run.sh needs before its root check; no sudo among them.
for tool in bash env id dirname basename nproc; do
    ln -s "$(command -v "$tool")" "$T/without-sudo/$tool"
    ln -s "$(command -v "$tool")" "$T/with-sudo/$tool"
done

fail=0
check() { # what, condition...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

rc=0
out=$("${as_user[@]}" "$T/with-sudo/env" PATH="$T/with-sudo" "$T/vm/run.sh" --scenarios 1 --quiet 2>&1) || rc=$?
check "through sudo: exit status of sudo (0), got $rc: $out" [ "$rc" = 0 ]
expected=$(printf '%s\n' -- "$T/vm/run.sh" --scenarios 1 --quiet)
got=$(cat "$T/notes/sudo-args" 2>/dev/null || true)
check "through sudo with its own path and arguments, got: $got" [ "$got" = "$expected" ]

rc=0
out=$("${as_user[@]}" "$T/without-sudo/env" PATH="$T/without-sudo" "$T/vm/run.sh" --quiet 2>&1) || rc=$?
check "without sudo: exit status 2, got $rc" [ "$rc" = 2 ]
check "without sudo: says it needs root, got: $out" \
    [ "$out" = "run.sh: must run as root (it installs packages and reads the kernel package)" ]
exit $fail
