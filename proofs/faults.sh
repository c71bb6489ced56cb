#!/usr/bin/env bash
# What real hosts break: every way Debian's own packages can leave libcephfs
# unusable, made with Debian's packages alone (no stand-in), each case in a
# fresh copy of a release's root, and what every interface then says: the
# probe, the collector's metrics as node_exporter serves them, the alert that
# promtool finds firing from those series, and the check's line.
#
#   proofs/faults.sh [--ci] [--record] RELEASE=DEBDIR...
#
# DEBDIR holds the cephfs-probe packages to install in RELEASE's root. Each
# release's next (bookworm: trixie, trixie: sid) is made too, for its
# packages. --ci runs one case or two of each kind, on the first release;
# --record writes the table into docs/output.md. The record is
# build/faults/record.json.
# shellcheck disable=SC2016 # the commands of a case expand in its root, not here
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=../tests/lib.sh
. tests/lib.sh

say() { printf 'faults: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: it makes Debian roots and mounts over them"

ci=false record=false
targets=()
for argument; do
    case $argument in
    --ci) ci=true ;;
    --record) record=true ;;
    *=*) targets+=("$argument") ;;
    *) die "usage: proofs/faults.sh [--ci] [--record] RELEASE=DEBDIR..." ;;
    esac
done
((${#targets[@]} > 0)) || die "usage: proofs/faults.sh [--ci] [--record] RELEASE=DEBDIR..."

work=$PWD/build/faults
memory_cgroups=/sys/fs/cgroup/memory/cephfs-probe-faults-$$
next_of() { case $1 in bookworm) echo trixie ;; trixie) echo sid ;; *) ;; esac; }

# Everything below $work is ours: the roots, the overlays over them, the
# pool of .debs. Whatever ends the run, the mounts go and the roots with them.
cleanup() {
    this_shell || exit
    local dir
    shopt -s nullglob
    for dir in "$work"/case/*/merged; do umount -R "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true; done
    [[ ! -d $memory_cgroups ]] || find "$memory_cgroups" -depth -type d -exec rmdir {} + 2>/dev/null || true
    for dir in "$work"/case "$work"/roots/*; do proofs/root.sh remove "$dir" || true; done
    shopt -u nullglob
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$work/roots" "$work/pool" "$work/case" "$work/records"
rm -rf "$work/records" && mkdir "$work/records"

# A release's root: its libcephfs2, node_exporter and our packages.
make_root() {
    local release=$1 debs=${2:-} root=$work/roots/$1
    proofs/root.sh make "$release" "$root"
    mkdir -p "$root/faults/ours"
    cp "$debs"/cephfs-probe_*.deb "$debs"/cephfs-probe-prometheus_*.deb \
        "$debs"/monitoring-plugins-cephfs-client_*.deb "$root/faults/ours/"
    proofs/root.sh run "$root" bash -euc '
        export DEBIAN_FRONTEND=noninteractive
        apt-get -qq update
        apt-get -qq install -y --no-install-recommends libcephfs2 prometheus-node-exporter strace systemd >/dev/null
        apt-get -qq install -y --no-install-recommends /faults/ours/*.deb >/dev/null
        # The library packages themselves, for the other roots to mix in.
        cd /faults && apt-get -qq download libcephfs2 librados2
    ' >"$work/roots/$release.log" 2>&1 || { tail -n 20 "$work/roots/$release.log" >&2; die "the $release root failed"; }
    say "$release root: $(proofs/root.sh run "$root" dpkg-query -W -f='${Package} ${Version}  ' libcephfs2 librados2)"
}

# The .deb of RELEASE's package that ships a file named SONAME (one the loader
# could not find), into the pool: found in that release's root, fetched by
# apt there. Prints the pool path, or nothing.
package_for() {
    local release=$1 soname=$2 root=$work/roots/$1 package
    package=$(proofs/root.sh run "$root" dpkg-query -S "*/$soname" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d: -f1) || true
    [[ -n $package ]] || return 0
    proofs/root.sh run "$root" bash -c "cd /faults && apt-get -qq download '$package'" >/dev/null 2>&1 || return 0
    local deb
    for deb in "$root"/faults/"${package}"_*.deb; do
        cp "$deb" "$work/pool/$release-$(basename "$deb")"
        echo "$release-$(basename "$deb")"
        return 0
    done
}

# One case: an overlay over RELEASE's root, the commands that make the fault,
# then proofs/faults-observe.sh in it. Writes $work/records/ID.json.
number=0
run_case() {
    local release=$1 id=$2 group=$3 title=$4 commands=$5
    local case=$work/case/$id root=$work/roots/$release
    number=$((number + 1))
    mkdir -p "$case/upper" "$case/work" "$case/merged"
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$case/upper,workdir=$case/work" "$case/merged"
    mkdir -p "$case/merged/faults/pool" "$case/merged/faults/out"
    cp "$work"/pool/*.deb "$case/merged/faults/pool/" 2>/dev/null || true
    cp proofs/faults-observe.sh "$case/merged/faults/observe.sh"
    # Memory cgroups of the case's own, made directly (systemd in a booted
    # container cannot apply MemoryMax= on this host's cgroup v1): the case's,
    # shown to the root at /faults/memory, in which each run makes its own.
    if [[ -n ${memory_limit:-} ]]; then
        mkdir -p "$memory_cgroups/$id" "$case/merged/faults/memory"
        mount --bind "$memory_cgroups/$id" "$case/merged/faults/memory"
    fi
    printf '%s\n' "set -e" "cd /faults" "$commands" >"$case/merged/faults/make.sh"
    local status=0
    # As on a host where the timer ran before the break: a file to replace,
    # and the label it keeps until the loader's choice changes.
    proofs/root.sh run "$case/merged" /usr/libexec/cephfs-probe/textfile-collector \
        >"$case/merged/faults/out/healthy-run.log" 2>&1 || status=$?
    ((status == 0)) || die "$id: the collector failed on the healthy root: $(cat "$case/merged/faults/out/healthy-run.log")"
    proofs/root.sh run "$case/merged" bash /faults/make.sh >"$case/merged/faults/out/make.log" 2>&1 || status=$?
    echo "$status" >"$case/merged/faults/out/make.status"
    if ((status == 0)); then
        timeout -s KILL 300 proofs/root.sh run "$case/merged" bash /faults/observe.sh >>"$case/merged/faults/out/observe.log" 2>&1 ||
            say "$id: observing failed: $(tail -n 3 "$case/merged/faults/out/observe.log")"
    fi
    /usr/bin/python3 proofs/faults.py case "$case/merged/faults/out" "$release" "$id" "$group" "$title" "$commands" \
        >"$work/records/$(printf '%03d' "$number")-$id.json"
    cp -r "$case/merged/faults/out" "$work/records/$id.out"
    if [[ -n ${memory_limit:-} ]]; then
        umount "$case/merged/faults/memory"
        find "$memory_cgroups/$id" -depth -type d -exec rmdir {} + 2>/dev/null || true
    fi
    umount "$case/merged"
    rm -rf --one-file-system "$case"
    say "$id: $(/usr/bin/python3 proofs/faults.py brief "$work/records/$(printf '%03d' "$number")-$id.json")"
}

# Runs a case, then again with the library the loader could not find added
# by hand from FROM's packages, until the loader gets past it (or stops
# naming a file FROM has).
run_chain() {
    local release=$1 id=$2 group=$3 title=$4 commands=$5 from=$6 step=0 soname deb
    run_case "$release" "$id" "$group" "$title" "$commands"
    while ((step < 8)); do
        soname=$(sed -n 's/.*: \([^:]*\.so[^:]*\): cannot open shared object file.*/\1/p' \
            "$work/records/$id.out/probe.err" 2>/dev/null | head -n 1)
        [[ -n $soname ]] || return 0
        deb=$(package_for "$from" "$soname")
        [[ -n $deb ]] || return 0
        step=$((step + 1))
        commands+=$'\n'"dpkg -i --force-depends pool/$deb"
        title+=", $from's ${deb#"$from"-} by hand"
        id=${id%-by-hand*}-by-hand-$step
        run_case "$release" "$id" "$group" "$title" "$commands"
    done
}

release_debs=()
releases=()
for target in "${targets[@]}"; do
    releases+=("${target%%=*}")
    release_debs+=("$(realpath -e "${target#*=}")")
done
$ci && releases=("${releases[0]}") release_debs=("${release_debs[0]}")

made=()
for i in "${!releases[@]}"; do
    make_root "${releases[$i]}" "${release_debs[$i]}"
    made+=("${releases[$i]}")
done
for release in "${releases[@]}"; do
    next=$(next_of "$release")
    # A release made for its packages gets ours of the release before it.
    [[ -z $next || " ${made[*]} " == *" $next "* ]] || { make_root "$next" "${release_debs[0]}"; made+=("$next"); }
done
for release in "${made[@]}"; do cp "$work/roots/$release"/faults/*.deb "$work/pool/" 2>/dev/null || true; done
for release in "${made[@]}"; do
    for deb in "$work/roots/$release"/faults/lib*.deb; do mv -f "$work/pool/$(basename "$deb")" "$work/pool/$release-$(basename "$deb")" 2>/dev/null || true; done
done

for release in "${releases[@]}"; do
    root=$work/roots/$release
    next=$(next_of "$release")
    run_case "$release" "$release-healthy" healthy "nothing broken" "true"
    run_case "$release" "$release-libcephfs2-removed" removed "libcephfs2 removed" \
        "dpkg --remove --force-depends libcephfs2"
    # Each package that ships a library libcephfs.so.2 needs, one at a time;
    # not those the shell that runs the case needs itself (libc6, libtinfo6).
    mapfile -t packages < <(proofs/root.sh run "$root" bash -c '
        shell=$(ldd /bin/bash | awk "\$3 ~ /^\\// { print \$3 }")
        owner() { dpkg-query -S "$(realpath "$1")" 2>/dev/null || dpkg-query -S "$1" 2>/dev/null; }
        skip=$(for f in $shell; do owner "$f"; done | cut -d: -f1 | sort -u)
        for f in $(ldd /usr/lib/*/libcephfs.so.2 | awk "\$3 ~ /^\\// { print \$3 }"); do owner "$f"; done |
            cut -d: -f1 | sort -u | grep -vxF -e libcephfs2 $(printf -- "-e %s " $skip)')
    $ci && packages=(librados2)
    for package in "${packages[@]}"; do
        run_case "$release" "$release-$package-removed" removed "$package removed" \
            "dpkg --remove --force-depends $package"
    done
    $ci || run_case "$release" "$release-libceph-common-removed" removed "libceph-common.so.2 removed from its private directory" \
        "rm /usr/lib/*/ceph/libceph-common.so.2"
    if [[ -n $next ]]; then
        run_chain "$release" "$release-next-libcephfs2" upgrade "$next's libcephfs2 over $release's" \
            "dpkg -i --force-depends pool/$next-libcephfs2_*.deb" "$next"
        if ! $ci; then
            run_chain "$release" "$release-next-librados2" upgrade "only librados2 from $next" \
                "dpkg -i --force-depends pool/$next-librados2_*.deb" "$next"
            run_chain "$release" "$release-next-common" upgrade "only libceph-common.so.2 from $next, by hand" \
                "dpkg-deb -x pool/$next-librados2_*.deb next && cp next/usr/lib/*/ceph/libceph-common.so.2 /usr/lib/*/ceph/" "$next"
            run_chain "$next" "$next-previous-libcephfs2" upgrade "$release's libcephfs2 over $next's" \
                "dpkg -i --force-depends pool/$release-libcephfs2_*.deb" "$release"
        fi
    fi
    # Put back by hand, as an operator undoes a mistake: nothing that decides
    # the loader's choice changed, and the info metric must name the library
    # again.
    run_case "$release" "$release-put-back-by-hand" healthy "libcephfs.so.2 moved aside for one run of the collector, then put back by hand, without ldconfig" \
        'f=$(realpath /usr/lib/*/libcephfs.so.2); mv "$f" /faults/aside; /usr/libexec/cephfs-probe/textfile-collector; mv /faults/aside "$f"'
    run_case "$release" "$release-truncated" damaged "libcephfs.so.2 cut to half its size, as a full disk in an unpack leaves it" \
        'f=$(realpath /usr/lib/*/libcephfs.so.2); truncate -s $(($(stat -c %s "$f") / 2)) "$f"'
    $ci || run_case "$release" "$release-empty" damaged "libcephfs.so.2 empty" \
        ': >"$(realpath /usr/lib/*/libcephfs.so.2)"'
    run_case "$release" "$release-local-build" other-build "another build in /usr/local/lib, after ldconfig" \
        'cp "$(realpath /usr/lib/*/libcephfs.so.2)" /usr/local/lib/libcephfs.so.2.0.0 && ln -s libcephfs.so.2.0.0 /usr/local/lib/libcephfs.so.2 && ldconfig'

    # The service's limits, as systemd applies them: setrlimit before exec
    # (prlimit) and, for LimitNPROC=, no capability (CapabilityBoundingSet=
    # is empty, so the limit holds for root too).
    limits=("--as=134217728|LimitAS=128M" "--as=167772160|LimitAS=160M" "--as=201326592|LimitAS=192M"
        "--nofile=3|LimitNOFILE=3" "--nproc=1|LimitNPROC=1")
    $ci && limits=("--as=167772160|LimitAS=160M" "--nproc=1|LimitNPROC=1")
    for limit in "${limits[@]}"; do
        run_case "$release" "$release-${limit#*|}" limits "the collector, the probe and the check under ${limit#*|}" \
            "printf '%s\n' 'exec setpriv --bounding-set=-all --inh-caps=-all -- prlimit ${limit%|*} -- \"\$@\"' >/faults/wrap.sh"
    done
    sizes=(2M 4M 8M)
    $ci && sizes=(2M)
    for size in "${sizes[@]}"; do
        memory_limit=$size run_case "$release" "$release-MemoryMax=$size" memory \
            "the collector, the probe and the check each in a memory cgroup of its own, of $size (memory.limit_in_bytes)" \
            "printf '%s\n' 'd=/faults/memory/run.\$\$; mkdir \$d; echo $size >\$d/memory.limit_in_bytes; echo \$\$ >\$d/cgroup.procs' 'exec \"\$@\"' >/faults/wrap.sh"
    done

    # The library reinstalled while the probe runs: dpkg unpacks each file
    # beside the old one and renames it into place. Four loops of probe runs
    # meanwhile; every outcome counted.
    reinstalls=20
    $ci && reinstalls=5
    run_case "$release" "$release-reinstalled-while-running" during \
        "libcephfs2 and librados2 reinstalled $reinstalls times while four loops run the probe" "
runs() { while [ ! -e /faults/stop ]; do o=\$(cephfs-probe 2>&1); s=\$?; printf '%s %s\\n' \"\$s\" \"\$(printf '%s' \"\$o\" | tr '\\n' ' ' | cut -c1-160)\"; done; }
for i in 1 2 3 4; do runs >/faults/out/during.\$i & done
for k in \$(seq $reinstalls); do dpkg -i /faults/libcephfs2_*.deb /faults/librados2_*.deb >/dev/null; done
touch /faults/stop; wait
sort /faults/out/during.* | uniq -c | sort -rn >/faults/out/during; rm /faults/out/during.*"
done

# The system calls the collector, the probe in it and the helpers it starts
# make (with no previous file, so it asks the loader and dpkg), traced in each
# root, against the unit's SystemCallFilter= as that release's systemd
# expands it.
for release in "${made[@]}"; do
    proofs/root.sh run "$work/roots/$release" bash -c '
        mkdir -p /tmp/textfile
        strace -f -qq -o /faults/trace /usr/libexec/cephfs-probe/textfile-collector -d /tmp/textfile
        systemd-analyze syscall-filter >/faults/groups
        dpkg-query -W -f="\${Version}" libcephfs2 >/faults/library-version
        dpkg-query -W -f="\${Version}" systemd >/faults/systemd-version' >"$work/syscalls-$release.log" 2>&1 ||
        { cat "$work/syscalls-$release.log" >&2; die "tracing in the $release root failed"; }
    /usr/bin/python3 proofs/faults.py syscalls "$work/roots/$release/faults" "$release" \
        prometheus/cephfs-probe-textfile.service >"$work/records/syscalls-$release.json"
done

/usr/bin/python3 proofs/faults.py table "$work/records" >"$work/table.md"
/usr/bin/python3 proofs/faults.py json "$work/records" >"$work/record.json"
cat "$work/table.md"
if $record; then
    /usr/bin/python3 proofs/faults.py docs "$work/records" docs/output.md
    say "docs/output.md rewritten"
fi
/usr/bin/python3 proofs/faults.py verdict "$work/records"
