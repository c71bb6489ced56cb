#!/usr/bin/env bash
# The textfile collector against the real engine: Debian's node_exporter on
# 127.0.0.1 with only its textfile collector, scraped over HTTP; and the
# alert rules through promtool. One check per call, named by the last argument.
#   prometheus/test.sh SOURCE_DIR INSTALLED_PROBE STANDIN_DIR CHECK
set -euo pipefail
source_dir=$1 probe=$2 standin_dir=$3 check=$4
# ctest points this at the collector it installed, the package's tests at the packaged one.
collector=${CEPHFS_PROBE_COLLECTOR:?the collector to test}

# shellcheck source=../tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"

scratch=$(mktemp -d)
exporter=
stop_exporter() {
    if [[ -n $exporter ]]; then
        kill "$exporter" 2>/dev/null || true
        wait "$exporter" 2>/dev/null || true
        exporter=
    fi
}
trap 'this_shell || exit; stop_exporter; rm -rf "$scratch"' EXIT
mkdir "$scratch/textfile"

# Whether the socket listening on 127.0.0.1:$port is our node_exporter's:
# another case's, on the same port by chance, answers scrapes too, while
# ours fails to bind and ends.
ours() {
    local hex inode
    printf -v hex '0100007F:%04X' "$port"
    inode=$(awk -v a="$hex" '$2 == a && $4 == "0A" { print $10; exit }' /proc/net/tcp)
    [[ -n $inode ]] && find "/proc/$exporter/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q .
}

# node_exporter on a free loopback port, serving the scratch textfile
# directory. One that ends (the port was taken) is tried on another; one that
# runs is waited for until it answers, for up to 60 s, however slowly a
# loaded machine starts it.
exporter_args=(--collector.disable-defaults --collector.textfile)
start_exporter() {
    local started
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + RANDOM % 40000))
        prometheus-node-exporter --web.listen-address="127.0.0.1:$port" "${exporter_args[@]}" \
            --collector.textfile.directory="$scratch/textfile" >"$scratch/exporter.log" 2>&1 &
        exporter=$!
        started=$SECONDS
        while ((SECONDS - started < 60)); do
            scrape >/dev/null 2>&1 && ours && return 0
            kill -0 "$exporter" 2>/dev/null || break
            sleep 0.1
        done
        stop_exporter
    done
    cat "$scratch/exporter.log" >&2
    fail "node_exporter did not start"
}

# GET /metrics over plain HTTP/1.0, which closes the connection when done:
# every line, or those of ours and the textfile collector's error.
scrape_all() {
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    # A bound for a hang, far past a loaded machine's slowest answer.
    reply=$(timeout 30 cat <&3)
    exec 3>&-
    [[ $reply == "HTTP/1.0 200"* || $reply == "HTTP/1.1 200"* ]] || return 1
    printf '%s\n' "$reply" | tr -d '\r'
}
scrape() { scrape_all | grep -E '^(cephfs_probe_|node_textfile_scrape_error)'; }

# The scrape must hold exactly these lines, besides the ones that vary.
expect_scrape() {
    local expected=$1 got
    got=$(scrape | grep -vE '^cephfs_probe_(duration_seconds|last_run_timestamp_seconds|last_success_timestamp_seconds|collector_info|libcephfs_info)')
    printf '%s\n' "$got"
    [[ $got == "$expected" ]] || fail "expected:"$'\n'"$expected"
    scrape | grep -qE '^cephfs_probe_duration_seconds [0-9.e+-]+$' || fail "no duration"
    scrape | grep -qE '^cephfs_probe_last_run_timestamp_seconds [0-9.e+]+$' || fail "no time stamp"
}

# True once process $1 runs the collector, not the shell or env before it.
running_collector() { [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline") == *"$collector"* ]] && [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline") != env* ]]; }
# Runs COMMAND... in the background as a child of a waiter that writes the
# child's process id to $scratch/waited.pid and, once it ends, how it ended to
# $scratch/waited.end: "exit N" or "signal NAME". Only the waiter sees the
# difference that a shell's 128+N hides.
waited() {
    rm -f "$scratch/waited.pid" "$scratch/waited.end"
    /usr/bin/python3 -c '
import os, signal, subprocess, sys
child = subprocess.Popen(sys.argv[2:], restore_signals=True)
with open(sys.argv[1] + ".pid.new", "w") as f: f.write(str(child.pid))
os.rename(sys.argv[1] + ".pid.new", sys.argv[1] + ".pid")
code = child.wait()
with open(sys.argv[1] + ".end.new", "w") as f:
    f.write("signal " + signal.Signals(-code).name if code < 0 else "exit %d" % code)
os.rename(sys.argv[1] + ".end.new", sys.argv[1] + ".end")
' "$scratch/waited" "$@" &
}

# The labels the info metric should have for a probe run with LD_LIBRARY_PATH
# $1 (empty: unset), by Debian's own tools rather than ours: the file ldd
# says the loader gives the probe, and the version of the package dpkg says
# owns it, if one does.
expected_labels() {
    local found owner version=
    if [[ -n $1 ]]; then
        found=$(LD_LIBRARY_PATH=$1 ldd "$probe" | awk '$1 == "libcephfs.so.2" { print $3 }')
    else
        found=$(env -u LD_LIBRARY_PATH ldd "$probe" | awk '$1 == "libcephfs.so.2" { print $3 }')
    fi
    found=$(realpath "$found")
    if owner=$(dpkg-query -S "$found" 2>/dev/null); then
        version=$(dpkg-query -W -f='${Version}' "${owner%%: *}")
    fi
    printf 'path="%s"%s' "$found" "${version:+,version=\"$version\"}"
}

# The value of annotation KEY of ALERT in rules FILE.
annotation() {
    awk -v a="$2" -v k="$3" '$0 ~ "- alert: " a "$" { on = 1 } on && $1 == k ":" { print; exit }' "$1" |
        sed 's/^ *[a-z_]*: *"\(.*\)"$/\1/'
}

case $check in
real)
    start_exporter
    "$collector" -d "$scratch/textfile" -p "$probe"
    expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 1
cephfs_probe_result 0
node_textfile_scrape_error 0'
    labels=$(expected_labels '')
    [[ $labels == *',version='* ]] || fail "dpkg knows no package owning the library: $labels"
    scrape | grep -Fx "cephfs_probe_libcephfs_info{$labels} 1" ||
        fail "no info metric with $labels"
    ;;
library-cache)
    # The library's path and version are asked again only when something
    # that decides the loader's choice has changed. Between two runs the
    # first's version label is made "kept": a second run that did not ask
    # again keeps it, one that did has the true labels.
    written=$scratch/textfile/cephfs_probe.prom
    mkdir "$scratch/empty" "$scratch/probe" "$scratch/été"
    install -m 755 "$probe" "$scratch/probe/cephfs-probe"
    # A directory named in UTF-8, as a home or a checkout may be: its path is
    # written as it is, read back, and the answer kept.
    cp -L "$standin_dir/libcephfs.so.2" "$scratch/été/"
    # Each row: LD_LIBRARY_PATH for both runs (- for none), what changes
    # between them, and whether the second keeps the first's answer.
    while IFS='|' read -r library_path change keeps; do
        [[ $library_path != - ]] || library_path=
        rm -rf "$scratch/empty" && mkdir "$scratch/empty"
        run() {
            if [[ -n $library_path ]]; then
                LD_LIBRARY_PATH=$library_path "$collector" -d "$scratch/textfile" -p "$scratch/probe/cephfs-probe"
            else
                env -u LD_LIBRARY_PATH "$collector" -d "$scratch/textfile" -p "$scratch/probe/cephfs-probe"
            fi
        }
        rm -f "$written"
        run
        grep -q '^# library state: [0-9a-f]\{16\}$' "$written" || fail "$change: the file records no library state"
        if grep -q 'version="' "$written"; then
            sed -i 's/version="[^"]*"/version="kept"/' "$written"
        else
            sed -i 's/^\(cephfs_probe_libcephfs_info{.*\)} 1$/\1,version="kept"} 1/' "$written"
        fi
        kept=$(grep '^cephfs_probe_libcephfs_info' "$written")
        case $change in
        nothing) ;;
        state) sed -i 's/^# library state: .*/# library state: 0000000000000000/' "$written" ;;
        no-state) sed -i '/^# library state: /d' "$written" ;;
        environment) library_path=$scratch/empty ;;
        library-added) cp -L "$standin_dir/libcephfs.so.2" "$scratch/empty/" ;;
        probe-replaced) install -m 755 "$probe" "$scratch/probe/cephfs-probe.new" && mv "$scratch/probe/cephfs-probe.new" "$scratch/probe/cephfs-probe" ;;
        esac
        run
        got=$(grep '^cephfs_probe_libcephfs_info' "$written")
        if [[ $keeps == keeps ]]; then
            [[ $got == "$kept" ]] || fail "$change: the answer was asked again: $got"
        else
            expected="cephfs_probe_libcephfs_info{$(expected_labels "$library_path")} 1"
            [[ $got == "$expected" ]] || fail "$change: expected $expected, got $got"
        fi
        echo "LD_LIBRARY_PATH ${library_path:-unset}, $change changed: $got"
    done <<ROWS
-|nothing|keeps
-|state|asks
-|no-state|asks
-|environment|asks
-|probe-replaced|asks
$standin_dir|nothing|keeps
$scratch/été|nothing|keeps
$scratch/empty|library-added|asks
ROWS
    ;;
odd-library-path)
    # A library found first in a directory whose name holds a quote, a
    # backslash, a space, " (0x" as the loader's list ends a line with, bytes
    # that are not UTF-8 and some that are: the path
    # label is escaped as the format asks, the odd bytes become ?, the UTF-8
    # stays, and node_exporter reads the file. A C1 control, a line separator
    # and a right-to-left override are UTF-8 an operator must not be shown
    # as they are: ? too, as the check shows them.
    odd=$scratch/$'odd "dir\\ (0x1) \xff\xfe \xc3\xa9t\xc3\xa9 \xc2\x85\xe2\x80\xa8\xe2\x80\xae'
    mkdir "$odd"
    cp -L "$standin_dir/libcephfs.so.2" "$odd/"
    start_exporter
    LD_LIBRARY_PATH=$odd "$collector" -d "$scratch/textfile" -p "$probe"
    scrape | grep -qx 'node_textfile_scrape_error 0' || fail "node_exporter could not read the file"
    got=$(scrape | grep '^cephfs_probe_libcephfs_info')
    want="cephfs_probe_libcephfs_info{path=\"$scratch/odd \\\"dir\\\\ (0x1) ?? été ???/libcephfs.so.2\"} 1"
    [[ $got == "$want" ]] || fail "expected $want, got $got"
    echo "$got"
    ;;
negative)
    start_exporter
    LD_LIBRARY_PATH=$standin_dir CEPHFS_STANDIN_RESULT=-110 "$collector" -d "$scratch/textfile" -p "$probe"
    expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 0
cephfs_probe_result -110
node_textfile_scrape_error 0'
    ;;
loader-fails)
    # A libcephfs.so.2 that cannot be loaded, found first: the probe never starts.
    mkdir "$scratch/broken"
    : >"$scratch/broken/libcephfs.so.2"
    start_exporter
    LD_LIBRARY_PATH=$scratch/broken "$collector" -d "$scratch/textfile" -p "$probe" 2>"$scratch/err"
    grep -q 'error while loading shared libraries' "$scratch/err" || fail "the loader's message did not reach stderr"
    expect_scrape 'cephfs_probe_exit_status 127
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    ;;
lookup-fails)
    # A look-up that gave no answer is no answer to keep: a run that cannot
    # start dpkg-query (not on its PATH) says so, writes the path it found
    # with no version and no library state; the next run, with dpkg-query
    # back and nothing else changed, asks again and has the version.
    written=$scratch/textfile/cephfs_probe.prom
    mkdir "$scratch/nowhere"
    env -u LD_LIBRARY_PATH PATH="$scratch/nowhere" "$collector" -d "$scratch/textfile" -p "$probe" 2>"$scratch/err" ||
        fail "the collector exited $? without dpkg-query"
    grep -q '^textfile-collector: dpkg-query exited 127; the next run asks again$' "$scratch/err" ||
        fail "no word of the failed look-up: $(cat "$scratch/err")"
    path_only=$(expected_labels '' | sed 's/,version=.*//')
    grep -qxF "cephfs_probe_libcephfs_info{$path_only} 1" "$written" ||
        fail "without dpkg-query: $(grep '^cephfs_probe_libcephfs_info' "$written" || echo 'no info line')"
    ! grep -q '^# library state: ' "$written" || fail "a run whose look-up failed recorded the library state"
    for run in second third; do
        env -u LD_LIBRARY_PATH "$collector" -d "$scratch/textfile" -p "$probe" 2>"$scratch/err" || fail "$run run: exit $?"
        [[ ! -s $scratch/err ]] || fail "$run run said: $(cat "$scratch/err")"
        grep -qxF "cephfs_probe_libcephfs_info{$(expected_labels '')} 1" "$written" ||
            fail "$run run: $(grep '^cephfs_probe_libcephfs_info' "$written" || echo 'no info line')"
        grep -q '^# library state: [0-9a-f]\{16\}$' "$written" || fail "$run run: no library state"
    done
    echo "without dpkg-query: {$path_only}, no state; then: {$(expected_labels '')}, kept"
    ;;
concurrent)
    # Many runs at once against one directory while node_exporter is scraped
    # again and again: every scrape must read a whole file.
    start_exporter
    # Each job writes its exit status to a file of its own, as its last act:
    # by the time the scrapes are done, its process id may be another
    # process's, and bash forgets a job's status once one of its own later
    # children gets that id.
    for n in $(seq 16); do
        (
            status=0
            for _ in $(seq 20); do
                "$collector" -d "$scratch/textfile" -p "$probe" 2>>"$scratch/said.$n" || { status=$?; break; }
            done
            echo "$status" >"$scratch/job.$n"
        ) &
    done
    ended() { local n=0 file; for file in "$scratch"/job.*; do [[ -e $file ]] && n=$((n + 1)); done; echo "$n"; }
    # What the collectors said, for a failure's message: a run that could
    # not learn the library says why.
    said() { cat "$scratch"/said.* 2>/dev/null | sort | uniq -c | head -n 20; }
    scrapes=0
    while (($(ended) < 16 || scrapes < 5)); do
        got=$(scrape)
        if [[ -n $got ]]; then
            grep -qx 'node_textfile_scrape_error 0' <<<"$got" || fail "a scrape saw a broken file: $got"
            # Before the first rename lands there is no file yet; after it, always a whole one.
            if grep -q '^cephfs_probe_' <<<"$got"; then
                if ! grep -qx 'cephfs_probe_library_usable 1' <<<"$got" ||
                    ! grep -q '^cephfs_probe_libcephfs_info' <<<"$got"; then
                    fail "a scrape read part of a file: $got"$'\n'"the collectors said: $(said)"
                fi
            fi
        fi
        scrapes=$((scrapes + 1))
        ((scrapes < 2000)) || fail "the collectors did not finish"
    done
    for n in $(seq 16); do
        [[ $(cat "$scratch/job.$n" 2>/dev/null) == 0 ]] ||
            fail "job $n of 16: a collector run failed: exit $(cat "$scratch/job.$n" 2>/dev/null || echo 'unknown: the job was killed')"
    done
    [[ -z $(said) ]] || fail "the collectors said: $(said)"
    rm -f "$scratch"/job.* "$scratch"/said.*
    leftovers=$(find "$scratch/textfile" -mindepth 1 ! -name cephfs_probe.prom)
    [[ -z $leftovers ]] || fail "temporary files left behind: $leftovers"
    echo "16 at once, 320 runs, $scrapes scrapes, every one whole"
    ;;
bad-input | read-only)
    # Each row: what is wrong, the exit status, a word of the message, the arguments.
    mkdir "$scratch/readonly"
    chmod 555 "$scratch/readonly"
    readonly_run=("$collector")
    if ((EUID == 0)); then
        # root writes through any mode, so that row runs as nobody, from a copy
        # nobody can read wherever the checkout is (a home may be private).
        chmod 711 "$scratch"
        install -m 755 "$collector" "$scratch/collector"
        readonly_run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$scratch/collector")
        # Root in a user namespace that maps no other user has no one to be.
        "${readonly_run[@]:0:4}" true 2>/dev/null || readonly_run=()
    fi
    row() {
        local what=$1 expected_status=$2 word=$3 status=0
        shift 3
        local run=("$collector")
        [[ $what != "read-only directory" ]] || run=("${readonly_run[@]}")
        "${run[@]}" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
        printf '%-22s exit %s: %s\n' "$what" "$status" "$(head -n 1 "$scratch/err")"
        [[ $status == "$expected_status" ]] || fail "$what: exit $status, not $expected_status"
        grep -qi "$word" "$scratch/err" || fail "$what: no clear message"
        [[ ! -s $scratch/out ]] || fail "$what: wrote to stdout"
        [[ -z $(find "$scratch/textfile" "$scratch/readonly" -mindepth 1) ]] || fail "$what: wrote a file"
    }
    if [[ $check == read-only ]]; then
        if ((${#readonly_run[@]} == 0)); then
            echo "read-only directory: skipped: root here cannot become another user to be refused"
            exit 77
        fi
        row "read-only directory" 1 "cannot write" -d "$scratch/readonly" -p "$probe"
        exit 0
    fi
    row "missing directory" 1 "no such directory" -d "$scratch/nowhere" -p "$probe"
    row "not a directory" 1 "no such directory" -d "$probe" -p "$probe"
    row "missing probe" 1 "no probe" -d "$scratch/textfile" -p "$scratch/no-probe"
    # Without a slash the name would be looked up in PATH, not where it was checked.
    row "probe without a path" 2 "takes a path" -d "$scratch/textfile" -p cephfs-probe
    row "unknown option" 2 "usage" -x
    row "stray argument" 2 "usage" -d "$scratch/textfile" -p "$probe" extra
    row "no time limit" 2 "whole number" -d "$scratch/textfile" -p "$probe" -t 0
    row "time limit not a number" 2 "whole number" -d "$scratch/textfile" -p "$probe" -t 1.5
    row "time limit too long" 2 "whole number" -d "$scratch/textfile" -p "$probe" -t "$(printf '9%.0s' $(seq 5000))"
    ;;
answers)
    # What a probe prints and how it ends, against what node_exporter serves.
    # The probe here is a stand-in program, since the real one cannot be made
    # to print most of these.
    # shellcheck disable=SC2016 # the stand-in's own shell expands these
    printf '#!/bin/sh\nprintf "%%b" "$ANSWER"\n[ "$END" = killed ] && kill -KILL $$\nexit "$END"\n' >"$scratch/answers"
    chmod 755 "$scratch/answers"
    start_exporter
    row() {
        local answer=$1 end=$2 expected=$3
        ANSWER=$answer END=$end "$collector" -d "$scratch/textfile" -p "$scratch/answers"
        printf '%-14s %-7s ' "${answer:0:12}" "$end"
        expect_scrape "$expected" | paste -sd ' '
    }
    lines() { # usable, result ('' for none), exit status, signal ('' for none)
        printf 'cephfs_probe_exit_status %s\ncephfs_probe_library_usable %s\n' "$3" "$1"
        [[ -z $2 ]] || printf 'cephfs_probe_result %s\n' "$2"
        [[ -z ${4:-} ]] || printf 'cephfs_probe_signal %s\n' "$4"
        printf 'node_textfile_scrape_error 0'
    }
    row 0 0 "$(lines 1 0 0)"
    row 0 3 "$(lines 0 0 3)"
    row 0 killed "$(lines 0 0 137 9)"
    # A status above 128 that the probe gave itself is no signal.
    row 0 137 "$(lines 0 0 137)"
    row 0 255 "$(lines 0 0 255)"
    row '0\n' 0 "$(lines 0 '' 0)"
    row -110 0 "$(lines 0 -110 0)"
    # node_exporter writes large values in exponent form.
    row 2147483647 0 "$(lines 0 2.147483647e+09 0)"
    row -2147483648 0 "$(lines 0 -2.147483648e+09 0)"
    row 2147483648 0 "$(lines 0 '' 0)"
    row -2147483649 0 "$(lines 0 '' 0)"
    row 007 0 "$(lines 0 '' 0)"
    row -0 0 "$(lines 0 '' 0)"
    row "$(printf '9%.0s' $(seq 400))" 0 "$(lines 0 '' 0)"
    row 12abc 0 "$(lines 0 '' 0)"
    # Bytes, not a shell's reading of them: a NUL anywhere is no number.
    row '\00000' 0 "$(lines 0 '' 0)"
    row '-1\00002' 0 "$(lines 0 '' 0)"
    row '0\0000' 0 "$(lines 0 '' 0)"
    row '' 0 "$(lines 0 '' 0)"
    ;;
locale)
    # A locale that writes decimal commas, made here so the row needs no root.
    localedef -i fr_FR -f UTF-8 "$scratch/fr_FR.UTF-8" 2>/dev/null || true
    comma=$(LOCPATH=$scratch LC_ALL=fr_FR.UTF-8 awk 'BEGIN { printf "%.1f", 0.5 }')
    [[ $comma == 0,5 ]] || fail "could not make a comma-decimal locale (awk printed $comma)"
    start_exporter
    LOCPATH=$scratch LANG=de_DE.UTF-8 LC_ALL=fr_FR.UTF-8 LC_NUMERIC=fr_FR.UTF-8 \
        "$collector" -d "$scratch/textfile" -p "$probe"
    grep -E '^cephfs_probe_(duration|last_run)' "$scratch/textfile/cephfs_probe.prom"
    expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 1
cephfs_probe_result 0
node_textfile_scrape_error 0'
    ;;
hang)
    # A library that never returns: the collector ends the probe at its limit.
    start_exporter
    started=$SECONDS
    LD_LIBRARY_PATH=$standin_dir CEPHFS_STANDIN_RESULT=hang \
        timeout 30 "$collector" -d "$scratch/textfile" -p "$probe" -t 1 || fail "the collector exited $?"
    echo "the collector ended after $((SECONDS - started)) s"
    expect_scrape 'cephfs_probe_exit_status 124
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    ;;
long-answer)
    # Megabytes of digits are no number; they are read and dropped as they
    # come, so the probe is never held up by a full pipe.
    printf '#!/bin/sh\nhead -c 3000000 /dev/zero | tr "\\000" 9\n' >"$scratch/digits"
    chmod 755 "$scratch/digits"
    start_exporter
    started=$SECONDS
    timeout 60 "$collector" -d "$scratch/textfile" -p "$scratch/digits" ||
        fail "the collector exited $? on 3 MB of digits"
    printf '3 MB of digits in %s s: ' "$((SECONDS - started))"
    expect_scrape "$(printf 'cephfs_probe_exit_status 0\ncephfs_probe_library_usable 0\nnode_textfile_scrape_error 0')" |
        paste -sd ' '
    ;;
inherited)
    # What a caller leaves the collector it execs: SIGCHLD ignored, a child
    # carrying its stderr (a wrapper that logs through tee), a job of its own;
    # and a damaged probe, which is not run by /bin/sh (126, not the
    # shell's 127). Each with -t 10, far past a loaded machine's start, and a bound of 30 s.
    start_exporter
    code=0
    # shellcheck disable=SC2016 # perl's own variables
    timeout 30 perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV' "$collector" -d "$scratch/textfile" -p "$probe" -t 10 || code=$?
    echo "SIGCHLD ignored: exit $code"
    ((code == 0)) || fail "SIGCHLD ignored by the caller: exit $code"
    expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 1
cephfs_probe_result 0
node_textfile_scrape_error 0'
    rm "$scratch/textfile/cephfs_probe.prom"
    mark=cephfs-probe-test-inherited-$$
    # shellcheck disable=SC2016 # expanded by the caller's shell
    MARK=$mark timeout 30 bash -c 'exec 2> >(exec cat >"$0"); sleep 1000 >/dev/null 2>&1 & exec "$@"' "$scratch/said" \
        "$collector" -d "$scratch/textfile" -p "$scratch/no-such-probe" -t 2 || code=$?
    left=$(marked "$mark")
    echo "with the caller's children: exit $code, left running: ${left:-none}, said: $(cat "$scratch/said")"
    [[ -n $left ]] || fail "the caller's own job was ended by the collector"
    read -ra pids <<<"$left"
    kill "${pids[@]}"
    until_true 10 grep -q 'no-such-probe' "$scratch/said" || fail "what the collector said through the caller's child was lost"
    head -c 100 "$probe" >"$scratch/damaged"
    chmod 755 "$scratch/damaged"
    code=0
    timeout 30 "$collector" -d "$scratch/textfile" -p "$scratch/damaged" -t 2 2>"$scratch/err" || code=$?
    echo "damaged probe: exit $code: $(cat "$scratch/err")"
    grep -q 'Exec format error' "$scratch/err" || fail "the damaged probe's reason is not said"
    expect_scrape 'cephfs_probe_exit_status 126
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    ;;
temporary-name)
    # What a killed run, or another hand, can leave at the temporary name:
    # none may hang a run (a FIFO) or stop every later one.
    start_exporter
    for kind in fifo symlink directory; do
        case $kind in
        fifo) mkfifo "$scratch/textfile/.cephfs_probe.prom.new" ;;
        symlink) ln -s "$scratch/elsewhere" "$scratch/textfile/.cephfs_probe.prom.new" ;;
        directory) mkdir "$scratch/textfile/.cephfs_probe.prom.new" ;;
        esac
        code=0
        timeout 30 "$collector" -d "$scratch/textfile" -p "$probe" -t 10 || code=$?
        echo "a $kind at the temporary name: exit $code"
        ((code == 0)) || fail "a $kind at the temporary name: exit $code"
        [[ ! -e $scratch/elsewhere ]] || fail "the symlink was followed"
        found=$(cd "$scratch/textfile" && find . -mindepth 1 | paste -sd ' ')
        [[ $found == ./cephfs_probe.prom ]] || fail "a $kind at the temporary name: left $found"
        expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 1
cephfs_probe_result 0
node_textfile_scrape_error 0' >/dev/null
    done
    ;;
lock-wait)
    # Another holder of the directory's lock: the run waits for it within
    # its time limit and says why it gave up, and a signal ends the wait at
    # once. A file from a run before, for the same library, leaves no look-up
    # to make: once the probe has called the library and ended, the run
    # waits for the lock.
    export LD_LIBRARY_PATH=$standin_dir CEPHFS_STANDIN_LOG=$scratch/calls
    "$collector" -d "$scratch/textfile" -p "$probe"
    grep -q '^# library state' "$scratch/textfile/cephfs_probe.prom" || fail "the first run kept no library state"
    # The holder is the sleep itself, so that ending it lets go.
    (flock 9 && exec sleep 1000 >/dev/null 2>&1) 9<"$scratch/textfile" &
    holder=$!
    # shellcheck disable=SC2016 # expanded by that shell
    until_true 10 bash -c '! flock -n "$0" true' "$scratch/textfile" || fail "the lock was never taken"
    started=$SECONDS
    code=0
    timeout 30 "$collector" -d "$scratch/textfile" -p "$probe" -t 2 2>"$scratch/err" || code=$?
    echo "lock held: exit $code after $((SECONDS - started)) s: $(cat "$scratch/err")"
    ((code == 1)) || fail "lock held: exit $code, not 1"
    grep -q 'held the lock' "$scratch/err" || fail "the run did not say why it gave up"
    rm -f "$scratch/calls"
    waited env --default-signal "$collector" -d "$scratch/textfile" -p "$probe" -t 60
    until_true 10 test -s "$scratch/waited.pid" || fail "the collector never started"
    collector_pid=$(cat "$scratch/waited.pid")
    until_true 10 running_collector "$collector_pid" || fail "the collector never started"
    until_true 10 test -s "$scratch/calls" || fail "the probe never called the library"
    # shellcheck disable=SC2016 # expanded by that shell
    until_true 10 bash -c '[[ -z $(cat /proc/$0/task/*/children) ]]' "$collector_pid" || fail "the probe never ended"
    kill -TERM "$collector_pid"
    signalled=$SECONDS
    until_true 10 test -s "$scratch/waited.end" || fail "TERM while waiting for the lock: the collector did not end"
    wait "$!" 2>/dev/null || true
    echo "TERM while waiting for the lock: $(cat "$scratch/waited.end") after $((SECONDS - signalled)) s"
    [[ $(cat "$scratch/waited.end") == "signal SIGTERM" ]] || fail "TERM while waiting for the lock: $(cat "$scratch/waited.end")"
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    left=$(cd "$scratch/textfile" && find . -mindepth 1 | paste -sd ' ')
    [[ $left == ./cephfs_probe.prom ]] || fail "left: $left"
    ;;
signal-at-rename)
    # A TERM that comes while the file is renamed into place (strace puts it
    # there): the file is whole, and the collector still ends by TERM.
    strace -o /dev/null true 2>/dev/null || { echo "signal-at-rename: skipped: strace cannot trace here"; exit 77; }
    waited strace -f -o /dev/null -e trace=/^rename -e inject=/^rename:signal=TERM \
        "$collector" -d "$scratch/textfile" -p "$probe"
    until_true 30 test -s "$scratch/waited.end" || fail "the collector did not end"
    wait
    echo "TERM at the rename: $(cat "$scratch/waited.end")"
    [[ $(cat "$scratch/waited.end") == "signal SIGTERM" ]] || fail "TERM at the rename was lost: $(cat "$scratch/waited.end")"
    found=$(cd "$scratch/textfile" && find . -mindepth 1 | paste -sd ' ')
    [[ $found == ./cephfs_probe.prom ]] || fail "left: $found"
    grep -q '^cephfs_probe_library_usable 1$' "$scratch/textfile/cephfs_probe.prom" || fail "not a whole file"
    ;;
damaged-previous)
    # The previous file's info line damaged by another hand: never copied on,
    # whatever the state line says; node_exporter reads the next file, and
    # its labels are the true ones again.
    start_exporter
    labels=$(expected_labels '')
    for damage in 's/path="/path="\\i/' 's/} 1$/,x="1"} 1/' 's/",version="/",version="\\/' 's/path="\//path=\//' 's/version="[^"]*"/version=""/'; do
        "$collector" -d "$scratch/textfile" -p "$probe"
        sed -i "/^cephfs_probe_libcephfs_info{/$damage" "$scratch/textfile/cephfs_probe.prom"
        "$collector" -d "$scratch/textfile" -p "$probe"
        got=$(scrape | grep -E '^(cephfs_probe_libcephfs_info|node_textfile_scrape_error)' | paste -sd ' ')
        echo "previous line damaged by $damage: $got"
        [[ $got == "cephfs_probe_libcephfs_info{$labels} 1 node_textfile_scrape_error 0" ]] ||
            fail "after a damaged line ($damage): $got"
    done
    ;;
last-success)
    # The last success: the run's own time when it succeeds, kept from the
    # previous file while runs fail, absent until one succeeds, and never
    # copied from a damaged value; as node_exporter serves it. The
    # collector's version beside it, the package's.
    start_exporter
    mkdir "$scratch/broken"
    : >"$scratch/broken/libcephfs.so.2"
    served() { scrape | sed -n "s/^cephfs_probe_$1 //p"; }
    LD_LIBRARY_PATH="$scratch/broken" "$collector" -d "$scratch/textfile" -p "$probe" 2>/dev/null
    [[ -z $(served last_success_timestamp_seconds) ]] || fail "a success served before any run succeeded"
    "$collector" -d "$scratch/textfile" -p "$probe"
    success=$(served last_success_timestamp_seconds)
    [[ -n $success && $success == "$(served last_run_timestamp_seconds)" ]] ||
        fail "a success is not its run's time: '$success', last run $(served last_run_timestamp_seconds)"
    LD_LIBRARY_PATH="$scratch/broken" "$collector" -d "$scratch/textfile" -p "$probe" 2>/dev/null
    [[ $(served library_usable) == 0 && $(served last_success_timestamp_seconds) == "$success" &&
        $(served last_run_timestamp_seconds) != "$success" ]] ||
        fail "a failed run did not keep the last success: $(scrape | paste -sd ' ')"
    echo "a failed run after a success: last success $success kept, last run $(served last_run_timestamp_seconds)"
    for damage in 's/ [0-9]*\.[0-9]*$/ 1e9/' 's/\.[0-9]*$/.1234/' 's/ [0-9]/ -&/' 's/ \([0-9]\)/ 0\1/' 's/[0-9]$/x/' 'p'; do
        "$collector" -d "$scratch/textfile" -p "$probe"
        sed -i "/^cephfs_probe_last_success_timestamp_seconds /$damage" "$scratch/textfile/cephfs_probe.prom"
        LD_LIBRARY_PATH="$scratch/broken" "$collector" -d "$scratch/textfile" -p "$probe" 2>/dev/null
        got=$(scrape | grep -E '^(cephfs_probe_last_success_timestamp_seconds|node_textfile_scrape_error)' | paste -sd ' ')
        echo "previous value damaged by $damage: $got"
        [[ $got == "node_textfile_scrape_error 0" ]] || fail "a damaged last success was copied ($damage): $got"
    done
    version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
    [[ $(scrape | grep '^cephfs_probe_collector_info') == "cephfs_probe_collector_info{version=\"${version%-*}\"} 1" ]] ||
        fail "the collector's info: $(scrape | grep '^cephfs_probe_collector_info'), not version ${version%-*}"
    ;;
stalled-stderr)
    # The collector's stderr a pipe that is full and whose reader never
    # reads, as a stalled journal's would be, and a probe that writes 20 kB
    # to stderr and hangs: the run still ends at its limit, and TERM still
    # ends it at once. KILL after 60 s: a collector blocked in a write would
    # otherwise outlive the test.
    mark=cephfs-probe-test-stalled-$$
    printf '#!/bin/sh\nhead -c 20000 /dev/zero | tr "\\000" x >&2\nexec sleep 1001.5\n' >"$scratch/talker"
    chmod 755 "$scratch/talker"
    exec 5> >(exec sleep 1000 >/dev/null 2>&1)
    reader=$!
    # Filled without blocking, then blocking again, as a journal's pipe is.
    /usr/bin/python3 -c '
import os
os.set_blocking(5, False)
try:
    while True:
        os.write(5, b"x" * 4096)
except BlockingIOError:
    pass
os.set_blocking(5, True)
'
    start_exporter
    started=$SECONDS
    code=0
    MARK=$mark timeout -s KILL 60 "$collector" -d "$scratch/textfile" -p "$scratch/talker" -t 2 2>&5 || code=$?
    echo "stalled stderr: exit $code after $((SECONDS - started)) s"
    ((code == 0)) || fail "with a stalled stderr the collector exited $code"
    expect_scrape 'cephfs_probe_exit_status 124
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    # A probe that closes stdout, says a line on stderr and exits while the
    # collector waits for room on that stderr, as a loader's message does:
    # its exit is still its answer, not a time-out at the limit.
    printf '#!/bin/sh\nexec >&-\necho "a loader message" >&2\nsleep 0.2\nexit 3\n' >"$scratch/quick"
    chmod 755 "$scratch/quick"
    started=$SECONDS
    code=0
    MARK=$mark timeout -s KILL 60 "$collector" -d "$scratch/textfile" -p "$scratch/quick" -t 30 2>&5 || code=$?
    took=$((SECONDS - started))
    echo "stalled stderr, a probe that exits: exit $code after $took s"
    ((code == 0)) || fail "with a stalled stderr the collector exited $code"
    # The stall costs a second; a run held to its limit takes 30.
    ((took < 15)) || fail "a probe that had exited was waited for until the limit: $took s"
    expect_scrape 'cephfs_probe_exit_status 3
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    MARK=$mark waited env --default-signal "$collector" -d "$scratch/textfile" -p "$scratch/talker" -t 60 2>&5
    until_true 10 test -s "$scratch/waited.pid" || fail "the collector never started"
    collector_pid=$(cat "$scratch/waited.pid")
    until_true 10 running_collector "$collector_pid" || fail "the collector never started"
    # shellcheck disable=SC2016 # expanded by that shell
    until_true 10 bash -c 'grep -qzx "1001[.]5" /proc/[0-9]*/cmdline 2>/dev/null' || fail "the probe never hung"
    kill -TERM "$collector_pid"
    signalled=${EPOCHREALTIME/[.,]/}
    until_true 10 test -s "$scratch/waited.end" || { kill -KILL "$collector_pid"; fail "TERM with a stalled stderr: the collector did not end"; }
    took=$(((${EPOCHREALTIME/[.,]/} - signalled) / 1000))
    wait "$!" 2>/dev/null || true
    echo "TERM with a stalled stderr: $(cat "$scratch/waited.end") after $took ms"
    [[ $(cat "$scratch/waited.end") == "signal SIGTERM" ]] || fail "TERM with a stalled stderr: $(cat "$scratch/waited.end")"
    # The promise is 1 s; the rest is room for a loaded machine. A run that
    # waited a second for each 4 KiB of the 16 KiB it forwards took 4 s.
    ((took < 3000)) || fail "TERM with a stalled stderr took $took ms"
    exec 5>&-
    kill "$reader" 2>/dev/null || true
    until_true 5 none_marked "$mark" || fail "left running: $(marked "$mark")"
    ;;
late-timeout)
    # A probe that printed 0, then ran out of time: no result, as the man
    # page says of a run ended at its limit.
    printf '#!/bin/sh\nprintf 0\nexec sleep 1000\n' >"$scratch/late"
    chmod 755 "$scratch/late"
    start_exporter
    timeout 30 "$collector" -d "$scratch/textfile" -p "$scratch/late" -t 1 || fail "the collector exited $?"
    expect_scrape 'cephfs_probe_exit_status 124
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    ;;
stubborn)
    # A probe that ignores TERM, with a child that ignores it too: both end
    # at the time limit and its grace, and the run is still the time-out.
    # The limit is far past the shell's start-up, and the probe says once it
    # ignores TERM: a TERM before its trap would test nothing.
    mark=cephfs-probe-test-stubborn-$$
    printf '#!/bin/sh\ntrap "" TERM\nprintf "ignoring TERM\\n" >&2\nsleep 1000 &\nsleep 1000\n' >"$scratch/stubborn"
    chmod 755 "$scratch/stubborn"
    start_exporter
    started=$SECONDS
    MARK=$mark timeout 60 "$collector" -d "$scratch/textfile" -p "$scratch/stubborn" -t 3 2>"$scratch/err" ||
        fail "the collector exited $?"
    echo "ended after $((SECONDS - started)) s: $(cat "$scratch/err")"
    grep -qx 'ignoring TERM' "$scratch/err" || fail "the probe had not set its trap within 3 s"
    expect_scrape 'cephfs_probe_exit_status 124
cephfs_probe_library_usable 0
node_textfile_scrape_error 0'
    # KILL is sent to the whole group at once, but each process dies when it
    # is next scheduled.
    until_true 5 none_marked "$mark" || true
    left=$(marked "$mark")
    # shellcheck disable=SC2086 # a list of process ids
    [[ -z $left ]] || { kill -KILL $left; fail "left running: $left"; }
    ;;
clock-step)
    # The wall clock stepped back an hour while the probe runs (libfaketime,
    # moved by the probe itself): the duration is still how long it ran.
    faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep -m1 '/libfaketime\.so\.1$') || fail "libfaketime is not installed"
    echo +0 >"$scratch/clock"
    # shellcheck disable=SC2016 # the stand-in's own shell expands $CLOCK
    printf '#!/bin/sh\necho -3600 >"$CLOCK"\nprintf 0\n' >"$scratch/stepper"
    chmod 755 "$scratch/stepper"
    CLOCK=$scratch/clock FAKETIME_TIMESTAMP_FILE=$scratch/clock FAKETIME_NO_CACHE=1 LD_PRELOAD=$faketime_lib \
        "$collector" -d "$scratch/textfile" -p "$scratch/stepper"
    [[ $(cat "$scratch/clock") == -3600 ]] || fail "the clock was not stepped"
    grep '^cephfs_probe_duration_seconds' "$scratch/textfile/cephfs_probe.prom"
    awk '$1 == "cephfs_probe_duration_seconds" { found = 1; exit !($2 >= 0 && $2 < 5) } END { exit !found }' \
        "$scratch/textfile/cephfs_probe.prom" || fail "the duration is not how long the probe ran"
    ;;
leftovers)
    # A collector killed with SIGKILL cannot clean up: its probe still ends at
    # once, as the kernel kills it with its parent. What a killed run can
    # leave is its temporary file, under one exact name, which the next run
    # replaces; nothing else in the directory is looked at or removed, however
    # many files it holds.
    mark=cephfs-probe-test-leftovers-$$
    LD_LIBRARY_PATH=$standin_dir CEPHFS_STANDIN_RESULT=hang CEPHFS_STANDIN_LOG=$scratch/calls MARK=$mark \
        "$collector" -d "$scratch/textfile" -p "$probe" -t 100 2>/dev/null &
    collector_pid=$!
    until_true 10 test -s "$scratch/calls" || fail "the probe never called the library"
    kill -KILL "$collector_pid"
    wait "$collector_pid" 2>/dev/null || true
    until_true 10 none_marked "$mark" || fail "the probe outlived the killed collector: $(marked "$mark")"
    [[ -z $(find "$scratch/textfile" -mindepth 1) ]] || fail "a run killed in the probe left files"
    # As a run killed while it wrote leaves it, and files of others.
    printf 'half a fi' >"$scratch/textfile/.cephfs_probe.prom.new"
    mkdir "$scratch/textfile/.cephfs_probe.prom.ab12Cd"
    : >"$scratch/textfile/other.prom"
    "$collector" -d "$scratch/textfile" -p "$probe"
    left=$(cd "$scratch/textfile" && find . -mindepth 1 | LC_ALL=C sort | paste -sd ' ')
    echo "after the next run: $left"
    [[ $left == "./.cephfs_probe.prom.ab12Cd ./cephfs_probe.prom ./other.prom" ]] ||
        fail "expected the killed run's file replaced and the others kept"
    grep -q '^cephfs_probe_library_usable 1$' "$scratch/textfile/cephfs_probe.prom" || fail "no whole file written"
    ;;
signals)
    # A signal to the collector ends the probe and everything of the run,
    # leaves no temporary file, and then ends the collector by that same
    # signal, as systemd counts a clean stop: once the probe is inside the
    # library, and at once. Each run's processes are found by a mark in
    # their environment.
    for when in "in the library" "at once"; do
        for signal in HUP INT TERM QUIT USR1 USR2 ALRM; do
            mark=cephfs-probe-test-$signal-${when// /-}-$$
            calls=$scratch/calls.$signal.${when// /-}
            # Started with every signal at its default, as from a shell or systemd.
            LD_LIBRARY_PATH=$standin_dir CEPHFS_STANDIN_RESULT=hang CEPHFS_STANDIN_LOG=$calls \
                MARK=$mark waited env --default-signal "$collector" -d "$scratch/textfile" -p "$probe" -t 60
            until_true 10 test -s "$scratch/waited.pid" || fail "$signal: the collector never started"
            collector_pid=$(cat "$scratch/waited.pid")
            until_true 10 running_collector "$collector_pid" || fail "$signal: the collector never started"
            if [[ $when == "in the library" ]]; then
                until_true 10 test -s "$calls" || fail "$signal: the probe never called the library"
            fi
            kill -"$signal" "$collector_pid"
            until_true 10 test -s "$scratch/waited.end" || fail "$signal $when: the collector did not end"
            wait
            ended=$(cat "$scratch/waited.end")
            until_true 5 none_marked "$mark" || true
            left=$(marked "$mark")
            printf '%s %s: the collector ended by %s, processes left %s, files %s\n' "$signal" "$when" "$ended" \
                "${left:-none}" "$(find "$scratch/textfile" -mindepth 1 | wc -l)"
            [[ $ended == "signal SIG$signal" ]] || fail "$signal $when: the collector ended by $ended, not by the signal"
            # shellcheck disable=SC2086 # a list of process ids
            [[ -z $left ]] || { kill -KILL $left; fail "$signal $when: the run's processes were left running"; }
            [[ -z $(find "$scratch/textfile" -mindepth 1) ]] || fail "$signal $when: files left behind"
        done
    done
    ;;
escapes)
    # A probe's child that leaves its process group (setsid) still ends with
    # the run: when the probe exits, and when it runs out of time.
    for end in exits hangs; do
        mark=cephfs-probe-test-escapes-$end-$$
        printf '#!/bin/sh\nsetsid sleep 1000 &\nsetsid sh -c "sleep 1000 & exec sleep 1000" &\nprintf 0\n%s\n' \
            "$([[ $end == hangs ]] && echo 'exec sleep 1000')" >"$scratch/escaper"
        chmod 755 "$scratch/escaper"
        started=$SECONDS
        MARK=$mark timeout 60 "$collector" -d "$scratch/textfile" -p "$scratch/escaper" -t 1 2>/dev/null ||
            fail "$end: the collector exited $?"
        left=$(marked "$mark")
        echo "a probe that $end, with children in sessions of their own: $((SECONDS - started)) s, left running: ${left:-none}"
        # shellcheck disable=SC2086 # a list of process ids
        [[ -z $left ]] || { kill -KILL $left; fail "$end: its children were left running"; }
    done
    ;;
closed-fds)
    # With stdin, stdout and stderr closed, as a careless caller starts it:
    # it still runs and writes, and none of its files takes their place.
    "$collector" -d "$scratch/textfile" -p "$probe" <&- >&- 2>&- || fail "with its standard descriptors closed: exit $?"
    grep -q '^cephfs_probe_library_usable 1$' "$scratch/textfile/cephfs_probe.prom" || fail "no whole file written"
    status=0
    "$collector" -d "$scratch/nowhere" -p "$probe" <&- >&- 2>&- || status=$?
    ((status == 1)) || fail "a missing directory with stderr closed: exit $status, not 1"
    echo "stdin, stdout and stderr closed: exit 0 and the file; a fault still exit 1"
    ;;
own-124)
    # A probe that itself exits 124 did not run out of time: its status is
    # recorded as it is, and the collector says nothing of a time limit.
    printf '#!/bin/sh\nexit 124\n' >"$scratch/exits-124"
    chmod 755 "$scratch/exits-124"
    "$collector" -d "$scratch/textfile" -p "$scratch/exits-124" 2>"$scratch/err" || fail "the collector exited $?"
    grep -q '^cephfs_probe_exit_status 124$' "$scratch/textfile/cephfs_probe.prom" || fail "not its exit status"
    [[ ! -s $scratch/err ]] || fail "it said: $(cat "$scratch/err")"
    echo "a probe's own exit 124: recorded, with nothing said of a time-out"
    ;;
symlinked)
    # The textfile directory through a symlink, as hosts link it elsewhere.
    ln -s textfile "$scratch/linked"
    "$collector" -d "$scratch/linked" -p "$probe" || fail "through a symlinked directory: exit $?"
    left=$(cd "$scratch/textfile" && find . -mindepth 1 | paste -sd ' ')
    [[ $left == ./cephfs_probe.prom ]] || fail "through a symlinked directory: $left"
    echo "through a symlinked directory: $left"
    ;;
write-fails)
    # A failure to write leaves the previous file in place, says why, and
    # exits non-zero; the full disk is the next check.
    mkdir "$scratch/textfile/cephfs_probe.prom"
    status=0
    "$collector" -d "$scratch/textfile" -p "$probe" 2>"$scratch/err" || status=$?
    echo "directory in the way: exit $status: $(cat "$scratch/err")"
    if ((status != 1)) || ! grep -q 'in the way' "$scratch/err"; then fail "a directory in the way was not an error"; fi
    [[ -z $(find "$scratch/textfile" -mindepth 2) ]] || fail "wrote into the directory in the way"
    rmdir "$scratch/textfile/cephfs_probe.prom"

    # A file size limit of 0: an error and exit 1, not death by SIGXFSZ.
    "$collector" -d "$scratch/textfile" -p "$probe"
    cp "$scratch/textfile/cephfs_probe.prom" "$scratch/before"
    status=0
    # The limit binds every regular file it writes: its message goes through a pipe.
    prlimit --fsize=0 "$collector" -d "$scratch/textfile" -p "$probe" 2>&1 | cat >"$scratch/err" || status=$?
    echo "RLIMIT_FSIZE 0: exit $status: $(cat "$scratch/err")"
    if ((status != 1)) || ! grep -q 'cannot write' "$scratch/err"; then fail "a file size limit of 0 was not an error"; fi
    cmp "$scratch/textfile/cephfs_probe.prom" "$scratch/before" || fail "a file size limit of 0 changed the file"
    [[ -z $(find "$scratch/textfile" -mindepth 1 ! -name cephfs_probe.prom) ]] || fail "a file size limit of 0 left files"
    rm "$scratch/textfile/cephfs_probe.prom"
    ;;
full-disk)
    # A full disk: a small tmpfs in a mount namespace of the check's own (a
    # user namespace's, without root). Where none can be made, ctest is told
    # the check was skipped.
    mount_namespace_or_skip "full disk"
    # shellcheck disable=SC2016 # the namespace's shell expands its own arguments
    "${namespace[@]}" bash -c '
        set -u
        collector=$1 probe=$2 dir=$3
        mount -t tmpfs -o size=64k tmpfs "$dir" || exit 3
        "$collector" -d "$dir" -p "$probe" || exit 4
        cp "$dir/cephfs_probe.prom" "$dir/../before"
        cat /dev/zero >"$dir/fill" 2>/dev/null
        status=0
        "$collector" -d "$dir" -p "$probe" 2>"$dir/../err" || status=$?
        echo "full disk: exit $status: $(cat "$dir/../err")"
        ((status == 1)) || exit 5
        cmp "$dir/cephfs_probe.prom" "$dir/../before" || exit 6
        leftovers=$(find "$dir" -mindepth 1 ! -name cephfs_probe.prom ! -name fill)
        [[ -z $leftovers ]] || { echo "left: $leftovers"; exit 7; }
    ' full-disk "$collector" "$probe" "$scratch/textfile" || fail "full disk: check $? failed"
    ;;
metric-names)
    # The collector's own output is the one source of the metrics' names and
    # help: the man page lists every name it writes, and the operators'
    # docs, the man page, the rules and their tests name no other; every HELP
    # line the docs show is the collector's, word for word.
    # ... and the package's own file, which says the collector should run.
    LD_LIBRARY_PATH=$standin_dir "$collector" -d "$scratch/textfile" -p "$probe"
    written=$scratch/written.prom
    cat "$scratch/textfile/cephfs_probe.prom" "$source_dir/prometheus/cephfs_probe_expected.prom" >"$written"
    # ... and what a run writes only when a signal ends the probe.
    printf '#!/bin/sh\nkill -KILL $$\n' >"$scratch/killed"
    chmod 755 "$scratch/killed"
    "$collector" -d "$scratch/textfile" -p "$scratch/killed"
    grep -q '^cephfs_probe_signal 9$' "$scratch/textfile/cephfs_probe.prom" || fail "a KILLed probe's signal not written"
    cat "$scratch/textfile/cephfs_probe.prom" >>"$written"
    names=$(sed -n 's/^# HELP \(cephfs_probe_[a-z_]*\) .*/\1/p' "$written" | sort -u)
    [[ $(wc -l <<<"$names") -ge 7 ]] || fail "the collector and the package's file name fewer metrics than they have: $names"
    # Overstrikes (bold, underline) removed, as col -b would.
    manual=$(mandoc -T ascii "$source_dir/prometheus/cephfs-probe-textfile.8" | sed 's/.\x08//g')
    for name in $names; do
        grep -qw "$name" <<<"$manual" || fail "the man page does not list $name"
        grep -qw "$name" "$source_dir/docs/monitoring.md" || fail "docs/monitoring.md does not name $name"
    done
    for doc in prometheus/cephfs-probe-textfile.8 docs/monitoring.md docs/output.md README.md \
        prometheus/cephfs-probe.rules.yml "$source_dir"/prometheus/rules_*test.yml; do
        doc=${doc#"$source_dir"/}
        while IFS= read -r name; do
            grep -qx "$name" <<<"$names" || fail "$doc names $name, which the collector does not write"
        done < <(grep -o 'cephfs_probe_[a-z_]*[a-z]' "$source_dir/$doc" | sort -u)
    done
    grep '^# HELP cephfs_probe_' "$source_dir/docs/monitoring.md" | sort -u >"$scratch/shown"
    [[ -s $scratch/shown ]] || fail "docs/monitoring.md shows no HELP line"
    grep '^# HELP ' "$written" | sort -u | comm -13 - "$scratch/shown" >"$scratch/other"
    [[ ! -s $scratch/other ]] || fail "docs/monitoring.md shows HELP lines the collector does not write: $(cat "$scratch/other")"
    echo "$(wc -l <<<"$names") metrics: $(paste -sd ' ' <<<"$names"); the man page, the docs, the rules and their tests agree"
    ;;
units-verify)
    # In a scratch root laid out as the package lays it out, with the host's
    # own units for the targets they name.
    mkdir -p "$scratch/root/usr/libexec/cephfs-probe" "$scratch/root/usr/lib/systemd/system"
    cp -r /usr/lib/systemd/system/. /lib/systemd/system/. "$scratch/root/usr/lib/systemd/system/" 2>/dev/null || true
    install -m 755 "$collector" "$scratch/root/usr/libexec/cephfs-probe/textfile-collector"
    units=()
    for unit in "$source_dir"/prometheus/*.service "$source_dir"/prometheus/*.timer; do
        cp "$unit" "$scratch/root/usr/lib/systemd/system/"
        units+=("/usr/lib/systemd/system/$(basename "$unit")")
    done
    report=$(systemd-analyze verify --man=no --root="$scratch/root" "${units[@]}" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [[ -z $report ]] || fail "systemd-analyze verify: $report"
    echo "systemd-analyze verify ${units[*]}: clean"
    ;;
units-security)
    # The service's sandbox, as systemd scores it: 2.0 or less (on its 0-10 scale).
    # Its own level is the verdict: a run of systemd-analyze that failed is
    # that, not a score above the limit.
    status=0
    report=$(LC_ALL=C.UTF-8 systemd-analyze security --offline=true \
        "$source_dir/prometheus/cephfs-probe-textfile.service" 2>&1) || status=$?
    level=$(sed -n 's/.*Overall exposure level for [^:]*: *\([0-9][0-9.]*\).*/\1/p' <<<"$report")
    [[ -n $level ]] || { printf '%s\n' "$report"; fail "systemd-analyze security failed (exit $status), with no exposure level"; }
    printf '%s\n' "$report" | grep -E '✗|Overall'
    LC_ALL=C awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' || fail "exposure $level, above 2.0"
    ;;
rules-check)
    promtool check rules "$source_dir/prometheus/cephfs-probe.rules.yml"
    ;;
rules-docs)
    # Each alert's documentation annotation points at the guide where the
    # package installs it, at a heading of the guide named for the alert.
    installed=/usr/share/cephfs-probe-prometheus/monitoring.md
    # shellcheck disable=SC2016 # CMake's variables, as the file spells them
    if ! grep -qF 'installed_doc("${PROJECT_SOURCE_DIR}/docs/monitoring.md" "${PROJECT_BINARY_DIR}/installed/monitoring.md"' \
        "$source_dir/CMakeLists.txt" ||
        ! grep -qF 'install(FILES prometheus/cephfs-probe.rules.yml "${PROJECT_BINARY_DIR}/installed/monitoring.md"' \
            "$source_dir/CMakeLists.txt" ||
        ! grep -qx "${installed#/}" "$source_dir/debian/cephfs-probe-prometheus.install"; then
        fail "the package does not install docs/monitoring.md as $installed"
    fi
    # The guide's headings as anchors (lower case, spaces to hyphens, other
    # punctuation dropped), outside its code blocks.
    anchors=$(awk '/^```/ { code = !code; next } !code && /^#+ / { sub(/^#+ /, ""); print tolower($0) }' \
        "$source_dir/docs/monitoring.md" | sed 's/[^a-z0-9 _-]//g; s/ /-/g')
    alerts=$(sed -n 's/^ *- alert: //p' "$source_dir/prometheus/cephfs-probe.rules.yml")
    [[ -n $alerts ]] || fail "no alerts in the rules"
    for alert in $alerts; do
        for key in documentation runbook_url; do
            link=$(annotation "$source_dir/prometheus/cephfs-probe.rules.yml" "$alert" "$key")
            [[ $link == "$installed#${alert,,}" ]] || fail "$alert's $key is '$link', not $installed#${alert,,}"
        done
        grep -qx "${alert,,}" <<<"$anchors" || fail "docs/monitoring.md has no heading for $alert"
    done
    echo "$(wc -w <<<"$alerts") alerts, each documented at its heading of $installed"
    ;;
rules-runbook)
    # The line the guide gives to set the runbook links' base, run as it
    # stands on a copy of the rules: every alert's runbook_url moves to the
    # base, its documentation stays the installed guide, and the rules still
    # pass promtool and their own tests, with the links they now render.
    base=https://runbooks.example.org/cephfs-probe
    installed=/usr/share/cephfs-probe-prometheus/monitoring.md
    line=$(awk '/^```/ { code = !code; next } code && /^sed -i .*runbook_url/ { on = 1 } on { print } on && !/\\$/ { exit }' \
        "$source_dir/docs/monitoring.md")
    [[ $line == *"$base#"*/etc/prometheus/cephfs-probe.rules.yml ]] || fail "docs/monitoring.md gives no line that sets the base: '$line'"
    cp "$source_dir/prometheus/cephfs-probe.rules.yml" "$scratch/cephfs-probe.rules.yml"
    (cd "$scratch" && bash -euc "${line//\/etc\/prometheus\//}")
    promtool check rules "$scratch/cephfs-probe.rules.yml"
    alerts=$(sed -n 's/^ *- alert: //p' "$scratch/cephfs-probe.rules.yml")
    [[ -n $alerts ]] || fail "no alerts in the rules"
    for alert in $alerts; do
        link=$(annotation "$scratch/cephfs-probe.rules.yml" "$alert" runbook_url)
        [[ $link == "$base#${alert,,}" ]] || fail "$alert's runbook_url is '$link' after the guide's line"
        link=$(annotation "$scratch/cephfs-probe.rules.yml" "$alert" documentation)
        [[ $link == "$installed#${alert,,}" ]] || fail "$alert's documentation is '$link' after the guide's line"
    done
    for tests in "$source_dir"/prometheus/rules_*test.yml; do
        sed "s|runbook_url: \"$installed#|runbook_url: \"$base#|" "$tests" >"$scratch/$(basename "$tests")"
        grep -qF "runbook_url: \"$base#" "$scratch/$(basename "$tests")" || fail "$(basename "$tests") expects no runbook_url"
    done
    (cd "$scratch" && promtool test rules rules_*test.yml)
    ;;
route)
    # The route the guide gives, with the receivers it names, judged by
    # Alertmanager's own amtool: each alert goes, by its severity, to the
    # receiver that pages, or, for info, to the one that pages no one.
    awk '/^```yaml$/ { code = 1; next } /^```$/ { if (on) exit; code = 0 } code && /^route:$/ { on = 1 } on { print }' \
        "$source_dir/docs/monitoring.md" >"$scratch/alertmanager.yml"
    grep -qx '  receiver: YOUR-RECEIVER' "$scratch/alertmanager.yml" || fail "docs/monitoring.md gives no route"
    printf '  - name: YOUR-RECEIVER\n    webhook_configs:\n      - url: "http://127.0.0.1:9/"\n' >>"$scratch/alertmanager.yml"
    # amtool warns on stderr that --config.file overrides its default
    # --alertmanager.url; its output is shown, on stdout, and judged by status.
    checked=$(amtool check-config "$scratch/alertmanager.yml" 2>&1) || fail "amtool check-config: $checked"
    printf '%s\n' "$checked"
    rules=$source_dir/prometheus/cephfs-probe.rules.yml
    alerts=$(sed -n 's/^ *- alert: //p' "$rules")
    [[ -n $alerts ]] || fail "no alerts in the rules"
    for alert in $alerts; do
        severity=$(awk -v a="$alert" '$0 ~ "- alert: " a "$" { on = 1 } on && /severity:/ { print $2; exit }' "$rules")
        case $severity in
        warning | critical) receiver=YOUR-RECEIVER ;;
        info) receiver=nobody ;;
        *) fail "$alert has severity '$severity'" ;;
        esac
        routed=$(amtool config routes test --config.file="$scratch/alertmanager.yml" --verify.receivers="$receiver" \
            alertname="$alert" severity="$severity" instance=host.example:9100 job=node 2>&1) ||
            fail "$alert (severity $severity) is not routed to $receiver alone: $routed"
        printf '%s (severity %s): %s\n' "$alert" "$severity" "$(grep -v '^Warning:' <<<"$routed")"
    done
    ;;
metric-collisions)
    # Ours beside everything node_exporter has: it serves our file whole,
    # none of its own metrics shares a name with ours, and promtool's lint
    # finds nothing in what the collector writes or in the file the guide
    # shows.
    LD_LIBRARY_PATH=$standin_dir "$collector" -d "$scratch/textfile" -p "$probe"
    cp "$source_dir/prometheus/cephfs_probe_expected.prom" "$scratch/textfile/"
    ours=$(cat "$scratch"/textfile/*.prom | sed -n 's/^# HELP \([^ ]*\) .*/\1/p' | sort)
    # Each collector's switch, as --collector.NAME or, from kingpin v2 on, --[no-]collector.NAME.
    mapfile -t every < <(prometheus-node-exporter --help 2>&1 | sed -nE 's/^ +--(\[no-\])?(collector\.[a-z0-9_]+) .*/--\2/p' |
        grep -vx -- --collector.textfile)
    ((${#every[@]} > 20)) || fail "node_exporter lists only ${#every[@]} collectors"
    exporter_args=("${every[@]}" --collector.textfile)
    start_exporter
    served=$(scrape_all)
    grep -qx 'node_textfile_scrape_error 0' <<<"$served" || fail "node_exporter could not read our file"
    grep '^# HELP cephfs_probe_' <<<"$served" | sort | diff - <(cat "$scratch"/textfile/*.prom | grep '^# HELP ' | sort) ||
        fail "node_exporter serves other help than the files'"
    grep -qx 'cephfs_probe_expected 1' <<<"$served" || fail "node_exporter does not serve the package's file"
    stop_exporter
    mv "$scratch/textfile/cephfs_probe.prom" "$scratch/ours.prom"
    mv "$scratch/textfile/cephfs_probe_expected.prom" "$scratch/expected.prom"
    start_exporter
    theirs=$(scrape_all | sed -n 's/^# HELP \([^ ]*\) .*/\1/p' | sort)
    (($(wc -l <<<"$theirs") > 100)) || fail "node_exporter served only $(wc -l <<<"$theirs") metrics"
    shared=$(comm -12 <(printf '%s\n' "$ours") <(printf '%s\n' "$theirs"))
    [[ -z $shared ]] || fail "node_exporter has metrics of our names: $shared"
    for file in "$scratch/ours.prom" "$scratch/expected.prom" golden; do
        if [[ $file == golden ]]; then
            file=$scratch/golden.prom
            awk '/^```/ { if (on) exit; code = !code; next } code && /^# HELP cephfs_probe_/ { on = 1 } on { print }' \
                "$source_dir/docs/monitoring.md" >"$file"
            [[ -s $file ]] || fail "docs/monitoring.md shows no file"
        fi
        lint=$(promtool check metrics <"$file" 2>&1) || fail "promtool check metrics: $lint"
        [[ -z $lint ]] || fail "promtool check metrics: $lint"
    done
    echo "$(wc -l <<<"$ours") of ours, $(wc -l <<<"$theirs") of node_exporter's ${#every[@]} collectors: none shared; promtool's lint clean"
    ;;
rules-test)
    cd "$source_dir/prometheus"
    # Every file of tests: Debian's 15 s, upstream's 1 minute, a week.
    promtool test rules rules_*test.yml
    ;;
*)
    fail "unknown check $check"
    ;;
esac
