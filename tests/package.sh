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

# Skips only the hardening checks that no binary from this toolchain could pass,
# each decided from what the toolchain does and said with its reason. CXX is
# the compiler the build used.
startup_objects=(Scrt1.o crti.o crtn.o crtbeginS.o crtendS.o)

# Names the start-up objects that lack the given property note.
startup_lacking() {
    local object path lacking=()
    for object in "${startup_objects[@]}"; do
        path=$("$CXX" -print-file-name="$object")
        LC_ALL=C readelf -nW "$path" 2>/dev/null | grep -q "$1" || lacking+=("$object")
    done
    printf '%s' "${lacking[*]}"
}

fortifies_printf() {
    printf '#include <cstdio>\nint main(int argc, char **) { std::printf("%%d", argc); }\n' |
        "$CXX" -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -x c++ - -o "$scratch/fortify" &&
        LC_ALL=C readelf --dyn-syms -W "$scratch/fortify" | grep -q '__printf_chk'
}

hardened() {
    local skips=() lacking machine known
    skip() {
        printf 'hardening-check: skip %s: %s\n' "$1" "$2"
        skips+=("$1")
    }
    machine=$(LC_ALL=C readelf -hW "$1" | sed -n 's/^ *Machine: *//p')
    known=$(hardening-check --help 2>&1 || true)
    if grep -q -- --nobranchprotection <<<"$known"; then
        if [[ $machine != AArch64 ]]; then
            skip --nobranchprotection "an $machine binary cannot carry the AArch64 BTI/PAC note"
        else
            lacking=$(startup_lacking 'AArch64 feature: BTI, PAC')
            [[ -z $lacking ]] ||
                skip --nobranchprotection "the start-up objects $lacking carry no BTI/PAC note"
        fi
    fi
    if [[ $machine == *X86-64* ]]; then
        lacking=$(startup_lacking 'x86 feature: IBT, SHSTK')
        [[ -z $lacking ]] ||
            skip --nocfprotection "the start-up objects $lacking carry no IBT/SHSTK note"
    fi
    fortifies_printf || skip --nofortify "$(basename "$CXX") does not fortify printf with this glibc"
    hardening-check "${skips[@]}" "$1"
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
package-reproducible)
    # Two copies of the source at paths of different lengths, built and
    # packaged one after the other, must give the same bytes.
    debs=()
    for copy in a/src bb/longer-path/src; do
        mkdir -p "$scratch/$copy"
        tar -C "$source_dir" --exclude=./build -cf - . | tar -C "$scratch/$copy" -xf -
        cmake -S "$scratch/$copy" -B "$scratch/$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
        cmake --build "$scratch/$copy/build" >/dev/null
        "$cpack" --config "$scratch/$copy/build/CPackConfig.cmake" -B "$scratch/$copy/package" >/dev/null
        debs+=("$(printf '%s' "$scratch/$copy"/package/*.deb)")
        sleep 1
    done
    sha256sum "${debs[@]}"
    if ! cmp "${debs[@]}"; then
        command -v diffoscope >/dev/null && diffoscope "${debs[@]}" 2>&1 | head -n 40
        fail "two builds of the same source gave different packages"
    fi
    ;;
package-lintian)
    lintian --fail-on error --display-level '>=warning' "$(deb)"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
