# shellcheck shell=bash
# A booted container in a cgroup of its own, for tools/alerting.sh and
# tools/systemd.sh. systemd-nspawn --keep-unit keeps the cgroup it starts in;
# on a host whose init is not systemd that is the hierarchy's root, and
# containers booted side by side there would each take the others' units'
# cgroups for their own (status=219/CGROUP, "Failed to kill control group").
# Sourced; both functions work in every hierarchy systemd uses: the v1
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

# Removes PARENT/NAME (all of PARENT, without a NAME) and what is under it,
# once nothing runs there, and PARENT once no other NAME is left in it.
remove_cgroups() {
    local root
    for root in "${cgroup_roots[@]}"; do
        [[ -d $root/$1 && -f $root/cgroup.procs ]] || continue
        [[ ! -d $root/$1/${2:-} ]] || find "$root/$1/${2:-}" -depth -type d -exec rmdir {} + 2>/dev/null || true
        rmdir "$root/$1" 2>/dev/null || true
    done
}
