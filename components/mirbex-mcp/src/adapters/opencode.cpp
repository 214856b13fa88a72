#include <system_error>

#include "mirbex/common/json.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace opencode_file {

std::optional<std::filesystem::path> path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "opencode" / "opencode.json";
}

std::optional<McpServerTransport> transport_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string kind = "stdio";
  if (auto type = entry.find("type"); type != entry.end() && type->is_string())
    kind = type->get<std::string>();
  if (kind == "stdio") {
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return std::nullopt;
    McpStdio stdio{command->get<std::string>(), {}, string_members(entry, "env")};
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
      for (const auto& arg : *args)
        if (arg.is_string()) stdio.args.push_back(arg.get<std::string>());
    return stdio;
  }
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  if (kind == "sse") return McpSse{url->get<std::string>(), string_members(entry, "headers")};
  if (kind == "http" || kind == "streamable_http")
    return McpHttp{url->get<std::string>(), string_members(entry, "headers")};
  return std::nullopt;
}

Json entry_of(const McpServerTransport& transport) {
  Json entry = Json::object();
  entry["type"] = std::string(transport_type(transport));
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    entry["command"] = stdio->command;
    entry["args"] = stdio->args;
    if (!stdio->env.empty()) entry["env"] = stdio->env;
  } else {
    entry["url"] = *transport_url(transport);
    if (!secret_map(transport).empty()) entry["headers"] = secret_map(transport);
  }
  return entry;
}

asio::awaitable<McpResult<std::optional<Json>>> read(const std::filesystem::path& path) {
  McpResult<std::optional<std::string>> text;
  text = co_await read_tool_file(path);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<Json>();
  auto document = parse_jsonc(**text);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return std::optional<Json>(std::move(*document));
}

}  // namespace opencode_file

McpResult<Json> parse_jsonc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      out += text[i++];
      while (i < text.size()) {
        const char s = text[i++];
        out += s;
        if (s == '\\') {
          if (i < text.size()) out += text[i++];
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out += text[i++];
    }
  }
  auto parsed = common::json::parse(out);
  if (!parsed) return std::unexpected(McpError::Json(parsed.error()));
  return std::move(*parsed);
}

McpResult<std::vector<DetectedServer>> opencode_servers(const Json& document) {
  std::vector<DetectedServer> servers;
  auto listed = document.is_object() ? document.find("mcp") : document.end();
  if (listed == document.end()) return servers;
  if (!listed->is_object()) return std::unexpected(agent_operation("mcp field is not an object"));
  for (const auto& [name, entry] : listed->items()) {
    auto transport = opencode_file::transport_of(entry);
    if (transport) servers.push_back(DetectedServer{name, std::move(*transport), true, std::nullopt});
  }
  return servers;
}

asio::awaitable<McpResult<bool>> OpencodeAdapter::is_installed() const {
  auto dir = config_dir();
  std::error_code ec;
  co_return dir&& std::filesystem::exists(*dir / "opencode", ec);
}

asio::awaitable<McpResult<std::vector<DetectedServer>>> OpencodeAdapter::detect_existing() const {
  auto path = opencode_file::path();
  if (!path) co_return std::unexpected(not_installed("opencode"));
  auto document = co_await opencode_file::read(*path);
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (!*document) co_return std::vector<DetectedServer>{};
  co_return opencode_servers(**document);
}

asio::awaitable<McpResult<void>> OpencodeAdapter::install_server(std::string name,
                                                                 McpServerTransport transport) const {
  auto path = opencode_file::path();
  if (!path) co_return std::unexpected(not_installed("opencode"));
  auto read = co_await opencode_file::read(*path);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Json document = *read ? std::move(**read) : Json::object();
  if (!document.is_object()) co_return std::unexpected(agent_operation("config root is not an object"));
  if (!document.contains("mcp")) document["mcp"] = Json::object();
  if (!document["mcp"].is_object()) co_return std::unexpected(agent_operation("mcp field is not an object"));
  document["mcp"][name] = opencode_file::entry_of(transport);
  co_return co_await write_tool_file(*path, pretty_json(document));
}

asio::awaitable<McpResult<void>> OpencodeAdapter::remove_server(std::string name) const {
  auto path = opencode_file::path();
  if (!path) co_return std::unexpected(not_installed("opencode"));
  auto read = co_await opencode_file::read(*path);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read || !(*read)->is_object()) co_return McpResult<void>{};
  auto listed = (*read)->find("mcp");
  if (listed == (*read)->end() || !listed->is_object() || !listed->contains(name))
    co_return McpResult<void>{};
  listed->erase(name);
  co_return co_await write_tool_file(*path, pretty_json(**read));
}

}  // namespace mirbex::mcp::adapters
