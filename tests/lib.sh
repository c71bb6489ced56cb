# shellcheck shell=bash
# What the test scripts share: the collector's, the check's, the daemons'
# and the alerting run's. Sourced.

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# True in the script's own shell, false in a shell forked for a job. A job's
# shell that a signal ends before it has started its command runs the EXIT
# trap too, so a trap that cleans up begins with "this_shell || exit;":
# otherwise such a job removes the files, or stops the daemons, that the test
# is still using.
this_shell() { [[ $BASHPID == "$$" ]]; }

# Runs the command until it succeeds, at most SECONDS long, every
# $poll_every seconds (0.1 unless the caller sets it).
until_true() {
    local seconds=$1 started=$SECONDS
    shift
    until "$@"; do
        ((SECONDS - started < seconds)) || return 1
        sleep "${poll_every:-0.1}"
    done
}

# The ids of the processes whose environment holds MARK=$1, on one line.
marked() {
    grep -lx "MARK=$1" -z /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | paste -sd ' ' || true
}
none_marked() { [[ -z $(marked "$1") ]]; }

# Sets namespace to the command that makes a mount namespace of the caller's
# own (a user namespace's too, without root), or tells ctest the check was
# skipped (exit 77) where none can be made.
mount_namespace_or_skip() {
    namespace=(unshare --mount)
    ((EUID == 0)) || namespace=(unshare --map-root-user --mount)
    if ! "${namespace[@]}" true 2>/dev/null; then
        echo "$1: skipped: no mount namespace can be made here (${namespace[*]})"
        exit 77
    fi
}
