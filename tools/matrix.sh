#!/usr/bin/env bash
# Release matrix: the committed tree in a fresh minimal root of each Debian
# release, side by side, running the README's two commands and the compiler
# checks; one table row per release, written to docs/matrix.md.
#
#   tools/matrix.sh [--record] [--bench] [RELEASE...]     (default: bookworm trixie sid)
#
# --record writes the table to docs/matrix.md, and only for a run of all the
# default releases; --bench also runs ./build.sh bench in each root and records
# its figures in docs/figures/ and docs/benchmarks.md. Without either the
# checkout is left as it was. Exits non-zero if any release fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bench=0 record=0
while [[ ${1:-} == --* ]]; do
    case $1 in
    --bench) bench=1 ;;
    --record) record=1 ;;
    *) printf 'matrix: unknown option %s\n' "$1" >&2; exit 2 ;;
    esac
    shift
done
default_releases=(bookworm trixie sid)
releases=("$@")
((${#releases[@]} > 0)) || releases=("${default_releases[@]}")

say() { printf 'matrix: %s\n' "$*" >&2; }

work=$PWD/build/matrix
mkdir -p "$work"
commit=$(git rev-parse --short HEAD)

cleanup() {
    local release
    for release in "${releases[@]}"; do
        tools/root.sh remove "$work/$release/root" || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What the row reports, read inside the root once the suite has run there.
# The hardening lines come from the shipping check itself, which says what it
# skipped and why.
facts='
cd /src
header=$(awk "/#define LIBCEPHFS_VER_(MAJOR|MINOR|EXTRA)/ { v = v (v == \"\" ? \"\" : \".\") \$3 } END { print v }" /usr/include/cephfs/libcephfs.h)
skips() {
    ctest --test-dir "build/$1" -R "^Binary.IsHardened\$" -V 2>/dev/null |
        sed -n "s/.*hardening-check: skip \(.*\)/\1/p" | paste -sd ";" | sed "s/;/; /g"
}
echo "libcephfs=$(dpkg-query -W -f="\${Version}" libcephfs2)"
echo "header=$header"
echo "gxx=$(g++ -dumpfullversion)"
echo "clang=$(clang --version | sed -n "1s/.*clang version \([^ ]*\).*/\1/p")"
echo "cmake=$(cmake --version | sed -n "1s/cmake version //p")"
echo "depends=$(dpkg-deb -f build/dev/package/cephfs-probe_*.deb Depends)"
echo "skips_gcc=$(skips ci-gcc)"
echo "skips_clang=$(skips ci-clang)"
'

# ctest's closing line, as "passed/total".
tally() {
    sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$1" |
        awk '{ printf "%s%d/%d", (NR > 1 ? " + " : ""), $2 - $1, $2 } END { if (NR == 0) print "none" }'
}

# Everything but the benchmark; the releases run this side by side.
prove_release() {
    local release=$1 dir=$work/$1
    rm -rf --one-file-system "$dir/logs" "$dir/failed"
    tools/root.sh remove "$dir/root"
    mkdir -p "$dir/logs"
    local started=$SECONDS
    tools/root.sh make "$release" "$dir/root" 2>"$dir/logs/make"
    mkdir "$dir/root/src"
    git archive HEAD | tar -x -C "$dir/root/src"

    local status=0
    tools/root.sh run "$dir/root" bash -c 'cd /src && ./build.sh run' \
        >"$dir/logs/run.out" 2>"$dir/logs/run.err" || status=1
    printf '0' | cmp -s - "$dir/logs/run.out" || status=1
    tools/root.sh run "$dir/root" bash -c 'cd /src && ./build.sh test' >"$dir/logs/test" 2>&1 || status=1
    tools/root.sh run "$dir/root" bash -c 'cd /src && ./build.sh lint' >"$dir/logs/lint" 2>&1 || status=1
    tools/root.sh run "$dir/root" bash -c "$facts" >"$dir/logs/facts" 2>&1 || true
    echo "$((SECONDS - started))" >"$dir/seconds"
    ((status == 0)) || touch "$dir/failed"
}

# One release at a time, so that no benchmark shares the machine with another.
bench_release() {
    local release=$1 dir=$work/$1
    local started=$SECONDS
    tools/root.sh run "$dir/root" bash -c 'cd /src && ./build.sh bench' >"$dir/logs/bench" 2>&1 &&
        cp "$dir/root/src/docs/figures/bench-$release.json" docs/figures/ || touch "$dir/failed"
    echo "$(($(cat "$dir/seconds") + SECONDS - started))" >"$dir/seconds"
}

row() {
    local release=$1 dir=$work/$1
    local -A fact=()
    local key value
    while IFS='=' read -r key value; do fact[$key]=$value; done <"$dir/logs/facts"
    local ran
    ran=$(od -An -c "$dir/logs/run.out" | tr -d ' \n')
    printf '| %s | %s | %s | %s | %s | %s | `%s` | %s | %s | %s | g++: %s; clang++: %s | %s s | %s |\n' \
        "$release" "${fact[libcephfs]:-?}" "${fact[header]:-?}" "${fact[gxx]:-?}" \
        "${fact[clang]:-?}" "${fact[cmake]:-?}" "${ran:-nothing}" \
        "$(tally "$dir/logs/test")" "$(tally "$dir/logs/lint")" "${fact[depends]:-?}" \
        "${fact[skips_gcc]:-none}" "${fact[skips_clang]:-none}" "$(cat "$dir/seconds")" \
        "$([[ -e $dir/failed ]] && echo '**failed**' || echo passed)"
}

say "releases: ${releases[*]}, commit $commit, archive $(tools/root.sh archive)"
pids=()
for release in "${releases[@]}"; do
    prove_release "$release" & pids+=($!)
done
for i in "${!releases[@]}"; do
    wait "${pids[$i]}" || touch "$work/${releases[$i]}/failed"
done
if ((bench)); then
    for release in "${releases[@]}"; do
        [[ -d $work/$release/root/src ]] && bench_release "$release"
    done
fi
failed=()
for release in "${releases[@]}"; do
    [[ -e $work/$release/failed ]] && failed+=("$release")
done

header='| release | libcephfs2 | header | g++ | clang | CMake | `./build.sh run` | `./build.sh test` | `./build.sh lint` (g++ + clang++) | Depends | hardening checks skipped | time | verdict |'
rule='|---|---|---|---|---|---|---|---|---|---|---|---|---|'
table=$(
    printf '%s\n%s\n' "$header" "$rule"
    for release in "${releases[@]}"; do
        row "$release" 2>/dev/null || printf '| %s | did not finish |\n' "$release"
    done
)
printf '%s\n' "$table"
# The record is of every current release from one commit; a run of fewer
# leaves it as it was.
if ((!record)); then
    :
elif [[ ${releases[*]} != "${default_releases[*]}" ]]; then
    say "docs/matrix.md keeps the last run of ${default_releases[*]}"
else
    {
        printf '# Release matrix\n\n'
        printf 'Written by `./build.sh matrix` on %s from commit %s: each release in a fresh\n' "$(date -u +%F)" "$commit"
        printf 'minimal root (debootstrap minbase, bash and apt only), as root, with the\n'
        printf 'committed tree copied in. `./build.sh run` must print exactly `0`; the test\n'
        printf 'counts are passed/total from ctest, for `test` (dev) and `lint` (ci-gcc + ci-clang).\n\n'
        printf '%s\n' "$table"
        if ((bench)); then
            printf '\nEach release'"'"'s benchmark is in [benchmarks.md](benchmarks.md).\n'
        fi
    } >"docs/matrix.md.new"
    mv docs/matrix.md.new docs/matrix.md
fi
if ((bench)); then
    /usr/bin/python3 bench/report.py render docs/figures docs/benchmarks.md
fi

if ((${#failed[@]} > 0)); then
    say "failed: ${failed[*]}; logs in build/matrix/RELEASE/logs/"
    exit 1
fi
say "every release passed"
