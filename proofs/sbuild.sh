# shellcheck shell=bash
# sbuild in unshare mode for proofs/releases.sh, tried again once when its
# session was cut by a SIGPIPE while the root was unpacked (a fault outside
# this project, seen on loaded machines), with the reason printed. Sourced;
# the caller gives as_builder, log and say. Its scratch root goes with the
# caller's work directory.

# The line that says the session was cut, from what sbuild wrote in DIR:
# sbuild 0.85 writes it to the .build log only, later ones also to stdout.
cut_by_sigpipe() {
    local dir=$1 file
    shopt -s nullglob
    for file in "$dir/sbuild.out" "$dir"/*.build; do
        [[ -f $file ]] && grep -m1 'Received PIPE signal' "$file" && break
    done
    shopt -u nullglob
}

# sbuild of the source package DSC in DIR with ARGS...; each try's own logs
# are kept beside the next's.
run_sbuild() {
    local dir=$1 dsc=$2 try cut file
    shift 2
    for try in 1 2; do
        if (cd "$dir" && as_builder sbuild --chroot-mode=unshare "$@" "$dsc") >"$(log "$dir/sbuild.out")" 2>&1; then
            return 0
        fi
        ((try == 1)) && cut=$(cut_by_sigpipe "$dir") && [[ -n $cut ]] || return 1
        say "${dir##*/}: sbuild's session was cut by SIGPIPE ($cut); trying once more"
        mv "$dir/sbuild.out" "$dir/sbuild.first.out"
        for file in "$dir"/*.build; do
            if [[ -L $file ]]; then rm -f "$file"; else mv "$file" "${file%.build}.first-build.log"; fi
        done
    done
}
