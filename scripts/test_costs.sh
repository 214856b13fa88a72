#!/usr/bin/env bash
# Writes .ci/test-costs.txt from the times CTest recorded in a build's last
# run (default build/): the tests of a second or more, slowest first. The
# test command hands them to CTest on a fresh build (scripts/test.sh), which
# then starts the slowest first. Run it after a full run whose figures are
# representative (a loaded machine's are fine: the order is what counts).
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:-build}/Testing/Temporary/CTestCostData.txt"
[[ -s "$data" ]] || { echo "test_costs.sh: no test times in $data: run the tests first" >&2; exit 1; }
{
  echo "# The measured time of the slowest tests (seconds), most first: the tests run"
  echo "# ordered by it on a fresh build (scripts/test.sh), so that none of them"
  echo "# starts last. Written by scripts/test_costs.sh from a run's times."
  sed '/^---$/,$d' "$data" | awk '$2 > 0 && $3 >= 1.0 {printf "%s %.1f\n", $1, $3}' | sort -k2,2gr -k1,1
} >.ci/test-costs.txt
echo "test_costs.sh: $(grep -vc '^#' .ci/test-costs.txt) tests written to .ci/test-costs.txt"
