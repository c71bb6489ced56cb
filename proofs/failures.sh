#!/usr/bin/env bash
# What a log says of a failure, for a run's own output, so that CI's log shows
# it and not only a path on a machine that is gone: each test ctest did not
# pass, with the output it printed for it (--output-on-failure), and ctest's
# list of them; or, in a log where no test failed, its first error line (a
# tool's last lines are often only its teardown, thousands of lines after the
# cause) and its last 30 lines.
#
#   proofs/failures.sh LOG
set -euo pipefail
shown=$(awk '/^ *Start +[0-9]+: / { keep = 0 }
    /\*\*\*(Failed|Exception|Timeout)|\*\*\*Not Run|\(Not Run\)|^The following tests FAILED:/ { keep = 1 }
    keep' "$1")
if [[ -n $shown ]]; then
    printf '%s\n' "$shown"
    exit
fi
# The words Debian's tools and the tests start an error with: apt's and
# sbuild's "E:", piuparts' "ERROR:", the tests' "FAIL:", a compiler's
# "error:", Python's traceback, a shell's "command not found".
# piuparts' "Command failed (...), but ignoring error" is none.
first=$(grep -nE '^(E|ERROR|FAIL|FATAL|Error|fatal): |(^|[ :])error: |^Traceback |: command not found$|: No such file or directory$' "$1" |
    grep -v -m1 'but ignoring error' || true)
printf 'first error line: %s\n' "${first:-none}"
printf 'last 30 lines:\n'
tail -n 30 "$1"
