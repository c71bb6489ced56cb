#!/usr/bin/env bash
# Two builds of this tree must give the same bytes in every .deb, the -dbgsym
# included. reprotest builds it twice, varying the build path, time, time zone,
# locale, umask (0022 against 0002), environment, home, PATH, CPU count,
# kernel name, ASLR and host name; then a third build, under umask 077, at a
# longer path, a day ahead in another time zone and a French locale, must
# match reprotest's control build too. The build-time tests are left out
# (nocheck): they do not touch what is packaged, and the suite runs elsewhere.
#
#   proofs/reproducible.sh        (the Build-Depends must be installed)
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

say() { printf 'reproducible: %s\n' "$*" >&2; }

work=$PWD/build/reproducible
rm -rf "$work"
copy() {
    mkdir -p "$1"
    git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -C "$1" -xf -
}
export DEB_BUILD_OPTIONS=nocheck

copy "$work/reprotest/cephfs-probe"
(cd "$work/reprotest/cephfs-probe" &&
    reprotest --verbosity 1 --store-dir="$work/reprotest/out" \
        --vary=-all,+build_path,+time,+timezone,+locales,+umask,+environment,+home,+exec_path,+num_cpus,+kernel,+aslr,+domain_host \
        . -- null) >"$work/reprotest.log" 2>&1 || { tail -n 40 "$work/reprotest.log" >&2; say "reprotest found a difference"; exit 1; }
grep -E 'variation|Reproduction' "$work/reprotest.log" >&2 || true

# The French locale is made here, as a host need not have it generated; the
# build runs only once it is shown to be in force (a decimal comma).
locales=$work/locales
mkdir -p "$locales"
localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8" 2>"$work/localedef.log" ||
    { cat "$work/localedef.log" >&2; say "cannot make fr_FR.UTF-8"; exit 1; }
french=(env LOCPATH="$locales" LC_ALL=fr_FR.UTF-8)
comma=$("${french[@]}" locale decimal_point 2>&1)
[[ $comma == , ]] || { say "fr_FR.UTF-8 is not in force: locale decimal_point says '$comma'"; exit 1; }
say "the third build runs under LC_ALL=fr_FR.UTF-8 (decimal point '$comma')"

other=$work/umask-077/a/much/longer/path/to/cephfs-probe
(umask 077 && copy "$other")
(cd "$other" && umask 077 && TZ=Pacific/Kiritimati "${french[@]}" \
    faketime -f +1d dpkg-buildpackage -us -uc -b) >"$work/umask-077.log" 2>&1 ||
    { tail -n 40 "$work/umask-077.log" >&2; say "the umask 077 build failed"; exit 1; }
# A locale that fails to load makes perl, which dpkg runs, say so in the log.
if grep -m1 'Setting locale failed' "$work/umask-077.log" >&2; then
    say "the umask 077 build did not run in fr_FR.UTF-8"
    exit 1
fi

status=0
for deb in "$work/reprotest/out/control"/*.deb; do
    name=$(basename "$deb")
    sha256sum "$deb" "$(dirname "$other")/$name" | sed "s|$work/||"
    if ! cmp -s "$deb" "$(dirname "$other")/$name"; then
        status=1
        diffoscope "$deb" "$(dirname "$other")/$name" 2>&1 | head -n 40 >&2 || true
        say "$name differs between the umask 022 and 077 builds"
    fi
done
((status == 0)) && say "every .deb is the same bytes from all three builds"
exit "$status"
