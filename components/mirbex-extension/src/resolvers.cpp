#include "mirbex/extension/resolvers.hpp"

#include <algorithm>

#include "contained_path.hpp"
#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/asset_paths.hpp"
#include "mirbex/extension/template.hpp"
#include "resolve_each.hpp"

namespace mirbex::extension {

namespace {

// A file-referenced text of a declaration, when declared.
std::expected<std::optional<std::string>, ExtensionError> read_reference(
    const std::optional<std::string>& value, const std::filesystem::path& folder) {
  if (!value) return std::optional<std::string>();
  auto text = resolve_file_reference(*value, folder);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> asset_url(const std::string& extension_name,
                                     const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return resolve_extension_asset_url(extension_name, *value);
}

}  // namespace

std::expected<ResolvedAcpAdapter, ExtensionError> resolve_acp_adapter(const ExtAcpAdapter& declared,
                                                                      const std::string& extension_name) {
  ResolvedAcpAdapter out;
  for (const auto& [key, value] : declared.env) {
    auto expanded = resolve_env_templates(value, false);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    out.env.emplace(key, std::move(*expanded));
  }
  out.extension_name = extension_name;
  out.id = declared.id;
  out.name = declared.name;
  out.description = declared.description;
  out.cli_command = declared.cli_command;
  out.default_cli_path = declared.default_cli_path;
  out.acp_args = declared.acp_args;
  out.avatar = asset_url(extension_name, declared.avatar);
  out.auth_required = declared.auth_required;
  out.supports_streaming = declared.supports_streaming;
  out.connection_type = declared.connection_type;
  out.endpoint = declared.endpoint;
  out.models = declared.models;
  out.yolo_mode = declared.yolo_mode;
  out.health_check = declared.health_check;
  out.api_key_fields = declared.api_key_fields;
  return out;
}

std::vector<ResolvedAcpAdapter> resolve_acp_adapters(const std::vector<ExtAcpAdapter>& declared,
                                                     const std::string& extension_name) {
  return detail::resolve_each(
      declared, [&](const ExtAcpAdapter& a) { return resolve_acp_adapter(a, extension_name); },
      [&](const ExtAcpAdapter& a, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve ACP adapter: {} extension={} adapter_id={}", e.display(),
                                extension_name, a.id);
      });
}

ResolvedMcpServer resolve_mcp_server(const ExtMcpServer& declared, const std::string& extension_name) {
  return ResolvedMcpServer{extension_name, declared.id, declared.name, declared.description, declared.config};
}

std::vector<ResolvedMcpServer> resolve_mcp_servers(const std::vector<ExtMcpServer>& declared,
                                                   const std::string& extension_name) {
  std::vector<ResolvedMcpServer> out;
  if (declared.empty()) return out;
  resolver_logger()->debug("Resolving MCP servers extension={} count={}", extension_name, declared.size());
  for (const auto& server : declared) {
    if (server.id.empty() || server.name.empty()) {
      resolver_logger()->warn("MCP server has empty id or name extension={} server_id={}", extension_name,
                              server.id);
    }
    out.push_back(resolve_mcp_server(server, extension_name));
  }
  return out;
}

std::expected<ResolvedAssistant, ExtensionError> resolve_assistant(const ExtAssistant& declared,
                                                                   const std::string& extension_name,
                                                                   const std::filesystem::path& folder) {
  auto system_prompt = read_reference(declared.system_prompt, folder);
  if (!system_prompt) return std::unexpected(std::move(system_prompt.error()));
  auto context = read_reference(declared.context, folder);
  if (!context) return std::unexpected(std::move(context.error()));
  ResolvedAssistant out;
  out.extension_name = extension_name;
  out.id = declared.id;
  out.name = declared.name;
  out.description = declared.description;
  out.system_prompt = std::move(*system_prompt);
  out.icon = asset_url(extension_name, declared.icon);
  out.context = std::move(*context);
  out.preset_agent_type = declared.preset_agent_type;
  out.enabled_skills = declared.enabled_skills;
  out.prompts = declared.prompts;
  out.models = declared.models;
  return out;
}

std::vector<ResolvedAssistant> resolve_assistants(const std::vector<ExtAssistant>& declared,
                                                  const std::string& extension_name,
                                                  const std::filesystem::path& folder) {
  return detail::resolve_each(
      declared, [&](const ExtAssistant& a) { return resolve_assistant(a, extension_name, folder); },
      [&](const ExtAssistant& a, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve assistant: {} extension={} assistant_id={}", e.display(),
                                extension_name, a.id);
      });
}

std::expected<ResolvedAgent, ExtensionError> resolve_agent(const ExtAgent& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder) {
  auto context = read_reference(declared.context, folder);
  if (!context) return std::unexpected(std::move(context.error()));
  ResolvedAgent out;
  out.extension_name = extension_name;
  out.id = declared.id;
  out.name = declared.name;
  out.description = declared.description;
  out.agent_type = declared.agent_type;
  out.context = std::move(*context);
  out.icon = asset_url(extension_name, declared.icon);
  out.enabled_skills = declared.enabled_skills;
  out.prompts = declared.prompts;
  out.models = declared.models;
  return out;
}

std::vector<ResolvedAgent> resolve_agents(const std::vector<ExtAgent>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder) {
  return detail::resolve_each(
      declared, [&](const ExtAgent& a) { return resolve_agent(a, extension_name, folder); },
      [&](const ExtAgent& a, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve agent: {} extension={} agent_id={}", e.display(),
                                extension_name, a.id);
      });
}

std::optional<ResolvedSkill> resolve_skill(const ExtSkill& declared, const std::string& extension_name,
                                           const std::filesystem::path& folder) {
  if (!declared.path) return std::nullopt;
  const auto skill_folder = folder / *declared.path;
  if (!detail::has_metadata(skill_folder)) return std::nullopt;
  if (!detail::contained_in(folder, skill_folder)) return std::nullopt;
  return ResolvedSkill{extension_name, declared.name, declared.description,
                       common::text::utf8_lossy(skill_folder.native())};
}

std::vector<ResolvedSkill> resolve_skills(const std::vector<ExtSkill>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder) {
  return detail::resolve_each(
      declared, [&](const ExtSkill& s) { return resolve_skill(s, extension_name, folder); },
      [&](const ExtSkill& s) {
        resolver_logger()->warn("Failed to resolve skill path extension={} skill_name={}", extension_name,
                                s.name);
      });
}

ResolvedModelProvider resolve_model_provider(const ExtModelProvider& declared,
                                             const std::string& extension_name) {
  return ResolvedModelProvider{extension_name,    declared.id,       declared.name,  declared.description,
                               declared.protocol, declared.base_url, declared.models};
}

ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension) {
  ResolvedContributions out;
  const auto& manifest = extension.manifest;
  if (!manifest.contributes) return out;
  const ExtContributes& c = *manifest.contributes;
  const std::string& name = manifest.name;
  const std::filesystem::path folder(extension.directory);
  out.acp_adapters = resolve_acp_adapters(c.acp_adapters, name);
  out.mcp_servers = resolve_mcp_servers(c.mcp_servers, name);
  out.assistants = resolve_assistants(c.assistants, name, folder);
  out.agents = resolve_agents(c.agents, name, folder);
  out.skills = resolve_skills(c.skills, name, folder);
  out.themes = resolve_themes(c.themes, name, folder);
  out.channel_plugins = detail::resolve_each(
      c.channel_plugins, [&](const ExtChannelPlugin& p) { return resolve_channel_plugin(p, name, folder); },
      [&](const ExtChannelPlugin& p, const ExtensionError& e) {
        resolver_logger()->warn("Failed to resolve channel plugin: {} extension={} plugin_id={}", e.display(),
                                name, p.id);
      });
  out.webui = resolve_webui_contributions(c.webui, name, folder);
  out.settings_tabs = resolve_settings_tabs(c.settings_tabs, name);
  for (const auto& provider : c.model_providers)
    out.model_providers.push_back(resolve_model_provider(provider, name));
  return out;
}

namespace {
template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

void merge_contributions(ResolvedContributions& into, ResolvedContributions from,
                         const std::string& extension_name) {
  if (!from.acp_adapters.empty()) {
    resolver_logger()->debug("Merged ACP adapters extension={} count={}", extension_name,
                             from.acp_adapters.size());
  }
  append(into.acp_adapters, std::move(from.acp_adapters));
  append(into.mcp_servers, std::move(from.mcp_servers));
  append(into.assistants, std::move(from.assistants));
  append(into.agents, std::move(from.agents));
  append(into.skills, std::move(from.skills));
  append(into.themes, std::move(from.themes));
  append(into.channel_plugins, std::move(from.channel_plugins));
  append(into.webui, std::move(from.webui));
  append(into.settings_tabs, std::move(from.settings_tabs));
  append(into.model_providers, std::move(from.model_providers));
  for (auto& [name, texts] : from.i18n) into.i18n.insert_or_assign(name, std::move(texts));
}

ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& extensions) {
  ResolvedContributions out;
  for (const auto& extension : extensions) {
    if (!extension.state.enabled) {
      resolver_logger()->debug("Skipping disabled extension extension={}", extension.manifest.name);
      continue;
    }
    merge_contributions(out, resolve_extension_contributions(extension), extension.manifest.name);
  }
  sort_settings_tabs(out.settings_tabs);
  return out;
}

}  // namespace mirbex::extension
