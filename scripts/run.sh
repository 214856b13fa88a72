#!/usr/bin/env bash
# Sets up, builds and starts the server with its defaults; arguments are
# passed to mirbex-core (for example --port 0 --data-dir /tmp/data).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh mirbex-core
exec "${MIRBEX_BUILD_DIR:-build}/components/mirbex-app/mirbex-core" "$@"
