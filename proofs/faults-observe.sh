#!/usr/bin/env bash
# Run inside a case's root by proofs/faults.sh: what each interface says now,
# into /faults/out. The probe, the collector as its service runs it, the
# metrics node_exporter then serves, and the check, each bounded in time.
set -uo pipefail
out=/faults/out
mkdir -p "$out"

# A case may run the three under limits, as a unit's would apply them:
# /faults/wrap.sh COMMAND... then runs COMMAND under them.
wrap=()
[[ ! -e /faults/wrap.sh ]] || wrap=(bash /faults/wrap.sh)

dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' libcephfs2 librados2 >"$out/versions" 2>/dev/null || true

# The labels the info metric should have, by Debian's own tools: the file ldd
# says the loader gives the probe, and the version of the package that owns it.
found=$(ldd /usr/bin/cephfs-probe 2>/dev/null | awk '$1 == "libcephfs.so.2" && $3 ~ /^\// { print $3 }')
if [[ -n $found ]]; then
    found=$(realpath "$found")
    version=
    if owner=$(dpkg-query -S "$found" 2>/dev/null); then version=$(dpkg-query -W -f='${Version}' "${owner%%: *}"); fi
    printf 'path="%s"%s\n' "$found" "${version:+,version=\"$version\"}" >"$out/ldd-labels"
fi

status=0
timeout -s KILL 60 "${wrap[@]}" cephfs-probe >"$out/probe.out" 2>"$out/probe.err" </dev/null || status=$?
echo "$status" >"$out/probe.status"

status=0
timeout -s KILL 120 "${wrap[@]}" /usr/libexec/cephfs-probe/textfile-collector >"$out/collector.out" 2>"$out/collector.err" </dev/null || status=$?
echo "$status" >"$out/collector.status"

# node_exporter as its package runs it, with only the textfile collector, on
# a free loopback port; scraped over plain HTTP/1.0.
scrape() {
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    reply=$(timeout 30 cat <&3)
    exec 3>&-
    [[ $reply == "HTTP/1."?" 200"* ]] || return 1
    printf '%s\n' "$reply" | tr -d '\r' | grep -E '^(cephfs_probe_|node_textfile_scrape_error)'
}
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory=/var/lib/prometheus/node-exporter \
        >"$out/exporter.log" 2>&1 &
    exporter=$!
    for _ in $(seq 100); do
        if scrape >"$out/metrics"; then break 2; fi
        kill -0 "$exporter" 2>/dev/null || break
        sleep 0.1
    done
    kill "$exporter" 2>/dev/null
    wait "$exporter" 2>/dev/null
    exporter=
done
[[ -n ${exporter:-} ]] && echo served >"$out/served"
if [[ -n ${exporter:-} ]]; then kill "$exporter"; wait "$exporter" 2>/dev/null; fi

status=0
timeout -s KILL 60 "${wrap[@]}" /usr/lib/nagios/plugins/check_cephfs_client >"$out/check.out" 2>"$out/check.err" </dev/null || status=$?
echo "$status" >"$out/check.status"
exit 0
