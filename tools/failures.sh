#!/usr/bin/env bash
# What a log says of a failure, for a run's own output, so that CI's log shows
# it and not only a path on a machine that is gone: each test ctest did not
# pass, with the output it printed for it (--output-on-failure), and ctest's
# list of them; or, in a log where no test failed, its last 30 lines.
#
#   tools/failures.sh LOG
set -euo pipefail
shown=$(awk '/^ *Start +[0-9]+: / { keep = 0 }
    /\*\*\*(Failed|Exception|Timeout)|\*\*\*Not Run|\(Not Run\)|^The following tests FAILED:/ { keep = 1 }
    keep' "$1")
if [[ -n $shown ]]; then printf '%s\n' "$shown"; else tail -n 30 "$1"; fi
