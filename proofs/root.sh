#!/usr/bin/env bash
# Debian release roots: makes a minimal root of a release from Debian's archive,
# runs commands in it as root in a mount namespace of its own, and removes it.
#
#   proofs/root.sh make RELEASE DIR [ARCH...]   minbase root; ARCHs are added to dpkg
#   proofs/root.sh cache RELEASE                makes the cached tarball of RELEASE's root, if
#                                              missing or old, that make starts from
#   proofs/root.sh run DIR COMMAND...           COMMAND inside the root
#   proofs/root.sh isolate DIR COMMAND...       the same, the root its own /, in network and
#                                              process namespaces of its own
#   proofs/root.sh remove DIR                   ends what still runs in it, unmounts what is
#                                              mounted in it, then deletes it
#   proofs/root.sh archive [ETC]                Debian's archive, from the apt sources under ETC
#
# Roots come from a cached tarball under $CEPHFS_PROBE_ROOT_CACHE
# (/var/cache/cephfs-probe/roots), rebuilt when missing or older than a week.
set -euo pipefail

say() { printf 'root.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

cache=${CEPHFS_PROBE_ROOT_CACHE:-/var/cache/cephfs-probe/roots}

# Debian's archive, as the apt sources under ETC (/etc/apt) name it: the first
# source that serves a suite other than -security. apt reads the sources
# itself, in the one-line form, the deb822 form or both, and only prints the
# addresses it would fetch; nothing is downloaded.
archive() {
    local etc=${1:-/etc/apt} lists uris
    lists=$(mktemp -d)
    uris=$(LC_ALL=C apt-get -o Dir::Etc::sourcelist="$etc/sources.list" -o Dir::Etc::sourceparts="$etc/sources.list.d" \
        -o Dir::State::Lists="$lists" -o Debug::NoLocking=1 --print-uris update 2>&1) ||
        { rm -rf "$lists"; die "apt cannot read the sources under $etc: $uris"; }
    rm -rf "$lists"
    local uri
    uri=$(sed -n "s|^'\(.*\)/dists/\([^/]*\)/InRelease'.*|\1 \2|p" <<<"$uris" |
        awk '$2 !~ /-security$/ { print $1; exit }')
    [[ -n $uri ]] ||
        die "no Debian archive in $etc/sources.list or $etc/sources.list.d/*.sources: no suite other than -security"
    printf '%s' "$uri"
}

# What must hold in every root of RELEASE, cached or new.
configure() {
    local release=$1 dir=$2
    shift 2
    if [[ $release == sid || $release == unstable ]]; then
        # The archive may serve unstable as a dated snapshot whose Release file
        # is past its Valid-Until; without this the root could never update.
        # Only this root is told so, never the host.
        printf '%s\n' '// unstable may come from a dated snapshot past its Valid-Until' \
            'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99snapshot"
    fi
    local arch
    for arch in "$@"; do
        chroot "$dir" dpkg --add-architecture "$arch"
    done
}

# The cached tarball of RELEASE's minbase root, made when missing or old;
# prints its path.
cached() {
    local release=$1
    command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
    local tarball
    tarball=$cache/$release-$(dpkg --print-architecture).tar
    mkdir -p "$cache"
    if [[ ! -f $tarball ]] || [[ -n $(find "$tarball" -mtime +7) ]]; then
        local fresh
        fresh=$(mktemp -d "$cache/.$release.XXXXXX")
        chmod 755 "$fresh"
        say "making a $release root from $(archive)"
        if ! debootstrap --variant=minbase "$release" "$fresh" "$(archive)" >"$fresh.log" 2>&1; then
            tail -n 20 "$fresh.log" >&2
            rm -rf --one-file-system "$fresh" "$fresh.log"
            die "debootstrap $release failed"
        fi
        # Two runs that make the same root at once each write their own.
        tar -C "$fresh" -cf "$fresh.tar" .
        mv "$fresh.tar" "$tarball"
        rm -rf --one-file-system "$fresh" "$fresh.log"
    fi
    printf '%s\n' "$tarball"
}

make_root() {
    local release=$1 dir=$2
    shift 2
    [[ ! -e $dir ]] || die "$dir exists already"
    local tarball
    tarball=$(cached "$release")
    mkdir -p "$dir"
    tar -C "$dir" -xf "$tarball"
    configure "$release" "$dir" "$@"
}

# The host's /dev and /sys are bound read-only, so nothing in them can be
# removed or changed through the root; the root gets its own /proc, /dev/pts
# and /dev/shm. Every mount lives in a private namespace, so all of them go
# when the command ends, however it ends. With isolate, the command is also
# the first process of a network and a process namespace of its own, so that
# everything it starts ends with it, and the root is made its / (pivot_root,
# not chroot), so that a mount namespace copied from it resolves paths in it.
run_in() {
    local mode=$1 dir namespaces=(--mount --propagation private)
    dir=$(realpath -e "$2")
    shift 2
    [[ -x $dir/bin/sh ]] || die "$dir is not a root"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    [[ $mode == chroot ]] || namespaces+=(--net --pid --fork --kill-child)
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare "${namespaces[@]}" -- /bin/bash -c '
        set -e
        mode=$1 root=$2; shift 2
        if [[ $mode == isolate ]]; then
            mount --bind "$root" "$root"
            mount -t proc proc "$root/proc"
        else
            mount -t proc proc "$root/proc"
        fi
        mount --bind /dev "$root/dev"
        mount -o remount,bind,ro "$root/dev"
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
        mount --bind /sys "$root/sys"
        mount -o remount,bind,ro "$root/sys"
        enter=(chroot "$root")
        if [[ $mode == isolate ]]; then
            mkdir -p "$root/.host"
            cd "$root"
            pivot_root . .host
            umount -l /.host
            enter=()
        fi
        exec "${enter[@]}" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI=$CI} "$@"
    ' root.sh "$mode" "$dir" "$@"
}

# Ends only processes whose root is this root: those were started in it,
# whatever session they made (runuser -l does). Looked for again and again
# until none is left, as what was starting meanwhile may have started since;
# the shell's own test compares the inodes, so no look forks a helper.
in_root() {
    local proc found=()
    for proc in /proc/[0-9]*; do
        [[ $proc/root -ef $1 ]] && found+=("${proc#/proc/}")
    done
    printf '%s\n' "${found[@]}"
}
# The mount points at or below DIR in this namespace, deepest first, with the
# escapes mountinfo writes (a space as \040) decoded.
mounts_below() {
    local point
    while read -r _ _ _ _ point _; do
        printf -v point '%b' "$point"
        if [[ $point == "$1" || $point == "$1"/* ]]; then printf '%s\n' "$point"; fi
    done </proc/self/mountinfo | sort -r
}
remove_root() {
    local dir
    dir=$(realpath -e "$1" 2>/dev/null) || return 0
    [[ $dir != / ]] || die "refusing to remove /"
    local pids=() started=$SECONDS
    while :; do
        mapfile -t pids < <(in_root "$dir" | grep .)
        ((${#pids[@]} > 0)) || break
        ((SECONDS - started < 60)) || die "processes still run in $dir after 60 s: ${pids[*]}"
        say "ending what still runs in $dir: ${pids[*]}"
        kill -KILL "${pids[@]}" 2>/dev/null || true
        sleep 0.2
    done
    # The command's own mounts went with its namespace, but a tool killed in
    # the middle (piuparts, say) can leave some in this one, and removing
    # through a bind mount would delete what it shows: they are unmounted
    # first, detached where busy.
    local mount
    while read -r mount; do
        umount -R "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
    done < <(mounts_below "$dir")
    [[ -z $(mounts_below "$dir") ]] || die "$dir still has mounts that would not go; not removing it"
    rm -rf --one-file-system "$dir"
}

case "${1:-}" in
make) (($# >= 3)) || die "usage: root.sh make RELEASE DIR [ARCH...]"; shift; make_root "$@" ;;
cache) (($# == 2)) || die "usage: root.sh cache RELEASE"; cached "$2" >/dev/null ;;
run | isolate) (($# >= 3)) || die "usage: root.sh $1 DIR COMMAND..."; run_in "${1/run/chroot}" "${@:2}" ;;
remove) (($# == 2)) || die "usage: root.sh remove DIR"; remove_root "$2" ;;
archive) (($# <= 2)) || die "usage: root.sh archive [ETC]"; archive "${2:-}"; echo ;;
*) die "usage: root.sh make|cache|run|isolate|remove|archive ..." ;;
esac
