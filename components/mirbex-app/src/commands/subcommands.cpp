#include "commands/subcommands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

#include "bootstrap/data_key.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace mirbex::app {

namespace {

std::expected<std::string, CliBoundaryError> required_env(const char* subcommand, const char* name) {
  if (auto value = env_text(name)) return *value;
  return std::unexpected(
      CliBoundaryError("MCP_ENV_MISSING", subcommand, "missing required environment variable")
          .with_field("env", name));
}

std::expected<std::uint16_t, CliBoundaryError> port_env(const char* subcommand, const char* name) {
  auto text = required_env(subcommand, name);
  if (!text) return std::unexpected(std::move(text.error()));
  unsigned value = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0 || value > 65535) {
    return std::unexpected(CliBoundaryError("MCP_ENV_INVALID_PORT", subcommand, "invalid MCP helper port")
                               .with_field("env", name));
  }
  return static_cast<std::uint16_t>(value);
}

// The parts of a subcommand that join with the MCP tool servers and the
// managed runtimes are not in this build; they end with an internal error
// that says so.
MainError not_built(std::string_view subcommand) {
  return MainError{
      InternalError{fmt::format("the subcommand {} is not available in this build", subcommand)}};
}

asio::awaitable<std::expected<int, MainError>> run_mcp_bridge() {
  auto env = BridgeEnv::from_env();
  if (!env) co_return std::unexpected(MainError{std::move(env.error())});
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), env->port);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(MainError{CliBoundaryError("MCP_TCP_CONNECT_FAILED", "mcp-bridge",
                                                         "failed to connect to local MCP TCP listener")
                                            .with_field("host", "127.0.0.1")
                                            .with_field("port", std::to_string(env->port))});
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (::isatty(STDIN_FILENO) == 1) {
    co_return std::unexpected(MainError{CliBoundaryError(
        "MCP_STDIN_TTY", "mcp-bridge", "stdin must be provided by an MCP-capable agent CLI")});
  }
  co_return std::unexpected(not_built("mcp-bridge"));
}

void print_doctor_environment(const std::string& path_text, const std::filesystem::path& data_dir) {
  fmt::print("mirbex-core doctor\n\nEnvironment\n  data dir: {}\n  PATH: {}\n", data_dir.string(), path_text);
  std::fflush(stdout);
}

asio::awaitable<std::expected<int, MainError>> run_doctor(Cli cli) {
  print_doctor_environment(co_await common::async_search_path(), cli.data_dir);
  const auto path = cli.data_dir / "mirbex-backend.db";
  auto open = [&path]() -> std::expected<db::Database, std::string> {
    if (auto copied = db::maybe_copy_legacy_database(path); !copied)
      return std::unexpected(copied.error().to_string());
    auto database = db::init_database_staged(path);
    if (!database) return std::unexpected(database.error().error.to_string());
    return std::move(*database);
  };
  auto database = co_await common::async::run_blocking(open);
  if (!database) {
    co_return std::unexpected(MainError{CliBoundaryError("CLI_DOCTOR_DATABASE_FAILED", "doctor",
                                                         "doctor failed to open the application database")});
  }
  // Read, never created: a diagnostic run must not make the key.
  const auto key = read_data_key(cli.data_dir);
  fmt::print("  data key: {}\n", key ? "present" : "absent");
  // Which node, npm, npx and ACP bridge tools agents would run; nothing is
  // installed or started.
  fmt::print("\nRuntime\n");
  for (const auto& row : runtime::node_runtime::doctor_snapshot())
    fmt::print("  {} {} {}\n", row.name, row.source, row.detail);
  for (const auto& row : runtime::acp_tool_runtime::doctor_snapshot())
    fmt::print("  {} {} {}\n", row.name, row.source, row.detail);
  std::fflush(stdout);
  auto close = [&database] { database->close(); };
  co_await common::async::run_blocking(close);
  co_return 0;
}

}  // namespace

std::expected<BridgeEnv, CliBoundaryError> BridgeEnv::from_env(const char* subcommand) {
  BridgeEnv env;
  auto port = port_env(subcommand, "TEAM_MCP_PORT");
  if (!port) return std::unexpected(std::move(port.error()));
  env.port = *port;
  auto token = required_env(subcommand, "TEAM_MCP_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  env.token = std::move(*token);
  auto slot = required_env(subcommand, "TEAM_AGENT_SLOT_ID");
  if (!slot) return std::unexpected(std::move(slot.error()));
  env.slot_id = std::move(*slot);
  return env;
}

std::expected<GuideEnv, CliBoundaryError> GuideEnv::from_env() {
  constexpr const char* kName = "mcp-guide-stdio";
  GuideEnv env;
  auto port = port_env(kName, "MIRBEX_MCP_PORT");
  if (!port) return std::unexpected(std::move(port.error()));
  env.port = *port;
  struct Text {
    const char* name;
    std::string* into;
  };
  for (const auto& [name, into] :
       {Text{"MIRBEX_MCP_TOKEN", &env.token}, Text{"MIRBEX_MCP_BACKEND", &env.backend},
        Text{"MIRBEX_MCP_CONVERSATION_ID", &env.conversation_id}, Text{"MIRBEX_MCP_USER_ID", &env.user_id}}) {
    auto value = required_env(kName, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *into = std::move(*value);
  }
  return env;
}

asio::awaitable<std::expected<int, MainError>> run_subcommand(Cli cli) {
  const auto& command = *cli.command;
  if (std::holds_alternative<McpBridgeCommand>(command)) co_return co_await run_mcp_bridge();
  if (std::holds_alternative<McpGuideStdioCommand>(command)) {
    auto env = GuideEnv::from_env();
    if (!env) co_return std::unexpected(MainError{std::move(env.error())});
    co_return std::unexpected(not_built("mcp-guide-stdio"));
  }
  if (std::holds_alternative<McpTeamStdioCommand>(command)) {
    auto env = BridgeEnv::from_env("mcp-team-stdio");
    if (!env) co_return std::unexpected(MainError{std::move(env.error())});
    co_return std::unexpected(not_built("mcp-team-stdio"));
  }
  if (std::holds_alternative<DoctorCommand>(command)) co_return co_await run_doctor(std::move(cli));
  co_return std::unexpected(
      MainError{CliBoundaryError("CLI_PREPARE_MANAGED_RESOURCES_FAILED", "prepare-managed-resources",
                                 "managed resources cannot be prepared by this build")});
}

}  // namespace mirbex::app
