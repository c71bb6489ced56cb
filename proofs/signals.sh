# shellcheck shell=bash
# Sourced first thing by a script that traps SIGINT. A shell starts a
# background job (cmd &, a CI runner's non-interactive shell) with SIGINT and
# SIGQUIT ignored, and bash cannot trap a signal ignored on entry, so the
# trap would silently do nothing: such a script runs itself again with both
# at their default. Once they are, nothing happens here.
if [[ $(trap -p INT QUIT) == *"trap -- ''"* ]]; then
    exec env --default-signal=INT,QUIT -- "$BASH" "$0" "$@"
fi
