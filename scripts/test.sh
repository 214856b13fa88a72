#!/usr/bin/env bash
# Sets up, builds (the Test build type, in build/; see build.sh) and runs every
# test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Test
scripts/setup.sh
scripts/build.sh
ctest --test-dir "$MIRBEX_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
