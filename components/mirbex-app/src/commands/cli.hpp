#pragma once
// The command line of mirbex-core and the values the process entry takes from
// the environment before anything else runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "build_info.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace mirbex::app {

using runtime::managed_resources::ManagedResourcesMode;

struct PrepareManagedResourcesArgs {
  std::filesystem::path bundle_out;
};

// The auxiliary subcommands; only prepare-managed-resources carries a value.
struct McpBridgeCommand {};
struct McpGuideStdioCommand {};
struct McpTeamStdioCommand {};
struct DoctorCommand {};
using CliCommand = std::variant<McpBridgeCommand, McpGuideStdioCommand, McpTeamStdioCommand, DoctorCommand,
                                PrepareManagedResourcesArgs>;
// "mcp-bridge", "mcp-guide-stdio", "mcp-team-stdio", "doctor" or
// "prepare-managed-resources".
std::string_view subcommand_name(const CliCommand& command);

struct Cli {
  std::string host = "127.0.0.1";
  std::uint16_t port = 25808;
  std::filesystem::path data_dir = "data";
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::filesystem::path> work_dir;
  std::string app_version = version();
  bool local = false;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> log_level;
  ManagedResourcesMode managed_resources_mode = ManagedResourcesMode::Download;
  std::optional<CliCommand> command;
};

// The parsed command line, or the exit status after the parser printed help
// or the version (0) or a usage error on standard error (2).
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

// Reads the variable and removes it from the environment in every case. Absent
// when it was unset, empty or not valid UTF-8; otherwise the value as set.
std::optional<std::string> take_env_secret(const char* name);

// The variable when it is set, non-empty and valid UTF-8 (left in place).
std::optional<std::string> env_text(const char* name);

// MIRBEX_MARKET_CONFIG and MIRBEX_MARKET_BRAND (both left in the environment).
struct MarketEnvironment {
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> brand;
};
MarketEnvironment market_environment();

// The option when given, else MIRBEX_WORK_DIR when set and non-empty, else
// the data folder. Nothing is checked or created.
std::filesystem::path resolve_work_dir(const std::optional<std::filesystem::path>& option,
                                       const std::filesystem::path& data_dir);

// The relay address and the management key of remote control.
struct RemoteControlEnv {
  std::optional<std::string> relay_host;
  std::optional<std::string> admin_token;
};

}  // namespace mirbex::app
