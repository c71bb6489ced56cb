#!/usr/bin/env bash
# Where the Debian roots come from: the archive that a host's apt sources name,
# whichever form they are written in, and a clear word when they name none.
#   archive.sh SOURCE_DIR
set -euo pipefail
root_sh=$1/proofs/root.sh

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

one_line='# written by the installer
deb http://one-line.example/debian/ bookworm main
deb http://one-line.example/debian-security bookworm-security main'
deb822='Types: deb
URIs: http://deb822.example/debian
Suites: bookworm bookworm-updates
Components: main'
security_only='Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main'

# Each row: what the host has, sources.list, the .sources file, what is found
# (a URI, or "error").
row() {
    local what=$1 list=$2 sources=$3 expected=$4 etc
    # A directory of its own: two $RANDOMs can be the same, and a row would
    # read another's files.
    etc=$(mktemp -d "$scratch/etc.XXXXXX")
    mkdir "$etc/sources.list.d"
    [[ $list == none ]] || printf '%s\n' "$list" >"$etc/sources.list"
    [[ $sources == none ]] || printf '%s\n' "$sources" >"$etc/sources.list.d/debian.sources"
    local got status=0
    got=$("$root_sh" archive "$etc" 2>"$scratch/err") || status=$?
    printf '%-34s %s\n' "$what:" "${got:-exit $status: $(cat "$scratch/err")}"
    if [[ $expected == error ]]; then
        ((status == 1)) || fail "$what: exit $status, not 1"
        grep -q 'no Debian archive' "$scratch/err" || fail "$what: no clear message"
    else
        [[ $got == "$expected" ]] || fail "$what: found '$got', not $expected"
    fi
}

row "one-line sources.list only" "$one_line" none http://one-line.example/debian
row "deb822 only" none "$deb822" http://deb822.example/debian
# Either is right; apt names the deb822 one first.
row "both forms" "$one_line" "$deb822" http://deb822.example/debian
row "empty sources.list, deb822" "" "$deb822" http://deb822.example/debian
row "one-line, empty .sources" "$one_line" "" http://one-line.example/debian
row "security only in deb822, one-line" "$one_line" "$security_only" http://one-line.example/debian
row "security only" none "$security_only" error
row "no sources at all" none none error
