/*
 * Turns the command line, the tokens handed in and the environment variables into the
 * configuration that the later start-up steps use. init_environment drives the rest: it checks the
 * options first, sets up logging, and only then fills in the configuration, because the steps
 * after logging report through environment_logger. Refused options, failed logging and a missing
 * local token end the start with a BootstrapError, while a bad management key or a shared folder
 * only costs a log line. The small parsers here keep no state of their own, so they can be called
 * on their own.
 */
#include "bootstrap/environment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include "bootstrap/log_filter.hpp"
#include "log.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/runtime/shell_env.hpp"

namespace mirbex::app {

namespace {

constexpr std::size_t kMaxOriginBytes = 200;
constexpr std::size_t kMaxOrigins = 8;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Counts the separators and adds one, so "/bin:/usr/bin" gives 2, and empty pieces count too:
// "a::b" gives 3.
std::size_t path_segments(std::string_view path_text) {
  return static_cast<std::size_t>(std::ranges::count(path_text, ':')) + 1;
}

// Both limits apply to what is left after trimming: " a ,,b" gives "a" and "b", and a skipped
// piece uses up none of the kMaxOrigins places. Once that many are kept, the rest of the text is
// not looked at.
std::vector<std::string> parse_local_ui_origins(std::string_view text) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (origins.size() < kMaxOrigins && start <= text.size()) {
    auto comma = text.find(',', start);
    // The last piece has no comma after it, so it ends at the end of the text; start then becomes
    // size + 1, which ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = text.substr(start, comma - start);
    while (!piece.empty() && is_white(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_white(piece.back())) piece.remove_suffix(1);
    if (!piece.empty() && piece.size() <= kMaxOriginBytes) origins.emplace_back(piece);
    start = comma + 1;
  }
  return origins;
}

// The relay address is returned in every case, also when the key is missing or refused, so a
// caller must look at the key as well before it treats the feature as on.
std::pair<std::optional<std::string>, std::optional<AdminToken>> remote_control_settings(
    RemoteControlEnv remote) {
  // Read before the address is moved out in the return statements.
  const bool relay = remote.relay_host.has_value();
  if (!remote.admin_token) {
    if (relay) {
      environment_logger()->warn(
          "mobile remote control: a relay address without a management key; the feature is off");
    } else {
      environment_logger()->info("mobile remote control: not configured for this launch");
    }
    return {std::move(remote.relay_host), std::nullopt};
  }
  auto key = AdminToken::create(std::move(*remote.admin_token));
  if (!key) {
    environment_logger()->warn(
        "mobile remote control: the management key is too short to be one; the feature is off");
  } else if (relay) {
    environment_logger()->info("mobile remote control: configured");
  } else {
    // The key is still returned here: without a relay address only the log line differs.
    environment_logger()->info("mobile remote control: no relay address; the feature is unavailable");
  }
  return {std::move(remote.relay_host), std::move(key)};
}

// Reports the first refusal only, in the order data folder, log folder, log level. It writes no
// log line, since init_environment calls it before logging is set up.
std::optional<BootstrapError> check_startup_options(const Cli& cli) {
  if (cli.data_dir.empty()) {
    return BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.data_dir",
                          "invalid startup configuration")
        .with_source("the data folder (--data-dir) is empty");
  }
  if (cli.log_dir && cli.log_dir->empty()) {
    return BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.log_dir",
                          "invalid startup configuration")
        .with_source("the log folder (--log-dir) is empty");
  }
  // The level text is tried twice, first as given and then as expanded by engine_file_filter_text,
  // because a text can be readable by itself and still not fit behind an engine component's name.
  // In the second case the part before the first comma is named: "a=debug,info" would be reported
  // as "a=debug".
  const std::string level_text = cli.log_level.value_or("info");
  std::string refused;
  if (auto readable = LogFilter::parse_strict(level_text); !readable) {
    refused = readable.error();
  } else if (!LogFilter::parse_strict(engine_file_filter_text(level_text))) {
    // Each engine component takes the level text after its "=": the text
    // must begin with a level.
    refused = level_text.substr(0, level_text.find(','));
  }
  if (!refused.empty()) {
    return BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.log_level",
                          "invalid startup configuration")
        .with_field("directive", refused)
        .with_source(fmt::format("the log level directive '{}' cannot be read", refused));
  }
  return std::nullopt;
}

// Only warns: the folder's mode is left as it is and the start goes on.
void warn_if_shared(const std::filesystem::path& dir, std::string_view what) {
  if (common::shared_mode_bits(dir) == 0) return;
  std::error_code ec;
  // The error_code overload keeps a failed status call from throwing out of the start-up. The mask
  // leaves the nine permission bits, so a folder with mode 0755 is logged as 755.
  const auto mode = static_cast<unsigned>(std::filesystem::status(dir, ec).permissions()) & 0777U;
  environment_logger()->warn(
      "the {} can be read or entered by other users; the backend keeps its own files in it private, "
      "but the folder should be the owner's alone (chmod 700) path={} mode={:03o}",
      what, dir.string(), mode);
}

// Starts from the default hosts and overrides single entries, so a variable that is unset or empty
// leaves the default of its platform in place.
channel::PlatformHosts chat_hosts_from_env() {
  channel::PlatformHosts hosts;
  for (const channel::Platform* platform : channel::all_platforms()) {
    for (const auto& setting : platform->hosts) {
      if (auto url = env_text(std::string(setting.env).c_str()); url && !url->empty()) {
        while (!url->empty() && url->back() == '/') url->pop_back();
        hosts.set(setting.key, std::move(*url));
      }
    }
  }
  return hosts;
}

std::expected<ServerEnvironment, BootstrapError> init_environment(const Cli& cli,
                                                                  std::optional<std::string> local_token,
                                                                  RemoteControlEnv remote,
                                                                  LogGuards& log_guards) {
  // A refused option leaves nothing behind: no log folder is made for it.
  if (auto refused = check_startup_options(cli)) return std::unexpected(std::move(*refused));
  // Without --log-dir the logs go below the data folder, which is why the steps further down treat
  // the log folder separately only when the option was given.
  const auto log_dir = cli.log_dir.value_or(cli.data_dir / "logs");
  auto guards = init_tracing(log_dir, cli.log_level);
  if (!guards) return std::unexpected(std::move(guards.error()));
  // Handed to the caller before anything else can fail, so the early return for a missing local
  // token still leaves logging up.
  log_guards = std::move(*guards);
  // The callback captures nothing, so it stays valid if it runs after this function has returned.
  runtime::shell_env::when_enhanced([](const runtime::shell_env::Enhancement& outcome) {
    runtime::shell_env::log_enhancement(outcome);
    environment_logger()->info("startup: PATH ready path_segments={} path_len={}",
                               path_segments(outcome.path), outcome.path.size());
  });
  warn_if_shared(cli.data_dir, "data folder");
  if (cli.log_dir) warn_if_shared(*cli.log_dir, "log folder");

  ServerEnvironment env;
  AppConfig& config = env.config;
  config.work_dir = resolve_work_dir(cli.work_dir, cli.data_dir);
  // (MIRBEX_WORK_DIR was set to it by the process entry, single-threaded.)

  if (cli.local) {
    std::optional<LocalToken> token;
    // The wording for a token that was not passed at all; LocalToken::refusal replaces it when
    // there is one and it is not accepted.
    std::string refusal = "it is not set or empty";
    if (local_token) {
      // Asked before create, which takes the string over and would leave nothing to examine.
      if (auto why = LocalToken::refusal(*local_token)) {
        refusal = std::move(*why);
      } else {
        token = LocalToken::create(std::move(*local_token));
      }
    }
    if (!token) {
      return std::unexpected(
          BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.local_token",
                         "invalid startup configuration")
              .with_source(fmt::format("local mode needs the per-launch token in MIRBEX_LOCAL_API_TOKEN: {}",
                                       refusal)));
    }
    config.local_token = std::move(token);
    const char* origins = std::getenv("MIRBEX_LOCAL_UI_ORIGINS");
    // Without the variable the origins already in the configuration stay. When it is set, the
    // parsed list replaces them as a whole.
    if (auto text = env_text("MIRBEX_LOCAL_UI_ORIGINS"); text && origins != nullptr) {
      config.local_ui_origins = parse_local_ui_origins(*text);
    }
  }
  // Consumes `remote`, so nothing below may read it again; both results are moved into the
  // configuration further down.
  auto [relay_host, admin_token] = remote_control_settings(std::move(remote));

  config.host = cli.host;
  config.port = cli.port;
  config.data_dir = cli.data_dir;
  // The default log folder needs no entry of its own, as it lies inside data_dir.
  if (cli.log_dir) config.state_dirs.push_back(*cli.log_dir);
  config.app_version = cli.app_version;
  config.local = cli.local;
  config.relay_host = std::move(relay_host);
  if (auto market = env_text("MIRBEX_SKILLS_MARKET_URL"); market && !market->empty()) {
    config.skills_market_url = std::move(*market);
  }
  config.prepare_managed_runtimes = true;
  config.chat_hosts = chat_hosts_from_env();
  if (auto api = env_text("MIRBEX_GITHUB_API_URL"); api && !api->empty()) {
    while (!api->empty() && api->back() == '/') api->pop_back();
    config.github_api_url = std::move(*api);
  }
  // This address and the next one are taken exactly as set, unlike the one above, which loses its
  // trailing slashes.
  if (auto url = env_text("MIRBEX_OPENAI_API_URL"); url && !url->empty())
    config.openai_api_url = std::move(*url);
  if (auto url = env_text("MIRBEX_DEEPGRAM_API_URL"); url && !url->empty())
    config.deepgram_api_url = std::move(*url);
  config.tunnel_admin_token = std::move(admin_token);

  if (cli.local) {
    environment_logger()->info(
        "Running in local mode \u2014 no user session; every request must carry the per-launch token");
    // Each origin is quoted for the log line so that its limits can be seen; an empty list is
    // printed as [].
    std::vector<std::string> quoted;
    for (const auto& origin : config.local_ui_origins) quoted.push_back(fmt::format("\"{}\"", origin));
    environment_logger()->info("local mode: interface origins ui_origins=[{}]", fmt::join(quoted, ", "));
  } else {
    environment_logger()->info("Running in remote mode \u2014 authentication is enabled");
  }
  return env;
}

}  // namespace mirbex::app
