#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir "${MIRBEX_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --timeout 300
