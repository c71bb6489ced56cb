# shellcheck shell=bash
# A booted container in a cgroup of its own, for proofs/alerting.sh,
# proofs/systemd.sh and proofs/zabbix.sh. systemd-nspawn --keep-unit keeps the cgroup it starts in;
# on a host whose init is not systemd that is the hierarchy's root, and
# containers booted side by side there would each take the others' units'
# cgroups for their own (status=219/CGROUP, "Failed to kill control group").
# Sourced; the functions work in every hierarchy systemd uses: the v1
# name=systemd one and the unified one, where the host has them.
cgroup_roots=(/sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup)

# Moves the calling (sub)shell into PARENT/NAME.
enter_cgroup() {
    local root
    for root in "${cgroup_roots[@]}"; do
        [[ -f $root/cgroup.procs ]] || continue
        # With a v1 name=systemd hierarchy, /sys/fs/cgroup is not systemd's.
        [[ $root == /sys/fs/cgroup && -d /sys/fs/cgroup/systemd ]] && continue
        mkdir -p "$root/$1/$2"
        echo "$BASHPID" >"$root/$1/$2/cgroup.procs"
    done
}

# The init of the container that systemd-nspawn (process NSPAWN) boots: its
# child or grandchild that is PID 1 in a namespace of its own. Prints its id;
# false if there is none after 30 s.
container_init() {
    local nspawn=$1 pid
    for _ in $(seq 300); do
        for pid in $(pgrep -P "$nspawn" || true) $(for p in $(pgrep -P "$nspawn" || true); do pgrep -P "$p" || true; done); do
            if [[ $(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]]; then
                printf '%s' "$pid"
                return 0
            fi
        done
        sleep 0.1
    done
    return 1
}

# The state the container's systemd (init LEADER) reaches once it has booted:
# running, degraded, ...; empty if it gives none within booted_within
# seconds. Until systemd answers on its bus, systemctl fails at once rather
# than waiting; on a loaded machine that can take a while after PID 1
# starts, and a server's boot (PostgreSQL, Apache) took over 300 s on two
# cores that stress-ng shared.
booted_within=600
booted_state() {
    local leader=$1 started=$SECONDS state=
    while ((SECONDS - started < booted_within)); do
        state=$(nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            timeout "$booted_within" systemctl is-system-running --wait 2>/dev/null) || true
        # offline or unknown: its manager not reachable yet, as a loaded
        # machine's early boot can answer; asked again.
        if [[ -n $state && $state != initializing && $state != starting && $state != offline && $state != unknown ]]; then
            printf '%s' "$state"
            return 0
        fi
        sleep 1
    done
}

# Powers off the container that systemd-nspawn (process NSPAWN) booted, with
# init LEADER (may be empty): SIGRTMIN+4 asks systemd to. One that has not
# gone in 60 s is killed through its init, which takes every process in it
# along; killing nspawn alone would leave them running.
power_off() {
    local nspawn=$1 leader=$2
    kill -0 "$nspawn" 2>/dev/null || return 0
    [[ -z $leader ]] || kill -s RTMIN+4 "$leader" 2>/dev/null || true
    timeout 60 tail --pid="$nspawn" -f /dev/null && return 0
    [[ -z $leader ]] || kill -KILL "$leader" 2>/dev/null || true
    timeout 10 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
}

# Removes PARENT/NAME (all of PARENT, without a NAME) and what is under it,
# once nothing runs there, and PARENT once no other NAME is left in it. A
# container's last processes can still be exiting after its nspawn has, the
# more so on a loaded machine: a cgroup that holds one is tried again, for
# at most 10 s.
remove_cgroups() {
    local root deadline=$((SECONDS + 10))
    for root in "${cgroup_roots[@]}"; do
        [[ -d $root/$1 && -f $root/cgroup.procs ]] || continue
        while [[ -d $root/$1/${2:-} ]]; do
            find "$root/$1/${2:-}" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [[ -d $root/$1/${2:-} ]] || break
            ((SECONDS < deadline)) || break
            sleep 0.2
        done
        rmdir "$root/$1" 2>/dev/null || true
    done
}

# A run's own cgroup, for .ci/run and the tools that start many jobs: every
# process it starts stays in it, whatever session, process group or root it
# moves to (runuser -l, sbuild's namespaces, chroots), so that an interrupted
# run can end all of it, not only what a list taken once names. It is made
# below the caller's own, so a run inside another (a tool under .ci/run) is
# ended with it. The v1 pids hierarchy, which neither systemd-nspawn nor a
# container's systemd moves processes in; else the unified one.
run_cgroup=
enter_run_cgroup() {
    local root current
    if [[ -f /sys/fs/cgroup/pids/cgroup.procs ]]; then
        root=/sys/fs/cgroup/pids
        current=$(sed -n 's/^[0-9]*:pids://p' /proc/self/cgroup)
    elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
        root=/sys/fs/cgroup
        current=$(sed -n 's/^0:://p' /proc/self/cgroup)
    else
        return 0
    fi
    run_cgroup=$root${current%/}/$1.$$
    mkdir -p "$run_cgroup" && echo "$$" >"$run_cgroup/cgroup.procs" || run_cgroup=
}

# The processes in the run's cgroup and those below it, but this shell, one
# a line. Read with the shell's own builtins, so that no helper of its own is
# among them.
in_run_cgroup() {
    [[ -n $run_cgroup && -d $run_cgroup ]] || return 0
    local list pid
    shopt -s globstar nullglob
    for list in "$run_cgroup"/**/cgroup.procs; do
        while read -r pid; do
            [[ $pid == "$$" || $pid == "$BASHPID" ]] || printf '%s\n' "$pid"
        done <"$list"
    done
    shopt -u globstar nullglob
}

# Kills everything in the run's cgroup but this shell, again and again until
# none is left or SECONDS pass; then this shell leaves it and it is removed.
# True when all ended.
end_run_cgroup() {
    [[ -n $run_cgroup && -d $run_cgroup ]] || return 0
    local deadline=$((SECONDS + $1)) left_running=()
    while :; do
        mapfile -t left_running < <(in_run_cgroup)
        ((${#left_running[@]} > 0 && SECONDS < deadline)) || break
        kill -KILL "${left_running[@]}" 2>/dev/null || true
        # A foreground sleep has ended before the next look.
        sleep 0.2
    done
    echo "$$" >"${run_cgroup%/*}/cgroup.procs" 2>/dev/null || true
    find "$run_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    run_cgroup=
    ((${#left_running[@]} == 0))
}

# A memory cgroup NAME.PID that bounds this shell and all it starts to MIB,
# v1's where the host has it, else v2's; its path in $memcg, empty where
# there is neither. The caller moves itself out and removes it at its end.
memcg=
enter_memory_cgroup() {
    if [[ -d /sys/fs/cgroup/memory ]]; then
        memcg=/sys/fs/cgroup/memory/$1.$$
        mkdir "$memcg" && echo $(($2 * 1024 * 1024)) >"$memcg/memory.limit_in_bytes"
    elif [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
        memcg=/sys/fs/cgroup/$1.$$
        mkdir "$memcg" && echo $(($2 * 1024 * 1024)) >"$memcg/memory.max"
    fi
    [[ -z $memcg ]] || echo $$ >"$memcg/cgroup.procs"
}
