/*
 * Lists, adds and removes MCP servers by running the tool's own "mcp" commands, and edits a JSON
 * config file only as a fallback for removal. Servers are added at user scope, while removal goes
 * through the user scope and then the project scope.
 */
#include "mirbex/common/json.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/mcp/adapters/adapters.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace qwen_remove {
constexpr const char* kScopes[] = {"user", "project"};
}  // namespace qwen_remove

asio::awaitable<McpResult<std::vector<DetectedServer>>> QwenAdapter::detect_existing() const {
  std::vector<std::string> args{"mcp", "list"};
  McpResult<CliOutput> listed;
  listed = co_await listing(std::move(args));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return parse_standard_listing(*listed);
}

asio::awaitable<McpResult<void>> QwenAdapter::install_server(std::string name,
                                                             McpServerTransport transport) const {
  std::vector<std::string> args{"mcp", "add", name};
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    args.push_back(stdio->command);
    args.insert(args.end(), stdio->args.begin(), stdio->args.end());
    auto env = build_env_args(stdio->env, "--env");
    args.insert(args.end(), env.begin(), env.end());
  } else {
    args.push_back(*transport_url(transport));
    args.emplace_back("--transport");
    args.emplace_back(transport_type(transport));
    // Each header becomes one argument with name and value joined, such as "X-Key: abc", so a
    // value with spaces in it stays a single argument.
    for (const auto& [header, value] : secret_map(transport)) {
      args.emplace_back("--header");
      args.push_back(header + ": " + value);
    }
  }
  args.insert(args.end(), {"-s", "user"});
  co_return co_await change(std::move(args), secrets_of(transport));
}

asio::awaitable<McpResult<void>> QwenAdapter::remove_server(std::string name) const {
  std::vector<std::vector<std::string>> runs;
  for (const char* scope : qwen_remove::kScopes) runs.push_back({"mcp", "remove", name, "-s", scope});
  McpResult<bool> removed;
  removed = co_await remove_until_reported(std::move(runs), false);
  // An error ends the removal and true means that it is done. Only false, when no run reported a
  // removal, leads on to the config file.
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) co_return McpResult<void>{};
  co_return co_await remove_from_config_file(std::move(name));
}

asio::awaitable<McpResult<void>> QwenAdapter::remove_from_config_file(std::string name) {
  auto home = common::user_dirs::home();
  if (!home) co_return std::unexpected(agent_operation("cannot determine home directory"));
  const auto path = *home / ".qwen" / "client_config.json";
  auto text = co_await read_config_file(path);
  if (!text) co_return std::unexpected(agent_operation("read qwen config: " + text.error()));
  // A missing file is a success, as are a root that is no object, a missing "mcpServers" and an
  // unknown name further down: there is nothing to remove, and the file is not rewritten.
  if (!*text) co_return McpResult<void>{};
  auto document = common::json::parse(**text);
  if (!document) co_return std::unexpected(McpError::Json(document.error()));
  // find() is called only on an object; for any other root, end() stands in for "not found", and
  // the test below handles both cases alike.
  auto servers = document->is_object() ? document->find("mcpServers") : document->end();
  if (servers == document->end() || !servers->is_object() || !servers->contains(name))
    co_return McpResult<void>{};
  servers->erase(name);
  auto written = co_await write_config_file(path, pretty_json(*document));
  if (!written) co_return std::unexpected(agent_operation("write qwen config: " + written.error().reason));
  co_return McpResult<void>{};
}

}  // namespace mirbex::mcp::adapters
