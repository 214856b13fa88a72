#pragma once
// What the enabled extensions contribute (their agents, assistants, ACP
// adapters, MCP servers, skills, themes, channel plugins, WebUI routes,
// settings tabs, model providers and translations), resolved into records
// that are ready to use. The registry resolves all of them after every load,
// reload, enable and disable and keeps the result.
//
// A declaration that cannot be resolved is dropped with a warning naming the
// extension; the rest of the extension stays. Files that a declaration names
// (a "@file:" text, a theme's style sheet, a skill's or a WebUI's folder, a
// channel plugin's entry point, a translation file) are used only when they
// lie inside the extension's folder with every link followed. Everything here
// is synchronous, keeps no state and reads the files on the calling thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

// Extension name -> (translation key -> text).
using ExtensionTranslations = std::map<std::string, std::map<std::string, std::string>>;

// The contributions of the enabled extensions, in the order given, merged;
// settings tabs sorted by order, then label.
ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& extensions);
// The contributions of one extension, enabled or not.
ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension);
// Appends every list of `from` to `into`.
void merge_contributions(ResolvedContributions& into, ResolvedContributions from,
                         const std::string& extension_name);

std::vector<ResolvedAcpAdapter> resolve_acp_adapters(const std::vector<ExtAcpAdapter>& declared,
                                                     const std::string& extension_name);
std::expected<ResolvedAcpAdapter, ExtensionError> resolve_acp_adapter(const ExtAcpAdapter& declared,
                                                                      const std::string& extension_name);
std::vector<ResolvedMcpServer> resolve_mcp_servers(const std::vector<ExtMcpServer>& declared,
                                                   const std::string& extension_name);
ResolvedMcpServer resolve_mcp_server(const ExtMcpServer& declared, const std::string& extension_name);
std::vector<ResolvedAssistant> resolve_assistants(const std::vector<ExtAssistant>& declared,
                                                  const std::string& extension_name,
                                                  const std::filesystem::path& folder);
std::expected<ResolvedAssistant, ExtensionError> resolve_assistant(const ExtAssistant& declared,
                                                                   const std::string& extension_name,
                                                                   const std::filesystem::path& folder);
std::vector<ResolvedAgent> resolve_agents(const std::vector<ExtAgent>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder);
std::expected<ResolvedAgent, ExtensionError> resolve_agent(const ExtAgent& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder);
std::vector<ResolvedSkill> resolve_skills(const std::vector<ExtSkill>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder);
// None when no path is declared, or the folder is missing or lies outside
// the extension's folder.
std::optional<ResolvedSkill> resolve_skill(const ExtSkill& declared, const std::string& extension_name,
                                           const std::filesystem::path& folder);
ResolvedModelProvider resolve_model_provider(const ExtModelProvider& declared,
                                             const std::string& extension_name);

// ---- interface contributions ----

std::vector<ResolvedTheme> resolve_themes(const std::vector<ExtTheme>& declared,
                                          const std::string& extension_name,
                                          const std::filesystem::path& folder);
std::expected<ResolvedTheme, ExtensionError> resolve_theme(const ExtTheme& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder);
std::vector<WebuiContribution> resolve_webui_contributions(const std::vector<ExtWebui>& declared,
                                                           const std::string& extension_name,
                                                           const std::filesystem::path& folder);
// Every route must lie under "/{extension_name}/" and outside "/api/",
// "/auth/" and "/ws/".
std::expected<WebuiContribution, ExtensionError> resolve_webui(const ExtWebui& declared,
                                                               const std::string& extension_name,
                                                               const std::filesystem::path& folder);
// Sorted by order, then label (byte order); tabs whose url is no asset are
// left out.
std::vector<ResolvedSettingsTab> resolve_settings_tabs(const std::vector<ExtSettingsTab>& declared,
                                                       const std::string& extension_name);
std::optional<ResolvedSettingsTab> resolve_settings_tab(const ExtSettingsTab& declared,
                                                        const std::string& extension_name);
// An "http://" or "https://" value unchanged, else the URL of the asset.
std::optional<std::string> resolve_asset_url(std::string_view extension_name, std::string_view value);
// Fails only when the entry point lies outside the extension's folder.
std::expected<ResolvedChannelPlugin, ExtensionError> resolve_channel_plugin(
    const ExtChannelPlugin& declared, const std::string& extension_name, const std::filesystem::path& folder);

// Stable sort by order (unsigned), then label in byte order.
void sort_settings_tabs(std::vector<ResolvedSettingsTab>& tabs);

// ---- translations ----

// The translations of the enabled extensions for `locale` (exact match with a
// locale the extension lists; no fallback).
ExtensionTranslations resolve_i18n_for_all(const std::vector<LoadedExtension>& extensions,
                                           std::string_view locale);
using I18nEntry = std::tuple<std::string, std::optional<I18nConfig>, std::filesystem::path>;
ExtensionTranslations resolve_i18n_for_locale(const std::vector<I18nEntry>& entries, std::string_view locale);
// The extension's "{directory}/{locale}.json": an object of texts. Empty when
// the locale is not listed or the file is missing.
std::expected<std::map<std::string, std::string>, ExtensionError> load_extension_i18n(
    const I18nConfig& config, std::string_view locale, const std::string& extension_name,
    const std::filesystem::path& folder);

}  // namespace mirbex::extension
