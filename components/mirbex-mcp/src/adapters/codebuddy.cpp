#include "mirbex/common/json.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace codebuddy_remove {
constexpr const char* kScopes[] = {"user", "local", "project"};
}  // namespace codebuddy_remove

McpResult<std::vector<DetectedServer>> parse_codebuddy_config(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(McpError::Json(document.error()));
  std::vector<DetectedServer> servers;
  auto listed = document->is_object() ? document->find("mcpServers") : document->end();
  if (listed == document->end() || !listed->is_object()) return servers;
  for (const auto& [name, entry] : listed->items()) {  // ascending by name
    if (!entry.is_object()) continue;
    DetectedServer server;
    server.name = name;
    auto command = entry.find("command");
    auto url = entry.find("url");
    if (command != entry.end() && command->is_string()) {
      McpStdio stdio{command->get<std::string>(), {}, string_members(entry, "env")};
      auto args = entry.find("args");
      if (args != entry.end() && args->is_array())
        for (const auto& arg : *args)
          if (arg.is_string()) stdio.args.push_back(arg.get<std::string>());
      server.transport = std::move(stdio);
    } else if (url != entry.end() && url->is_string()) {
      auto type = entry.find("transportType");
      auto headers = string_members(entry, "headers");
      if (type != entry.end() && type->is_string() && type->get<std::string>() == "sse") {
        server.transport = McpSse{url->get<std::string>(), std::move(headers)};
      } else {
        server.transport = McpHttp{url->get<std::string>(), std::move(headers)};
      }
    } else {
      continue;
    }
    auto disabled = entry.find("disabled");
    if (disabled != entry.end() && disabled->is_boolean() && disabled->get<bool>()) {
      server.status = "Disabled";
    } else {
      server.enabled = true;
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string codebuddy_http_json(std::string_view transport_type, const std::string& url,
                                const std::map<std::string, std::string>& headers) {
  // Members in this order: headers, transportType, url.
  std::string out = "{";
  if (!headers.empty()) {
    out += "\"headers\":";
    common::json::write(out, Json(headers));
    out += ',';
  }
  out += "\"transportType\":";
  common::json::write_string(out, transport_type);
  out += ",\"url\":";
  common::json::write_string(out, url);
  out += '}';
  return out;
}

asio::awaitable<McpResult<std::vector<DetectedServer>>> CodeBuddyAdapter::detect_existing() const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto home = common::user_dirs::home();
  if (!home) co_return std::unexpected(agent_operation("cannot determine home directory"));
  auto text = co_await read_config_file(*home / ".codebuddy" / "mcp.json");
  if (!text) co_return std::unexpected(agent_operation("read codebuddy config: " + text.error()));
  if (!*text) co_return std::vector<DetectedServer>{};
  co_return parse_codebuddy_config(**text);
}

asio::awaitable<McpResult<void>> CodeBuddyAdapter::install_server(std::string name,
                                                                  McpServerTransport transport) const {
  std::vector<std::string> args;
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    args = {"mcp", "add", "-s", "user", name, stdio->command};
    if (!stdio->args.empty()) {
      args.emplace_back("--");
      args.insert(args.end(), stdio->args.begin(), stdio->args.end());
    }
    auto env = build_env_args(stdio->env, "-e");
    args.insert(args.end(), env.begin(), env.end());
  } else {
    const std::string_view kind = std::holds_alternative<McpSse>(transport) ? "sse" : "streamable-http";
    args = {"mcp",  "add-json", "-s",
            "user", name,       codebuddy_http_json(kind, *transport_url(transport), secret_map(transport))};
  }
  co_return co_await change(std::move(args), secrets_of(transport));
}

asio::awaitable<McpResult<void>> CodeBuddyAdapter::remove_server(std::string name) const {
  std::vector<std::vector<std::string>> runs;
  for (const char* scope : codebuddy_remove::kScopes) runs.push_back({"mcp", "remove", "-s", scope, name});
  McpResult<bool> removed;
  removed = co_await remove_until_reported(std::move(runs), true);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
