#include <toml++/toml.h>

#include <sstream>

#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace mirbex_toml {

McpResult<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(agent_operation("failed to parse TOML: " + std::string(e.description())));
  }
}

std::map<std::string, std::string> strings_of(const toml::table& server, std::string_view key) {
  std::map<std::string, std::string> out;
  if (const auto* table = server[key].as_table())
    for (const auto& [name, value] : *table)
      if (const auto* text = value.as_string()) out[std::string(name.str())] = text->get();
  return out;
}

std::optional<DetectedServer> server_of(std::string name, const toml::table& table) {
  std::string kind = "stdio";
  if (const auto* transport = table.get("transport")) {
    if (const auto* text = transport->as_string()) kind = text->get();
  } else if (const auto* type = table.get("type")) {
    if (const auto* text = type->as_string()) kind = text->get();
  }
  DetectedServer server{std::move(name), {}, true, std::nullopt};
  if (kind == "stdio") {
    const auto* command = table["command"].as_string();
    if (command == nullptr) return std::nullopt;
    McpStdio stdio{command->get(), {}, strings_of(table, "env")};
    if (const auto* args = table["args"].as_array())
      for (const auto& arg : *args)
        if (const auto* text = arg.as_string()) stdio.args.push_back(text->get());
    server.transport = std::move(stdio);
    return server;
  }
  const auto* url = table["url"].as_string();
  if (url == nullptr) return std::nullopt;
  if (kind == "sse") {
    server.transport = McpSse{url->get(), strings_of(table, "headers")};
  } else if (kind == "http" || kind == "streamable_http") {
    server.transport = McpHttp{url->get(), strings_of(table, "headers")};
  } else {
    return std::nullopt;
  }
  return server;
}

std::vector<DetectedServer> servers_of(const toml::table& document) {
  std::vector<DetectedServer> servers;
  const auto* listed = document["mcp"]["servers"].as_table();
  if (listed == nullptr) return servers;
  for (const auto& [name, value] : *listed) {
    const auto* table = value.as_table();
    if (table == nullptr) continue;
    if (auto server = server_of(std::string(name.str()), *table)) servers.push_back(std::move(*server));
  }
  return servers;
}

toml::table transport_to_toml(const McpServerTransport& transport) {
  toml::table table;
  table.insert("transport", std::string(transport_type(transport)));
  auto strings = [](const std::map<std::string, std::string>& values) {
    toml::table out;
    for (const auto& [key, value] : values) out.insert(key, value);
    return out;
  };
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    table.insert("command", stdio->command);
    if (!stdio->args.empty()) {
      toml::array args;
      for (const auto& arg : stdio->args) args.push_back(arg);
      table.insert("args", std::move(args));
    }
    if (!stdio->env.empty()) table.insert("env", strings(stdio->env));
  } else {
    table.insert("url", *transport_url(transport));
    if (!secret_map(transport).empty()) table.insert("headers", strings(secret_map(transport)));
  }
  return table;
}

std::string to_text(const toml::table& document) {
  std::ostringstream out;
  out << document;
  out << '\n';
  return out.str();
}

// The configuration file's path, as the tool reports it.
asio::awaitable<McpResult<std::filesystem::path>> config_path(const std::string& executable) {
  std::vector<std::string> printed_args{"--config-path"};
  McpResult<std::string> printed;
  printed = co_await run_cli_strict(executable, std::move(printed_args), kListLimit);
  if (!printed) co_return std::unexpected(std::move(printed.error()));
  const std::string_view path = common::trim_white_space(*printed);
  if (path.empty()) co_return std::unexpected(agent_operation("mirbex --config-path returned empty output"));
  co_return std::filesystem::path(std::string(path));
}

// The parsed document, or none when the file does not exist.
asio::awaitable<McpResult<std::optional<toml::table>>> read(const std::filesystem::path& path) {
  McpResult<std::optional<std::string>> text;
  text = co_await read_tool_file(path);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<toml::table>();
  auto document = parse(**text);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return std::optional<toml::table>(std::move(*document));
}

asio::awaitable<McpResult<void>> write(const std::filesystem::path& path, const toml::table& document) {
  std::string text;
  try {
    text = to_text(document);
  } catch (const std::exception& e) {
    co_return std::unexpected(agent_operation(std::string("failed to serialize TOML: ") + e.what()));
  }
  co_return co_await write_tool_file(path, std::move(text));
}

}  // namespace mirbex_toml

McpResult<std::vector<DetectedServer>> parse_mirbex_config(std::string_view text) {
  auto document = mirbex_toml::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return mirbex_toml::servers_of(*document);
}

namespace mirbex_toml {

// The tool's file: its path (asked of the tool) and document (none when the
// file does not exist), after the installation check.
struct Loaded {
  std::filesystem::path path;
  std::optional<toml::table> document;
};

asio::awaitable<McpResult<Loaded>> load(std::string executable) {
  if (!command_installed(executable)) co_return std::unexpected(not_installed(executable));
  McpResult<std::filesystem::path> path;
  path = co_await config_path(executable);
  if (!path) co_return std::unexpected(std::move(path.error()));
  McpResult<std::optional<toml::table>> document;
  document = co_await read(*path);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return Loaded{std::move(*path), std::move(*document)};
}

}  // namespace mirbex_toml

asio::awaitable<McpResult<std::vector<DetectedServer>>> MirbexAdapter::detect_existing() const {
  McpResult<mirbex_toml::Loaded> loaded;
  loaded = co_await mirbex_toml::load(executable());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->document) co_return std::vector<DetectedServer>{};
  co_return mirbex_toml::servers_of(*loaded->document);
}

asio::awaitable<McpResult<void>> MirbexAdapter::install_server(std::string name,
                                                               McpServerTransport transport) const {
  McpResult<mirbex_toml::Loaded> loaded;
  loaded = co_await mirbex_toml::load(executable());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  toml::table document = loaded->document ? std::move(*loaded->document) : toml::table{};
  if (!document.contains("mcp")) document.insert("mcp", toml::table{});
  auto* mcp = document["mcp"].as_table();
  if (mcp == nullptr) co_return std::unexpected(agent_operation("mcp is not a table"));
  if (!mcp->contains("servers")) mcp->insert("servers", toml::table{});
  auto* servers = (*mcp)["servers"].as_table();
  if (servers == nullptr) co_return std::unexpected(agent_operation("mcp.servers is not a table"));
  servers->insert_or_assign(name, mirbex_toml::transport_to_toml(transport));
  co_return co_await mirbex_toml::write(loaded->path, document);
}

asio::awaitable<McpResult<void>> MirbexAdapter::remove_server(std::string name) const {
  McpResult<mirbex_toml::Loaded> loaded;
  loaded = co_await mirbex_toml::load(executable());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->document) co_return McpResult<void>{};
  auto* servers = (*loaded->document)["mcp"]["servers"].as_table();
  if (servers == nullptr || !servers->contains(name)) co_return McpResult<void>{};
  servers->erase(name);
  co_return co_await mirbex_toml::write(loaded->path, *loaded->document);
}

}  // namespace mirbex::mcp::adapters
