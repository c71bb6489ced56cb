#!/usr/bin/env bash
# The proofs' own machinery, where a fault would fail or hang CI rather than
# the product: what each check below names.
#   tools.sh SOURCE_DIR CHECK
#
# sbuild-retry: sbuild is tried again when, and only when, its session was cut
# by a SIGPIPE, wherever sbuild wrote that (0.85 writes it to the .build log
# only). The stand-in for sbuild writes its logs as sbuild does.
#
# failures: what a failed step's log shows in CI's: a failed test's output,
# or the first error line beside the tail, where a tool's teardown can bury
# the cause thousands of lines up.
#
# background-interrupt: a script started as a background job of a
# non-interactive shell, which starts it with SIGINT ignored, still acts on
# SIGINT once it has sourced proofs/signals.sh.
set -euo pipefail
source_dir=$1
# shellcheck source=lib.sh
. "$source_dir/tests/lib.sh"
scratch=$(mktemp -d)
trap 'this_shell || exit; rm -rf "$scratch"' EXIT

case $2 in
sbuild-retry)
    # shellcheck source=../proofs/sbuild.sh
    . "$source_dir/proofs/sbuild.sh"
    say() { printf '%s\n' "$*" >>"$scratch/said"; }
    log() { : >"$1" && printf '%s' "$1"; }
    # Each try takes the next of $outcomes: "ok", or where the cut is written.
    # It runs in a subshell, so the tries are counted in a file.
    as_builder() {
        local tries dated=cephfs-probe_1.0_amd64-20270101T000000Z.build
        tries=$(($(cat "$scratch/tries") + 1))
        echo "$tries" >"$scratch/tries"
        local outcome=${outcomes[tries - 1]}
        printf 'I: sbuild of try %s\n' "$tries" >"$dated"
        ln -sf "$dated" cephfs-probe_1.0_amd64.build
        case $outcome in
        ok) return 0 ;;
        build-log) echo 'E: ABORT: Received PIPE signal (requesting cleanup and shutdown)' >>"$dated" ;;
        stdout) echo 'E: ABORT: Received PIPE signal (requesting cleanup and shutdown)' ;;
        other) echo 'E: Error creating chroot session: skipping cephfs-probe' >>"$dated" ;;
        esac
        return 1
    }
    # Each row: what happens, the tries' outcomes, the status, how many tries.
    row() {
        local what=$1 expected_status=$3 expected_tries=$4 status=0 dir tries
        read -r -a outcomes <<<"$2"
        echo 0 >"$scratch/tries"
        # A directory of its own: two $RANDOMs can be the same.
        dir=$(mktemp -d "$scratch/row.XXXXXX")
        run_sbuild "$dir" "$scratch/cephfs-probe_1.0.dsc" --dist=bookworm || status=$?
        tries=$(cat "$scratch/tries")
        [[ $status == "$expected_status" && $tries == "$expected_tries" ]] ||
            fail "$what: status $status after $tries tries, expected $expected_status after $expected_tries"
        # The first try's log is kept beside the second's, which is the one read.
        if ((tries == 2)); then
            grep -q 'try 2' "$dir/cephfs-probe_1.0_amd64.build" || fail "$what: the .build log read is not the last try's"
            ls "$dir"/*.first-build.log >/dev/null 2>&1 || fail "$what: the first try's .build log is gone"
        fi
        echo "$what: status $status, $tries tries"
    }
    row "passes" "ok" 0 1
    row "cut, said only in the .build log (sbuild 0.85)" "build-log ok" 0 2
    row "cut, said on stdout" "stdout ok" 0 2
    row "cut twice" "build-log build-log" 1 2
    row "another failure" "other ok" 1 1
    grep -q 'Received PIPE signal' "$scratch/said" || fail "the retry did not say why"
    ;;
background-interrupt)
    # shellcheck disable=SC2016 # the script's own shell expands these
    printf '%s\n' '#!/usr/bin/env bash' '. "$1/proofs/signals.sh"' \
        'trap '"'"'echo interrupted >"$2/said"; kill "$!"; exit 130'"'"' INT' 'echo "$$" >"$2/ready"' \
        'sleep 60 >/dev/null 2>&1 & wait' \
        >"$scratch/script"
    chmod 755 "$scratch/script"
    # As `cmd &` in a script, and a CI runner's non-interactive shell, start it.
    bash -c '"$1" "$2" "$3" & wait' background "$scratch/script" "$source_dir" "$scratch" &
    job=$!
    until_true 30 test -s "$scratch/ready" || fail "the script never started"
    kill -INT "$(cat "$scratch/ready")"
    until_true 30 test -s "$scratch/said" || { kill -KILL "$(cat "$scratch/ready")"; fail "SIGINT was ignored"; }
    wait "$job" || true
    echo "a background job's script acted on SIGINT: $(cat "$scratch/said")"
    ;;
failures)
    {
        echo "DEBUG: Command failed (status=100), but ignoring error: ['apt-cache', 'show', 'cephfs-probe']"
        echo 'INFO: PASS: Installation and purging test.'
        echo 'ERROR: Command failed (status=32): umount /srv/root/dev/shm'
        echo '  umount: /srv/root/dev/shm: target is busy.'
        for n in $(seq 2000); do echo "DEBUG: retry $n"; done
        echo 'Traceback (most recent call last):'
        echo 'RecursionError: maximum recursion depth exceeded'
    } >"$scratch/teardown.log"
    shown=$("$source_dir/proofs/failures.sh" "$scratch/teardown.log")
    grep -qx 'first error line: 3:ERROR: Command failed (status=32): umount /srv/root/dev/shm' <<<"$shown" ||
        fail "the cause is not shown: $(head -n 1 <<<"$shown")"
    grep -qx 'RecursionError: maximum recursion depth exceeded' <<<"$shown" || fail "the tail is not shown"
    printf '%s\n' 'Start 1: A' '1/2 Test #1: A ....***Failed  0.1 sec' 'FAIL: the reason' 'Start 2: B' \
        '2/2 Test #2: B ....   Passed' 'The following tests FAILED:' '1 - A (Failed)' >"$scratch/ctest.log"
    shown=$("$source_dir/proofs/failures.sh" "$scratch/ctest.log")
    grep -qx 'FAIL: the reason' <<<"$shown" || fail "a failed test's output is not shown"
    ! grep -q 'Passed' <<<"$shown" || fail "a passing test is shown"
    echo "a teardown's log shows its first error; a test run's, its failed test"
    ;;
*)
    fail "no such check: $2"
    ;;
esac
