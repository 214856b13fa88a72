#!/bin/sh
# Installs the agent tools' own command-line programs that the MCP import
# tests run for real, besides those the ACP agents bring (called by
# test.sh):
#   <dest>/gemini-cli/node_modules/.bin/gemini       (Gemini CLI, ~100 MB)
#   <dest>/opencode/node_modules/opencode-linux-x64  (opencode, ~205 MB)
# Claude Code, Codex and Qwen Code come with the ACP agents
# (install_acp_agents.sh). Pinned like them by the lockfiles in
# agent-tool-locks beside this script (install_locked_npm.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/install_locked_npm.sh" "$1" "$here/agent-tool-locks/gemini-cli" "$here/agent-tool-locks/opencode"
