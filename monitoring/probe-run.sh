# shellcheck shell=sh
# What one run of cephfs-probe means, for the textfile collector and the
# check_cephfs_client plugin alike. Sourced, never run: both scripts keep it
# beside them.
#
# The caller defines fail MESSAGE (does not return) and signalled STATUS
# (called on HUP, INT or TERM with 128+N, once the probe is ended; does not
# return), then calls:
#
#   probe_seconds_ok SECONDS
#       true when SECONDS is a time limit probe_run takes
#   probe_run_prepare DIRECTORY PREFIX
#       removes what killed runs left in DIRECTORY, sets the traps, and makes
#       and locks this run's directory, $run (DIRECTORY/PREFIX.XXXXXX)
#   probe_run PROBE SECONDS GRACE ERRORS
#       runs PROBE (a path) once; after SECONDS it gets TERM, GRACE seconds
#       later KILL. Its stderr goes to the file ERRORS, or to ours if empty.
#       Sets status (the exit status; 124 when it ran out of time), number
#       (the canonical int it printed, or empty), usable (1 when it exited 0
#       and printed 0, else 0), duration (seconds, to the microsecond),
#       finished (nanoseconds since the epoch) and finished_seconds (seconds
#       since the epoch, to the millisecond)
#
# $run and everything in it go when the script exits, however it exits.

# Whether $1 is a time limit a run takes: a whole number of seconds from 1
# to 999999. The length first: a pattern over a long argument is slow in
# some shells.
probe_seconds_ok() {
    case ${#1}:$1 in
    [1-6]:[1-9] | [1-6]:[1-9]*[0-9]) ;;
    *) return 1 ;;
    esac
    case $1 in *[!0-9]*) return 1 ;; esac
}

probe_running=
probe_watchdog=
run=
# Ends a process and everything in its process group: first the process, so
# that one not yet in a group of its own dies, then the group it made.
probe_end() {
    kill -s "$1" "$2" 2>/dev/null
    kill -s "$1" -- "-$2" 2>/dev/null
}
probe_stop() {
    [ -z "$probe_running" ] || probe_end KILL "$probe_running"
    [ -z "$probe_watchdog" ] || probe_end KILL "$probe_watchdog"
    [ -z "$run" ] || rm -rf "$run"
}
probe_finish() {
    probe_stop
    run=
    trap - EXIT
    signalled "$1"
}

probe_run_prepare() {
    for tool in setsid flock; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool (util-linux) is not in PATH ($PATH)"
    done
    # What a run that was killed left behind: its directory, over a minute
    # old, ours and locked by no live run. A new run's is younger, and locked
    # a moment after.
    # Looked for by the shell first: most runs find none, and need no find.
    for probe_left in "$1/$2".*; do
        [ -d "$probe_left" ] || continue
        find "$1" -mindepth 1 -maxdepth 1 -type d -name "$2.*" -user "$(id -u)" -mmin +1 \
            -exec flock -n {} rm -rf {} \; 2>/dev/null
        break
    done
    trap 'probe_stop' EXIT
    trap 'probe_finish 129' HUP
    trap 'probe_finish 130' INT
    trap 'probe_finish 143' TERM
    # Everything of this run lives in one directory, held locked for as long
    # as the run (or a probe it left) has it open.
    run=$(mktemp -d "$1/$2.XXXXXX" 2>/dev/null) || fail "cannot write to $1"
    exec 8<"$run"
    flock -n 8 || fail "cannot lock $run"
    # A write that cannot land (a full disk, a file size limit) is this run's
    # fault, not the probe's: one is tried before the probe writes its answer
    # there, and fails with an error rather than a signal.
    trap '' XFSZ
    { printf 0 >"$run/writable" && [ -s "$run/writable" ]; } 2>/dev/null || fail "cannot write to $1"
}

# shellcheck disable=SC2034 # what it sets is for the caller
probe_run() {
    # The probe in a session and process group of its own (setsid execs it in
    # place, so its process id names the group), so that it and whatever it
    # started end together. The watchdog is a group of its own too: after the
    # time limit it marks the run as timed out, then ends the probe's group.
    read -r probe_started_up _ </proc/uptime || fail "cannot read /proc/uptime"
    probe_started=$(date +%s%N)
    # A signal between a start and the line that keeps its process id would
    # find no id to end: until both ids are kept, a signal is only noted.
    probe_caught=
    trap 'probe_caught=129' HUP
    trap 'probe_caught=130' INT
    trap 'probe_caught=143' TERM
    if [ -n "$4" ]; then
        setsid "$1" >"$run/answer" 2>"$4" &
    else
        setsid "$1" >"$run/answer" &
    fi
    probe_running=$!
    # shellcheck disable=SC2016 # the watchdog's own shell expands its arguments
    setsid sh -c 'sleep "$1" || exit; : >"$2"; kill -s TERM -- "-$3" 2>/dev/null || exit 0; sleep "$4"; kill -s KILL -- "-$3" 2>/dev/null' \
        watchdog "$2" "$run/expired" "$probe_running" "$3" </dev/null >/dev/null 2>&1 &
    probe_watchdog=$!
    trap 'probe_finish 129' HUP
    trap 'probe_finish 130' INT
    trap 'probe_finish 143' TERM
    [ -z "$probe_caught" ] || probe_finish "$probe_caught"
    wait "$probe_running"
    status=$?
    finished=$(date +%s%N)
    read -r probe_finished_up _ </proc/uptime || fail "cannot read /proc/uptime"
    # Whatever the probe started and left running ends with it.
    kill -s KILL -- "-$probe_running" 2>/dev/null
    probe_running=
    probe_end KILL "$probe_watchdog"
    wait "$probe_watchdog" 2>/dev/null
    probe_watchdog=
    [ ! -e "$run/expired" ] || status=124

    # A result only for a canonical int: at most 11 bytes, all of them digits
    # or a minus, read only then; no leading zeros, no "-0", within range.
    # Anything else (a NUL, a newline, a long run of digits) is no result.
    # The shell drops a NUL and trailing newlines from what cat gives it: a
    # length short of the file's size means such a byte was there.
    probe_size=$(($(wc -c <"$run/answer"))) || fail "cannot read the probe's answer"
    number=
    if [ "$probe_size" -ge 1 ] && [ "$probe_size" -le 11 ]; then
        probe_output=$(cat "$run/answer") || fail "cannot read the probe's answer"
        [ ${#probe_output} -eq "$probe_size" ] || probe_output=
        case $probe_output in
        0 | [1-9] | [1-9]*[0-9] | -[1-9] | -[1-9]*[0-9])
            probe_digits=${probe_output#-}
            case $probe_digits in
            *[!0-9]*) ;;
            *)
                probe_limit=2147483647
                [ "$probe_output" = "$probe_digits" ] || probe_limit=2147483648
                [ ${#probe_digits} -le 10 ] && [ "$probe_digits" -le "$probe_limit" ] && number=$probe_output
                ;;
            esac
            ;;
        esac
    fi
    usable=0
    [ "$status" -eq 0 ] && [ "$number" = 0 ] && usable=1

    # The wall clock gives the nanoseconds, but may be stepped while the probe
    # runs; the boot clock (/proc/uptime, to 10 ms) is not. Where the two
    # disagree by more than the boot clock's resolution, the boot clock's is
    # the duration.
    probe_times=$(awk -v s="$probe_started" -v f="$finished" -v su="$probe_started_up" -v fu="$probe_finished_up" 'BEGIN {
            wall = (f - s) / 1e9; boot = fu - su
            if (wall < 0 || wall - boot > 0.02 || boot - wall > 0.02) wall = boot
            printf "%.6f %.3f", wall, f / 1e9
        }') || fail "cannot compute how long the probe ran"
    duration=${probe_times% *}
    finished_seconds=${probe_times#* }
}
