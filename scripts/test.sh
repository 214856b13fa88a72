#!/usr/bin/env bash
# Checks the house rules (tidy.sh --rules), sets up, builds (the Test build
# type, in build/; see build.sh), checks the stop rule on the build
# (tidy.sh --stops) beside the tests and runs every test. Besides setup.sh, it
# installs the ACP agent CLIs that the ACP client's tests drive
# (.tools/acp-agents), the agent tools that the MCP import tests run
# (.tools/agent-tools) and the real Node.js 24 that the managed runtime's
# tests and those of the agents and tools on it run (.tools/node-fixture);
# run.sh has no use for them. CI runs it with CI=true: then a tool the tests
# need that cannot be installed fails the run. Beside the tests it runs the
# sanitizer lane (sanitizer_lane.sh), as it checks the stop rule. Which build
# runs which tests the lane says (sanitizer_lane.sh --plain-tests and
# --lane-components): of the components whose test programs it runs under
# its sanitizers, build/ makes and runs the process tests (those that start
# the server binary) and the tests the lane leaves out by name, and the lane
# all the rest; build/ makes and runs every test of the other components and
# the tree's own checks; each test is built once. With the lane off (or
# running only ThreadSanitizer) build/ makes and runs every test.
# At the end it lists the tests that skipped, each with its reason, and
# then the tests that failed with the last lines of their output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Test
# Each stage's time goes to the log ("test.sh: build took 1234 s"), so that a
# slow CI run shows where its time went.
stage_start=$SECONDS
stage_done() {
  echo "test.sh: $1 took $((SECONDS - stage_start)) s (done at $(date -u +%H:%M:%S) UTC)"
  stage_start=$SECONDS
}
# The house rules first (a few seconds, no compiler needed): a broken rule
# fails the run before the build.
scripts/tidy.sh --rules
scripts/setup.sh
# Under CI (CI=true) a tool that cannot be installed fails the run with the
# reason, elsewhere its tests skip (see test_tool.sh).
source scripts/test_tool.sh
install_test_tool "the ACP agent CLIs" "the tests that drive the real agent CLIs" \
  scripts/install_acp_agents.sh "$PWD/.tools/acp-agents"
install_test_tool "the agent tools" "the MCP import tests of Gemini CLI and opencode" \
  scripts/install_agent_tools.sh "$PWD/.tools/agent-tools"
install_test_tool "the Node.js fixture" \
  "the tests of the managed Node.js runtime and of the agents and tools run on it" \
  scripts/install_node_fixture.sh "$PWD/.tools/node-fixture"
# The packages of the server's own npm installs, fetched here so that their
# tests install from the cache; a test that still cannot reach the registry
# fails under CI with its reason (mirbex/common/testing/unreachable.hpp).
install_test_tool "the bridge tools' npm packages" \
  "the tests of the server's own npm installs (ACP tool runtime, managed bridge, runtime preparation)" \
  scripts/fill_bridge_npm_cache.sh "$(realpath -m "$MIRBEX_BUILD_DIR")/test-fixtures/npm-cache"
stage_done "setup"
# Every benchmark program is compiled and linked as well (never run here), so
# that none of them stops compiling unseen. Under CI a warning fails the build.
werror=""
if [[ "${CI:-}" == true ]]; then werror=ON; fi
# Which tests this build makes and runs, the sanitizer lane says (one place):
# of the components it runs, the process tests (those that start the server
# binary) and the tests the lane leaves out by name; every test of the
# others.
plain_tests=$(scripts/sanitizer_lane.sh --plain-tests)
lane_components=$(scripts/sanitizer_lane.sh --lane-components)
MIRBEX_BUILD_BENCH=ON MIRBEX_WARNINGS_AS_ERRORS=$werror MIRBEX_TESTS=$plain_tests \
  MIRBEX_LANE_COMPONENTS=$lane_components scripts/build.sh
stage_done "build"
# The stop rule needs the compiler's view of types: it reads the build's
# compile commands (clang-query, no compiling). On a clean machine it reads
# every unit (minutes of CPU): it runs beside the tests, below them in the
# CPUs' order (nice), so that it takes the time the tests leave while they
# wait on the processes they drive; it is awaited after them, its output
# shown and its failure failing the run.
stops_log=$(mktemp)
stops_started=$SECONDS
# (A process group of its own, so that a run that ends early ends all of it.)
setsid nice -n 10 scripts/tidy.sh --stops "$MIRBEX_BUILD_DIR" >"$stops_log" 2>&1 &
stops_pid=$!
stop_rule_done() {
  local status=0
  wait "$stops_pid" || status=$?
  stops_pid=""
  cat "$stops_log"
  rm -f "$stops_log"
  echo "test.sh: stop rule took $((SECONDS - stops_started)) s (beside the tests; $((SECONDS - stage_start)) s of it" \
    "after them; done at $(date -u +%H:%M:%S) UTC)"
  stage_start=$SECONDS
  return "$status"
}
# Most tests wait on the processes and sockets they drive more than they
# compute: on a machine of four CPUs or fewer three run per CPU, so that the
# CPUs do not sit idle while each test waits (on two CPUs, two a CPU left them
# idle a sixth of the time: 618 s; three a CPU, 537 s).
cpus=$(nproc)
test_jobs=$cpus
if ((cpus <= 4)); then test_jobs=$((cpus * 3)); fi
# The results (JUnit) name every skipped test and hold its output, where
# GoogleTest wrote why: the last lines of the run, passing or not, list them
# with their reasons, so that a machine that lost coverage (no user
# namespaces, a tool that could not be installed) is seen.
results="$(realpath -m "$MIRBEX_BUILD_DIR")/test-results.xml"
rm -f "$results"
# The sanitizer lane's runs write theirs into a folder beside it.
export MIRBEX_SANITIZER_RESULTS="$(realpath -m "$MIRBEX_BUILD_DIR")/sanitizer-results"
rm -rf "$MIRBEX_SANITIZER_RESULTS"
# The sanitizer lane (scripts/sanitizer_lane.sh says what it runs and why)
# builds and runs its programs beside the tests too, below them in the CPUs'
# order like the stop rule: its build takes the time the tests leave. It is
# awaited after them, its output shown and its failure failing the run.
lane_log=$(mktemp)
lane_started=$SECONDS
setsid nice -n 10 scripts/sanitizer_lane.sh >"$lane_log" 2>&1 &
lane_pid=$!
sanitizer_lane_done() {
  local status=0
  wait "$lane_pid" || status=$?
  lane_pid=""
  cat "$lane_log"
  rm -f "$lane_log"
  echo "test.sh: sanitizer lane took $((SECONDS - lane_started)) s (beside the tests; $((SECONDS - stage_start)) s" \
    "of it after them; done at $(date -u +%H:%M:%S) UTC)"
  stage_start=$SECONDS
  return "$status"
}
# A run that ends early (a failure, a signal) ends the stop rule and the
# sanitizer lane with it.
trap 'python3 scripts/test_summary.py "$results" $(ls "$MIRBEX_SANITIZER_RESULTS"/*.xml 2>/dev/null) || true
      if [[ -n "$stops_pid" ]]; then kill -- -"$stops_pid" 2>/dev/null || true; rm -f "$stops_log"; fi
      if [[ -n "$lane_pid" ]]; then kill -- -"$lane_pid" 2>/dev/null || true; rm -f "$lane_log"; fi' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A fresh build has no record of how long each test takes, and CTest then
# starts them in the order they are declared, so that a slow one may start
# last and hold the run alone: the slowest, as measured once
# (.ci/test-costs.txt, scripts/test_costs.sh), are handed to it as its own
# record, and start first. A build that ran the tests keeps its own.
scripts/test_costs.sh --hand "$MIRBEX_BUILD_DIR"
# glibc fills what is freed (and what is handed out) with a byte of its
# own: a use after free reads that byte instead of the old value, so that it
# fails where it would pass by luck (MALLOC_PERTURB_; the sanitizer lane's
# allocator does the same its own way).
export MALLOC_PERTURB_=${MALLOC_PERTURB_:-48}
# A test's limit: 300 s, and 900 s on a machine of four CPUs or fewer. There
# the slowest process tests start first, together, beside the lane's build
# and the stop rule's first read, and take several times what they take
# alone: on two loaded CPUs a team's or a burst's end-to-end test took
# 270-281 s of its 300 (15-28 s alone). A test that hangs still ends at its
# limit, and a test's own waits keep their bounds.
test_limit=300
if ((cpus <= 4)); then test_limit=900; fi
tests_status=0
ctest --test-dir "$MIRBEX_BUILD_DIR" --output-on-failure -j "$test_jobs" --timeout "$test_limit" \
  --output-junit "$results" || tests_status=$?
stage_done "tests"
lane_status=0
sanitizer_lane_done || lane_status=$?
stops_status=0
stop_rule_done || stops_status=$?
if ((tests_status != 0 || lane_status != 0 || stops_status != 0)); then
  ((tests_status == 0)) || echo "test.sh: tests failed" >&2
  ((lane_status == 0)) || echo "test.sh: the sanitizer lane failed (its reports above)" >&2
  ((stops_status == 0)) || echo "test.sh: the stop rule failed (its findings above)" >&2
  exit 1
fi
scripts/bench_smoke.sh  # every benchmark program once, at its smallest iteration count and set-up
stage_done "bench smoke"
