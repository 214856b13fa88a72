#pragma once
// What the process entry takes from its command line (commands/cli.hpp
// parses it) and from the environment before anything else runs: the
// launch's record, the folders made absolute, the secrets taken out of the
// environment. Read by the start-up's steps (bootstrap/) and the
// subcommands alike.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// `path` made absolute against the current folder (its "." parts dropped;
// ".." kept, since a link may stand before it); unchanged when empty,
// already absolute, or when the current folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Makes every folder and file of the command line absolute (the data, work
// and log folders, the bundle output), so that nothing the process starts in
// another folder meets a path meant for this one.
void make_cli_paths_absolute(Cli& cli);

// The environment variables of the server that name folders or files
// (MIRBEX_WORK_DIR, MIRBEX_BUNDLED_MANAGED_RESOURCES, MIRBEX_EXTENSIONS_PATH's
// folders, ...), each set relative to the current folder rewritten absolute
// in this process's environment. Called once at the entry, while the process
// has one thread.
void make_path_variables_absolute();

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
