#!/usr/bin/env bash
# Every current Debian release through Debian's own tools. The committed tree
# becomes a source package; sbuild builds it in a clean root of each release,
# as an ordinary user with no network, running the build-time tests and then
# lintian on the .changes; piuparts installs, removes and purges the packages;
# autopkgtest runs debian/tests against them. Then sbuild cross-builds arm64,
# and the arm64 package is installed with apt into a fresh root and run under
# qemu. One table row each.
#
#   proofs/releases.sh [--record] [RELEASE...]     (default: bookworm trixie sid)
#
# --record writes the table to docs/releases.md, and only from a run of every
# default release; otherwise the checkout is left as it was. Run as root (for
# piuparts); sbuild, mmdebstrap and autopkgtest run as an ordinary user, made
# when missing. Root tarballs are cached in that user's ~/.cache/sbuild for a
# week. The .debs are kept in build/releases/RELEASE/. A release has passed
# only when every step of it finished and its tool said so; a step that died
# or left no verdict has failed. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

record=0
if [[ ${1:-} == --record ]]; then
    record=1
    shift
fi
default_releases=(bookworm trixie sid)
releases=("$@")
((${#releases[@]} > 0)) || releases=("${default_releases[@]}")
cross=arm64
cross_release=bookworm
# Where the packages are also booted under a real systemd (proofs/systemd.sh).
# Not unstable: its systemd (258 and later) refuses a cgroup v1 hierarchy
# ("Detected unsupported legacy cgroup hierarchy, refusing execution"), and a
# host that mounts v1, as Debian 12 can, gives its containers that.
systemd_releases=(bookworm trixie)
# Where check_cephfs_client also runs under Nagios 4, Icinga 2 and the Zabbix
# agent from the release's own packages (proofs/daemons.sh): every one, as
# the daemons run unbooted.
daemons_releases=(bookworm trixie sid)

say() { printf 'releases: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
((EUID == 0)) || die "run it as root: piuparts makes its roots as root"

# sbuild's unshare mode maps the user's subordinate ids; root has none.
builder=cephfs-probe-builder
if ! id "$builder" >/dev/null 2>&1; then
    say "making the user $builder, who runs sbuild, mmdebstrap and autopkgtest"
    useradd --create-home --shell /bin/bash "$builder"
fi
if ! grep -q "^$builder:" /etc/subuid || ! grep -q "^$builder:" /etc/subgid; then
    die "$builder has no subordinate ids in /etc/subuid and /etc/subgid"
fi
# sbuild unpacks its session's root where its unshare_tmpdir_template says,
# and the other tools theirs under TMPDIR: both in the work directory, so that
# a session cut short leaves nothing elsewhere.
as_builder() { runuser -u "$builder" -- env TMPDIR="$work/tmp" SBUILD_CONFIG="$work/sbuild.conf" "$@"; }
# A log the builder's tools can reopen through /proc/self/fd, as autopkgtest does.
log() { : >"$1" && chown "$builder:" "$1" && printf '%s' "$1"; }
cache=$(eval echo "~$builder")/.cache/sbuild

work=$(mktemp -d "${TMPDIR:-/tmp}/cephfs-probe-releases.XXXXXX")
chmod 755 "$work"
mkdir "$work/tmp"
chown "$builder:" "$work" "$work/tmp"
quoted=${work//\\/\\\\}
printf "\$unshare_tmpdir_template = '%s/tmp/tmp.sbuild.XXXXXXXXXX';\n1;\n" "${quoted//\'/\\\'}" >"$work/sbuild.conf"
# Each run's logs in a directory of their own under build/logs, which a later
# run leaves alone; the work directory goes however the run ends.
logs=$PWD/build/logs/releases-$(date -u +%Y%m%dT%H%M%SZ)-$$
# shellcheck source=cgroup.sh
. proofs/cgroup.sh
# Everything the run started ends first, by its cgroup: the releases' jobs
# ignore SIGINT, as background jobs do, and sbuild's, piuparts' and
# autopkgtest's roots have sessions and namespaces of their own. Then what a
# killed piuparts left mounted in its root is unmounted, and the roots go.
# A release's logs, copied to the run's own as each step ends and once more
# however the run ends, so that an interrupt, which takes the work directory,
# leaves them; the .debs are kept apart.
keep_logs() {
    local dir=$1
    [[ -d $dir ]] || return 0
    mkdir -p "$logs/${dir##*/}"
    find "$dir" -maxdepth 1 -type f ! -name '*.deb' -exec cp -pt "$logs/${dir##*/}" {} + 2>/dev/null || true
}
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    end_run_cgroup 30 || say "some of the run's processes would not end"
    local release
    for release in "${releases[@]}" "$cross"; do keep_logs "$work/$release"; done
    rm -f "$cache"/new-$$-*
    proofs/root.sh remove "$work"
    # The booted roots: a proof ended by KILL above left its own, with what
    # mmdebstrap had mounted in it.
    for release in "${systemd_releases[@]}"; do proofs/root.sh remove "build/systemd-$release/root"; done
    for release in "${daemons_releases[@]}"; do proofs/root.sh remove "build/daemons-$release/root"; done
}
enter_run_cgroup cephfs-probe-releases
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mirror=$(proofs/root.sh archive)
commit=$(git rev-parse --short HEAD)

# The source package, from the committed tree.
git archive --prefix=cephfs-probe/ HEAD | as_builder tar -x -C "$work"
(cd "$work" && as_builder dpkg-source -b cephfs-probe >/dev/null)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
dsc=$work/cephfs-probe_$version.dsc
say "source package $(basename "$dsc") from commit $commit; archive $mirror; each release's logs in $logs"

# The roots this run starts from, made by mmdebstrap as the builder (in
# namespaces of its own) and cached for a week: FILE of RELEASE, made with
# OPTIONS. Each is made under a name of this run's own and then renamed, so
# that two runs on one machine never write one file.
make_root() {
    local release=$1 file=$2 new name
    shift 2
    name=$(basename "$file")
    new=$cache/new-$$-$name
    [[ ! -f $file ]] || [[ -n $(find "$file" -mtime +7) ]] || return 0
    # Unstable may be served as a dated snapshot past its Valid-Until.
    [[ $release != sid ]] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
    as_builder mkdir -p "$cache"
    as_builder mmdebstrap --mode=unshare "$@" "$release" "$new" "$mirror" >"$(log "$work/mmdebstrap-$name.log")" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap-$name.log" >&2; return 1; }
    as_builder mv "$new" "$file"
}
# sbuild's: a buildd root, with apt-utils for autopkgtest's local archive.
tarball_of() { printf '%s' "$cache/$1-amd64.tar"; }
make_tarball() { make_root "$1" "$(tarball_of "$1")" --variant=buildd --format=tar --include=apt-utils; }
# piuparts': the minimal variant that its own debootstrap would make, so that
# piuparts runs no debootstrap in this machine's mounts. Under load a busy
# /proc that piuparts had not mounted was left on its root after it
# unmounted its own (debootstrap, which mounts one there for the packages'
# scripts, is the only other process that does), and piuparts failed after
# 656 tries to remove the root.
piuparts_base_of() { printf '%s' "$cache/$1-minbase.tar.gz"; }
make_piuparts_base() { make_root "$1" "$(piuparts_base_of "$1")" --variant=minbase --include=eatmydata; }

# The changelog names unstable, and each release's build names its own in the
# .changes: that mismatch is this test build's, not the package's.
lintian_options='--display-level=>=warning --fail-on=error,warning --suppress-tags=initial-upload-closes-no-bugs,distribution-and-changes-mismatch'

# shellcheck source=sbuild.sh
. proofs/sbuild.sh

# True for "N/N" with N at least 1: every one of them passed, and there were some.
# Every case passed or, where ctest says so, was skipped.
all_of() {
    [[ $1 =~ ^([0-9]+)/([0-9]+)(, ([0-9]+) skipped)?$ ]] &&
        ((BASH_REMATCH[1] + ${BASH_REMATCH[4]:-0} == BASH_REMATCH[2] && BASH_REMATCH[1] > 0))
}

# How long each step of a release took, for the run's output: "STEP N s" a line.
lap() {
    printf '%s %s s\n' "$2" "$((SECONDS - lapped))" >>"$1/laps"
    lapped=$SECONDS
    keep_logs "$1"
}

# Each step leaves a file named for it once it has finished and its tool has
# said it passed; the release passes only with every one of them there.
prove_release() {
    local release=$1 dir=$work/$1 started=$SECONDS lapped=$SECONDS tar
    tar=$(tarball_of "$release")
    [[ -f $tar ]] || return 1
    run_sbuild "$dir" "$dsc" --chroot="$tar" --dist="$release" --arch-all --source --run-lintian \
        --lintian-opts="$lintian_options" --no-run-piuparts --no-run-autopkgtest && touch "$dir/sbuild.ok"
    [[ $(field "$dir" Status) == successful ]] && touch "$dir/status.ok"
    # sbuild reports lintian's verdict but does not fail the build on it.
    [[ $(field "$dir" Lintian) == pass ]] && touch "$dir/lintian.ok"
    all_of "$(ctest_summary "$dir")" && touch "$dir/ctest.ok"
    lap "$dir" sbuild
    local changes=$dir/cephfs-probe_${version}_amd64.changes
    [[ -f $changes ]] || return 1
    # The check under the daemons, beside the steps below: it mostly waits
    # for the daemons' checks. Its lap is its own time.
    local daemons_job=
    if [[ " ${daemons_releases[*]} " == *" $release "* ]]; then
        (
            since=$SECONDS
            proofs/daemons.sh "$release" "$dir/cephfs-probe_${version}_amd64.deb" \
                "$dir/monitoring-plugins-cephfs-client_${version}_amd64.deb" \
                >"$dir/daemons.log" 2>&1 && all_of "$(daemons_verdict "$dir")" && touch "$dir/daemons.ok"
            printf 'daemons %s s\n' "$((SECONDS - since))" >>"$dir/laps"
        ) &
        daemons_job=$!
    fi
    # The probe's package alone, then all of them together (the others need it).
    # shellcheck disable=SC2034 # both is read through the name in the loop below
    local probe=("$dir/cephfs-probe_${version}_amd64.deb") both=("$dir"/*.deb) options=()
    # debconf on 13 and later leaves its own scratch directory behind,
    # with or without these packages. A dated snapshot of unstable is past
    # its Valid-Until.
    options+=(--ignore=/var/cache/debconf/tmp.ci/)
    if [[ $release == sid ]]; then
        options+=(--no-check-valid-until)
        # libcephfs2's dependencies pull in systemd on unstable, and its
        # purge leaves these behind; none of them is ours.
        local path
        for path in /etc/default/locale /etc/vconsole.conf /root/.ssh/ /var/cache/private/ \
            /var/lib/private/ /var/log/private/; do
            options+=(--ignore="$path")
        done
    fi
    # Each piuparts from the week's minimal root, in a private mount
    # namespace of its own: what it mounts in its root (/proc, /dev/shm,
    # /dev/pts) is nobody else's to see or hold, and goes with the namespace
    # however piuparts ends.
    local set
    for set in probe both; do
        declare -n chosen=$set
        unshare --mount --propagation private -- piuparts --basetgz="$(piuparts_base_of "$release")" "${options[@]}" --tmpdir="$work/tmp" --distribution="$release" --mirror="$mirror main" "${chosen[@]}" \
            >"$dir/piuparts-$set.log" 2>&1 && touch "$dir/piuparts-$set.ok"
    done
    lap "$dir" piuparts
    # autopkgtest's summary file, one line a test, is its verdict for machines.
    (cd "$dir" && as_builder autopkgtest -U --summary-file="$dir/autopkgtest.summary" "$changes" -- \
        unshare --release "$release" --arch amd64 --tarball "$tar") >"$(log "$dir/autopkgtest.log")" 2>&1 &&
        all_of "$(autopkgtest_verdict "$dir")" && touch "$dir/autopkgtest.ok"
    lap "$dir" autopkgtest
    if [[ " ${systemd_releases[*]} " == *" $release "* ]]; then
        proofs/systemd.sh "$release" "${probe[0]}" "$dir/cephfs-probe-prometheus_${version}_amd64.deb" \
            >"$dir/systemd.log" 2>&1 && all_of "$(systemd_verdict "$dir")" && touch "$dir/systemd.ok"
        lap "$dir" systemd
    fi
    if [[ -n $daemons_job ]]; then
        wait "$daemons_job" || true
        keep_logs "$dir"
    fi
    echo "$((SECONDS - started))" >"$dir/seconds"
    local step
    for step in "${release_steps[@]}"; do
        [[ -e $dir/$step.ok ]] || return 1
    done
    if [[ " ${systemd_releases[*]} " == *" $release "* ]]; then
        [[ -e $dir/systemd.ok ]] || return 1
    fi
    if [[ " ${daemons_releases[*]} " == *" $release "* ]]; then
        [[ -e $dir/daemons.ok ]] || return 1
    fi
    touch "$dir/passed"
}
release_steps=(sbuild status lintian ctest piuparts-probe piuparts-both autopkgtest)

prove_cross() {
    local dir=$work/$cross started=$SECONDS tar
    tar=$(tarball_of "$cross_release")
    [[ -f $tar ]] || return 1
    run_sbuild "$dir" "$dsc" --chroot="$tar" --dist="$cross_release" --host="$cross" \
        --no-run-lintian --no-run-piuparts --no-run-autopkgtest || { keep_logs "$dir"; return 1; }
    keep_logs "$dir"
    local deb=$dir/cephfs-probe_${version}_$cross.deb
    [[ -f $deb ]] || return 1
    # Installed with apt, with the library apt picks for it, and run.
    # shellcheck disable=SC2016 # the hooks' own shell expands $1, the root
    as_builder mmdebstrap --mode=unshare --variant=apt --architectures="amd64,$cross" \
        --include=qemu-user-static --customize-hook="copy-in $deb /tmp" \
        --customize-hook="chroot \"\$1\" apt-get install -y /tmp/$(basename "$deb")" \
        --customize-hook='chroot "$1" qemu-aarch64-static -L / /usr/bin/cephfs-probe >"$1/printed"' \
        --customize-hook="copy-out /printed $dir" \
        "$cross_release" /dev/null "$mirror" >"$(log "$dir/qemu.log")" 2>&1 || return 1
    echo "$((SECONDS - started))" >"$dir/seconds"
    keep_logs "$dir"
    [[ -f $dir/printed && $(cat "$dir/printed") == 0 ]] || return 1
    touch "$dir/passed"
}

# What a row reports, read from the tools' own logs.
# sbuild's log of the build, not the dated copy it also keeps.
build_log() {
    local log
    for log in "$1"/*.build; do
        [[ -f $log && $log != *-20[0-9][0-9]-* ]] && { printf '%s' "$log"; return; }
    done
}
field() { sed -n "s/^$2: *//p" "$(build_log "$1")" 2>/dev/null | head -n 1; }
# "PASSED/ALL", and ", N skipped" when ctest skipped any: ctest counts a
# skipped case among those that passed.
ctest_summary() {
    local log skipped
    log=$(build_log "$1")
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" 2>/dev/null)
    sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$log" 2>/dev/null |
        awk -v skipped="${skipped:-0}" '{ printf "%d/%d", $2 - $1 - skipped, $2; if (skipped) printf ", %d skipped", skipped }
            END { if (NR == 0) printf "none" }'
}
# sbuild's verdict on lintian, and the tags lintian printed, if any.
lintian_verdict() {
    local log tags
    log=$(build_log "$1")
    [[ -n $log ]] || { printf 'none'; return; }
    tags=$(sed -n '/^Running lintian/,/^+-----/p' "$log" | grep -E '^[EW]: ' | sort -u | paste -sd ';')
    printf '%s%s' "$(field "$1" Lintian)" "${tags:+: $tags}"
}
# piuparts's exit status, as its step recorded it.
piuparts_verdict() {
    local set out=()
    for set in probe both; do
        if [[ -e $1/piuparts-$set.ok ]]; then out+=(pass); else out+=(fail); fi
    done
    printf '%s' "${out[*]}"
}
# autopkgtest's summary file: "NAME RESULT ..." a test.
autopkgtest_verdict() {
    awk '{ n++; if ($2 == "PASS") p++ } END { printf "%d/%d", p, n }' "$1/autopkgtest.summary" 2>/dev/null ||
        printf 'none'
}
systemd_verdict() {
    if [[ ! -f $1/systemd.log ]]; then
        [[ " ${systemd_releases[*]} " == *" $(basename "$1") "* ]] && printf 'not run' ||
            printf 'not run: its systemd refuses cgroup v1'
        return
    fi
    awk -F' [|] ' '/^[|] / && $4 ~ /^(pass|FAIL) [|]$/ { n++; if ($4 ~ /^pass/) p++ } END { printf "%d/%d", p, n }' "$1/systemd.log"
}
# The daemons' test's own count of its rows.
daemons_verdict() {
    [[ " ${daemons_releases[*]} " == *" $(basename "$1") "* ]] || { printf 'not run'; return; }
    sed -n 's|^daemons: \([0-9]*/[0-9]*\) passed$|\1|p' "$1/daemons.log" 2>/dev/null | grep . || printf 'none'
}
depends() { dpkg-deb -f "$1/cephfs-probe_${version}_$2.deb" Depends 2>/dev/null || printf '?'; }
installed() {
    sed -n '/^Installed-Build-Depends:/,/^[A-Z]/p' "$1"/*.buildinfo 2>/dev/null |
        sed -n "s/^ *$2 (= \([^)]*\)).*/\1/p" | head -n 1
}
verdict() { if [[ -e $1/passed ]]; then printf 'passed'; else printf '**failed**'; fi; }

row() {
    local release=$1 dir=$work/$1
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s s | %s |\n' \
        "$release" "$(installed "$dir" libcephfs-dev)" "$(installed "$dir" g++)" \
        "$(installed "$dir" debhelper)" "$(field "$dir" Status)" "$(ctest_summary "$dir")" \
        "$(lintian_verdict "$dir")" "$(piuparts_verdict "$dir")" "$(autopkgtest_verdict "$dir")" \
        "$(systemd_verdict "$dir")" "$(daemons_verdict "$dir")" \
        "$(cat "$dir/seconds" 2>/dev/null || echo ?)" "$(verdict "$dir")"
}

for release in "${releases[@]}" "$cross"; do
    mkdir -p "$work/$release" && chown "$builder:" "$work/$release"
done
# Every root first, side by side, so that no two jobs make the same one. Each
# job's verdict is a file it leaves, never its process id's status, which bash
# forgets once a later child of its own gets the same id.
for release in $(printf '%s\n' "${releases[@]}" "$cross_release" | sort -u); do
    make_tarball "$release" || say "a root of $release could not be made" &
done
for release in "${releases[@]}"; do
    make_piuparts_base "$release" || say "piuparts' root of $release could not be made" &
done
wait
for release in "${releases[@]}"; do
    prove_release "$release" &
done
prove_cross &
# A step's verdict is the file it leaves; how far a job got is in its logs.
wait

header='| release | libcephfs-dev | g++ | debhelper | sbuild | build-time tests | lintian (.changes, source included) | piuparts (probe; all) | autopkgtest | booted under systemd | Nagios 4, Icinga 2, Zabbix agent | time | verdict |'
rule='|---|---|---|---|---|---|---|---|---|---|---|---|---|'
table=$(
    printf '%s\n%s\n' "$header" "$rule"
    for release in "${releases[@]}"; do row "$release"; done
)
cross_dir=$work/$cross
cross_line="$cross, cross-built by sbuild --host=$cross on $cross_release (sbuild: $(field "$cross_dir" Status)), installed with apt in a fresh root and run under qemu: printed \`$(cat "$cross_dir/printed" 2>/dev/null || echo nothing)\`; Depends: $(depends "$cross_dir" "$cross"); $(cat "$cross_dir/seconds" 2>/dev/null || echo ?) s; $(verdict "$cross_dir")"
systemd_tables=$(
    for release in "${systemd_releases[@]}"; do
        [[ -f $work/$release/systemd.log ]] || continue
        printf '\nBooted under systemd (systemd-nspawn), %s:\n\n' "$release"
        grep '^|' "$work/$release/systemd.log"
    done
    for release in "${releases[@]}"; do
        [[ -s $work/$release/autopkgtest.summary ]] || continue
        printf '\nautopkgtest, %s:\n\n' "$release"
        sed 's/^/    /' "$work/$release/autopkgtest.summary"
    done
    for release in "${daemons_releases[@]}"; do
        [[ -f $work/$release/daemons.log ]] || continue
        printf '\ncheck_cephfs_client under Nagios 4, Icinga 2 and the Zabbix agent, %s:\n\n' "$release"
        grep '^|' "$work/$release/daemons.log"
    done
)
printf '%s\n\n%s\n%s\n' "$table" "$cross_line" "$systemd_tables"
for release in "${releases[@]}"; do
    [[ ! -f $work/$release/laps ]] || say "$release took: $(paste -sd ',' "$work/$release/laps" | sed 's/,/, /g')"
done
# A failed release's logs are kept, and the failing part of each printed: the
# tests ctest ran in the build, and the last lines of every other step's log.
show_failure() {
    local release=$1 dir=$work/$1 file
    keep_logs "$dir"
    say "$release failed; its logs are in $logs/$release"
    for file in "$dir"/*.build "$dir"/sbuild.out "$dir"/*.log "$dir"/autopkgtest.summary; do
        [[ -s $file && ! -L $file ]] || continue
        say "$release, $(basename "$file"):"
        proofs/failures.sh "$file" | sed "s/^/  $release $(basename "$file") | /" >&2
    done
}

kept=$PWD/build/releases
rm -rf "$kept"
failed=0
for release in "${releases[@]}" "$cross"; do
    mkdir -p "$kept/$release"
    for deb in "$work/$release"/*.deb; do
        [[ -f $deb ]] && cp "$deb" "$kept/$release/" && say "kept $kept/$release/$(basename "$deb")"
    done
    [[ ! -e $work/$release/passed ]] || continue
    failed=1
    show_failure "$release"
done

if ((record)); then
    if [[ ${releases[*]} != "${default_releases[*]}" ]]; then
        say "docs/releases.md keeps the record of a run of ${default_releases[*]}"
    else
        {
            printf '# Debian releases\n\n'
            # shellcheck disable=SC2016 # backquotes for Markdown
            printf 'What `./build.sh releases --record` printed on %s from commit %s. Each\n' "$(date -u +%F)" "$commit"
            printf 'release: sbuild in a clean root of it (mmdebstrap, buildd variant), the\n'
            printf "build-time tests (passed/run, and those ctest skipped), lintian on the .changes, piuparts on\n"
            printf 'the probe'"'"'s package alone and on all of them, autopkgtest (passed/run), the\n'
            printf 'packages booted under systemd, and the check under Nagios 4, Icinga 2 and\n'
            printf 'the Zabbix agent.\n\n'
            printf '%s\n\n%s\n%s\n' "$table" "$cross_line" "$systemd_tables"
        } >docs/releases.md.new
        mv docs/releases.md.new docs/releases.md
    fi
fi

((failed == 0)) || exit 1
say "every release passed"
