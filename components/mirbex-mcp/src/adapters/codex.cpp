#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace codex_list {

std::string string_or_empty(const Json& object, const char* key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, std::string> env_of(const Json& transport) {
  std::map<std::string, std::string> env;
  if (!transport.is_object()) return env;
  auto object = transport.find("env");
  if (object != transport.end() && object->is_object()) {
    for (const auto& [key, value] : object->items())
      if (value.is_string()) env[key] = value.get<std::string>();
    return env;
  }
  auto list = transport.find("env_vars");
  if (list == transport.end() || !list->is_array()) return env;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    auto value = entry.find("value");
    if (name != entry.end() && name->is_string() && value != entry.end() && value->is_string())
      env[name->get<std::string>()] = value->get<std::string>();
  }
  return env;
}

}  // namespace codex_list

McpResult<std::vector<DetectedServer>> parse_codex_list(std::string_view output) {
  const std::string_view text = common::trim_white_space(output);
  std::vector<DetectedServer> servers;
  if (text.empty() || text == "[]") return servers;
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(McpError::Json(document.error()));
  if (!document->is_array()) return std::unexpected(McpError::Json("the server list is not a JSON array"));
  for (const auto& element : *document) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    auto enabled = element.find("enabled");
    const bool on = enabled == element.end() || !enabled->is_boolean() || enabled->get<bool>();
    auto transport = element.find("transport");
    if (transport == element.end()) continue;
    std::string kind = "stdio";
    if (transport->is_object()) {
      auto type = transport->find("type");
      if (type != transport->end() && type->is_string()) kind = type->get<std::string>();
    }
    DetectedServer server;
    server.name = name->get<std::string>();
    if (kind == "sse") {
      server.transport = McpSse{codex_list::string_or_empty(*transport, "url"), {}};
    } else if (kind == "http" || kind == "streamable_http") {
      server.transport = McpHttp{codex_list::string_or_empty(*transport, "url"), {}};
    } else if (kind == "stdio") {
      McpStdio stdio{codex_list::string_or_empty(*transport, "command"), {}, codex_list::env_of(*transport)};
      if (transport->is_object()) {
        auto args = transport->find("args");
        if (args != transport->end() && args->is_array())
          for (const auto& arg : *args)
            if (arg.is_string()) stdio.args.push_back(arg.get<std::string>());
      }
      server.transport = std::move(stdio);
    } else {
      continue;
    }
    server.enabled = on;
    if (!on) server.status = "Disabled";
    servers.push_back(std::move(server));
  }
  return servers;
}

asio::awaitable<McpResult<std::vector<DetectedServer>>> CodexAdapter::detect_existing() const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::vector<std::string> listed_args{"mcp", "list", "--json"};
  McpResult<std::string> listed;
  listed = co_await run_cli_strict(executable(), std::move(listed_args), kListLimit);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return parse_codex_list(*listed);
}

// Remote servers are added by URL alone: the tool takes neither headers nor
// the transport kind here.
asio::awaitable<McpResult<void>> CodexAdapter::install_server(std::string name,
                                                              McpServerTransport transport) const {
  auto ready = co_await require_installed();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  std::vector<std::string> args{"mcp", "add", name};
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    auto env = build_env_args(stdio->env, "--env");
    args.insert(args.end(), env.begin(), env.end());
    args.emplace_back("--");
    args.push_back(stdio->command);
    args.insert(args.end(), stdio->args.begin(), stdio->args.end());
  } else {
    args.emplace_back("--url");
    args.push_back(*transport_url(transport));
  }
  McpResult<std::string> run;
  run = co_await run_cli_strict(executable(), std::move(args), kChangeLimit, secrets_of(transport));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> CodexAdapter::remove_server(std::string name) const {
  std::vector<std::vector<std::string>> runs{{"mcp", "remove", name}};
  McpResult<bool> removed;
  removed = co_await remove_until_reported(std::move(runs), false);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
