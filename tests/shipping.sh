#!/usr/bin/env bash
# Checks on what ships, for the build's tests and for the installed package's:
# the man page lints clean, a binary is hardened, and the docs hold what a
# command can check.
#   shipping.sh manpage-lint MANPAGE...
#   shipping.sh docs SOURCE_DIR
#   shipping.sh needs-only-libc BINARY...
#   shipping.sh hardened BINARY...     (CXX and CXXFLAGS: the compiler that built
#                                       it and its flags; c++ and -O2 by default)
set -euo pipefail
# The tools' output is parsed here (hardening-check reads readelf's words), so
# it must be in one language on every host.
export LC_ALL=C
check=$1
shift
CXX=${CXX:-c++}
CXXFLAGS=${CXXFLAGS:--O2}

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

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

# The build's optimisation level: its last -O, and none is -O0.
optimisation() {
    local flags flag level=-O0
    read -ra flags <<<"$CXXFLAGS"
    for flag in "${flags[@]}"; do [[ $flag != -O* ]] || level=$flag; done
    printf '%s' "$level"
}

# At that level: at -O0 nothing is fortified.
fortifies_printf() {
    local level
    level=$(optimisation)
    printf '#include <cstdio>\nint main(int argc, char **) { std::printf("%%d", argc); }\n' |
        "$CXX" "$level" -w -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -x c++ - -o "$scratch/fortify" &&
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
    fortifies_printf || skip --nofortify "$(basename "$CXX") with this build's flags at $(optimisation) does not fortify printf with this glibc"
    hardening-check "${skips[@]}" "$1"
}

# What the docs claim that a command can check: each relative link leads to a
# file; no link sits in a code block, where it would show as text; each
# packaged path named (/usr/..., a cephfs name in it, not the library's own) is one a package holds, or a directory one is in,
# as its autopkgtest lists them; each man page's options are its program's.
docs() {
    local source=$1 doc status=0
    cd "$source"
    for doc in README.md docs/*.md; do
        local target
        while IFS= read -r target; do
            target=${target%%#*}
            [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
            [[ -e $(dirname "$doc")/$target ]] || { echo "$doc: no such file: $target"; status=1; }
        done < <(awk '/^```/ { fenced = !fenced; next } !fenced' "$doc" | grep -o '\](\([^)]*\))' | sed 's/^](\(.*\))$/\1/')
        awk -v doc="$doc" '/^```/ { fenced = !fenced; next } fenced && /\]\([^)]*\)/ { print doc ": a link in a code block: " $0; bad = 1 } END { exit bad }' "$doc" || status=1
    done
    local packaged path
    # shellcheck disable=SC2016 # $units is the autopkgtest's own variable, read as text
    packaged=$(grep -o '/usr/[A-Za-z0-9_./+-]*' debian/tests/installed-files | sed 's/\.gz$//'
        sed -n 's|^\$units/\([^ "]*\).*|\1|p' debian/tests/installed-files |
            sed 's|^|/usr/lib/systemd/system/|; p; s|^/usr||')
    [[ -n $packaged ]] || { echo "no packaged paths read from debian/tests/installed-files"; return 1; }
    while IFS= read -r path; do
        path=${path%.gz}
        # A file a package holds, or a directory one of them is in.
        grep -qxF "$path" <<<"$packaged" || awk -v dir="$path/" 'index($0, dir) == 1 { found = 1 } END { exit !found }' <<<"$packaged" ||
            { echo "a doc names $path, which no package holds"; status=1; }
    done < <(cat README.md docs/*.md src/*.1 prometheus/*.8 plugin/*.1 | grep -o '/usr/[A-Za-z0-9_./-]*cephfs[A-Za-z0-9_./-]*' |
        sed 's|/$||; s|\.$||' | grep -v -e '^/usr/lib/systemd/system/$' -e '/libcephfs\.so[.0-9]*$' | sort -u)
    # The collector's getopt letters, and the man page's SYNOPSIS flags.
    local script_options page_options
    script_options=$(sed -n 's/.*getopt(argc, argv, "+\([a-z:]*\)").*/\1/p' prometheus/textfile-collector.cpp | tr -d : | fold -w1 | sort | paste -sd ' ')
    page_options=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh/s/^\.Op Fl \([a-z]\).*/\1/p' prometheus/cephfs-probe-textfile.8 | sort | paste -sd ' ')
    [[ -n $script_options && $script_options == "$page_options" ]] ||
        { echo "textfile-collector takes -$script_options; its man page lists -$page_options"; status=1; }
    # The check's, long ones besides.
    script_options=$(sed -n 's/.*getopt_long(argc, argv, "+:\([a-zA-Z:]*\)".*/\1/p' plugin/check_cephfs_client.cpp | tr -d : | fold -w1 | sort | paste -sd ' ')
    page_options=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh/{s/^\.Op Fl \([a-z]\).*/\1/p; s/^\.Fl \([a-zA-Z]\) | \([a-zA-Z]\)$/\1\n\2/p}' plugin/check_cephfs_client.1 | sort | paste -sd ' ')
    [[ -n $script_options && $script_options == "$page_options" ]] ||
        { echo "check_cephfs_client takes -$script_options; its man page lists -$page_options"; status=1; }
    local long
    while read -r long; do
        grep -q -- "^\.It Fl .* Fl -${long#--}" plugin/check_cephfs_client.1 ||
            { echo "check_cephfs_client takes $long; its man page does not list it"; status=1; }
    done < <(grep -o '{"[a-z]*", [a-z_]*_argument' plugin/check_cephfs_client.cpp | sed 's/{"\([a-z]*\)".*/--\1/' | sort -u)
    # The probe takes no options: its page lists none.
    if sed -n '/^\.Sh SYNOPSIS/,/^\.Sh DESCRIPTION/p' src/cephfs-probe.1 | grep -q '^\.Op Fl\|^\.Fl'; then
        echo "cephfs-probe.1 lists options the probe does not take"
        status=1
    fi
    ((status == 0)) && echo "links resolve, none in code blocks; packaged paths exist; the man pages' options are the programs'"
    return "$status"
}

case $check in
docs)
    docs "$1"
    ;;
manpage-lint)
    report=$(mandoc -T lint -W warning "$@" 2>&1) || fail "mandoc: $report"
    [[ -z $report ]] || fail "mandoc: $report"
    ;;
needs-only-libc)
    # The runner's programs load nothing but the C library: libc.so.6 and,
    # where the architecture's libc wants it named (arm64, for the stack
    # protector's guard), its dynamic loader.
    for binary in "$@"; do
        needed=$(readelf -dW "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd ' ')
        echo "$(basename "$binary") needs: $needed"
        others=$(tr ' ' '\n' <<<"$needed" | grep -vxE 'libc\.so\.6|ld-linux[a-z0-9_-]*\.so\.[0-9]+' || true)
        [[ $needed == *libc.so.6* && -z $others ]] || fail "$binary needs $needed, more than the C library"
    done
    ;;
hardened)
    for binary in "$@"; do
        echo "== $binary"
        hardened "$binary"
    done
    ;;
*)
    fail "unknown check $check"
    ;;
esac
