#!/usr/bin/env bash
# The README's two commands as newcomers run them, on a fresh machine of each
# Debian release, side by side: first an ordinary user with sudo, from a clone
# in their home made under umask 077, at a path with a space, a quote, a
# dollar sign and a non-ASCII letter, in a comma-decimal locale, who starts
# with `sudo ./build.sh package`; then root,
# from a clone in /root (mode 0700), who also runs the compiler checks. Each
# root comes from debootstrap, whose apt sources are the one-line
# sources.list that Debian's installer writes.
#
#   proofs/newcomers.sh [--bench] [RELEASE...]     (default: bookworm trixie sid)
#
# --bench then runs ./build.sh bench in each root, one release at a time so
# that no two share the machine, and records the figures in docs/figures/ and
# docs/benchmarks.md. Without it the checkout is left as it was. Prints a
# line per run; exits non-zero if any fails.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
bench=0
if [[ ${1:-} == --bench ]]; then
    bench=1
    shift
fi
releases=("$@")
((${#releases[@]} > 0)) || releases=(bookworm trixie sid)
user=newcomer
locale=fr_FR.UTF-8
# Where in the user's home the clone goes: what a directory name can hold.
odd="my 'ceph' \$work été"

say() { printf 'newcomers: %s\n' "$*" >&2; }

work=$PWD/build/newcomers
# Each run's logs in a directory of their own, which a later run leaves alone.
logs=$PWD/build/logs/newcomers-$(date -u +%Y%m%dT%H%M%SZ)-$$
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
remove_roots() {
    local release
    for release in "${releases[@]}"; do proofs/root.sh remove "$work/$release/root" || true; done
}
# Everything the run started ends first, by its cgroup: the releases' jobs
# ignore SIGINT, as background jobs do, and the roots' tests run in sessions
# of their own.
end_run() {
    end_run_cgroup 30 || say "some of the run's processes would not end"
    remove_roots
}
remove_roots
enter_run_cgroup cephfs-probe-newcomers
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ctest's closing line, as "passed/total".
tally() {
    sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$1" |
        awk '{ printf "%s%d/%d", (NR > 1 ? " + " : ""), $2 - $1, $2 } END { if (NR == 0) printf "none" }'
}

# How long each part of a release took, for the run's output.
lap() {
    printf '%s %s s\n' "$2" "$((SECONDS - lapped))" >>"$1/laps"
    lapped=$SECONDS
}

# Everything but the benchmark; the releases run this side by side.
prove() {
    local release=$1 dir=$work/$1 log=$logs/$1
    local root=$dir/root started=$SECONDS lapped=$SECONDS
    mkdir -p "$dir" "$log"
    rm -f "$dir/verdict" "$dir/seconds" "$dir/laps"
    proofs/root.sh make "$release" "$root" 2>"$log/make" || { echo failed >"$dir/verdict"; return; }
    {
        echo "apt sources: $(grep -v '^#' "$root/etc/apt/sources.list" | paste -sd ';')"
        echo "archive, as root.sh finds it there: $(proofs/root.sh archive "$root/etc/apt" 2>&1)"
    } >"$log/sources"
    # What a newcomer's machine has before they start: sudo for the user, and
    # the user's own locale.
    proofs/root.sh run "$root" bash -c "
        set -e
        apt-get -o DPkg::Lock::Timeout=300 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends sudo locales >/dev/null
        sed -i 's/^# *\($locale\)/\1/' /etc/locale.gen
        locale-gen >/dev/null
        useradd --create-home --shell /bin/bash $user
        echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user
        chmod 0440 /etc/sudoers.d/$user
    " >"$log/setup" 2>&1 || { echo failed >"$dir/verdict"; return; }
    lap "$dir" "root and setup"

    # The clones, as each newcomer would make them.
    git clone -q "$PWD" "$root/root/cephfs-probe"
    (umask 077 && mkdir "$root/home/$user/$odd" && git clone -q "$PWD" "$root/home/$user/$odd/cephfs-probe")
    chown -R "$(proofs/root.sh run "$root" id -u "$user"):$(proofs/root.sh run "$root" id -g "$user")" \
        "$root/home/$user/$odd"

    # The user first, so that it is their sudo that installs the packages;
    # and first of all a command through sudo, as a newcomer may start, after
    # which their own commands must still write to build/.
    # shellcheck disable=SC2016 # expanded where the commands run, in the root
    local commands='./build.sh run >../run.out 2>../run.err; echo "run: exit $?, printed \"$(cat ../run.out)\""; ./build.sh test'
    # shellcheck disable=SC2016 # expanded where the commands run, in the root
    local sudo_first='sudo DEB_BUILD_OPTIONS=nocheck ./build.sh package >../package.out 2>&1; echo "sudo package: exit $?"; '
    local status=0
    proofs/root.sh run "$root" runuser -l "$user" -c \
        "umask 077; export LANG=$locale LC_ALL=$locale; cd $(printf '%q' "$odd")/cephfs-probe && $sudo_first$commands" \
        >"$log/$user" 2>&1 || status=1
    grep -qx 'sudo package: exit 0' "$log/$user" || status=1
    printf '0' | cmp -s - "$root/home/$user/$odd/run.out" || status=1
    lap "$dir" "$user"
    proofs/root.sh run "$root" bash -c "cd /root/cephfs-probe && $commands && ./build.sh lint" \
        >"$log/root" 2>&1 || status=1
    printf '0' | cmp -s - "$root/root/run.out" || status=1
    lap "$dir" root
    echo "$((SECONDS - started))" >"$dir/seconds"
    ((status == 0)) && echo passed >"$dir/verdict" || echo failed >"$dir/verdict"
}

bench_release() {
    local release=$1 dir=$work/$1 log=$logs/$1
    proofs/root.sh run "$dir/root" bash -c 'cd /root/cephfs-probe && ./build.sh bench' >"$log/bench" 2>&1 &&
        cp "$dir/root/root/cephfs-probe/docs/figures/bench-$release.json" docs/figures/ ||
        echo failed >"$dir/verdict"
}

say "releases: ${releases[*]}, commit $(git rev-parse --short HEAD)"
# Each job's verdict is the file it leaves, never its process id's status.
for release in "${releases[@]}"; do
    prove "$release" &
done
wait
if ((bench)); then
    for release in "${releases[@]}"; do
        [[ $(cat "$work/$release/verdict" 2>/dev/null) == passed ]] && bench_release "$release"
    done
    /usr/bin/python3 bench/report.py render docs/figures docs/benchmarks.md
fi


failed=0
for release in "${releases[@]}"; do
    dir=$work/$release log=$logs/$release
    verdict=$(cat "$dir/verdict" 2>/dev/null || echo failed)
    printf '%s: %s; %s s (%s); %s\n' "$release" "$verdict" "$(cat "$dir/seconds" 2>/dev/null || echo ?)" \
        "$(paste -sd ',' "$dir/laps" 2>/dev/null | sed 's/,/, /g')" "$(paste -sd ';' "$log/sources" 2>/dev/null)"
    for who in "$user" root; do
        [[ -f $log/$who ]] || continue
        printf '  %s: %s%s; test%s: %s\n' "$who" "$(grep -m1 '^sudo package: ' "$log/$who" | sed 's/$/, /')" \
            "$(grep -m1 '^run: ' "$log/$who" || echo 'run: did not finish')" \
            "$([[ $who == root ]] && echo ', lint (g++, clang++)')" "$(tally "$log/$who")"
    done
    if [[ $verdict != passed ]]; then
        failed=1
        say "$release failed; its logs are in $log"
        for part in make setup "$user" root bench; do
            [[ -s $log/$part ]] || continue
            say "$release, $part:"
            proofs/failures.sh "$log/$part" | sed "s/^/  $release $part | /" >&2
        done
    fi
done
trap - EXIT
end_run
exit "$failed"
