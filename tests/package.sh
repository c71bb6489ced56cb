#!/usr/bin/env bash
# Checks on what ships: the man page, the hardened binary and the Debian
# package. One check per call, named by the last argument.
#   package.sh SOURCE_DIR BUILD_DIR INSTALLED_BINARY CPACK CHECK
set -euo pipefail
source_dir=$1 build_dir=$2 installed=$3 cpack=$4 check=$5
package_dir=$build_dir/package

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

deb() {
    local debs=("$package_dir"/*.deb)
    ((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb in $package_dir"
    printf '%s' "${debs[0]}"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Unpacks the package into the scratch root, as dpkg would lay it out.
unpack() {
    dpkg-deb -x "$(deb)" "$scratch/root"
    printf '%s' "$scratch/root/usr/bin/cephfs-probe"
}

# HARDENING_CHECK_SKIP names the checks this toolchain cannot pass; see
# tests/CMakeLists.txt for why.
hardened() {
    local skip
    read -ra skip <<<"${HARDENING_CHECK_SKIP:-}"
    hardening-check "${skip[@]}" "$1"
}

case $check in
build)
    rm -rf "$package_dir"
    "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$package_dir"
    ;;
manpage-lint)
    report=$(mandoc -T lint -W warning "$source_dir/doc/cephfs-probe.1" 2>&1) || fail "mandoc: $report"
    [[ -z $report ]] || fail "mandoc: $report"
    ;;
binary-hardened)
    hardened "$installed"
    ;;
package-depends)
    depends=$(dpkg-deb -f "$(deb)" Depends)
    printf 'Depends: %s\n' "$depends"
    [[ $depends =~ (^|, )libcephfs2\ \(\>=\ [^\)]+\) ]] || fail "no versioned libcephfs2"
    [[ $depends =~ (^|, )libc6\ \(\>=\ [^\)]+\) ]] || fail "no versioned libc6"
    ;;
package-contents)
    listing=$(dpkg-deb -c "$(deb)")
    for path in ./usr/bin/cephfs-probe \
                ./usr/share/man/man1/cephfs-probe.1.gz \
                ./usr/share/doc/cephfs-probe/copyright \
                ./usr/share/doc/cephfs-probe/changelog.Debian.gz; do
        grep -q " $path\$" <<<"$listing" || fail "missing $path"
    done
    ;;
package-runs)
    binary=$(unpack)
    status=0
    "$binary" >"$scratch/out" 2>"$scratch/err" || status=$?
    ((status == 0)) || fail "exit status $status"
    printf '0' | cmp -s - "$scratch/out" || fail "stdout was: $(od -c "$scratch/out")"
    [[ ! -s $scratch/err ]] || fail "stderr: $(cat "$scratch/err")"
    ;;
package-hardened)
    hardened "$(unpack)"
    ;;
package-lintian)
    lintian --fail-on error --display-level '>=warning' "$(deb)"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
