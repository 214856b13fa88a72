#!/usr/bin/env bash
# Checks the house rules (tidy.sh --rules), sets up, builds (the Test build
# type, in build/; see build.sh) and runs every test. Besides setup.sh, it installs the ACP agent CLIs that the ACP
# client's tests drive (.tools/acp-agents) and the agent tools that the MCP
# import tests run (.tools/agent-tools); run.sh has no use for them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Test
# The house rules first (a few seconds, no compiler needed): a broken rule
# fails the run before the build.
scripts/tidy.sh --rules
scripts/setup.sh
scripts/install_acp_agents.sh "$PWD/.tools/acp-agents" ||
  echo "setup: the ACP agent CLIs could not be installed (is the npm registry reachable?); their tests skip" >&2
scripts/install_agent_tools.sh "$PWD/.tools/agent-tools" ||
  echo "setup: the agent tools could not be installed (is the npm registry reachable?); their tests skip" >&2
# Every benchmark program is compiled and linked as well (never run here), so
# that none of them stops compiling unseen.
MIRBEX_BUILD_BENCH=ON scripts/build.sh
ctest --test-dir "$MIRBEX_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
scripts/bench_smoke.sh  # every benchmark program once, at its smallest iteration count
