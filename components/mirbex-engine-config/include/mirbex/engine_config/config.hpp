#pragma once
// The engine's TOML configuration files: the global "config.toml" in the
// engine folder and the project ".mirbex-cli.toml", each read whole into a
// ConfigFile. Keys a record does not know are ignored and every key is
// optional; a file that cannot be read counts as empty, and a file that fails
// to parse (syntax, a wrong type, a value out of range) is discarded whole
// with one warning naming its line and column.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/engine_config/auth.hpp"
#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_config/file_cache.hpp"
#include "mirbex/engine_config/hooks.hpp"
#include "mirbex/engine_config/logging.hpp"
#include "mirbex/engine_config/shell.hpp"

namespace mirbex::engine_config {

std::string default_provider();  // "anthropic"

// [default]: the engine's default choices.
struct DefaultConfig {
  std::string provider = default_provider();
  std::optional<std::string> model;
  std::uint32_t max_tokens = 8192;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> system_prompt;
  // Seconds a provider stream may stay silent before the request fails
  // (never sent again); absent: 300, 0 counts as absent.
  std::optional<std::uint64_t> stream_idle_timeout_secs;
  bool operator==(const DefaultConfig&) const = default;
};
MIRBEX_RECORD_DECL(DefaultConfig);

// [providers.NAME]: a built-in provider kind's settings, or an alias of one
// (then `provider` names the kind).
struct ProviderConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<bool> prompt_caching;
  std::optional<ProviderCompat> compat;
  bool operator==(const ProviderConfig&) const = default;
};
MIRBEX_RECORD_DECL(ProviderConfig);

// [profiles.NAME]: a named set of choices a run may select.
struct ProfileConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> extends;
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::string> shell;
  std::optional<ProviderCompat> compat;
  bool operator==(const ProfileConfig&) const = default;
};
MIRBEX_RECORD_DECL(ProfileConfig);

// [bedrock]: region and AWS credentials of the Bedrock provider.
struct BedrockConfig {
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> profile;
  bool operator==(const BedrockConfig&) const = default;
};
MIRBEX_RECORD_DECL(BedrockConfig);

// [vertex]: project, region and Google credentials of the Vertex provider.
struct VertexConfig {
  std::optional<std::string> project_id;
  std::optional<std::string> region;
  std::optional<std::string> credentials_file;
  std::optional<std::string> service_account_json;
  bool operator==(const VertexConfig&) const = default;
};
MIRBEX_RECORD_DECL(VertexConfig);

// "stdio", "sse", "streamable-http" (exact).
enum class TransportType : std::uint8_t { Stdio, Sse, StreamableHttp };

// [mcp.servers.NAME]: one MCP server; only `transport` is required.
struct McpServerConfig {
  TransportType transport = TransportType::Stdio;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> cwd;
  std::optional<bool> deferred;
  std::optional<std::uint64_t> startup_timeout_ms;
  bool operator==(const McpServerConfig&) const = default;
};
MIRBEX_RECORD_DECL(McpServerConfig);

struct McpConfig {
  std::map<std::string, McpServerConfig> servers;
  bool operator==(const McpConfig&) const = default;
};
MIRBEX_RECORD_DECL(McpConfig);

// [tools.skills]: skill permission rules; a rule ending in "*" matches names
// beginning with the text before it.
struct SkillsPermissionConfig {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const SkillsPermissionConfig&) const = default;
};
MIRBEX_RECORD_DECL(SkillsPermissionConfig);

std::vector<std::string> default_allow_list();  // "Read", "Grep", "Glob"

// [tools]: which tools run without asking.
struct ToolsConfig {
  bool auto_approve = false;
  std::vector<std::string> allow_list = default_allow_list();
  SkillsPermissionConfig skills;
  bool operator==(const ToolsConfig&) const = default;
};
MIRBEX_RECORD_DECL(ToolsConfig);

std::string default_session_dir();     // ".mirbex-cli/sessions"
std::string default_plan_directory();  // ".mirbex-cli/plans"

// [session]: the session store.
struct SessionConfig {
  bool enabled = true;
  std::string directory = default_session_dir();
  std::uint64_t max_sessions = 20;
  bool operator==(const SessionConfig&) const = default;
};
MIRBEX_RECORD_DECL(SessionConfig);

// [plan]: plan mode.
struct PlanConfig {
  bool enabled = true;
  std::string plan_directory = default_plan_directory();
  bool operator==(const PlanConfig&) const = default;
};
MIRBEX_RECORD_DECL(PlanConfig);

// One configuration file; a default-constructed one is what an empty file gives.
struct ConfigFile {
  DefaultConfig default_;
  std::map<std::string, ProviderConfig> providers;
  std::map<std::string, ProfileConfig> profiles;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  FileCacheConfig file_cache;
  HooksConfig hooks;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  std::optional<AuthConfig> auth;
  McpConfig mcp;
  LoggingConfig logging;
  bool operator==(const ConfigFile&) const = default;
};
MIRBEX_RECORD_DECL(ConfigFile);

// The engine folder: the user's configuration folder ($XDG_CONFIG_HOME, else
// ".config" in the home folder) joined with "mirbex"; none without a home.
std::optional<std::string> app_config_dir();
// "config.toml" in the engine folder, else in the relative folder "mirbex".
std::string global_config_path();

// The place of a parse failure: 1-based line and column (in characters).
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

// The outcome of parsing one file's text.
struct ParsedConfig {
  ConfigFile file;
  bool failed = false;                   // the text was discarded
  std::optional<TextPosition> position;  // where it failed, when known
};
ParsedConfig parse_config_text(std::string_view text);

// Reads one file. Missing, unreadable or not UTF-8: the defaults, silently.
// Malformed: the defaults, with the warning "failed to parse config file;
// check the syntax at this position" (path, line, column).
ConfigFile load_config_file(const std::string& path);

}  // namespace mirbex::engine_config

template <>
struct mirbex::common::record::EnumInfo<mirbex::engine_config::TransportType> {
  using T = mirbex::engine_config::TransportType;
  static constexpr std::string_view name = "TransportType";
  static constexpr EnumName<T> names[] = {
      {"stdio", T::Stdio}, {"sse", T::Sse}, {"streamable-http", T::StreamableHttp}};
};
