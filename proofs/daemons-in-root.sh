#!/usr/bin/env bash
# The installed check under the real daemons, from Debian's packages, each
# with the definitions the package ships: Nagios 4 (its status file), Icinga 2
# (its REST API on loopback) and the Zabbix agent (zabbix_agentd -t with the
# shipped key). Both schedulers run the check every 2 seconds
# while the library is there, moved aside, and while the probe hangs; a second
# service with -v shows the long output.
# Run as root inside a throwaway root on a private network (proofs/daemons.sh);
# every daemon it starts it stops. Prints a table; exits 0 only when every row
# passed.
set -euo pipefail
export LC_ALL=C
# shellcheck source=../tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"

rows=() failed=0
row() {
    local daemon=$1 what=$2 shown=$3 verdict=$4
    rows+=("| $daemon | $what | \`${shown//|/\\|}\` | $verdict |")
    [[ $verdict == pass ]] || failed=$((failed + 1))
    printf 'daemons: %s, %s: %s: %s\n' "$daemon" "$what" "$verdict" "$shown" >&2
}
say() { printf 'daemons: %s\n' "$*" >&2; }

nagios='' icinga=''
stop_daemons() {
    local pid
    for pid in $nagios $icinga; do
        kill -TERM "$pid" 2>/dev/null || true
        timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null || true
    done
    nagios='' icinga=''
}
library=$(ls /usr/lib/*/libcephfs.so.2)
probe=/usr/bin/cephfs-probe
restore() {
    [[ ! -e $library.aside ]] || mv "$library.aside" "$library"
    [[ ! -e $probe.real ]] || mv "$probe.real" "$probe"
}
# A step that fails outside a row ends the run as a failed row of its own,
# naming its line and command, after the rows before it.
finished=0 died=
trap 'died="line $LINENO: $BASH_COMMAND"' ERR
finish() {
    ((finished)) && return
    finished=1
    [[ -z $died ]] || row "script" "a step failed, and the run ended there" "$died" fail
    printf '| daemon | what | shown | verdict |\n|---|---|---|---|\n'
    printf '%s\n' "${rows[@]}"
    printf 'daemons: %d/%d passed\n' $((${#rows[@]} - failed)) ${#rows[@]}
}
trap 'this_shell || exit; stop_daemons; restore; finish' EXIT

# ---- Nagios 4: Debian's configuration, which reads /etc/nagios-plugins/config,
# with seconds for its time unit and its status file written every second.
sed -i 's/^interval_length=.*/interval_length=1/; s/^status_update_interval=.*/status_update_interval=1/; s/^check_for_updates=.*/check_for_updates=0/' \
    /etc/nagios4/nagios.cfg
cat >/etc/nagios4/conf.d/cephfs-client.cfg <<'EOF'
define service {
    use                     generic-service
    host_name               localhost
    service_description     CephFS client
    check_command           check_cephfs_client
    check_interval          2
    retry_interval          2
    max_check_attempts      1
}
define service {
    use                     generic-service
    host_name               localhost
    service_description     CephFS client verbose
    check_command           check_cephfs_client_verbose
    check_interval          2
    retry_interval          2
    max_check_attempts      1
}
EOF
install -d -o nagios -g nagios /run/nagios4
verify=$(nagios4 -v /etc/nagios4/nagios.cfg 2>&1) && verdict=pass || verdict=fail
row "Nagios 4" "nagios4 -v with the shipped command" "$(grep -E '^Total (Warnings|Errors)' <<<"$verify" | paste -sd ' ')" "$verdict"

# ---- Icinga 2: Debian's configuration, which loads plugins-contrib.d, the
# documented apply rule, and its REST API on loopback for a user of this
# run's own.
/usr/lib/icinga2/prepare-dirs /etc/default/icinga2 >/dev/null
icinga2 api setup >/dev/null 2>&1
sed -i 's|^object ApiListener "api" {|&\n  bind_host = "127.0.0.1"|' /etc/icinga2/features-enabled/api.conf
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
cat >/etc/icinga2/conf.d/cephfs-client.conf <<EOF
object ApiUser "cephfs-test" {
  password = "$password"
  permissions = [ "objects/query/Service" ]
}
object Host "probe-host" {
  check_command = "dummy"
  vars.cephfs_client = true
}
apply Service "cephfs-client" {
  check_command = "cephfs_client"
  check_interval = 2s
  retry_interval = 2s
  max_check_attempts = 1
  assign where host.vars.cephfs_client
}
apply Service "cephfs-client-verbose" {
  check_command = "cephfs_client"
  vars.cephfs_client_verbose = true
  check_interval = 2s
  retry_interval = 2s
  max_check_attempts = 1
  assign where host.vars.cephfs_client
}
EOF
# From Icinga 2.14 on, -C writes the objects file that object list reads
# only when asked to.
dump=()
icinga2 daemon --help 2>&1 | grep -q -- --dump-objects && dump=(--dump-objects)
verify=$(icinga2 daemon -C "${dump[@]}" 2>&1) && verdict=pass || verdict=fail
row "Icinga 2" "icinga2 daemon -C with the shipped CheckCommand" \
    "$(grep -oE 'Instantiated [0-9]+ CheckCommands?|Finished validating the configuration file\(s\)\.' <<<"$verify" | paste -sd ' ')" "$verdict"
# The CheckCommand is the shipped one, loaded with no edit of Icinga's own files.
listed=$(icinga2 object list --type CheckCommand --name cephfs_client 2>&1 | grep -E "^Object|declared in" | tr -s ' ' | paste -sd ' ')
[[ $listed == *"'cephfs_client' of type 'CheckCommand'"*"/usr/share/icinga2/include/plugins-contrib.d/cephfs-client.conf"* ]] &&
    verdict=pass || verdict=fail
row "Icinga 2" "icinga2 object list: the CheckCommand" "$listed" "$verdict"

# ---- Zabbix agent: the shipped key, from the package's file as it stands,
# tried as zabbix_agentd -t does; its value is the check's line, then its
# exit status on a line of its own (shown here joined by a space).
ln -s /usr/share/monitoring-plugins-cephfs-client/zabbix/zabbix_agentd.conf /etc/zabbix/zabbix_agentd.conf.d/cephfs-client.conf
zabbix() { zabbix_agentd -c /etc/zabbix/zabbix_agentd.conf -t "$1" 2>&1 | tr -s ' ' | paste -sd ' '; }
zabbix_check=$(zabbix 'cephfs.client.check[1]')
[[ $zabbix_check == "cephfs.client.check[1] [t|CEPHFS CLIENT OK - libcephfs created a client handle in "*"'result'=0 0]" ]] &&
    verdict=pass || verdict=fail
row "Zabbix agent" "zabbix_agentd -t 'cephfs.client.check[1]'" "$zabbix_check" "$verdict"

nagios4 /etc/nagios4/nagios.cfg >/dev/null 2>&1 &
nagios=$!
icinga2 daemon >/var/log/icinga2/foreground.log 2>&1 &
icinga=$!

# The service's block in Nagios's status file, as key=value lines; the
# verbose one's with an argument.
nagios_status() {
    awk -v name="CephFS client${1:+ $1}" '/^servicestatus \{/ { block = "" } /^\t/ { block = block $0 "\n" }
        /^\t}/ || /^}/ { if (index(block, "service_description=" name "\n")) printf "%s", block }' \
        /var/lib/nagios4/status.dat 2>/dev/null | sed 's/^\t//'
}
# The service as Icinga 2's API shows it.
icinga_status() {
    curl -sk --max-time 5 -u "cephfs-test:$password" \
        "https://127.0.0.1:5665/v1/objects/services?service=probe-host!cephfs-client${1:+-$1}&attrs=state&attrs=last_check_result" 2>/dev/null
}
# Whether each daemon has a result, checked after $since, in state $1 with
# output matching $2.
nagios_shows() {
    local status last
    status=$(nagios_status)
    last=$(sed -n 's/^last_check=//p' <<<"$status")
    ((${last:-0} > since)) &&
        grep -qx "current_state=$1" <<<"$status" &&
        grep -qE "^plugin_output=$2" <<<"$status"
}
icinga_shows() {
    icinga_status | jq -e --argjson state "$1" --arg output "$2" --argjson since "$since" \
        '.results[0].attrs | .state == $state and .last_check_result.execution_start > $since
            and (.last_check_result.output | test($output))' >/dev/null 2>&1
}
# Waits for both daemons to show the state, then records what they show.
expect() {
    local what=$1 state=$2 output=$3 limit=$4 verdict
    if until_true "$limit" nagios_shows "$state" "$output"; then verdict=pass; else verdict=fail; fi
    row "Nagios 4" "$what: status.dat" "$(nagios_status | grep -E '^(current_state|plugin_output|performance_data)=' | paste -sd ' ')" "$verdict"
    if until_true "$limit" icinga_shows "$state" "$output"; then verdict=pass; else verdict=fail; fi
    row "Icinga 2" "$what: /v1/objects/services" \
        "$(icinga_status | jq -c '.results[0].attrs | {state, output: .last_check_result.output, performance_data: .last_check_result.performance_data}')" "$verdict"
    say "$what: Nagios's status file: $(nagios_status | paste -sd ' ')"
    say "$what: Icinga 2's answer: $(icinga_status)"
}

since=$(date +%s)
expect "library there" 0 "CEPHFS CLIENT OK - libcephfs created a client handle in " 120
# -v: the library's path and its package's version as the long output, as
# dpkg-query names them: Nagios's long_plugin_output (its newlines written
# as \n), the lines after the first in Icinga 2's output.
real=$(realpath "$library")
long="libcephfs.so.2: $real\\npackage: libcephfs2 $(dpkg-query -W -f='${Version}' libcephfs2)"
verbose_nagios() { grep -qxF "long_plugin_output=$long" <<<"$(nagios_status verbose)"; }
if until_true 60 verbose_nagios; then verdict=pass; else verdict=fail; fi
row "Nagios 4" "-v (check_cephfs_client_verbose): status.dat" \
    "$(nagios_status verbose | grep -E '^(current_state|plugin_output|long_plugin_output)=' | paste -sd ' ')" "$verdict"
verbose_icinga() {
    icinga_status verbose | jq -e --arg long "${long//\\n/$'\n'}" \
        '.results[0].attrs.last_check_result.output | endswith("\n" + $long)' >/dev/null 2>&1
}
if until_true 60 verbose_icinga; then verdict=pass; else verdict=fail; fi
row "Icinga 2" "-v (vars.cephfs_client_verbose): /v1/objects/services" \
    "$(icinga_status verbose | jq -c '.results[0].attrs | {state, output: .last_check_result.output}')" "$verdict"
# And the agent's key with -v: the same lines, then the exit status.
zabbix_verbose=$(zabbix 'cephfs.client.check.verbose[1]')
[[ $zabbix_verbose == "cephfs.client.check.verbose[1] [t|CEPHFS CLIENT OK - "*"'result'=0 ${long//\\n/ } 0]" ]] &&
    verdict=pass || verdict=fail
row "Zabbix agent" "-v: zabbix_agentd -t 'cephfs.client.check.verbose[1]'" "$zabbix_verbose" "$verdict"
since=$(date +%s)
mv "$library" "$library.aside"
expect "library moved aside" 2 "CEPHFS CLIENT CRITICAL - libcephfs\\.so\\.2: cannot open shared object file" 60
zabbix_check=$(zabbix 'cephfs.client.check[1]')
[[ $zabbix_check == "cephfs.client.check[1] [t|CEPHFS CLIENT CRITICAL - libcephfs.so.2: cannot open shared object file"*" 2]" ]] &&
    verdict=pass || verdict=fail
row "Zabbix agent" "library moved aside: zabbix_agentd -t 'cephfs.client.check[1]'" "$zabbix_check" "$verdict"
mv "$library.aside" "$library"
since=$(date +%s)
expect "library back" 0 "CEPHFS CLIENT OK - " 60
# A probe that hangs: the check's own limit (10 s) ends it well within the
# daemons' (60 s).
since=$(date +%s)
mv "$probe" "$probe.real"
printf '#!/bin/sh\nexec sleep 1000\n' >"$probe"
chmod 755 "$probe"
expect "probe hangs" 2 "CEPHFS CLIENT CRITICAL - cephfs-probe did not finish within 10 s" 90
restore
# No probe the check started is left behind by either daemon. A check that
# began before the real probe was back is still within its 10 s, so the
# probes are given that, and a little more, to go.
# Only this root's: other tests on the machine hang stand-ins of their own.
hanging_probes() {
    local pid
    for pid in $(pgrep -f 'sleep 1000'); do
        if [[ /proc/$pid/root -ef / ]]; then printf '%s\n' "$pid"; fi
    done
}
no_hanging_probe() { [[ -z $(hanging_probes) ]]; }
until_true 20 no_hanging_probe || true
left=$(hanging_probes | paste -sd ' ' || true)
[[ -z $left ]] && verdict=pass || verdict=fail
row "both" "no hanging probe left running" "${left:-none}" "$verdict"
stop_daemons

# The daemons' own limit shorter than the check's -t (10 s): each kills the
# check at 3 s, as it kills any plugin, and says so in its own words. The
# probe, in a session of its own, is not in the group they kill; it must die
# with the check all the same.
sed -i 's/^service_check_timeout=.*/service_check_timeout=3/' /etc/nagios4/nagios.cfg
sed -i 's/^  max_check_attempts = 1$/&\n  check_timeout = 3s/' /etc/icinga2/conf.d/cephfs-client.conf
nagios4 /etc/nagios4/nagios.cfg >/dev/null 2>&1 &
nagios=$!
icinga2 daemon >>/var/log/icinga2/foreground.log 2>&1 &
icinga=$!
since=$(date +%s)
mv "$probe" "$probe.real"
# Each probe notes its process id and its parent's, the check's, as the
# daemons' own users.
install -m 666 /dev/null /run/cephfs-probes
# shellcheck disable=SC2016 # the probe's own shell expands them
printf '#!/bin/sh\necho "$$ $PPID" >>/run/cephfs-probes\nexec sleep 1001\n' >"$probe"
chmod 755 "$probe"
if until_true 90 nagios_shows 2 "\\(Service check timed out after 3\\.[0-9]+ seconds\\)"; then verdict=pass; else verdict=fail; fi
row "Nagios 4" "service_check_timeout=3 below -t 10: status.dat" \
    "$(nagios_status | grep -E '^(current_state|plugin_output)=' | paste -sd ' ')" "$verdict"
if until_true 90 icinga_shows 3 "Timeout exceeded"; then verdict=pass; else verdict=fail; fi
row "Icinga 2" "check_timeout = 3s below -t 10: /v1/objects/services" \
    "$(icinga_status | jq -c '.results[0].attrs | {state, output: .last_check_result.output}')" "$verdict"
# For every check that is gone (killed by its daemon at 3 s), its probe must
# be gone too; one whose check still runs is that check's to end.
gone() { ! kill -0 "$1" 2>/dev/null; }
killed=0 outlived=()
while read -r probe_pid check_pid; do
    gone "$check_pid" || continue
    killed=$((killed + 1))
    until_true 5 gone "$probe_pid" || outlived+=("$probe_pid")
done </run/cephfs-probes
((killed > 0 && ${#outlived[@]} == 0)) && verdict=pass || verdict=fail
row "both" "checks killed at the daemons' limit: probes that outlived their check" \
    "$killed checks gone, ${#outlived[@]} probes left${outlived[*]:+: ${outlived[*]}}" "$verdict"
restore
stop_daemons

finish
((failed == 0))
