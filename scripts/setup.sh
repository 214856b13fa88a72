#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# nothing happens when all are present; `apt-get update` runs once, and only
# when something is missing. Extra package names may be passed as arguments.
set -euo pipefail
source "$(dirname "$0")/test_tool.sh"

packages=(
  g++ cmake ninja-build ccache mold pkg-config git
  libfmt-dev libspdlog-dev nlohmann-json3-dev libcli11-dev
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libidn2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev libyaml-cpp-dev libicu-dev libpcre2-dev libarchive-dev libgit2-dev libhowardhinnant-date-dev
  bash dash zsh ripgrep python3 universal-ctags util-linux iproute2 pandoc libexpat1-dev
  # clang-query 16 (and clang 16): the stop rule of tidy.sh --stops
  clang-tools-16
  "$@"
)

# The reference MCP server the MCP client's tests start (stdio, SSE and
# streamable HTTP), installed from the npm registry into .tools/ at a pinned
# version; skipped when it is there already. Only tests need it: without the
# registry it fails the run under CI alone (see test_tool.sh).
install_mcp_servers() {
  local dir everything_version=2026.8.31
  dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/mcp-servers"
  local pkg="$dir/node_modules/@modelcontextprotocol/server-everything/package.json"
  if [[ -f "$pkg" ]] && grep -q "\"version\": \"$everything_version\"" "$pkg"; then
    return 0
  fi
  echo "setup: installing the MCP reference server $everything_version into $dir" >&2
  mkdir -p "$dir"
  timeout 900 npm install --no-audit --no-fund --loglevel=error --prefix "$dir" \
    "@modelcontextprotocol/server-everything@$everything_version" >&2
}

if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

mcp_server_tests="the tests against the MCP reference server"
if ((${#missing[@]} == 0)); then
  install_test_tool "the MCP reference server" "$mcp_server_tests" install_mcp_servers
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_test_tool "the MCP reference server" "$mcp_server_tests" install_mcp_servers
