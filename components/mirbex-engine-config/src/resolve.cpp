/*
 * Works out the final Config from the command line, the project file, the global file, the
 * environment and built-in defaults. Config::resolve drives the steps in a fixed order: load and
 * merge the two files, apply the chosen profile, map the provider name to a built-in kind, find
 * the API key, then fill the fields from the strongest source that has a value. The merge helpers
 * take the weaker side first and the stronger second. Bad names, circular profiles and a missing
 * key come back as a ConfigError.
 */
#include "mirbex/engine_config/resolve.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "mirbex/common/text.hpp"

namespace mirbex::engine_config {

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return "anthropic";
    case ProviderKind::OpenAI:
      return "openai";
    case ProviderKind::Bedrock:
      return "bedrock";
    case ProviderKind::Vertex:
      return "vertex";
  }
  return "anthropic";
}

// Compares with the names from provider_kind_name, so both directions agree. The match is exact,
// so "OpenAI" finds nothing. A new kind has to be added to this list as well.
std::optional<ProviderKind> provider_kind_from_name(std::string_view name) {
  for (const auto kind :
       {ProviderKind::Anthropic, ProviderKind::OpenAI, ProviderKind::Bedrock, ProviderKind::Vertex}) {
    if (name == provider_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

std::string default_anthropic_base_url() { return "https://api.anthropic.com"; }
std::string default_openai_base_url() { return "https://api.openai.com"; }

namespace {

// Absent means no opinion and leaves base alone. A value that is present wins even if it is an
// empty string.
template <class T>
void overlay(std::optional<T>& base, std::optional<T>&& over) {
  if (over.has_value()) base = std::move(over);
}

// Both set: merged switch by switch; else whichever is set.
std::optional<ProviderCompat> merge_compat(std::optional<ProviderCompat> base,
                                           std::optional<ProviderCompat> over) {
  if (base.has_value() && over.has_value()) return ProviderCompat::merge(std::move(*base), std::move(*over));
  return over.has_value() ? std::move(over) : std::move(base);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// An environment variable set to valid UTF-8 text (empty included).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ProviderCompat kind_defaults(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAI:
      return ProviderCompat::openai_defaults();
    case ProviderKind::Bedrock:
      return ProviderCompat::bedrock_defaults();
    // Vertex arrives here too and shares the Anthropic defaults.
    default:
      return ProviderCompat::anthropic_defaults();
  }
}

std::string default_model(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return "claude-sonnet-4-20250514";
    case ProviderKind::OpenAI:
      return "gpt-4o";
    case ProviderKind::Bedrock:
      return "anthropic.claude-sonnet-4-20250514-v1:0";
    case ProviderKind::Vertex:
      return "claude-sonnet-4@20250514";
  }
  return {};
}

std::string default_base_url(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return default_anthropic_base_url();
    case ProviderKind::OpenAI:
      return default_openai_base_url();
    // Bedrock and Vertex have no fixed address here and get an empty string, so a base_url of
    // theirs comes only from the command line or the provider entry.
    default:
      return {};
  }
}

// The first source that has a key wins: command line, provider entry, API_KEY, then the variable
// of the provider kind. An empty string is a success too: it means that the kind can do without a
// key or that stored login credentials exist.
std::expected<std::string, ConfigError> resolve_api_key(const CliArgs& args, const ProviderConfig& entry,
                                                        ProviderKind kind) {
  if (args.api_key.has_value()) return *args.api_key;
  if (entry.api_key.has_value()) return *entry.api_key;
  if (auto key = env_text("API_KEY")) return std::move(*key);
  // Comes after the general sources, so a key given for these kinds is still used, and before the
  // provider's own variable, which does not concern them.
  if (kind == ProviderKind::Bedrock || kind == ProviderKind::Vertex) return std::string();
  if (auto key = env_text(kind == ProviderKind::OpenAI ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY")) {
    return std::move(*key);
  }
  if (OAuthManager(AuthConfig{}).has_credentials()) return std::string();
  return std::unexpected(
      ConfigError{"No API key found. Provide via --api-key, config file, environment variable (API_KEY, "
                  "ANTHROPIC_API_KEY, or "
                  "OPENAI_API_KEY), or run 'mirbex --login'."});
}

}  // namespace

// Field by field, o wins where it has a value. compat goes one level deeper, because replacing it
// whole would lose switches that only base sets.
ProviderConfig merge_provider_configs(ProviderConfig base, ProviderConfig o) {
  overlay(base.provider, std::move(o.provider));
  overlay(base.model, std::move(o.model));
  overlay(base.api_key, std::move(o.api_key));
  overlay(base.base_url, std::move(o.base_url));
  overlay(base.prompt_caching, std::move(o.prompt_caching));
  base.compat = merge_compat(std::move(base.compat), std::move(o.compat));
  return base;
}

// Lays the project file over the global one. A plain field cannot show whether it was written or
// took its default, so a project value equal to the default counts as unset: a global provider
// "openai" stays in force under a project that says "anthropic". Optional fields are mostly taken
// whenever present. Lists and maps each follow their own rule below.
ConfigFile merge_config_files(ConfigFile global, ConfigFile project) {
  ConfigFile out = std::move(global);
  const DefaultConfig default_section;

  // [default]
  if (project.default_.provider != default_provider())
    out.default_.provider = std::move(project.default_.provider);
  overlay(out.default_.model, std::move(project.default_.model));
  overlay(out.default_.system_prompt, std::move(project.default_.system_prompt));
  overlay(out.default_.max_turns, std::move(project.default_.max_turns));
  // This key is optional, yet a project value equal to the default in Config also counts as unset.
  if (const auto idle = project.default_.stream_idle_timeout_secs;
      idle && *idle != Config{}.stream_idle_timeout_secs)
    out.default_.stream_idle_timeout_secs = idle;
  if (project.default_.max_tokens != default_section.max_tokens)
    out.default_.max_tokens = project.default_.max_tokens;

  // [providers]: same-named entries merged, the project's over the global's.
  for (auto& [name, entry] : project.providers) {
    ProviderConfig base;
    // The global entry is taken out, merged and put back under its name. A name known only to the
    // project is merged over an empty entry and so stays as written.
    if (auto it = out.providers.find(name); it != out.providers.end()) {
      base = std::move(it->second);
      out.providers.erase(it);
    }
    out.providers[name] = merge_provider_configs(std::move(base), std::move(entry));
  }
  // [profiles] and [mcp] servers: project entries replace same-named ones whole.
  for (auto& [name, profile] : project.profiles) out.profiles.insert_or_assign(name, std::move(profile));
  for (auto& [name, server] : project.mcp.servers) out.mcp.servers.insert_or_assign(name, std::move(server));

  // [tools]
  const bool project_auto_approve = project.tools.auto_approve;
  // Either file can turn this on, and neither can turn it off for the other.
  out.tools.auto_approve = out.tools.auto_approve || project_auto_approve;
  // The list is replaced and not joined. A project that turns on auto_approve brings its own list
  // even if that equals the default.
  if (project.tools.allow_list != default_allow_list() || project_auto_approve) {
    out.tools.allow_list = std::move(project.tools.allow_list);
  }
  // Skill rules add up, so a project cannot remove a global deny rule.
  for (auto& rule : project.tools.skills.allow) out.tools.skills.allow.push_back(std::move(rule));
  for (auto& rule : project.tools.skills.deny) out.tools.skills.deny.push_back(std::move(rule));

  // [session]
  if (project.session.directory != default_session_dir()) {
    out.session = std::move(project.session);
  } else {
    out.session.enabled = out.session.enabled && project.session.enabled;
    if (project.session.max_sessions != SessionConfig{}.max_sessions) {
      out.session.max_sessions = project.session.max_sessions;
    }
  }

  // [compact], [plan], [shell], [file_cache]: the project's section whole
  // unless it is (or, for [compact], looks like) the default.
  const CompactConfig default_compact;
  if (!(project.compact.context_window == default_compact.context_window && project.compact.enabled)) {
    out.compact = std::move(project.compact);
  }
  if (project.plan != PlanConfig{}) out.plan = std::move(project.plan);
  if (project.shell != ShellConfig{}) out.shell = std::move(project.shell);
  if (project.file_cache != FileCacheConfig{}) out.file_cache = project.file_cache;

  // [hooks]: global entries first, then the project's.
  for (auto& hook : project.hooks.pre_tool_use) out.hooks.pre_tool_use.push_back(std::move(hook));
  for (auto& hook : project.hooks.post_tool_use) out.hooks.post_tool_use.push_back(std::move(hook));
  for (auto& hook : project.hooks.stop) out.hooks.stop.push_back(std::move(hook));

  // [auth], [bedrock], [vertex]: the project's section whole when present.
  overlay(out.auth, std::move(project.auth));
  overlay(out.bedrock, std::move(project.bedrock));
  overlay(out.vertex, std::move(project.vertex));

  // [logging]: value by value.
  overlay(out.logging.level, std::move(project.logging.level));
  overlay(out.logging.dir, std::move(project.logging.dir));
  overlay(out.logging.enabled, std::move(project.logging.enabled));
  return out;
}

// Follows extends up to the topmost profile, then lays each descendant over the result on the way
// back, so the nearest setting wins. chain must be empty at the first call. It records the names
// visited and serves both the cycle check and its message: if a extends b and b extends a, the
// third call finds "a" in [a, b] and reports "a -> b -> a".
std::expected<ProfileConfig, ConfigError> resolve_profile(
    const std::map<std::string, ProfileConfig>& profiles, std::string_view name,
    std::vector<std::string>& chain) {
  for (const auto& seen : chain) {
    if (seen == name) {
      return std::unexpected(ConfigError{
          fmt::format("Circular profile inheritance detected: {} -> {}", join(chain, " -> "), name)});
    }
  }
  // Has to happen before the recursive call; a profile that extends itself is then caught one
  // level down.
  chain.emplace_back(name);
  const auto it = profiles.find(std::string(name));
  if (it == profiles.end())
    return std::unexpected(ConfigError{fmt::format("Profile '{}' not found in config", name)});
  // A copy, because the map is const and the fields are moved out below.
  ProfileConfig child = it->second;
  if (!child.extends.has_value()) return child;
  auto parent = resolve_profile(profiles, *child.extends, chain);
  // A missing or circular ancestor fails the whole profile, and no partial result is returned.
  if (!parent.has_value()) return parent;
  ProfileConfig out = std::move(*parent);
  overlay(out.provider, std::move(child.provider));
  overlay(out.model, std::move(child.model));
  overlay(out.api_key, std::move(child.api_key));
  overlay(out.base_url, std::move(child.base_url));
  overlay(out.max_tokens, std::move(child.max_tokens));
  overlay(out.max_turns, std::move(child.max_turns));
  overlay(out.mcp_servers, std::move(child.mcp_servers));
  overlay(out.shell, std::move(child.shell));
  // Between profiles the nearer compat replaces the inherited one whole; it is merged switch by
  // switch only when apply_profile puts it into a provider entry.
  overlay(out.compat, std::move(child.compat));
  out.extends.reset();
  return out;
}

// Writes the profile into the merged file as if the file had said so, and the later steps of
// Config::resolve need not know about profiles. Values from the command line still come out on top
// there.
void apply_profile(ConfigFile& config, const ProfileConfig& profile) {
  if (profile.provider.has_value()) config.default_.provider = *profile.provider;
  if (profile.model.has_value()) config.default_.model = *profile.model;
  if (profile.max_tokens.has_value()) config.default_.max_tokens = *profile.max_tokens;
  if (profile.max_turns.has_value()) config.default_.max_turns = *profile.max_turns;
  if (profile.shell.has_value()) config.shell.default_ = *profile.shell;

  // The provider has to be set before this line, since it selects the entry that gets the key, URL
  // and compat. A profile with provider "openai" and an api_key fills providers["openai"], which
  // is created empty if it does not exist.
  ProviderConfig& entry = config.providers[config.default_.provider];
  if (profile.api_key.has_value()) entry.api_key = *profile.api_key;
  if (profile.base_url.has_value()) entry.base_url = *profile.base_url;
  if (profile.compat.has_value()) entry.compat = merge_compat(std::move(entry.compat), profile.compat);

  // The list says which servers to keep. An absent list keeps them all, an empty one removes them
  // all, and a name that no server has is ignored.
  if (profile.mcp_servers.has_value()) {
    const auto& keep = *profile.mcp_servers;
    std::erase_if(config.mcp.servers, [&](const auto& server) {
      for (const auto& name : keep) {
        if (name == server.first) return false;
      }
      return true;
    });
  }
}

// Gives the built-in kind and, for an alias, also the built-in name it maps to: "work" with
// provider = "openai" yields OpenAI and "openai". Built-in names are tested first, so a section
// called [providers.openai] is not treated as an alias.
std::expected<std::pair<ProviderKind, std::optional<std::string>>, ConfigError> resolve_provider_alias(
    std::string_view name, const std::map<std::string, ProviderConfig>& providers) {
  if (const auto kind = provider_kind_from_name(name)) return std::pair{*kind, std::optional<std::string>()};
  const auto it = providers.find(std::string(name));
  if (it == providers.end()) {
    return std::unexpected(
        ConfigError{fmt::format("Unknown provider: '{}'. Expected a built-in provider (anthropic, openai, "
                                "bedrock, vertex) or a custom alias "
                                "defined in [providers.{}].",
                                name, name)});
  }
  if (!it->second.provider.has_value()) {
    return std::unexpected(ConfigError{fmt::format(
        "Provider alias '{}' requires a 'provider' field in [providers.{}] that maps to a built-in type "
        "(anthropic, openai, bedrock, vertex).",
        name, name)});
  }
  const std::string& target = *it->second.provider;
  // Only one step is followed: an alias that names another alias is an error, so no cycle can
  // arise.
  const auto kind = provider_kind_from_name(target);
  if (!kind.has_value()) {
    return std::unexpected(ConfigError{fmt::format(
        "Provider alias '{}' maps to '{}', which is not a built-in provider. Use one of: anthropic, "
        "openai, bedrock, vertex.",
        name, target)});
  }
  return std::pair{*kind, std::optional<std::string>(target)};
}

std::expected<Config, ConfigError> Config::resolve(const CliArgs& args) {
  ConfigFile global = load_config_file(global_config_path());
  ConfigFile project;
  // If skipped, project keeps its default-constructed values and is merged like a file that sets
  // nothing.
  if (!args.skip_project_config) {
    // A separator is added only where needed: "app" and "app/" both give "app/.mirbex-cli.toml",
    // and an empty directory gives the relative name.
    const std::string path = args.project_dir.has_value()
                                 ? (args.project_dir->empty() || args.project_dir->back() == '/'
                                        ? *args.project_dir + ".mirbex-cli.toml"
                                        : *args.project_dir + "/.mirbex-cli.toml")
                                 : std::string(".mirbex-cli.toml");
    project = load_config_file(path);
  }
  ConfigFile file = merge_config_files(std::move(global), std::move(project));

  if (args.profile.has_value()) {
    std::vector<std::string> chain;
    // Looked up after the merge, so a profile in one file can extend a profile from the other.
    auto profile = resolve_profile(file.profiles, *args.profile, chain);
    if (!profile.has_value()) return std::unexpected(std::move(profile.error()));
    apply_profile(file, *profile);
  }

  // The command line overrides the provider from the files and from the profile.
  const std::string name = args.provider.value_or(file.default_.provider);
  auto alias = resolve_provider_alias(name, file.providers);
  if (!alias.has_value()) return std::unexpected(std::move(alias.error()));
  const auto [kind, target] = *alias;

  // Returns a copy and uses find, so that asking for an unknown name does not add an entry.
  const auto entry_of = [&](const std::string& n) {
    const auto it = file.providers.find(n);
    return it == file.providers.end() ? ProviderConfig{} : it->second;
  };
  // An alias builds on the entry of its target. With "work" mapped to "openai", a key found only
  // under [providers.openai] is used, while a base_url under [providers.work] takes precedence.
  ProviderConfig entry =
      target.has_value() ? merge_provider_configs(entry_of(*target), entry_of(name)) : entry_of(name);

  auto key = resolve_api_key(args, entry, kind);
  if (!key.has_value()) return std::unexpected(std::move(key.error()));

  Config c;
  c.provider = name;
  c.provider_kind = kind;
  c.api_key = std::move(*key);
  c.base_url = args.base_url.has_value() ? *args.base_url : entry.base_url.value_or(default_base_url(kind));
  // The order is command line, provider entry, [default], then the built-in model of the kind.
  c.model = args.model.has_value()    ? *args.model
            : entry.model.has_value() ? *entry.model
                                      : file.default_.model.value_or(default_model(kind));
  c.max_tokens = args.max_tokens.value_or(file.default_.max_tokens);
  c.max_turns = args.max_turns.has_value() ? args.max_turns : file.default_.max_turns;
  c.system_prompt = args.system_prompt.has_value() ? args.system_prompt : file.default_.system_prompt;
  // 0 leaves the default of Config in place, just like an absent key.
  if (const auto idle = file.default_.stream_idle_timeout_secs; idle && *idle != 0)
    c.stream_idle_timeout_secs = *idle;
  // Without a setting in the entry, caching is on for the Anthropic kind and off for the others.
  c.prompt_caching = entry.prompt_caching.value_or(kind == ProviderKind::Anthropic);
  // Starts from the defaults of the kind and lays the entry's switches over them; an entry without
  // compat adds an empty set.
  c.compat = ProviderCompat::merge(kind_defaults(kind), entry.compat.value_or(ProviderCompat{}));
  // file is taken apart from here on, so a section must not be read again once it has been moved.
  c.tools = std::move(file.tools);
  // The flag can only turn approval on; without it the setting from the files stands.
  if (args.auto_approve) c.tools.auto_approve = true;
  c.session = std::move(file.session);
  c.compact = std::move(file.compact);
  c.plan = std::move(file.plan);
  c.shell = std::move(file.shell);
  c.file_cache = file.file_cache;
  c.hooks = std::move(file.hooks);
  c.bedrock = std::move(file.bedrock);
  c.vertex = std::move(file.vertex);
  c.mcp = std::move(file.mcp);
  c.logging = std::move(file.logging);
  return c;
}

}  // namespace mirbex::engine_config
