/*
 * Drives one agent tool through its `mcp` subcommands: the text of `mcp list` becomes detected
 * servers, and a transport becomes the arguments that add it. Each operation builds only its
 * argument lists here and hands them to the inherited listing, change or remove_until_reported,
 * which check the installation, run the program and turn failures into McpError. Nothing is kept
 * between calls. Adding writes to the user scope, while removal goes through several scopes.
 */
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace claude_remove {
// Tried in this order, and the runs stop at the first one that reports. install_server writes to
// "user", so that scope comes first.
constexpr const char* kScopes[] = {"user", "local", "project"};
}  // namespace claude_remove

// Reads lines such as "fs: npx -y pkg - ✓ Connected", which gives the name "fs", the command "npx
// -y pkg" and the status "Connected". Lines without both separators, a name and a target are
// skipped, so headings and progress text do no harm.
std::vector<DetectedServer> parse_claude_list(std::string_view output) {
  const std::string text = strip_ansi(output);
  std::vector<DetectedServer> servers;
  for (std::string_view line : trimmed_lines(text)) {
    // Searched from the end, because the command itself may contain " - ".
    const auto dash = line.rfind(" - ");
    if (dash == std::string_view::npos) continue;
    std::string status = normalize_detection_status(line.substr(dash + 3));
    const std::string_view head = line.substr(0, dash);
    // The colon counts only with a space after it, so "plugin:a:b: cmd" gives the name
    // "plugin:a:b", and the "://" of a URL never splits.
    const auto colon = head.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view name = common::trim_white_space(head.substr(0, colon));
    if (name.empty()) continue;
    std::string_view rest = common::trim_white_space(head.substr(colon + 2));
    if (rest.empty()) continue;
    if (rest.size() > 6 && rest.ends_with(" (HTTP)")) {
      rest.remove_suffix(7);
    } else if (rest.ends_with(" (SSE)")) {
      rest.remove_suffix(6);
    }
    const std::string target(common::trim_white_space(rest));
    DetectedServer server;
    server.name = std::string(name);
    if (target.size() > 6 && (target.starts_with("http://") || target.starts_with("https://"))) {
      if (target.ends_with("/sse")) {
        server.transport = McpSse{target, {}};
      } else {
        server.transport = McpHttp{target, {}};
      }
    } else {
      // The whole command line stays in the command with no arguments; nothing is split here.
      server.transport = McpStdio{target, {}, {}};
    }
    const bool connected = common::text::ascii_lower(status) == "connected";
    // This is tested before the connected case, so a connected plugin server is still not marked
    // enabled and carries this text as its status.
    if (server.name.size() >= 7 && server.name.starts_with("plugin:")) {
      server.status = "Plugin-managed MCP";
    } else if (connected) {
      server.enabled = true;
    } else {
      server.status = std::move(status);
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

Json claude_stdio_json(const McpStdio& stdio) {
  Json doc = Json::object();
  doc["args"] = stdio.args;
  doc["command"] = stdio.command;
  if (!stdio.env.empty()) doc["env"] = stdio.env;
  return doc;
}

// Only standard output is parsed. Output without a readable server line is an empty list, not an
// error.
asio::awaitable<McpResult<std::vector<DetectedServer>>> ClaudeAdapter::detect_existing() const {
  std::vector<std::string> args{"mcp", "list"};
  McpResult<CliOutput> listed;
  listed = co_await listing(std::move(args));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return parse_claude_list(listed->stdout_text);
}

asio::awaitable<McpResult<void>> ClaudeAdapter::install_server(std::string name,
                                                               McpServerTransport transport) const {
  std::vector<std::string> args;
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    // Arguments and environment travel inside one JSON argument, so a server argument such as -y
    // is not parsed as an option of the tool itself.
    args = {"mcp", "add-json", "-s", "user", name, common::json::to_text(claude_stdio_json(*stdio))};
  } else {
    args = {"mcp",         "add",
            "-s",          "user",
            "--transport", std::string(transport_type(transport)),
            name,          *transport_url(transport)};
    for (const auto& [header, value] : secret_map(transport)) {
      args.emplace_back("--header");
      args.push_back(header + ": " + value);
    }
  }
  // The secrets stand in the arguments just built, so they go along to be masked should an error
  // quote the command line.
  co_return co_await change(std::move(args), secrets_of(transport));
}

asio::awaitable<McpResult<void>> ClaudeAdapter::remove_server(std::string name) const {
  std::vector<std::vector<std::string>> runs;
  for (const char* scope : claude_remove::kScopes) runs.push_back({"mcp", "remove", "-s", scope, name});
  McpResult<bool> removed;
  removed = co_await remove_until_reported(std::move(runs), true);
  // Only a failed run is an error. The flag itself is dropped, so the caller is not told whether a
  // scope reported the removal.
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
