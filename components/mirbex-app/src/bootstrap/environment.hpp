#pragma once
// The first step of the server start-up: logging, the PATH report, the work
// folder (exported as MIRBEX_WORK_DIR), local mode with its token and
// interface origins, the remote-control verdict, and the launch
// configuration.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/bootstrap_error.hpp"
#include "bootstrap/tracing_init.hpp"
#include "commands/cli.hpp"
#include "config/app_config.hpp"

namespace mirbex::app {

struct ServerEnvironment {
  LogGuards log_guards;
  AppConfig config;
};

std::expected<ServerEnvironment, BootstrapError> init_environment(const Cli& cli,
                                                                  const std::string& path_text,
                                                                  std::optional<std::string> local_token,
                                                                  RemoteControlEnv remote);

// The relay address as taken and the management key when it is accepted;
// logs the one verdict line.
std::pair<std::optional<std::string>, std::optional<AdminToken>> remote_control_settings(
    RemoteControlEnv remote);

// MIRBEX_LOCAL_UI_ORIGINS: comma-separated, trimmed, empty pieces and pieces
// over 200 bytes skipped, at most 8.
std::vector<std::string> parse_local_ui_origins(std::string_view text);

// The number of ":"-separated pieces of a PATH text (an empty text is 1).
std::size_t path_segments(std::string_view path_text);

}  // namespace mirbex::app
