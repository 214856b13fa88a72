#!/bin/sh
# Installs the ACP agent CLIs that the ACP client's tests drive as real
# agents (called by test.sh):
#   <dest>/<name>/node_modules/...   (codex-acp, claude-agent-acp, qwen-code)
# The two managed bridge tools come from the project files the server keeps
# for them (components/mirbex-runtime/bridge-locks), installed as the server
# installs them; Qwen Code from the tests' own (acp-agent-locks beside this
# script). Each is `npm ci` of a package.json naming one exact version and a
# lockfile holding the integrity hash of every package, so nothing is
# resolved afresh. A folder already installed from the same files is kept.
set -eu
dest=$1
here=$(cd "$(dirname "$0")" && pwd)
locks=$here/../components/mirbex-runtime/bridge-locks
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
for tool in codex-acp claude-agent-acp qwen-code; do
  project=$locks/$tool
  [ -d "$project" ] || project=$here/acp-agent-locks/$tool
  stamp=$(cat "$project/package.json" "$project/package-lock.json" | sha256sum | cut -d' ' -f1)
  [ "$(cat "$dest/$tool/.installed" 2>/dev/null)" = "$stamp" ] && continue
  echo "setup: installing the ACP agent $tool into $dest" >&2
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
