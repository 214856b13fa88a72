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
#include "config/app_config.hpp"
#include "config/launch.hpp"

namespace mirbex::app {

struct ServerEnvironment {
  AppConfig config;
};

// Refuses the options that make no start-up, before anything is written: an
// empty data or log folder (stages "config.data_dir", "config.log_dir") and a
// log level that cannot be read (stage "config.log_level", the directive
// named in the field `directive`).
std::optional<BootstrapError> check_startup_options(const Cli& cli);

// Logging goes into `log_guards` as soon as it is set up, so that it stays
// up for the report of a failure of this or any later step: the caller
// drops the guards after that report.
// The PATH report ("startup: PATH ready") is logged once the login shell's
// PATH is known, beside the later steps.
std::expected<ServerEnvironment, BootstrapError> init_environment(const Cli& cli,
                                                                  std::optional<std::string> local_token,
                                                                  RemoteControlEnv remote,
                                                                  LogGuards& log_guards);

// The chat platforms' API hosts: the public ones, each replaced by its
// variable (MIRBEX_TELEGRAM_API_URL, ...) when set, without trailing slashes.
channel::PlatformHosts chat_hosts_from_env();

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
