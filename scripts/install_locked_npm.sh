#!/bin/sh
# Installs npm projects kept in this repository, each a package.json naming
# exact versions and a lockfile holding the integrity hash of every package,
# so nothing is resolved afresh:
#   install_locked_npm.sh DEST PROJECT_DIR...
# gives DEST/<name of PROJECT_DIR>/node_modules/... A folder already
# installed from the same files is kept. What it is for is said by the
# callers (install_acp_agents.sh, install_agent_tools.sh).
set -eu
dest=$1
shift
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
for project in "$@"; do
  tool=$(basename "$project")
  stamp=$(cat "$project/package.json" "$project/package-lock.json" | sha256sum | cut -d' ' -f1)
  [ "$(cat "$dest/$tool/.installed" 2>/dev/null)" = "$stamp" ] && continue
  echo "setup: installing $tool into $dest" >&2
  work=$(mktemp -d "$dest/.install.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp "$project/package.json" "$project/package-lock.json" "$work/"
  # Some npm versions refuse, as out of sync, a lockfile whose package
  # bundles optional packages for other platforms (Qwen Code); `npm install`
  # then takes the same locked versions and hashes.
  (cd "$work" && { timeout 900 npm ci --omit=dev --no-audit --no-fund --loglevel=silent --ignore-scripts \
    --include=optional --os=linux --cpu=x64 >/dev/null 2>&1 ||
    timeout 900 npm install --omit=dev --no-audit --no-fund --loglevel=error --ignore-scripts \
      --include=optional --os=linux --cpu=x64 >/dev/null; })
  echo "$stamp" >"$work/.installed"
  rm -rf "$dest/$tool"
  mv "$work" "$dest/$tool"
  trap - EXIT
done
