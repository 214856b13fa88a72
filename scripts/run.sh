#!/usr/bin/env bash
# Sets up, builds (optimised: Release, in build-release) and starts the server
# with its defaults; arguments are passed to mirbex-core (for example --port 0
# --data-dir /tmp/data). The server runs in the caller's current folder, so a
# relative path it is given (--data-dir, --work-dir, --log-dir, --bundle-out)
# is the caller's; without --data-dir it keeps its data in the folder "data"
# of the checkout. MIRBEX_BUILD_TYPE and MIRBEX_BUILD_DIR choose another build
# (see build.sh).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/build_env.sh" Release
(
  cd "$repo"
  scripts/setup.sh
  scripts/build.sh mirbex-core
)
build_dir=$MIRBEX_BUILD_DIR
[[ "$build_dir" == /* ]] || build_dir="$repo/$build_dir"

args=("$@")
data_dir_given=false
for arg in "$@"; do
  case "$arg" in
    --data-dir | --data-dir=*) data_dir_given=true ;;
  esac
done
if [[ "$data_dir_given" == false ]]; then args=(--data-dir "$repo/data" "${args[@]}"); fi
exec "$build_dir/components/mirbex-app/mirbex-core" "${args[@]}"
