# shellcheck shell=bash
# Shared by .ci/run, each step of .ci/steps/ and tests/vm/run.sh: source it, never run it.
# It sets no shell options and changes no directory; each script does that itself.

# Parallel build and test jobs; a caller's own JOBS wins.
JOBS=${JOBS:-$(nproc)}
export JOBS

# Installs the named Debian packages that are not installed yet; leading arguments that
# begin with "-" are passed to apt-get install. The package lists are refreshed once per
# run, and only when something must be installed. A script that defines say() is told
# what is installed.
need_pkgs() {
    local opts=() missing=() p
    while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
        opts+=("$1")
        shift
    done
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if declare -F say >/dev/null; then say "installing ${missing[*]}"; fi
    if [ -z "${KVP_APT_UPDATED:-}" ]; then
        apt-get update -q
        KVP_APT_UPDATED=1
        export KVP_APT_UPDATED
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${opts[@]}" "${missing[@]}"
}
