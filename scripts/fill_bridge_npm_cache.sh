#!/bin/sh
# Fills an npm cache with every package that the kept lockfiles of the
# managed bridge tools name (components/mirbex-runtime/bridge-locks), for the
# tests whose subject is the server's own npm installs (the ACP tool
# runtime's real installs, the managed bridge, the runtime preparation),
# which install from that cache (called by test.sh):
#   fill_bridge_npm_cache.sh CACHE
# A cache filled already from the same lockfiles is kept. Exits non-zero,
# with npm's error on standard error, when the registry cannot be reached.
set -eu
cache=$1
locks=$(cd "$(dirname "$0")/../components/mirbex-runtime/bridge-locks" && pwd)
mkdir -p "$cache"
exec 9>"$cache/.fill.lock"
flock 9
stamp=$(cat "$locks"/*/package.json "$locks"/*/package-lock.json | sha256sum | cut -d' ' -f1)
[ "$(cat "$cache/.filled" 2>/dev/null)" = "$stamp" ] && exit 0
echo "setup: filling the npm cache $cache with the bridge tools' locked packages" >&2
for project in "$locks"/*/; do
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$project/package.json" "$project/package-lock.json" "$work/"
  (cd "$work" && timeout 900 npm ci --omit=dev --ignore-scripts --include=optional --os=linux --cpu=x64 \
    --no-audit --no-fund --loglevel=error --cache "$cache" >/dev/null)
  rm -rf "$work"
  trap - EXIT
done
echo "$stamp" >"$cache/.filled"
