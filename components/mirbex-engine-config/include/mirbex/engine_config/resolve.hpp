#pragma once
// The one resolved configuration of an engine run: the global file and (unless
// skipped) the project file merged, a profile with its `extends` chain
// applied, the provider name turned into a built-in kind (directly or through
// an alias of [providers]), and every field filled from the caller's
// arguments, the profile, the provider entry, [default], the environment and
// built-in defaults.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_types/llm.hpp"

namespace mirbex::engine_config {

// The caller's arguments.
struct CliArgs {
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> profile;
  std::optional<std::string> project_dir;
  std::optional<std::uint32_t> max_tokens;
  bool auto_approve = false;         // forces [tools] auto_approve on
  bool skip_project_config = false;  // no project file is read
};

enum class ProviderKind : std::uint8_t { Anthropic, OpenAI, Bedrock, Vertex };

// "anthropic", "openai", "bedrock", "vertex".
std::string_view provider_kind_name(ProviderKind kind);
// The kind of exactly one of those names.
std::optional<ProviderKind> provider_kind_from_name(std::string_view name);

// A resolution failure: one message text.
struct ConfigError {
  std::string message;
  bool operator==(const ConfigError&) const = default;
};

struct Config {
  std::string provider;  // as requested: a built-in name or an alias
  ProviderKind provider_kind = ProviderKind::Anthropic;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::uint32_t max_tokens = 8192;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> system_prompt;
  std::uint64_t stream_idle_timeout_secs = 300;  // [default] stream_idle_timeout_secs
  bool prompt_caching = false;
  ProviderCompat compat;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  FileCacheConfig file_cache;
  HooksConfig hooks;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  McpConfig mcp;
  LoggingConfig logging;
  engine_types::ThinkingSetting thinking;  // always unset by resolution

  static std::expected<Config, ConfigError> resolve(const CliArgs& args);
  Config clone() const { return *this; }
};

// The public base URLs of the two services that take one.
std::string default_anthropic_base_url();
std::string default_openai_base_url();

// `name` with its `extends` ancestors folded in (the child's settings win);
// `chain` collects the names followed so far.
std::expected<ProfileConfig, ConfigError> resolve_profile(
    const std::map<std::string, ProfileConfig>& profiles, std::string_view name,
    std::vector<std::string>& chain);

// The kind of a provider name and, for an alias, the built-in name it maps to.
std::expected<std::pair<ProviderKind, std::optional<std::string>>, ConfigError> resolve_provider_alias(
    std::string_view name, const std::map<std::string, ProviderConfig>& providers);

// Field by field, the overlay's value where it is set, else the base's; the
// two `compat` tables merged switch by switch.
ProviderConfig merge_provider_configs(ProviderConfig base, ProviderConfig overlay);

// The project file over the global one, section by section; a project value
// equal to the built-in default does not override the global one.
ConfigFile merge_config_files(ConfigFile global, ConfigFile project);

// Writes a resolved profile's settings into the merged file configuration.
void apply_profile(ConfigFile& config, const ProfileConfig& profile);

}  // namespace mirbex::engine_config
