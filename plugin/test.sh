#!/usr/bin/env bash
# check_cephfs_client against the Monitoring Plugins convention: every state
# and its exit status, one line of at most 80 characters, performance data a
# strict parser accepts, the options, ranges, locales, signals and a reader
# that goes away. One check per call, named by the last argument.
#   plugin/test.sh SOURCE_DIR INSTALLED_PROBE STANDIN_DIR VERSION CHECK
set -euo pipefail
# SOURCE_DIR is taken for the same calling shape as the collector's checks.
probe=$2 standin_dir=$3 version=$4 check=$5
# ctest points this at the check it installed, the package's tests at the packaged one.
plugin=${CEPHFS_PROBE_CHECK:?the check to test}

# shellcheck source=../tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"

scratch=$(mktemp -d)
trap 'this_shell || exit; rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp

# A probe that prints $ANSWER, writes $ERRORS to stderr, and ends as $END
# says: a status, "killed", "abort", or "hang" (after touching $STARTED).
# shellcheck disable=SC2016 # the stand-in's own shell expands these
printf '%s\n' '#!/bin/sh' 'printf "%b" "${ANSWER-0}"' 'printf "%b" "${ERRORS-}" >&2' \
    'case ${END:-0} in' 'killed) kill -KILL $$ ;;' 'abort) kill -ABRT $$ ;;' \
    'hang) : >"$STARTED"; exec sleep 1000 ;;' 'esac' 'exit "${END:-0}"' >"$scratch/standin"
chmod 755 "$scratch/standin"

# The guidelines' performance data, strictly: 'label'=value[UOM];[warn];[crit];[min];[max],
# items apart by one space.
number='-?[0-9]+(\.[0-9]+)?'
range="@?((~|$number)?:)?($number)?"
item="'[^'=]+'=$number(s|ms|us|%|B|KB|MB|TB|c)?(;($range)?(;($range)?(;($number)?(;($number)?)?)?)?)?"
perfdata_ok() {
    [[ $1 =~ ^$item(\ $item)*$ ]]
}

# Runs the check with the environment given before --, and its arguments
# after, then holds its output to the convention: exactly one line on stdout,
# nothing on stderr, the state's word for the exit status, a text of at most
# 80 characters, and performance data that parses. Sets line, code, perf.
run_check() {
    local environment=()
    while [[ $1 != -- ]]; do environment+=("$1"); shift; done
    shift
    code=0
    env "${environment[@]}" "$plugin" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
    [[ ! -s $scratch/err ]] || fail "stderr: $(head -c 300 "$scratch/err")"
    if (($(wc -l <"$scratch/out") != 1)) || [[ $(tail -c 1 "$scratch/out" | od -An -c | tr -d ' ') != '\n' ]]; then
        fail "not one whole line: $(head -c 300 "$scratch/out" | od -c | head -n 5)"
    fi
    line=$(cat "$scratch/out")
    local states=(OK WARNING CRITICAL UNKNOWN)
    ((code <= 3)) || fail "exit $code: $line"
    [[ $line == "CEPHFS CLIENT ${states[code]} - "* ]] || fail "exit $code, not its state: $line"
    local text=${line%%|*}
    # Cut at the bar, as Icinga 2 cuts it, the text ends in no space.
    [[ $text != *' ' ]] || fail "the text ends in a space: '$text'"
    local length
    length=$(printf '%s' "$text" | LC_ALL=C.UTF-8 wc -m)
    ((length <= 80)) || fail "$length characters: $text"
    perf=
    if [[ $line == *'|'* ]]; then
        perf=${line#*|}
        perfdata_ok "$perf" || fail "performance data a strict parser refuses: $perf"
    fi
    # Printable characters of whole UTF-8, whatever the caller's locale.
    if ! printf '%s\n' "$text" | LC_ALL=C.UTF-8 grep -qx '[[:print:]]*' || [[ $text == *'|'* ]]; then
        fail "not plain text: $text"
    fi
}

# The line the check prints for STATE and TEXT: cut to 77 bytes and "..."
# past 80, as a long path makes it (a TMPDIR deep in the caller's own, say).
# whole_line gives it as a pattern, with what a pattern reads as special
# escaped.
printed_line() {
    local LC_ALL=C
    local line="CEPHFS CLIENT $1 - $2"
    ((${#line} <= 80)) || line="${line:0:77}..."
    printf '%s' "$line"
}
whole_line() {
    local LC_ALL=C
    local line pattern='' i c special="][\\.*^\$()+?{}|" backslash="\\"
    line=$(printed_line "$1" "$2")
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        [[ $special != *"$c"* ]] || pattern+=$backslash
        pattern+=$c
    done
    printf '^%s$' "$pattern"
}

# A row: what is run, the exit status, a pattern the line must match, then
# the environment, --, and the arguments.
row() {
    local what=$1 expected=$2 pattern=$3
    shift 3
    run_check "$@"
    printf '%-26s exit %s: %s\n' "$what" "$code" "$line"
    [[ $code == "$expected" ]] || fail "$what: exit $code, not $expected"
    [[ $line =~ $pattern ]] || fail "$what: the line does not match $pattern"
}

case $check in
installed)
    # The installed check with its defaults: the installed probe and library.
    row "installed, defaults" 0 "^CEPHFS CLIENT OK - libcephfs created a client handle in [0-9]+\.[0-9]{3} s\|'time'=[0-9.]+s;;;0;10 'result'=0$" --
    ;;
real)
    # The real probe, and the stand-in library for what the real one cannot
    # be made to return. A broken library is a file the loader cannot load,
    # found first.
    mkdir "$scratch/broken"
    : >"$scratch/broken/libcephfs.so.2"
    time='[0-9]+\.[0-9]{3} s'
    row "real library" 0 "^CEPHFS CLIENT OK - libcephfs created a client handle in $time\|'time'=[0-9.]+s;;;0;10 'result'=0$" -- -p "$probe"
    row "refused, ENOMEM" 2 "CRITICAL - libcephfs refused a client handle: -12 \(ENOMEM\)\|.* 'result'=-12$" \
        LD_LIBRARY_PATH="$standin_dir" CEPHFS_STANDIN_RESULT=-12 -- -p "$probe"
    row "refused, ETIMEDOUT" 2 "handle: -110 \(ETIMEDOUT\)\|" LD_LIBRARY_PATH="$standin_dir" CEPHFS_STANDIN_RESULT=-110 -- -p "$probe"
    row "library aborts" 2 "CRITICAL - cephfs-probe was killed by signal 6 \(SIGABRT\)\|'time'=[0-9.]+s;;;0;10$" \
        LD_LIBRARY_PATH="$standin_dir" CEPHFS_STANDIN_RESULT=runtime_error -- -p "$probe"
    row "library cannot load" 2 "CRITICAL - (\/[^ ]*\/)?libcephfs\.so\.2: file too short\|'time'=" \
        LD_LIBRARY_PATH="$scratch/broken" -- -p "$probe"
    started=$SECONDS
    row "library hangs" 2 "CRITICAL - cephfs-probe did not finish within 1 s\|'time'=[1-9][0-9]*\.[0-9]+s;;;0;1$" \
        LD_LIBRARY_PATH="$standin_dir" CEPHFS_STANDIN_RESULT=hang -- -p "$probe" -t 1
    # Ended at its limit, not left to hang: a bound far from both the limit
    # and a busy machine's delays.
    ((SECONDS - started < 30)) || fail "the hanging run took $((SECONDS - started)) s"
    ;;
answers)
    # What a probe prints, says and how it ends, against the state.
    long=$(printf 'x%.0s' $(seq 300))
    row "prints 0" 0 "OK - libcephfs created a client handle" -- -p "$scratch/standin"
    row "refused, ENOENT" 2 "refused a client handle: -2 \(ENOENT\)\|" ANSWER=-2 -- -p "$scratch/standin"
    row "refused, no errno name" 2 "refused a client handle: -4000\|.*'result'=-4000$" ANSWER=-4000 -- -p "$scratch/standin"
    row "positive number" 2 "libcephfs returned 5, not 0\|" ANSWER=5 -- -p "$scratch/standin"
    row "the smallest int" 2 "handle: -2147483648\|" ANSWER=-2147483648 -- -p "$scratch/standin"
    for answer in '' '00' '-0' '+0' ' 0' '0\n' '2147483648' '0\377' '\033[31m0' '0|x' "$long"; do
        row "prints '${answer:0:12}'" 2 "CRITICAL - cephfs-probe printed no number\|'time'=[0-9.]+s;;;0;10$" \
            ANSWER="$answer" -- -p "$scratch/standin"
    done
    row "exits 1" 2 "cephfs-probe exited with status 1\|" END=1 -- -p "$scratch/standin"
    # What the loader says and how it exits when a library lacks a version
    # (1) or a symbol (127): its message, without the probe's name and the
    # "(required by …)" after it, in place of the status.
    row "a version is missing" 2 "CRITICAL - libstdc\+\+\.so\.6: version \`GLIBCXX_3\.4\.32' not found\|" END=1 ANSWER= \
        ERRORS="$scratch/standin: /lib/x86_64-linux-gnu/libstdc++.so.6: version \`GLIBCXX_3.4.32' not found (required by /lib/x86_64-linux-gnu/libcephfs.so.2)\\n" -- -p "$scratch/standin"
    row "a symbol is missing" 2 "CRITICAL - libcephfs\.so\.2: undefined symbol\|" END=127 ANSWER= \
        ERRORS="$scratch/standin: symbol lookup error: /lib/x86_64-linux-gnu/libcephfs.so.2: undefined symbol: _ZN10fragtree_t13force_to_leafEP11CephContextj\\n" -- -p "$scratch/standin"
    # Its own 124 is its status, not a time-out.
    row "exits 124 itself" 2 "cephfs-probe exited with status 124\|" END=124 -- -p "$scratch/standin"
    # A status above 128 of its own is no signal.
    for status in 130 255; do
        row "exits $status itself" 2 "cephfs-probe exited with status $status\|" END=$status -- -p "$scratch/standin"
    done
    # Megabytes on stderr are read and dropped as they come; only the first
    # line's start is kept.
    printf '#!/bin/sh\nhead -c 2000000 /dev/zero | tr "\\000" x >&2\nprintf 0\n' >"$scratch/flood"
    chmod 755 "$scratch/flood"
    row "2 MB on stderr" 0 "^CEPHFS CLIENT OK - " -- -p "$scratch/flood"
    # Children that leave the probe's process group end with the run.
    mark=cephfs-client-check-escapes-$$
    printf '#!/bin/sh\nsetsid sleep 1000 &\nsetsid sh -c "sleep 1000 & exec sleep 1000" &\nprintf 0\n' >"$scratch/escaper"
    chmod 755 "$scratch/escaper"
    row "children in new sessions" 0 "^CEPHFS CLIENT OK - " MARK="$mark" -- -p "$scratch/escaper"
    left=$(marked "$mark")
    # shellcheck disable=SC2086 # a list of process ids
    [[ -z $left ]] || { kill -KILL $left; fail "children in new sessions were left running: $left"; }
    row "killed" 2 "killed by signal 9 \(SIGKILL\)\|" END=killed -- -p "$scratch/standin"
    row "aborted" 2 "killed by signal 6 \(SIGABRT\)\|" END=abort -- -p "$scratch/standin"
    row "loader fails" 2 "CRITICAL - libcephfs\.so\.2: cannot open shared object file\|'time'=" ANSWER= END=127 \
        ERRORS='/usr/bin/cephfs-probe: error while loading shared libraries: libcephfs.so.2: cannot open shared object file: No such file or directory\n' \
        -- -p "$scratch/standin"
    row "loader, odd message" 2 "CRITICAL - [^|]{0,55}\|" ANSWER= END=127 ERRORS="a|b\033[31m\377$long\nsecond line" -- -p "$scratch/standin"
    # A C1 control, a line separator and a right-to-left override are no
    # text to show an operator.
    row "loader, hidden characters" 2 "CRITICAL - lib\?a\?b\?c\.so: cannot open shared object file\|" ANSWER= END=127 \
        ERRORS=$'/usr/bin/cephfs-probe: error while loading shared libraries: lib\xc2\x85a\xe2\x80\xa8b\xe2\x80\xaec.so: cannot open shared object file\n' \
        -- -p "$scratch/standin"
    # Too long for the line with its reason: the end goes, not the reason.
    row "loader, long reason" 2 "CRITICAL - libceph-common\.so\.2: failed to map segment from shar\.\.\.\|" ANSWER= END=127 \
        ERRORS='/usr/bin/cephfs-probe: error while loading shared libraries: libceph-common.so.2: failed to map segment from shared object\n' \
        -- -p "$scratch/standin"
    row "loader, no message" 2 "CRITICAL - the loader could not start cephfs-probe\|" ANSWER= END=127 -- -p "$scratch/standin"
    started=$SECONDS
    row "hangs" 2 "did not finish within 1 s\|" END=hang STARTED="$scratch/started" -- -p "$scratch/standin" -t 1
    # The state a time-out gives, -t SECONDS:STATE as the Monitoring Plugins
    # read it: a state's name in any case, or its number.
    for given in ok:0 WARNING:1 Critical:2 3:3; do
        row "hangs, -t 1:${given%:*}" "${given#*:}" "did not finish within 1 s\|'time'=[0-9.]+s;;;0;1$" \
            ANSWER= END=hang STARTED="$scratch/started" -- -p "$scratch/standin" -t "1:${given%:*}"
    done
    # Ended at its limit, not left to hang: a bound far from both the limit
    # and a busy machine's delays.
    ((SECONDS - started < 30)) || fail "the hanging run took $((SECONDS - started)) s"
    leftovers=$(find "$TMPDIR" -mindepth 1)
    [[ -z $leftovers ]] || fail "left behind: $leftovers"
    ;;
ranges)
    # The run's time against -w and -c; a stand-in that prints 0 runs in
    # well under a second and more than nothing.
    row "no ranges" 0 "OK .*\|'time'=[0-9.]+s;;;0;10 'result'=0$" -- -p "$scratch/standin"
    row "empty ranges" 0 "OK .*\|'time'=[0-9.]+s;;;0;10 'result'=0$" -- -p "$scratch/standin" -w '' -c ''
    row "within 0 to 1000" 0 "OK .*;1000;;0;10 " -- -p "$scratch/standin" -w 1000
    row "within 0:1000 both" 0 "OK .*;0:1000;0:1000;0;10 " -- -p "$scratch/standin" -w 0:1000 -c 0:1000
    row "above ~:0" 1 "^CEPHFS CLIENT WARNING - libcephfs created a client handle in [0-9.]+ s\|'time'=[0-9.]+s;~:0;;0;10 'result'=0$" \
        -- -p "$scratch/standin" -w '~:0'
    row "below 1000:" 1 "WARNING .*;1000:;;0;10 " -- -p "$scratch/standin" -w 1000:
    row "outside 10.5:20" 1 "WARNING .*;10.5:20;;0;10 " -- -p "$scratch/standin" --warning=10.5:20
    row "inside @0:1000" 2 "CRITICAL - libcephfs created a client handle in .*;;@0:1000;0;10 " -- -p "$scratch/standin" -c @0:1000
    row "critical over warning" 2 "CRITICAL .*;~:0;~:0;0;10 " -- -p "$scratch/standin" -w '~:0' -c '~:0'
    row "-c from Nagios, -w empty" 2 "CRITICAL .*;;~:0;0;10 " -- -p "$scratch/standin" -w '' -c '~:0'
    row "not inside @5:10" 0 "OK " -- -p "$scratch/standin" -c @5:10
    # The performance data gives the bound judged, to its last digit; one
    # beyond a double is refused, as no data could give it.
    row "below 15e-7:" 0 "OK .*;;0.0000015:;0;10 " -- -p "$scratch/standin" -c 15e-7:
    row "within 1.00000001e1" 0 "OK .*;10.0000001;;0;10 " -- -p "$scratch/standin" -w 1.00000001e1
    for bound in 1e400: @1e400 1e-400: 0:1e-400; do
        row "beyond a double, $bound" 3 "UNKNOWN - not a range: " -- -p "$scratch/standin" -w "$bound"
    done
    row "refused stays critical" 2 "CRITICAL - libcephfs refused a client handle: -12 \(ENOMEM\)\|" \
        ANSWER=-12 -- -p "$scratch/standin" -w 1000
    ;;
options)
    # The check's own faults are UNKNOWN, in one line, and run nothing.
    row "unknown option" 3 "^CEPHFS CLIENT UNKNOWN - unknown option -x$" -- -x
    row "unknown long option" 3 "UNKNOWN - unknown option --bogus$" -- --bogus=1
    row "stray argument" 3 "UNKNOWN - no arguments are taken$" -- extra
    row "-t without a value" 3 "UNKNOWN - -t needs a value$" -- -t
    row "--timeout without a value" 3 "UNKNOWN - -t needs a value$" -- --timeout
    for seconds in 0 1.5 '' -1 1000000 "$(printf '9%.0s' $(seq 5000))" :ok 1.5:ok; do
        row "-t '${seconds:0:10}'" 3 "UNKNOWN - -t takes a whole number of seconds from 1 to 999999$" -- -t "$seconds"
    done
    for state in '' bogus 4 -1 ok: 'ok ' okay 0x1 $'\303\251'; do
        row "-t '5:$state'" 3 "UNKNOWN - -t's state is ok, warning, critical, unknown or 0 to 3$" -- -t "5:$state"
    done
    # Whether each of many ranges is one, and what it says, is held against
    # python3-nagiosplugin in the range-oracle check; these are the lines.
    for bad in abc 5:1 1::2 '~' '1:~' '--5' '-x' '1|2' '\176:0' $'1\\\n0' ' 5' '1_0' 0x10 inf nan; do
        row "range '${bad:0:10}'" 3 "UNKNOWN - not a range: [^|]*$" -- -w "$bad"
    done
    row "bad critical range" 3 "UNKNOWN - not a range: x$" -- -c x
    row "--critical= range" 3 "UNKNOWN - not a range: --1$" -- --critical=--1
    row "--warning range" 3 "UNKNOWN - not a range: --help$" -- --warning --help
    # A space at the end is shown, where the line's end would lose it.
    row "range '10 '" 3 "UNKNOWN - not a range: '10 '$" -- -c '10 '
    row "--help=x" 3 "UNKNOWN - --help takes no value$" -- --help=x
    row "--version=1" 3 "UNKNOWN - --version takes no value$" -- --version=1
    row "probe without a path" 3 "UNKNOWN - -p takes a path to the probe$" -- -p cephfs-probe
    row "no probe there" 3 "$(whole_line UNKNOWN "no probe to run at $scratch/none")" -- -p "$scratch/none"
    # A path is text from outside: a bar would start fake performance data, a
    # newline a second line, and a character cut in two is no text.
    row "path with a bar" 3 "^CEPHFS CLIENT UNKNOWN - no probe to run at /x \? injected=1$" -- -p '/x | injected=1'
    row "path with a newline" 3 "^CEPHFS CLIENT UNKNOWN - no probe to run at /x\?SECOND$" -- -p $'/x\nSECOND'
    row "path with odd bytes" 3 "^CEPHFS CLIENT UNKNOWN - no probe to run at /x\?\?\?y$" -- -p $'/x\033\377\x7fy'
    long_path=/$(printf 'é%.0s' $(seq 80))
    row "long non-ASCII path" 3 "^CEPHFS CLIENT UNKNOWN - no probe to run at /(é){33}\.\.\.$" -- -p "$long_path"
    row "empty PATH" 0 "^CEPHFS CLIENT OK - " PATH= -- -p "$scratch/standin"
    # --help and --version: exit 3, as the Monitoring Plugins' own.
    for option in -h --help; do
        code=0
        "$plugin" "$option" >"$scratch/out" 2>&1 || code=$?
        ((code == 3)) || fail "$option: exit $code"
        [[ $(head -n 1 "$scratch/out") == "check_cephfs_client $version" ]] || fail "$option: $(head -n 1 "$scratch/out")"
        for word in Usage: --probe --timeout --warning --critical --help --version; do
            grep -q -- "$word" "$scratch/out" || fail "$option: no $word"
        done
        echo "$option: exit 3, $(wc -l <"$scratch/out") lines"
    done
    for option in -V --version; do
        code=0
        out=$("$plugin" "$option" 2>&1) || code=$?
        echo "$option: exit $code: $out"
        ((code == 3)) || fail "$option: exit $code"
        [[ $out == "check_cephfs_client $version" ]] || fail "$option: not the version $version"
    done
    ;;
locale)
    # A locale that writes decimal commas, made here so the row needs no root:
    # the line keeps its decimal points.
    localedef -i fr_FR -f UTF-8 "$scratch/fr_FR.UTF-8" 2>/dev/null || true
    comma=$(LOCPATH=$scratch LC_ALL=fr_FR.UTF-8 awk 'BEGIN { printf "%.1f", 0.5 }')
    [[ $comma == 0,5 ]] || fail "could not make a comma-decimal locale (awk printed $comma)"
    french=(LOCPATH="$scratch" LANG=fr_FR.UTF-8 LC_ALL=fr_FR.UTF-8 LC_NUMERIC=fr_FR.UTF-8)
    row "French, warning" 1 "^CEPHFS CLIENT WARNING - libcephfs created a client handle in [0-9]+\.[0-9]{3} s\|'time'=[0-9]+\.[0-9]+s;0\.0001;1000\.5;0;10 'result'=0$" \
        "${french[@]}" -- -p "$scratch/standin" -w 0.0001 -c 1000.5
    row "French, refused" 2 "handle: -12 \(ENOMEM\)\|" "${french[@]}" ANSWER=-12 -- -p "$scratch/standin"
    # Where I is not the capital of i, -t's state still reads as ASCII.
    localedef -i tr_TR -f UTF-8 "$scratch/tr_TR.UTF-8" 2>/dev/null || true
    turkish=(LOCPATH="$scratch" LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8)
    [[ $(LOCPATH=$scratch LC_ALL=tr_TR.UTF-8 bash -c 'x=I; printf %s "${x,,}"') != i ]] ||
        fail "could not make a Turkish locale, whose lower-case I is not i"
    row "Turkish, -t 1:WARNING" 1 "did not finish within 1 s\|" "${turkish[@]}" END=hang STARTED="$scratch/started" \
        -- -p "$scratch/standin" -t 1:WARNING
    ;;
paths)
    # From a directory with a space, a quote, a dollar and a non-ASCII
    # letter, through a symlink as the package links it, with its files in a
    # TMPDIR like it; then many runs at once in one TMPDIR.
    odd="$scratch/my 'plugins' \$x é"
    mkdir -p "$odd/libexec" "$odd/plugins" "$odd/tmp dir"
    install -m 755 "$plugin" "$odd/libexec/check_cephfs_client"
    ln -s "../libexec/check_cephfs_client" "$odd/plugins/check_cephfs_client"
    plugin="$odd/plugins/check_cephfs_client"
    row "odd path, symlink" 0 "OK - libcephfs created a client handle" TMPDIR="$odd/tmp dir" -- -p "$scratch/standin"
    [[ -z $(find "$odd/tmp dir" -mindepth 1) ]] || fail "files left in the TMPDIR"
    row "TMPDIR not writable" 0 "OK " TMPDIR="$scratch/nowhere" -- -p "$scratch/standin"
    pids=()
    for n in $(seq 16); do
        "$plugin" -p "$scratch/standin" >"$scratch/at-once.$n" 2>&1 & pids+=($!)
    done
    for n in "${!pids[@]}"; do
        wait "${pids[n]}" || fail "run $((n + 1)) of 16 at once: exit $?: $(cat "$scratch/at-once.$((n + 1))")"
    done
    grep -L '^CEPHFS CLIENT OK - ' "$scratch"/at-once.* | grep -q . && fail "a run at once was not OK"
    [[ -z $(find "$TMPDIR" -mindepth 1) ]] || fail "runs at once left files: $(find "$TMPDIR" -mindepth 1)"
    echo "16 at once: every one OK, nothing left in TMPDIR"
    ;;
signals)
    # A signal to the check while the probe hangs: its UNKNOWN line at once,
    # the probe and everything of the run gone, then the check ends by that
    # signal. Each run's processes are found by a mark in their environment.
    for signal in HUP INT TERM QUIT USR1 USR2 ALRM; do
        mark=cephfs-client-check-$signal-$$
        rm -f "$scratch/started"
        # bash reports a job that a signal ended on its stderr, where
        # autopkgtest takes it for a failure: here that end is the point, so
        # the report goes to a file of its own.
        code=0 started=yes ended=yes
        {
            MARK=$mark END=hang STARTED=$scratch/started env --default-signal \
                "$plugin" -p "$scratch/standin" -t 60 >"$scratch/out" 2>&1 &
            pid=$!
            until_true 30 test -e "$scratch/started" || started=no
            kill -"$signal" "$pid"
            timeout 30 tail --pid="$pid" -f /dev/null || ended=no
            wait "$pid" || code=$?
        } 2>"$scratch/job-report"
        [[ $started == yes ]] || fail "$signal: the probe never started"
        [[ $ended == yes ]] || fail "$signal: the check did not end"
        until_true 10 none_marked "$mark" || true
        left=$(marked "$mark")
        echo "$signal: exit $code: $(cat "$scratch/out"); processes left: ${left:-none}"
        # shellcheck disable=SC2086 # a list of process ids
        [[ -z $left ]] || { kill -KILL $left; fail "$signal: the run's processes were left running"; }
        ((code == 128 + $(kill -l "$signal"))) || fail "$signal: exit $code, not ended by the signal"
        grep -qx "CEPHFS CLIENT UNKNOWN - the check was ended by a signal ($((128 + $(kill -l "$signal"))))" "$scratch/out" ||
            fail "$signal: not the UNKNOWN line"
        [[ -z $(find "$TMPDIR" -mindepth 1) ]] || fail "$signal: files left behind"
    done
    ;;
limits)
    # The check writes no file: a file size limit of 0 changes nothing of its
    # answer, nor does a full disk (the next check).
    limited=$scratch/limited
    # Its line goes through a pipe, as a daemon reads it.
    printf '#!/bin/bash\nset -o pipefail\nprlimit --fsize=0 %q "$@" | cat\n' "$plugin" >"$limited"
    chmod 755 "$limited"
    plugin=$limited row "RLIMIT_FSIZE 0" 0 "^CEPHFS CLIENT OK - " -- -p "$scratch/standin"
    ;;
full-disk)
    # A full TMPDIR, a small tmpfs in a mount namespace of the check's own;
    # where none can be made, ctest is told the check was skipped.
    mount_namespace_or_skip "full disk"
    # shellcheck disable=SC2016 # the namespace's shell expands its own arguments
    "${namespace[@]}" bash -c '
        mount -t tmpfs -o size=16k tmpfs "$1" || exit 3
        cat /dev/zero >"$1/fill" 2>/dev/null
        out=$(TMPDIR=$1 "$2" -p "$3")
        status=$?
        echo "full disk: exit $status: $out"
        [[ $status == 0 && $out == "CEPHFS CLIENT OK - "* ]] || exit 4
        [[ -z $(find "$1" -mindepth 1 ! -name fill) ]] || exit 5
    ' full-disk "$TMPDIR" "$plugin" "$scratch/standin" || fail "full disk: check $? failed"
    ;;
one-line)
    # TERM at any moment of a run: never two lines, and the exit status is
    # the line's. Before the check has started (the loader's time), TERM
    # ends it as it ends any program: no line.
    declare -A seen=()
    # A probe that takes about 15 ms, so that the signal comes before, during
    # and after its run.
    printf '#!/bin/sh\nsleep 0.015\nprintf 0\n' >"$scratch/slow"
    chmod 755 "$scratch/slow"
    for n in $(seq 200); do
        # Made first: a TERM that comes before the job's shell has opened it
        # ends that shell, with nothing written. What that shell says as it
        # dies (bash 5.2 once said "wait_for: No record of process" from the
        # EXIT trap it inherits) goes to a file of its own, not to the test's
        # stderr, where autopkgtest takes any line for a failure.
        : >"$scratch/out.$n"
        { "$plugin" -p "$scratch/slow" >"$scratch/out.$n" 2>&1 & } 2>>"$scratch/forked-shells"
        pid=$!
        # The shell's own builtins wherever they serve: under a loaded build
        # each process more costs a run several milliseconds.
        printf -v delay '0.%03d' $((RANDOM % 30))
        sleep "$delay"
        kill -TERM "$pid" 2>/dev/null || true
        code=0
        wait "$pid" || code=$?
        mapfile -t output <"$scratch/out.$n"
        out=${output[0]-}
        case $code:${#output[@]}:${out:0:200} in
        "0:1:CEPHFS CLIENT OK - libcephfs created a client handle in "*) seen[OK]=$((${seen[OK]:-0} + 1)) ;;
        "143:1:CEPHFS CLIENT UNKNOWN - the check was ended by a signal (143)") seen[UNKNOWN]=$((${seen[UNKNOWN]:-0} + 1)) ;;
        "143:0:") seen[none]=$((${seen[none]:-0} + 1)) ;;
        *) fail "run $n: exit $code, ${#output[@]} lines: $(head -c 300 "$scratch/out.$n")" ;;
        esac
    done
    echo "200 runs, TERM at 0 to 29 ms: OK and exit 0: ${seen[OK]:-0}; the UNKNOWN line and TERM: ${seen[UNKNOWN]:-0}; no line (before it started) and TERM: ${seen[none]:-0}"
    ;;
range-oracle)
    # Many ranges as -w and as -c, each judged by python3-nagiosplugin's
    # Range on the time the check reports: whether it is a range, and whether
    # that time alerts. Where the two differ, the difference must be one of
    # those listed, each for the reason given; any other fails.
    atoms=('' 0 5 10 .5 5. +5 -5 -0 007 0.0001 1000000 1.5e3 1.0e999 1.0e-999 1e3 1E-3 1e999
        '~' x . + - e3 1.2.3 0x10 inf nan 1_0 ' 5' '5 ')
    ranges=()
    for a in "${atoms[@]}"; do
        ranges+=("$a" "@$a" "$a:" ":$a")
        for b in 0 10 0.0001 '' '~'; do ranges+=("$a:$b" "@$a:$b"); done
    done
    ranges+=(1:2:3 @@5 '@ 5' ':' '@:' '~:~' 10:5 -5:-10 -10:-5 0.5:0.25)
    # One process per run besides the probe, and the shell's builtins for the
    # rest: run_check's dozen would make hundreds of runs minutes long in a
    # loaded build. What each line must be is run_check's in the other rows;
    # here, one line of the state's word, nothing on stderr.
    states=(OK WARNING CRITICAL UNKNOWN)
    : >"$scratch/judged"
    for range in "${ranges[@]}"; do
        [[ -n $range ]] || continue
        for option in -w -c; do
            code=0
            "$plugin" -p "$scratch/standin" "$option" "$range" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
            [[ ! -s $scratch/err ]] || fail "$option '$range': stderr: $(head -c 300 "$scratch/err")"
            mapfile output <"$scratch/out"
            if ((code > 3 || ${#output[@]} != 1)) || [[ ${output[0]} != "CEPHFS CLIENT ${states[code]} - "*$'\n' ]]; then
                fail "$option '$range': exit $code, not one line of its state: $(head -c 300 "$scratch/out")"
            fi
            time=none
            [[ ${output[0]} =~ \|\'time\'=([0-9.]+)s\; ]] && time=${BASH_REMATCH[1]}
            printf '%s\t%s\t%s\t%s\n' "$option" "$range" "$code" "$time" >>"$scratch/judged"
        done
    done
    /usr/bin/python3 - "$scratch/judged" <<'ORACLE' || fail "the check and python3-nagiosplugin disagree"
import re, sys
from nagiosplugin.range import Range
# Where the check differs from python3-nagiosplugin, and why: the Monitoring
# Plugins' C library reads each number with strtod, which takes an exponent
# without a point (nagiosplugin's int() does not); a space would end the
# performance data's item the range is copied into; "1_0" is 10 to Python,
# 1 to strtod, so it is no number to either reading.
justified = [
    (r"(^|[@:])[+-]?[0-9]+[eE][+-]?[0-9]+(:|$)", "nagiosplugin refuses an exponent without a point; strtod reads it"),
    (r" ", "a space would end the performance data's item"),
    (r"_", "an underscore is a digit separator to Python only"),
    (r"[eE][+-]?[0-9]{3}", "a bound beyond a double is refused: no performance data could give it"),
]
seen = {}
failures = 0
count = 0
for line in open(sys.argv[1], encoding="utf-8"):
    option, form, code, time = line.rstrip("\n").split("\t")
    count += 1
    try:
        expected = Range(form)
    except ValueError:
        expected = None
    ours_valid = code != "3"
    if (expected is None) == ours_valid:
        reason = next((why for pattern, why in justified if re.search(pattern, form)), None)
        if reason is None:
            failures += 1
            print("DISAGREE %s %r: check exit %s, nagiosplugin %s" % (option, form, code, "refuses it" if expected is None else "takes it"))
        else:
            seen.setdefault(reason, []).append(form)
        continue
    if expected is None:
        continue
    alert = not expected.match(float(time))
    want = ("1" if option == "-w" else "2") if alert else "0"
    if code != want:
        failures += 1
        print("DISAGREE %s %r at %s s: check exit %s, nagiosplugin says exit %s" % (option, form, time, code, want))
for reason, forms in seen.items():
    print("justified (%s): %s" % (reason, " ".join(sorted(set(repr(s) for s in forms)))))
print("%d runs of %d ranges, %d unjustified disagreements" % (count, count // 2, failures))
sys.exit(1 if failures or count < 300 else 0)
ORACLE
    ;;
inherited)
    # What a caller leaves the check it execs: SIGCHLD ignored (perl's
    # $SIG{CHLD}, a daemon's habit), a child carrying its stdout (a wrapper
    # that logs through a process substitution or tee), a job of its own; and
    # a damaged probe, which is not run by /bin/sh. Each with -t 10, far past a loaded machine's start, and a bound of 30 s.
    mark=check-inherited-$$
    started=$SECONDS
    code=0
    # shellcheck disable=SC2016 # perl's own variables
    out=$(timeout 30 perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV' "$plugin" -t 10 -p "$scratch/standin" </dev/null) || code=$?
    echo "SIGCHLD ignored: exit $code in $((SECONDS - started)) s: $out"
    [[ $code == 0 && $out == "CEPHFS CLIENT OK - "* ]] || fail "SIGCHLD ignored by the caller: exit $code: $out"
    out=$(timeout 30 bash -c 'exec > >(exec cat); exec "$@"' bash "$plugin" -t 10 -p "$scratch/standin" </dev/null) || code=$?
    echo "stdout through the caller's child: exit $code: $out"
    [[ $code == 0 && $out == "CEPHFS CLIENT OK - "* ]] || fail "stdout through the caller's own child: exit $code: '$out'"
    code=0
    out=$(MARK=$mark timeout 30 bash -c 'sleep 1000 >/dev/null & exec "$@"' bash "$plugin" -t 10 -p "$scratch/standin" </dev/null) || code=$?
    left=$(marked "$mark")
    echo "a job of the caller's: exit $code, left running: ${left:-none}: $out"
    [[ -n $left ]] || fail "the caller's own job was ended by the check"
    read -ra left <<<"$left"
    kill "${left[@]}"
    [[ $code == 0 ]] || fail "with a job of the caller's: exit $code: $out"
    head -c 100 "$probe" >"$scratch/damaged"
    chmod 755 "$scratch/damaged"
    row "damaged probe" 2 "^CEPHFS CLIENT CRITICAL - .*Exec format error" -- -t 2 -p "$scratch/damaged"
    ;;
verbose)
    # -v: the first line and the exit status as without it, then the
    # library the loader gives the probe and the package that owns it, as
    # ldd and dpkg-query name them; each look-up within what is left of -t.
    verbose_check() {
        code=0
        env "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
        [[ ! -s $scratch/err ]] || fail "stderr: $(head -c 300 "$scratch/err")"
        mapfile -t lines <"$scratch/out"
        printf 'exit %s: %s\n' "$code" "$(paste -sd '~' "$scratch/out")"
    }
    first_of() {
        local LC_ALL=C
        sed -E 's/ in [0-9.]+ s\|.*//; s/\|.*//' <<<"$1"
    }
    # The real library, as ldd finds it and dpkg-query owns it.
    named=$(ldd "$probe" | sed -n 's/^\tlibcephfs\.so\.2 => \(.*\) (0x[0-9a-f]*)$/\1/p')
    [[ -n $named ]] || fail "ldd finds no libcephfs.so.2 for $probe"
    real=$(realpath "$named")
    owner=$(dpkg-query -S "$real" 2>/dev/null || dpkg-query -S "$named")
    owner=${owner%%: *}
    owner=${owner%%, *}
    shown=("libcephfs.so.2: $real" "package: $owner $(dpkg-query -W -f='${Version}' "$owner")")
    verbose_check "$plugin" -p "$probe"
    plain=${lines[0]}
    verbose_check "$plugin" -p "$probe" -v
    ((code == 0 && ${#lines[@]} == 3)) || fail "-v: exit $code, ${#lines[@]} lines"
    [[ $(first_of "${lines[0]}") == "$(first_of "$plain")" ]] || fail "-v changed the first line: ${lines[0]}"
    [[ ${lines[1]} == "${shown[0]}" ]] || fail "-v: '${lines[1]}', not '${shown[0]}'"
    [[ ${lines[2]} == "${shown[1]}" ]] || fail "-v: '${lines[2]}', not '${shown[1]}'"
    # The stand-in library, which no package owns; one the loader cannot load.
    verbose_check LD_LIBRARY_PATH="$standin_dir" "$plugin" -p "$probe" --verbose
    [[ $code == 0 && ${lines[1]} == "libcephfs.so.2: $(realpath "$standin_dir/libcephfs.so.2")" &&
        ${lines[2]} == "package: none owns it" && ${#lines[@]} == 3 ]] || fail "-v, the stand-in: exit $code"
    mkdir "$scratch/broken"
    : >"$scratch/broken/libcephfs.so.2"
    verbose_check LD_LIBRARY_PATH="$scratch/broken" "$plugin" -p "$probe" -v
    [[ $code == 2 && ${lines[1]-} == "libcephfs.so.2: the loader finds none it can load" && ${#lines[@]} == 2 ]] ||
        fail "-v, a library the loader cannot load: exit $code"
    # A dpkg-query that hangs: asked within what is left of -t 2, ended
    # with everything it started, and said to be no answer.
    mkdir "$scratch/bin"
    printf '#!/bin/sh\nexec sleep 1000\n' >"$scratch/bin/dpkg-query"
    chmod 755 "$scratch/bin/dpkg-query"
    mark=check-verbose-$$
    started=$SECONDS
    verbose_check MARK="$mark" PATH="$scratch/bin:$PATH" "$plugin" -p "$probe" -v -t 2
    ((SECONDS - started < 30)) || fail "-v with a dpkg-query that hangs took $((SECONDS - started)) s"
    [[ $code == 0 && ${lines[2]-} == "package: not known: dpkg-query did not finish within "*" s" ]] ||
        fail "-v, dpkg-query hangs: exit $code: ${lines[2]-}"
    until_true 10 none_marked "$mark" || fail "-v left the hanging dpkg-query running: $(marked "$mark")"
    # A probe that used all of -t leaves no time to ask.
    verbose_check LD_LIBRARY_PATH="$standin_dir" CEPHFS_STANDIN_RESULT=hang "$plugin" -p "$probe" -v -t 1
    [[ $code == 2 && ${lines[1]-} == "libcephfs.so.2: not known: "*"was not asked: no time was left" ]] ||
        fail "-v after a time-out: exit $code: ${lines[1]-}"
    # What reaches the long output from outside is made safe, as the line.
    odd="$scratch/odd|dir"$'\033'"x"
    mkdir -p "$odd"
    cp "$standin_dir/libcephfs.so.2" "$odd/"
    verbose_check LD_LIBRARY_PATH="$odd" "$plugin" -p "$probe" -v
    [[ ${lines[1]-} == "libcephfs.so.2: $scratch/odd?dir?x/libcephfs.so.2" && ${#lines[@]} == 3 ]] ||
        fail "-v, a path with a bar and an escape: ${lines[1]-}"
    ;;
reader-gone)
    # The daemon's end of the pipe closed before the line is written: the
    # state's exit status still, not a signal's, and no shell error.
    for answer in 0 -12; do
        expected=0
        [[ $answer == 0 ]] || expected=2
        exec 4> >(exec true)
        # The reader gone for sure: waited for, or already reaped by bash,
        # whose wait then has no such child.
        wait "$!" 2>/dev/null || true
        code=0
        ANSWER=$answer "$plugin" -p "$scratch/standin" >&4 2>"$scratch/err" || code=$?
        exec 4>&-
        echo "reader gone, answer $answer: exit $code"
        ((code == expected)) || fail "answer $answer: exit $code, not $expected"
        [[ ! -s $scratch/err ]] || fail "stderr: $(cat "$scratch/err")"
    done
    ;;
*)
    fail "unknown check $check"
    ;;
esac
