#!/usr/bin/env bash
# Names the tests of a ctest run (its Testing/Temporary/LastTest.log) that passed only on a second try: the
# run counts them as passed, but each one is a fault to mend.
set -euo pipefail
log=${1:?usage: retried-tests.sh BUILD/Testing/Temporary/LastTest.log}
[[ -f $log ]] || exit 0
# Each try is one block: "k/n Testing: NAME", the test's output between "Output:" and "<end of output>", then
# "Test Passed." or "Test Failed.". A test tried twice has two blocks; its last one says how it ended.
retried=$(awk '
    $0 == "Output:" { inOutput = 1; next }
    $0 == "<end of output>" { inOutput = 0; next }
    inOutput { next }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); ++tries[name]; next }
    $0 == "Test Passed." { last[name] = "passed" }
    $0 == "Test Failed." { last[name] = "failed" }
    END { for (name in tries) if (tries[name] > 1 && last[name] == "passed") print name }
' "$log" | sort)
if [[ -n $retried ]]; then
    echo
    echo "These tests failed once and passed on their second try; each is a fault to mend:"
    sed 's/^/    /' <<<"$retried"
fi
