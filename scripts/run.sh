#!/usr/bin/env bash
# Sets up, builds (optimised: Release, in build-release) and starts the server
# with its defaults; arguments are passed to mirbex-core (for example --port 0
# --data-dir /tmp/data). MIRBEX_BUILD_TYPE and MIRBEX_BUILD_DIR choose another
# build (see build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Release
scripts/setup.sh
scripts/build.sh mirbex-core
exec "$MIRBEX_BUILD_DIR/components/mirbex-app/mirbex-core" "$@"
