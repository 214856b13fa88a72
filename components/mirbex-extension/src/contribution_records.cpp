/*
 * Builds the JSON records that describe an extension's resolved contributions. Absent optional
 * values become null or a fixed default, so the keys of a record stay the same whatever the
 * manifest left out. For adapters and MCP servers the kind of caller also matters: callers other
 * than local ones get masked values. Nothing is stored here, and timestamps come from the caller.
 */
#include "mirbex/extension/contribution_records.hpp"

#include "mirbex/common/secret_mask.hpp"
#include "mirbex/db/repository/secret_masks.hpp"

namespace mirbex::extension {

namespace {

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json texts(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

Json values(const std::vector<Json>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

// Shared by agents and assistants, whose preset type sits in differently named members and is
// therefore passed in. A missing context becomes an empty string, whereas a missing description or
// icon becomes null.
template <class R>
Json preset_record(const R& r, const std::optional<std::string>& preset_type, const char* kind) {
  Json out = Json::object();
  out["id"] = "ext-" + r.id;
  out["name"] = r.name;
  out["description"] = text_or_null(r.description);
  out["avatar"] = text_or_null(r.icon);
  out["presetAgentType"] = text_or_null(preset_type);
  out["context"] = r.context.value_or("");
  out["models"] = texts(r.models);
  out["enabledSkills"] = texts(r.enabled_skills);
  out["prompts"] = texts(r.prompts);
  out["isPreset"] = true;
  out["isBuiltin"] = false;
  out["enabled"] = true;
  out["_source"] = "extension";
  out["_extensionName"] = r.extension_name;
  out["_kind"] = kind;
  return out;
}

}  // namespace

Json acp_adapter_record(const ResolvedAcpAdapter& a, auth::CallerKind caller) {
  Json env = Json::object();
  for (const auto& [key, value] : a.env) {
    // Only the values are masked; the variable names stay readable for every caller.
    env[key] = caller == auth::CallerKind::Local ? value : common::mask_secret(value);
  }
  Json out = Json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["description"] = text_or_null(a.description);
  out["cliCommand"] = text_or_null(a.cli_command);
  // An adapter that names only its command gets that command as its default path too; null remains
  // only when both are absent.
  out["defaultCliPath"] = text_or_null(a.default_cli_path ? a.default_cli_path : a.cli_command);
  out["acpArgs"] = texts(a.acp_args);
  out["env"] = std::move(env);
  out["avatar"] = text_or_null(a.avatar);
  // Null means the manifest did not say, which differs from false. Streaming support just below
  // makes no such distinction and falls back to false.
  out["authRequired"] = a.auth_required ? Json(*a.auth_required) : Json(nullptr);
  out["supportsStreaming"] = a.supports_streaming.value_or(false);
  out["connectionType"] = a.connection_type.value_or("cli");
  out["endpoint"] = text_or_null(a.endpoint);
  out["models"] = texts(a.models);
  out["yoloMode"] = a.yolo_mode.value_or(Json(nullptr));
  out["healthCheck"] = a.health_check.value_or(Json(nullptr));
  out["apiKeyFields"] = values(a.api_key_fields);
  out["isPreset"] = false;
  out["isBuiltin"] = false;
  out["enabled"] = true;
  out["_source"] = "extension";
  out["_extensionName"] = a.extension_name;
  return out;
}

// Returns the original text fit for this caller and edits the transport in place to match. A local
// caller gets both unchanged.
std::optional<std::string> mcp_server_shown_to(auth::CallerKind caller, Json& transport,
                                               std::string original_json) {
  if (caller == auth::CallerKind::Local) return original_json;
  auto masked = db::mask_original_json(original_json);
  // With no masked text to show, env and headers are removed from the transport altogether, and
  // masking then runs on what is left. The object check is needed because the transport is null
  // when the config has none.
  if (!masked && transport.is_object()) {
    transport.erase("env");
    transport.erase("headers");
  }
  db::mask_mcp_transport(transport);
  return masked;
}

Json mcp_server_record(const ResolvedMcpServer& s, auth::CallerKind caller, std::int64_t now_ms) {
  bool enabled = true;
  Json transport = nullptr;
  if (s.config.is_object()) {
    // A value that is not a boolean is ignored and the server counts as enabled, as it does when
    // the config is not an object.
    if (auto it = s.config.find("enabled"); it != s.config.end() && it->is_boolean())
      enabled = it->get<bool>();
    if (auto it = s.config.find("transport"); it != s.config.end()) transport = *it;
  }
  Json summary = Json::object();
  summary["name"] = s.name;
  summary["description"] = text_or_null(s.description);
  summary["enabled"] = enabled;
  summary["transport"] = transport;
  // The summary already holds its own copy of the transport, so the text handed over is complete
  // and masking changes only the local variable. This has to run before the transport is moved
  // into the record, or the unmasked one would be sent.
  auto shown =
      mcp_server_shown_to(caller, transport, common::json::indent_compact(common::json::to_text(summary)));
  Json out = Json::object();
  // The extension name is part of the id so that two extensions can each bring a server of the
  // same name: "search" from "tools" becomes "ext-tools-search".
  out["id"] = "ext-" + s.extension_name + "-" + s.name;
  out["name"] = s.name;
  out["description"] = text_or_null(s.description);
  out["enabled"] = enabled;
  out["transport"] = std::move(transport);
  out["created_at"] = now_ms;
  out["updated_at"] = now_ms;
  out["original_json"] = text_or_null(shown);
  out["_source"] = "extension";
  out["_extensionName"] = s.extension_name;
  return out;
}

Json agent_record(const ResolvedAgent& agent) { return preset_record(agent, agent.agent_type, "agent"); }

Json assistant_record(const ResolvedAssistant& assistant) {
  return preset_record(assistant, assistant.preset_agent_type, "assistant");
}

Json skill_record(const ResolvedSkill& skill) {
  Json out = Json::object();
  out["name"] = skill.name;
  out["description"] = skill.description.value_or("Skill from extension: " + skill.extension_name);
  out["location"] = skill.path;
  return out;
}

// The plugin's id doubles as its type. The connection fields are fixed starting values, not a live
// state: not connected, no users, no token.
Json channel_plugin_record(const ResolvedChannelPlugin& p) {
  Json meta = Json::object();
  meta["credentialFields"] = values(p.credential_fields);
  meta["configFields"] = values(p.config_fields);
  meta["description"] = text_or_null(p.description);
  meta["extensionName"] = p.extension_name;
  meta["icon"] = text_or_null(p.icon);
  Json out = Json::object();
  out["id"] = p.id;
  out["type"] = p.id;
  out["name"] = p.name;
  out["platform"] = text_or_null(p.platform);
  out["entryPoint"] = text_or_null(p.entry_point);
  out["enabled"] = true;
  out["connected"] = false;
  out["active_users"] = 0;
  out["has_token"] = false;
  out["is_extension"] = true;
  out["extension_meta"] = std::move(meta);
  return out;
}

Json theme_record(const ResolvedTheme& theme, std::int64_t now_ms) {
  Json out = Json::object();
  // Theme "dark" of extension "neon" gets the id "ext-neon-dark", and the shown name carries the
  // extension in brackets, so equal themes from two extensions can be told apart.
  out["id"] = "ext-" + theme.extension_name + "-" + theme.id;
  out["name"] = theme.name + " (" + theme.extension_name + ")";
  out["cover"] = text_or_null(theme.cover);
  out["css"] = theme.css;
  out["is_preset"] = true;
  out["created_at"] = now_ms;
  out["updated_at"] = now_ms;
  return out;
}

}  // namespace mirbex::extension
