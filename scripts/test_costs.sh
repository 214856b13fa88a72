#!/usr/bin/env bash
# Writes .ci/test-costs.txt from the times CTest recorded in builds' last
# runs (default: build/ and the sanitizer lane's build-asan/, where they
# ran): the tests of a second or more, slowest first. The test command hands
# them to CTest on a fresh build (scripts/test.sh, and the sanitizer lane for
# its own), which then starts the slowest first. Run it after a full run
# whose figures are representative (a loaded machine's are fine: the order
# is what counts).
#
#   scripts/test_costs.sh [<build folder>...]
#   scripts/test_costs.sh --hand <build folder>
#                         hands the measured times to the folder's CTest as
#                         its own record, where it has none yet
#   scripts/test_costs.sh --check <build folder>
#                         fails, naming them, when tests of the folder have
#                         a name a time cannot be kept for: CTest reads its
#                         record (and this file) as fields split at spaces,
#                         so that a test whose name holds one never has a
#                         time and starts after every measured test (CTest:
#                         Tree.EveryTestCanKeepItsTime)
set -euo pipefail
cd "$(dirname "$0")/.."
# The names read on standard input, one a line, that hold a space or a tab.
unkept_names() {
  grep '[[:space:]]' || true
}
if [[ "${1:-}" == --check ]]; then
  # The check itself, on names that must and must not pass.
  if [[ -n "$(printf '%s\n' 'A.B/slack' 'A.B/0' | unkept_names)" ||
        -z "$(printf '%s\n' 'A.B/slack  # GetParam() = slack' | unkept_names)" ]]; then
    echo "test_costs.sh: the check of names is broken" >&2
    exit 1
  fi
  names=$(ctest --test-dir "$2" -N --show-only=json-v1 |
          python3 -c 'import json, sys; [print(t["name"]) for t in json.load(sys.stdin)["tests"]]')
  total=$(grep -c . <<<"$names" || true)
  ((total > 0)) || { echo "test_costs.sh: no tests listed in $2" >&2; exit 1; }
  unkept=$(unkept_names <<<"$names")
  if [[ -n "$unkept" ]]; then
    echo "test_costs.sh: $(wc -l <<<"$unkept") of $total tests have a name with a space, which CTest keeps no time for:" >&2
    head -n 20 <<<"$unkept" >&2
    exit 1
  fi
  echo "test_costs.sh: every one of the $total tests can keep its time"
  exit 0
fi
if [[ "${1:-}" == --hand ]]; then
  costs="$2/Testing/Temporary/CTestCostData.txt"
  if [[ ! -s "$costs" ]]; then
    mkdir -p "$(dirname "$costs")"
    { grep -v '^#' .ci/test-costs.txt | awk '{print $1, 1, $2}'; echo '---'; } >"$costs"
  fi
  exit 0
fi
folders=("$@")
if ((${#folders[@]} == 0)); then
  folders=(build)
  [[ -s build-asan/Testing/Temporary/CTestCostData.txt ]] && folders+=(build-asan)
fi
data=()
for folder in "${folders[@]}"; do
  data+=("$folder/Testing/Temporary/CTestCostData.txt")
  [[ -s "${data[-1]}" ]] || { echo "test_costs.sh: no test times in ${data[-1]}: run the tests first" >&2; exit 1; }
done
{
  echo "# The measured time of the slowest tests (seconds), most first: the tests run"
  echo "# ordered by it on a fresh build (scripts/test.sh), so that none of them"
  echo "# starts last. Written by scripts/test_costs.sh from a run's times."
  for d in "${data[@]}"; do sed '/^---$/,$d' "$d"; done |
    awk '$2 > 0 && $3 >= 1.0 {printf "%s %.1f\n", $1, $3}' | sort -k2,2gr -k1,1
} >.ci/test-costs.txt
echo "test_costs.sh: $(grep -vc '^#' .ci/test-costs.txt) tests written to .ci/test-costs.txt"
