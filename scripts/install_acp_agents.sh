#!/bin/sh
# Installs the ACP agent CLIs that the ACP client's tests drive as real
# agents (called by test.sh):
#   <dest>/<name>/node_modules/...   (codex-acp, claude-agent-acp, qwen-code)
# The two managed bridge tools come from the project files the server keeps
# for them (components/mirbex-runtime/bridge-locks), installed as the server
# installs them; Qwen Code from the tests' own (acp-agent-locks beside this
# script). Each is `npm ci` of a package.json naming one exact version and a
# lockfile holding the integrity hash of every package (install_locked_npm.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
locks=$here/../components/mirbex-runtime/bridge-locks
exec "$here/install_locked_npm.sh" "$1" "$locks/codex-acp" "$locks/claude-agent-acp" "$here/acp-agent-locks/qwen-code"
