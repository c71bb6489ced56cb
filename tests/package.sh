#!/usr/bin/env bash
# Checks on what ships: the man page, the hardened binary and the Debian
# package. One check per call, named by the last argument.
#   package.sh SOURCE_DIR BUILD_DIR INSTALLED_BINARY CPACK CHECK
set -euo pipefail
# The tools' output is parsed and sorted here (hardening-check reads readelf's
# words), so it must be in one language and one collation on every host.
export LC_ALL=C
source_dir=$1 build_dir=$2 installed=$3 cpack=$4 check=$5
package_dir=$build_dir/package

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The package of that name (cephfs-probe by default) that cpack built.
deb() {
    local debs=("$package_dir/${1:-cephfs-probe}"_*.deb)
    ((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one ${1:-cephfs-probe} .deb in $package_dir"
    printf '%s' "${debs[0]}"
}

# The regular files and links a package holds, one path a line; first, every
# entry must have the modes and owner dpkg gives them on every host, whatever
# the builder's umask (a 0700 directory in a package makes it 0700 on disk).
files_in() {
    local odd
    odd=$(dpkg-deb -c "$1" | awk '$2 != "root/root" || $1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx)$/')
    [[ -z $odd ]] || fail "$(basename "$1") has entries with odd modes or owners:"$'\n'"$odd"
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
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
        readelf -nW "$path" 2>/dev/null | grep -q "$1" || lacking+=("$object")
    done
    printf '%s' "${lacking[*]}"
}

fortifies_printf() {
    printf '#include <cstdio>\nint main(int argc, char **) { std::printf("%%d", argc); }\n' |
        "$CXX" -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -x c++ - -o "$scratch/fortify" &&
        readelf --dyn-syms -W "$scratch/fortify" | grep -qE '__v?printf_chk'
}

hardened() {
    local skips=() lacking machine known
    skip() {
        printf 'hardening-check: skip %s: %s\n' "$1" "$2"
        skips+=("$1")
    }
    machine=$(readelf -hW "$1" | sed -n 's/^ *Machine: *//p')
    if [[ $machine == AArch64 ]]; then
        # What the binary carries, whether or not this hardening-check asks.
        lacking=$(startup_lacking 'AArch64 feature: BTI, PAC')
        printf 'branch protection note: %s%s\n' \
            "$(readelf -nW "$1" | sed -n 's/^ *Properties: *//p' | grep . || echo none)" \
            "${lacking:+ (the start-up objects $lacking carry none, so no program linked with them can)}"
    fi
    known=$(hardening-check --help 2>&1 || true)
    if grep -q -- --nobranchprotection <<<"$known"; then
        if [[ $machine != AArch64 ]]; then
            skip --nobranchprotection "an $machine binary cannot carry the AArch64 BTI/PAC note"
        elif [[ -n $lacking ]]; then
            skip --nobranchprotection "the start-up objects $lacking carry no BTI/PAC note"
        fi
    fi
    if [[ $machine == *X86-64* ]]; then
        lacking=$(startup_lacking 'x86 feature: IBT, SHSTK')
        [[ -z $lacking ]] ||
            skip --nocfprotection "the start-up objects $lacking carry no IBT/SHSTK note"
    else
        skip --nocfprotection "the IBT/SHSTK note is x86-64's; an $machine binary is marked by branch protection instead"
    fi
    fortifies_printf || skip --nofortify "$(basename "$CXX") does not fortify printf with this glibc"
    hardening-check "${skips[@]}" "$1"
}

case $check in
build)
    rm -rf "$package_dir"
    # cpack makes the package's directories with the umask it runs under.
    umask 022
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
    # Exactly these: the monitoring files live in their own package.
    expected='./usr/bin/cephfs-probe
./usr/share/doc/cephfs-probe/README.md
./usr/share/doc/cephfs-probe/changelog.Debian.gz
./usr/share/doc/cephfs-probe/copyright
./usr/share/man/man1/cephfs-probe.1.gz'
    actual=$(files_in "$(deb)")
    [[ $actual == "$expected" ]] || fail "cephfs-probe holds:"$'\n'"$actual"
    ;;
prometheus-package)
    pkg=$(deb cephfs-probe-prometheus)
    dpkg-deb -f "$pkg" Architecture Depends Recommends
    [[ $(dpkg-deb -f "$pkg" Architecture) == all ]] || fail "not Architecture: all"
    [[ $(dpkg-deb -f "$pkg" Depends) == "cephfs-probe (= $(dpkg-deb -f "$(deb)" Version))" ]] ||
        fail "does not depend on this very cephfs-probe"
    [[ $(dpkg-deb -f "$pkg" Recommends) == prometheus-node-exporter ]] || fail "does not recommend node_exporter"
    expected='./usr/lib/systemd/system/cephfs-probe-textfile.service
./usr/lib/systemd/system/cephfs-probe-textfile.timer
./usr/libexec/cephfs-probe/textfile-collector
./usr/share/cephfs-probe-prometheus/cephfs-probe.rules.yml
./usr/share/doc/cephfs-probe-prometheus/changelog.Debian.gz
./usr/share/doc/cephfs-probe-prometheus/copyright'
    actual=$(files_in "$pkg")
    [[ $actual == "$expected" ]] || fail "cephfs-probe-prometheus holds:"$'\n'"$actual"
    dpkg-deb --ctrl-tarfile "$pkg" | tar -t | grep -qx './postrm' || fail "no postrm to purge the metrics file"
    ;;
units-verify)
    # Against the unpacked package, with the host's own units for the targets
    # they name; man pages are checked by the package contents instead.
    dpkg-deb -x "$(deb cephfs-probe-prometheus)" "$scratch/root"
    dpkg-deb -x "$(deb)" "$scratch/root"
    cp -r /usr/lib/systemd/system/. "$scratch/root/usr/lib/systemd/system/"
    units=(/usr/lib/systemd/system/cephfs-probe-textfile.service /usr/lib/systemd/system/cephfs-probe-textfile.timer)
    report=$(systemd-analyze verify --man=no --root="$scratch/root" "${units[@]}" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [[ -z $report ]] || fail "systemd-analyze verify: $report"
    echo "systemd-analyze verify: clean"
    ;;
package-runs)
    binary=$(unpack)
    status=0
    read -ra emulator <<<"${TARGET_EMULATOR:-}"
    "${emulator[@]}" "$binary" >"$scratch/out" 2>"$scratch/err" || status=$?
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
        if [[ -n ${CMAKE_TOOLCHAIN_FILE:-} ]]; then
            compiler=(-DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN_FILE")
        else
            compiler=(-DCMAKE_CXX_COMPILER="$CXX")
        fi
        cmake -S "$scratch/$copy" -B "$scratch/$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            "${compiler[@]}" >/dev/null
        cmake --build "$scratch/$copy/build" >/dev/null
        (umask 022 && "$cpack" --config "$scratch/$copy/build/CPackConfig.cmake" -B "$scratch/$copy/package") >/dev/null
        sleep 1
    done
    for pkg in "$scratch/a/src/package"/*.deb; do
        other=$scratch/bb/longer-path/src/package/$(basename "$pkg")
        sha256sum "$pkg" "$other"
        if ! cmp "$pkg" "$other"; then
            command -v diffoscope >/dev/null && diffoscope "$pkg" "$other" 2>&1 | head -n 40
            fail "two builds of the same source gave different $(basename "$pkg")"
        fi
    done
    ;;
package-lintian)
    lintian --fail-on error --display-level '>=warning' "$(deb)" "$(deb cephfs-probe-prometheus)"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
