#pragma once
// The records of the extension component: the manifest with its nested
// records, the contribution records an extension declares, the loaded
// extension with its persisted state, and the resolved contributions the
// registry keeps.
//
// Reading follows the house record rules (mirbex/common/record.hpp): members
// are read in ascending key order and the first fault ends the reading, keys
// a record does not name are ignored, null is none for optional members and a
// wrong type for the others, and a record may be given as an array of its
// members in table order. Manifest keys arrive already normalised to
// snake_case (manifest.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::extension {

// ---- contribution records ----

struct ExtAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> agent_type;
  std::optional<std::string> context;  // text, or "@file:<path>" read when resolved
  std::optional<std::string> icon;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};
MIRBEX_RECORD_DECL(ExtAgent);

struct ExtAssistant {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> icon;
  std::optional<std::string> context;
  std::optional<std::string> preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};
MIRBEX_RECORD_DECL(ExtAssistant);

struct ExtAcpAdapter {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> cli_command;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;  // values may hold "${NAME}" templates
  std::optional<std::string> avatar;
  std::optional<bool> auth_required;
  std::optional<bool> supports_streaming;
  std::optional<std::string> connection_type;
  std::optional<std::string> endpoint;
  std::vector<std::string> models;
  std::optional<Json> yolo_mode;
  std::optional<Json> health_check;
  std::vector<Json> api_key_fields;
};
MIRBEX_RECORD_DECL(ExtAcpAdapter);

// An MCP server: every member other than id, name and description is kept in
// `config` as read (among them "enabled" and "transport"). Read from an
// object only.
struct ExtMcpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Json config = Json::object();
};

struct ExtModelProvider {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::vector<std::string> models;
};
MIRBEX_RECORD_DECL(ExtModelProvider);

struct SettingsTabPosition {
  std::string relative_to;  // key "relativeTo"
  std::string placement;
};
MIRBEX_RECORD_DECL(SettingsTabPosition);

struct ExtSettingsTab {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::string url;
  std::optional<SettingsTabPosition> position;
  std::uint32_t order = 100;
};
MIRBEX_RECORD_DECL(ExtSettingsTab);

struct ExtWebuiRoute {
  std::string path;
  std::string method;
  std::string handler;
};
MIRBEX_RECORD_DECL(ExtWebuiRoute);

struct ExtWebui {
  std::string id;
  std::string directory;
  std::vector<ExtWebuiRoute> routes;
};
MIRBEX_RECORD_DECL(ExtWebui);

struct ExtSkill {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> path;
};
MIRBEX_RECORD_DECL(ExtSkill);

struct ExtTheme {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string css_file;
  std::optional<std::string> cover_image;
};
MIRBEX_RECORD_DECL(ExtTheme);

struct ExtChannelPlugin {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> platform;
  std::optional<std::string> entry_point;
  std::optional<std::string> icon;
  std::vector<Json> credential_fields;
  std::vector<Json> config_fields;
};
MIRBEX_RECORD_DECL(ExtChannelPlugin);

struct ExtContributes {
  std::vector<ExtAcpAdapter> acp_adapters;
  std::vector<ExtMcpServer> mcp_servers;
  std::vector<ExtAssistant> assistants;
  std::vector<ExtAgent> agents;
  std::vector<ExtSkill> skills;
  std::vector<ExtTheme> themes;
  std::vector<ExtChannelPlugin> channel_plugins;
  std::vector<ExtWebui> webui;
  std::vector<ExtSettingsTab> settings_tabs;
  std::vector<ExtModelProvider> model_providers;
};
MIRBEX_RECORD_DECL(ExtContributes);

// ---- the manifest ----

struct EngineConfig {
  std::optional<std::string> mirbex;  // a version requirement on the application
};
MIRBEX_RECORD_DECL(EngineConfig);

struct I18nConfig {
  std::vector<std::string> locales;
  std::string directory = "i18n";
};
MIRBEX_RECORD_DECL(I18nConfig);

struct LifecycleHooks {
  std::optional<std::string> on_install;
  std::optional<std::string> on_uninstall;
  std::optional<std::string> on_activate;
  std::optional<std::string> on_deactivate;
};
MIRBEX_RECORD_DECL(LifecycleHooks);

struct ScopedNetwork {
  std::vector<std::string> allowed_domains;  // key "allowedDomains"
  std::string reasoning;
};
MIRBEX_RECORD_DECL(ScopedNetwork);

// A boolean (network declared as a whole or not at all), or scoped to domains.
struct NetworkPermission {
  std::variant<bool, ScopedNetwork> value;
};

enum class FilesystemScope { ExtensionOnly, Workspace, Full };

struct ExtPermissions {
  std::optional<bool> storage;
  std::optional<NetworkPermission> network;
  std::optional<bool> shell;
  std::optional<FilesystemScope> filesystem;
  std::optional<bool> clipboard;
  std::optional<bool> active_user;
  std::optional<bool> events;
};
MIRBEX_RECORD_DECL(ExtPermissions);

struct ExtensionManifest {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> icon;
  std::optional<EngineConfig> engine;
  std::optional<std::string> api_version;
  std::map<std::string, std::string> dependencies;  // name -> version requirement
  std::optional<std::string> entry_point;
  std::optional<ExtPermissions> permissions;
  std::optional<ExtContributes> contributes;
  std::optional<LifecycleHooks> lifecycle;
  std::optional<I18nConfig> i18n;
};
MIRBEX_RECORD_DECL(ExtensionManifest);

enum class PermissionLevel { None, Limited, Full };
enum class RiskLevel { Safe, Moderate, Dangerous };
enum class ExtensionSource { Local, AppData, Env };
enum class HubExtensionStatus { NotInstalled, Installed, UpdateAvailable, Installing, InstallFailed };

// ---- loaded extensions and their state ----

// The persisted part of an extension: enabled, installed, last version seen.
struct ExtensionState {
  std::string name;
  bool enabled = true;
  std::optional<std::int64_t> installed_at;  // present: counts as installed
  std::optional<std::int64_t> enabled_at;    // never persisted
  std::string last_version;                  // empty: unknown

  bool operator==(const ExtensionState&) const = default;
};

struct ScanPath {
  std::string path;
  ExtensionSource source = ExtensionSource::Local;

  bool operator==(const ScanPath&) const = default;
};

struct LoadedExtension {
  ExtensionManifest manifest;
  std::string directory;  // the extension's folder; empty when not valid UTF-8
  ExtensionSource source = ExtensionSource::Local;
  ExtensionState state;
};

// ---- resolved contributions ----

// What the enabled extensions contribute, ready to use: every record names
// the extension it came from, file references are replaced by the files'
// texts, asset references by their URLs and environment templates by their
// values (resolvers.hpp).
struct ResolvedAcpAdapter {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> cli_command;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;  // templates expanded
  std::optional<std::string> avatar;       // asset URL
  std::optional<bool> auth_required;
  std::optional<bool> supports_streaming;
  std::optional<std::string> connection_type;
  std::optional<std::string> endpoint;
  std::vector<std::string> models;
  std::optional<Json> yolo_mode;
  std::optional<Json> health_check;
  std::vector<Json> api_key_fields;
};

struct ResolvedMcpServer {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Json config = Json::object();  // every other key of the declaration
};

struct ResolvedAssistant {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;  // file reference read
  std::optional<std::string> icon;           // asset URL
  std::optional<std::string> context;        // file reference read
  std::optional<std::string> preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};

struct ResolvedAgent {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> agent_type;
  std::optional<std::string> context;  // file reference read
  std::optional<std::string> icon;     // asset URL
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};

struct ResolvedSkill {
  std::string extension_name;
  std::string name;
  std::optional<std::string> description;
  std::string path;  // the skill's folder inside the extension folder
};

struct ResolvedTheme {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string css;                   // the style sheet's text
  std::optional<std::string> cover;  // asset URL
};

struct ResolvedChannelPlugin {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> platform;
  std::optional<std::string> entry_point;  // inside the extension folder
  std::optional<std::string> icon;         // asset URL
  std::vector<Json> credential_fields;
  std::vector<Json> config_fields;
};

struct ResolvedModelProvider {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::vector<std::string> models;
};

// One settings tab of an enabled extension as clients receive it.
struct ResolvedSettingsTab {
  std::string extension_name;  // key "extensionName"
  std::string id;              // "ext-<extension>-<tab id>"
  std::string label;
  std::optional<std::string> icon;
  std::string url;
  std::optional<SettingsTabPosition> position;
  std::uint32_t order = 100;
};
MIRBEX_RECORD_DECL(ResolvedSettingsTab);

// One WebUI of an enabled extension as clients receive it.
struct WebuiContribution {
  std::string extension_name;
  std::string id;
  std::string directory;  // joined to the extension folder
  std::vector<ExtWebuiRoute> routes;
};
MIRBEX_RECORD_DECL(WebuiContribution);

struct ResolvedContributions {
  std::vector<ResolvedAcpAdapter> acp_adapters;
  std::vector<ResolvedMcpServer> mcp_servers;
  std::vector<ResolvedAssistant> assistants;
  std::vector<ResolvedAgent> agents;
  std::vector<ResolvedSkill> skills;
  std::vector<ResolvedTheme> themes;
  std::vector<ResolvedChannelPlugin> channel_plugins;
  std::vector<WebuiContribution> webui;
  std::vector<ResolvedSettingsTab> settings_tabs;
  std::vector<ResolvedModelProvider> model_providers;
  std::map<std::string, std::map<std::string, std::string>> i18n;
};

}  // namespace mirbex::extension

namespace mirbex::common::record {

template <>
struct EnumInfo<extension::FilesystemScope> {
  static constexpr std::string_view name = "FilesystemScope";
  static constexpr EnumName<extension::FilesystemScope> names[] = {
      {"extension-only", extension::FilesystemScope::ExtensionOnly},
      {"workspace", extension::FilesystemScope::Workspace},
      {"full", extension::FilesystemScope::Full}};
};
template <>
struct EnumInfo<extension::PermissionLevel> {
  static constexpr std::string_view name = "PermissionLevel";
  static constexpr EnumName<extension::PermissionLevel> names[] = {
      {"none", extension::PermissionLevel::None},
      {"limited", extension::PermissionLevel::Limited},
      {"full", extension::PermissionLevel::Full}};
};
template <>
struct EnumInfo<extension::RiskLevel> {
  static constexpr std::string_view name = "RiskLevel";
  static constexpr EnumName<extension::RiskLevel> names[] = {{"safe", extension::RiskLevel::Safe},
                                                             {"moderate", extension::RiskLevel::Moderate},
                                                             {"dangerous", extension::RiskLevel::Dangerous}};
};
template <>
struct EnumInfo<extension::ExtensionSource> {
  static constexpr std::string_view name = "ExtensionSource";
  static constexpr EnumName<extension::ExtensionSource> names[] = {
      {"local", extension::ExtensionSource::Local},
      {"appdata", extension::ExtensionSource::AppData},
      {"env", extension::ExtensionSource::Env}};
};
template <>
struct EnumInfo<extension::HubExtensionStatus> {
  static constexpr std::string_view name = "HubExtensionStatus";
  static constexpr EnumName<extension::HubExtensionStatus> names[] = {
      {"not_installed", extension::HubExtensionStatus::NotInstalled},
      {"installed", extension::HubExtensionStatus::Installed},
      {"update_available", extension::HubExtensionStatus::UpdateAvailable},
      {"installing", extension::HubExtensionStatus::Installing},
      {"install_failed", extension::HubExtensionStatus::InstallFailed}};
};

template <>
struct FieldCodec<extension::ExtMcpServer> {
  static bool read(const detail::Value& v, extension::ExtMcpServer& out, detail::Reader& r);
  static void write_text(std::string& out, const extension::ExtMcpServer& value);
  static Json write_json(const extension::ExtMcpServer& value);
  static bool is_none(const extension::ExtMcpServer&) { return false; }
  static bool is_empty(const extension::ExtMcpServer&) { return false; }
};

template <>
struct FieldCodec<extension::NetworkPermission> {
  static bool read(const detail::Value& v, extension::NetworkPermission& out, detail::Reader& r);
  static void write_text(std::string& out, const extension::NetworkPermission& value);
  static Json write_json(const extension::NetworkPermission& value);
  static bool is_none(const extension::NetworkPermission&) { return false; }
  static bool is_empty(const extension::NetworkPermission&) { return false; }
};

}  // namespace mirbex::common::record
