#include "mirbex/mcp/types.hpp"

#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::mcp {

namespace {

std::map<std::string, std::string> string_members(const Json& object, const char* key) {
  std::map<std::string, std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items())
    if (value.is_string()) out.emplace(name, value.get<std::string>());
  return out;
}

template <class Url>
McpResult<McpServerTransport> url_transport(const Json& config, std::string_view type) {
  const auto url = config.find("url");
  if (url == config.end() || !url->is_string())
    return std::unexpected(McpError::InvalidTransport(std::string(type) + ": missing url"));
  return McpServerTransport(Url{url->get<std::string>(), string_members(config, "headers")});
}

}  // namespace

std::string_view transport_type(const McpServerTransport& transport) {
  switch (transport.index()) {
    case 0:
      return "stdio";
    case 1:
      return "sse";
    default:
      return "http";
  }
}

const std::string* transport_url(const McpServerTransport& transport) {
  if (const auto* sse = std::get_if<McpSse>(&transport)) return &sse->url;
  if (const auto* http = std::get_if<McpHttp>(&transport)) return &http->url;
  return nullptr;
}

const std::map<std::string, std::string>& secret_map(const McpServerTransport& transport) {
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) return stdio->env;
  if (const auto* sse = std::get_if<McpSse>(&transport)) return sse->headers;
  return std::get<McpHttp>(transport).headers;
}

McpResult<McpServerTransport> transport_from_db(std::string_view type, std::string_view config) {
  auto parsed = common::json::parse(config);
  if (!parsed) return std::unexpected(McpError::Json(parsed.error()));
  const Json object = parsed->is_object() ? std::move(*parsed) : Json::object();
  if (type == "sse") return url_transport<McpSse>(object, type);
  if (type == "http") return url_transport<McpHttp>(object, type);
  if (type != "stdio")
    return std::unexpected(McpError::InvalidTransport("unknown transport type: " + std::string(type)));
  const auto command = object.find("command");
  if (command == object.end() || !command->is_string())
    return std::unexpected(McpError::InvalidTransport("stdio: missing command"));
  McpStdio stdio{command->get<std::string>(), {}, string_members(object, "env")};
  if (const auto args = object.find("args"); args != object.end() && args->is_array()) {
    for (const auto& arg : *args)
      if (arg.is_string()) stdio.args.push_back(arg.get<std::string>());
  }
  return McpServerTransport(std::move(stdio));
}

std::string transport_to_config_json(const McpServerTransport& transport) {
  Json config = Json::object();
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    config["command"] = stdio->command;
    config["args"] = stdio->args;
    config["env"] = Json(stdio->env);
  } else {
    config["url"] = *transport_url(transport);
    config["headers"] = Json(secret_map(transport));
  }
  return common::json::to_text(config);
}

std::string tools_to_json(const std::vector<McpTool>& tools) { return common::record::write_text(tools); }

McpResult<McpServer> McpServer::from_row(db::McpServerRow row) {
  auto transport = transport_from_db(row.transport_type, row.transport_config);
  if (!transport) return std::unexpected(std::move(transport.error()));
  McpServer server;
  if (row.tools && !row.tools->empty()) {
    auto tools = common::record::read_text<std::vector<McpTool>>(*row.tools);
    if (!tools) return std::unexpected(McpError::Json(tools.error().message));
    server.tools = std::move(*tools);
  }
  server.id = std::move(row.id);
  server.name = std::move(row.name);
  server.description = std::move(row.description);
  server.enabled = row.enabled;
  server.transport = std::move(*transport);
  if (row.last_test_status == "connected") {
    server.last_test_status = common::McpServerStatus::Connected;
  } else if (row.last_test_status == "error") {
    server.last_test_status = common::McpServerStatus::Error;
  } else if (row.last_test_status == "testing") {
    server.last_test_status = common::McpServerStatus::Testing;
  }
  server.last_connected = row.last_connected;
  server.original_json = std::move(row.original_json);
  server.builtin = row.builtin;
  server.created_at = row.created_at;
  server.updated_at = row.updated_at;
  return server;
}

McpServerResponse McpServer::into_response() && {
  McpServerResponse out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.description = std::move(description);
  out.enabled = enabled;
  out.transport = api_types::Shown<McpServerTransport>::in_full(std::move(transport));
  if (!tools.empty()) out.tools = std::move(tools);
  out.last_test_status = last_test_status;
  out.last_connected = last_connected;
  if (original_json) out.original_json = api_types::ShownText::in_full(std::move(*original_json));
  out.builtin = builtin;
  out.created_at = created_at;
  out.updated_at = updated_at;
  return out;
}

}  // namespace mirbex::mcp
