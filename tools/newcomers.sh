#!/usr/bin/env bash
# The README's two commands as newcomers run them, on a fresh machine of a
# Debian release: first an ordinary user with sudo, from a clone in their
# home made under umask 077, in a comma-decimal locale; then root, from a
# clone in /root (mode 0700). The root comes from debootstrap, whose apt
# sources are the one-line sources.list that Debian's installer writes.
#
#   tools/newcomers.sh [RELEASE]     (default: bookworm)
#
# Prints each run's `./build.sh run` output and ctest summary; exits
# non-zero if either fails. The checkout is left as it was.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
release=${1:-bookworm}
user=newcomer
locale=fr_FR.UTF-8

say() { printf 'newcomers: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

work=$PWD/build/newcomers-$release
root=$work/root
cleanup() { tools/root.sh remove "$root"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup
rm -rf "$work/logs"
mkdir -p "$work/logs"

tools/root.sh make "$release" "$root"
[[ -s $root/etc/apt/sources.list ]] && ! compgen -G "$root/etc/apt/sources.list.d/*.sources" >/dev/null ||
    die "the $release root does not have one-line apt sources only"
say "$release root, apt sources: $(grep -v '^#' "$root/etc/apt/sources.list" | paste -sd ';')"
say "the archive, as root.sh finds it there: $(tools/root.sh archive "$root/etc/apt")"

# What a newcomer's machine has before they start: sudo for the user, and the
# user's own locale.
tools/root.sh run "$root" bash -c "
    set -e
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo locales >/dev/null
    sed -i 's/^# *\($locale\)/\1/' /etc/locale.gen
    locale-gen >/dev/null
    useradd --create-home --shell /bin/bash $user
    echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user
    chmod 0440 /etc/sudoers.d/$user
" >"$work/logs/setup" 2>&1 || { cat "$work/logs/setup" >&2; die "could not set up the $release root"; }

# The clones, as each newcomer would make them.
git clone -q "$PWD" "$root/root/cephfs-probe"
(umask 077 && git clone -q "$PWD" "$root/home/$user/cephfs-probe")
ids=$(tools/root.sh run "$root" id -u "$user"):$(tools/root.sh run "$root" id -g "$user")
chown -R "$ids" "$root/home/$user/cephfs-probe"

commands='./build.sh run >../run.out 2>../run.err; echo "run: exit $?, printed \"$(cat ../run.out)\""; ./build.sh test'
status=0
for who in "$user" root; do
    if [[ $who == root ]]; then
        inside=(bash -c "cd /root/cephfs-probe && $commands")
        home=/root
    else
        inside=(runuser -l "$user" -c "umask 077; export LANG=$locale LC_ALL=$locale; cd cephfs-probe && $commands")
        home=/home/$user
    fi
    tools/root.sh run "$root" "${inside[@]}" >"$work/logs/$who" 2>&1 || status=1
    printf '0' | cmp -s - "$root$home/run.out" || status=1
    printf '%s (%s): %s; %s\n' "$who" "$home/cephfs-probe" "$(grep -m1 '^run: ' "$work/logs/$who" || echo 'run: did not finish')" \
        "$(grep -E 'tests passed|tests failed' "$work/logs/$who" | tail -n 1 || echo 'test: no summary')"
    if ((status != 0)); then
        tail -n 60 "$work/logs/$who" >&2
        die "$who's run failed on $release; the log is $work/logs/$who"
    fi
done
say "both newcomers passed on $release"
