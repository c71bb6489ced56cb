#!/usr/bin/env bash
# The textfile collector against the real engine: Debian's node_exporter on
# 127.0.0.1 with only its textfile collector, scraped over HTTP; and the
# alert rules through promtool. One check per call, named by the last argument.
#   prometheus.sh SOURCE_DIR INSTALLED_PROBE STANDIN_DIR CHECK
set -euo pipefail
source_dir=$1 probe=$2 standin_dir=$3 check=$4
collector=$source_dir/prometheus/textfile-collector

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

scratch=$(mktemp -d)
exporter=
stop_exporter() {
    if [[ -n $exporter ]]; then
        kill "$exporter" 2>/dev/null || true
        wait "$exporter" 2>/dev/null || true
        exporter=
    fi
}
trap 'stop_exporter; rm -rf "$scratch"' EXIT
mkdir "$scratch/textfile"

# node_exporter on a free loopback port, serving the scratch textfile directory.
start_exporter() {
    local try
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + RANDOM % 40000))
        prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
            --collector.disable-defaults --collector.textfile \
            --collector.textfile.directory="$scratch/textfile" >"$scratch/exporter.log" 2>&1 &
        exporter=$!
        local wait
        for wait in $(seq 50); do
            scrape >/dev/null 2>&1 && return 0
            kill -0 "$exporter" 2>/dev/null || break
            sleep 0.1
        done
        stop_exporter
    done
    cat "$scratch/exporter.log" >&2
    fail "node_exporter did not start"
}

# GET /metrics over plain HTTP/1.0, which closes the connection when done.
scrape() {
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    reply=$(timeout 5 cat <&3)
    exec 3>&-
    [[ $reply == "HTTP/1.0 200"* || $reply == "HTTP/1.1 200"* ]] || return 1
    printf '%s\n' "$reply" | tr -d '\r' | grep -E '^(cephfs_probe_|node_textfile_scrape_error)'
}

# The scrape must hold exactly these lines, besides the ones that vary.
expect_scrape() {
    local expected=$1 got
    got=$(scrape | grep -vE '^cephfs_probe_(duration_seconds|last_run_timestamp_seconds|libcephfs_info)')
    printf '%s\n' "$got"
    [[ $got == "$expected" ]] || fail "expected:"$'\n'"$expected"
    scrape | grep -qE '^cephfs_probe_duration_seconds [0-9.e+-]+$' || fail "no duration"
    scrape | grep -qE '^cephfs_probe_last_run_timestamp_seconds [0-9.e+]+$' || fail "no time stamp"
}

case $check in
real)
    start_exporter
    "$collector" -d "$scratch/textfile" -p "$probe"
    installed_version=$(dpkg-query -W -f='${Version}' "libcephfs2:$(dpkg --print-architecture)")
    expect_scrape 'cephfs_probe_exit_status 0
cephfs_probe_library_usable 1
cephfs_probe_result 0
node_textfile_scrape_error 0'
    scrape | grep -Fx "cephfs_probe_libcephfs_info{version=\"$installed_version\"} 1" ||
        fail "no info metric with libcephfs2 $installed_version"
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
concurrent)
    # Many runs at once against one directory while node_exporter is scraped
    # again and again: every scrape must read a whole file.
    start_exporter
    pids=()
    for worker in $(seq 16); do
        for run in $(seq 20); do "$collector" -d "$scratch/textfile" -p "$probe" || exit 1; done &
        pids+=($!)
    done
    scrapes=0
    while kill -0 "${pids[@]}" 2>/dev/null || ((scrapes < 5)); do
        got=$(scrape)
        if [[ -n $got ]]; then
            grep -qx 'node_textfile_scrape_error 0' <<<"$got" || fail "a scrape saw a broken file: $got"
            # Before the first rename lands there is no file yet; after it, always a whole one.
            if grep -q '^cephfs_probe_' <<<"$got"; then
                grep -qx 'cephfs_probe_library_usable 1' <<<"$got" &&
                    grep -q '^cephfs_probe_libcephfs_info' <<<"$got" || fail "a scrape read part of a file: $got"
            fi
        fi
        scrapes=$((scrapes + 1))
        ((scrapes < 2000)) || fail "the collectors did not finish"
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a collector run failed"; done
    leftovers=$(find "$scratch/textfile" -mindepth 1 ! -name cephfs_probe.prom)
    [[ -z $leftovers ]] || fail "temporary files left behind: $leftovers"
    echo "16 at once, 320 runs, $scrapes scrapes, every one whole"
    ;;
bad-input)
    # Each row: what is wrong, the arguments, the exit status, a word of the message.
    mkdir "$scratch/readonly"
    chmod 555 "$scratch/readonly"
    readonly_run=("$collector")
    if ((EUID == 0)); then
        # root writes through any mode, so that row runs as nobody.
        chmod 711 "$scratch"
        readonly_run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$collector")
    fi
    status_of() { local status=0; "$@" >"$scratch/out" 2>"$scratch/err" || status=$?; echo "$status"; }
    while IFS='|' read -r what expected_status word args; do
        read -ra argv <<<"$args"
        run=("$collector")
        [[ $what == "read-only directory" ]] && run=("${readonly_run[@]}")
        status=$(status_of "${run[@]}" "${argv[@]}")
        printf '%-22s exit %s: %s\n' "$what" "$status" "$(head -n 1 "$scratch/err")"
        [[ $status == "$expected_status" ]] || fail "$what: exit $status, not $expected_status"
        grep -qi "$word" "$scratch/err" || fail "$what: no clear message"
        [[ ! -s $scratch/out ]] || fail "$what: wrote to stdout"
        [[ -z $(find "$scratch/textfile" "$scratch/readonly" -mindepth 1) ]] || fail "$what: wrote a file"
    done <<EOF
missing directory|1|no such directory|-d $scratch/nowhere -p $probe
not a directory|1|no such directory|-d $probe -p $probe
read-only directory|1|cannot write|-d $scratch/readonly -p $probe
missing probe|1|no probe|-d $scratch/textfile -p $scratch/no-probe
unknown option|2|usage|-x
stray argument|2|usage|-d $scratch/textfile -p $probe extra
EOF
    ;;
rules-check)
    promtool check rules "$source_dir/prometheus/cephfs-probe.rules.yml"
    ;;
rules-test)
    cd "$source_dir/tests/prometheus"
    promtool test rules rules_test.yml
    ;;
*)
    fail "unknown check $check"
    ;;
esac
