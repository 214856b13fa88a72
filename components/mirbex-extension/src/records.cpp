// The field tables of the extension records.
#include "mirbex/common/record_impl.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

// The order of the fields matters as well as their names, because a record may also be given as an
// array and is then read by position. "enabledSkills" needs its alias here, since
// normalize_assistant does not rename it.
MIRBEX_RECORD(ExtAgent, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(agent_type).default_none(), MIRBEX_FIELD(context).default_none(),
              MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(enabled_skills).alias("enabledSkills").default_value(),
              MIRBEX_FIELD(prompts).default_value(), MIRBEX_FIELD(models).default_value());

// normalize_assistant has already turned "avatar" into "icon" and "contextFile" into "context". It
// leaves "presetAgentType" alone, so the alias picks that up; for agents the same key is renamed
// to "agent_type" instead.
MIRBEX_RECORD(ExtAssistant, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(system_prompt).default_none(), MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(context).default_none(),
              MIRBEX_FIELD(preset_agent_type).alias("presetAgentType").default_none(),
              MIRBEX_FIELD(enabled_skills).alias("enabledSkills").default_value(),
              MIRBEX_FIELD(prompts).default_value(), MIRBEX_FIELD(models).default_value());

// The camel-case keys of an adapter have no aliases in this table. They arrive here only because
// normalize_contributes renames them first, so a new field with an older spelling needs an entry
// there or an alias here.
MIRBEX_RECORD(ExtAcpAdapter, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(cli_command).default_none(), MIRBEX_FIELD(default_cli_path).default_none(),
              MIRBEX_FIELD(acp_args).default_value(), MIRBEX_FIELD(env).default_value(),
              MIRBEX_FIELD(avatar).default_none(), MIRBEX_FIELD(auth_required).default_none(),
              MIRBEX_FIELD(supports_streaming).default_none(), MIRBEX_FIELD(connection_type).default_none(),
              MIRBEX_FIELD(endpoint).default_none(), MIRBEX_FIELD(models).default_value(),
              MIRBEX_FIELD(yolo_mode).default_none(), MIRBEX_FIELD(health_check).default_none(),
              MIRBEX_FIELD(api_key_fields).default_value());

// "baseUrl" and "platform" likewise depend on the renaming that comes before the read.
MIRBEX_RECORD(ExtModelProvider, MIRBEX_FIELD(id), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description).default_none(), MIRBEX_FIELD(protocol).default_none(),
              MIRBEX_FIELD(base_url).default_none(), MIRBEX_FIELD(models).default_value());

// The key is spelled out because it differs from the member name relative_to. Output uses
// "relativeTo"; the aliases accept the two other spellings on input that has not been normalized.
MIRBEX_RECORD(SettingsTabPosition,
              field("relativeTo", &Self::relative_to).alias("relative_to").alias("anchor"),
              MIRBEX_FIELD(placement));

// In array form id, label, icon and url stand at positions 0 to 3. pad_positional_elements relies
// on the optional icon at 2 and the url at 3, so moving fields here means changing that function
// too. A tab without an order gets 100.
MIRBEX_RECORD(ExtSettingsTab, MIRBEX_FIELD(id), MIRBEX_FIELD(label).alias("name"),
              MIRBEX_FIELD(icon).default_none(), MIRBEX_FIELD(url).alias("entryPoint"),
              MIRBEX_FIELD(position).default_none(), MIRBEX_FIELD(order).default_value(100u));

// None of the three has a default. For the older WebUI form, convert_legacy_webui fills in a
// missing method and renames "entryPoint" to "handler" before this table is used.
MIRBEX_RECORD(ExtWebuiRoute, MIRBEX_FIELD(path), MIRBEX_FIELD(method), MIRBEX_FIELD(handler));

// Routes may be left out, which gives an empty list: a contribution can consist of a directory
// alone.
MIRBEX_RECORD(ExtWebui, MIRBEX_FIELD(id), MIRBEX_FIELD(directory), MIRBEX_FIELD(routes).default_value());

MIRBEX_RECORD(ExtSkill, MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(path).default_none());

// css_file must stay at position 3, right behind the optional description, for the padding of
// short arrays to point at the right member.
MIRBEX_RECORD(ExtTheme, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(css_file), MIRBEX_FIELD(cover_image).default_none());

MIRBEX_RECORD(ExtChannelPlugin, MIRBEX_FIELD(id), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description).default_none(), MIRBEX_FIELD(platform).default_none(),
              MIRBEX_FIELD(entry_point).default_none(), MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(credential_fields).alias("credentialFields").default_value(),
              MIRBEX_FIELD(config_fields).alias("configFields").default_value());

// A list that the manifest leaves out is read as empty, so code that walks the contributions needs
// no test for absence. The keys are the snake-case ones that normalize_contributes produces.
MIRBEX_RECORD(ExtContributes, MIRBEX_FIELD(acp_adapters).default_value(),
              MIRBEX_FIELD(mcp_servers).default_value(), MIRBEX_FIELD(assistants).default_value(),
              MIRBEX_FIELD(agents).default_value(), MIRBEX_FIELD(skills).default_value(),
              MIRBEX_FIELD(themes).default_value(), MIRBEX_FIELD(channel_plugins).default_value(),
              MIRBEX_FIELD(webui).default_value(), MIRBEX_FIELD(settings_tabs).default_value(),
              MIRBEX_FIELD(model_providers).default_value());

// Either key fills the same member.
MIRBEX_RECORD(EngineConfig, MIRBEX_FIELD(mirbex).alias("zaredo").default_none());

// The folder falls back to "i18n" when the manifest names none. The locales have no fallback,
// apart from the older "defaultLocale" that normalize_manifest_keys turns into a list.
MIRBEX_RECORD(I18nConfig, MIRBEX_FIELD(locales), MIRBEX_FIELD(directory).default_value(std::string("i18n")));

MIRBEX_RECORD(LifecycleHooks, MIRBEX_FIELD(on_install).default_none(),
              MIRBEX_FIELD(on_uninstall).default_none(), MIRBEX_FIELD(on_activate).default_none(),
              MIRBEX_FIELD(on_deactivate).default_none());

MIRBEX_RECORD(ScopedNetwork, field("allowedDomains", &Self::allowed_domains), MIRBEX_FIELD(reasoning));

// A permission that was not declared is left out of the output instead of appearing as null, so a
// written record shows just what was declared.
MIRBEX_RECORD(ExtPermissions, MIRBEX_FIELD(storage).default_none().omit_when_none(),
              MIRBEX_FIELD(network).default_none().omit_when_none(),
              MIRBEX_FIELD(shell).default_none().omit_when_none(),
              MIRBEX_FIELD(filesystem).default_none().omit_when_none(),
              MIRBEX_FIELD(clipboard).default_none().omit_when_none(),
              MIRBEX_FIELD(active_user).default_none().omit_when_none(),
              MIRBEX_FIELD(events).default_none().omit_when_none());

// Only name and version have no default. The table accepts them as empty strings;
// validate_manifest turns those down afterwards.
MIRBEX_RECORD(ExtensionManifest, MIRBEX_FIELD(name), MIRBEX_FIELD(version),
              MIRBEX_FIELD(display_name).default_none(), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(author).default_none(), MIRBEX_FIELD(license).default_none(),
              MIRBEX_FIELD(homepage).default_none(), MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(engine).default_none(), MIRBEX_FIELD(api_version).default_none(),
              MIRBEX_FIELD(dependencies).default_value(), MIRBEX_FIELD(entry_point).default_none(),
              MIRBEX_FIELD(permissions).default_none(), MIRBEX_FIELD(contributes).default_none(),
              MIRBEX_FIELD(lifecycle).default_none(), MIRBEX_FIELD(i18n).default_none());

// The owner is written as "extensionName" here but as "extension_name" in WebuiContribution below,
// so readers of the two outputs must use different keys.
MIRBEX_RECORD(ResolvedSettingsTab, field("extensionName", &Self::extension_name), MIRBEX_FIELD(id),
              MIRBEX_FIELD(label), MIRBEX_FIELD(icon).omit_when_none(), MIRBEX_FIELD(url),
              MIRBEX_FIELD(position).omit_when_none(), MIRBEX_FIELD(order));

MIRBEX_RECORD(WebuiContribution, MIRBEX_FIELD(extension_name), MIRBEX_FIELD(id), MIRBEX_FIELD(directory),
              MIRBEX_FIELD(routes));

}  // namespace mirbex::extension

namespace mirbex::common::record {

using extension::ExtMcpServer;
using extension::NetworkPermission;

// Splits an object in two: id, name and description go to their own members, and the other keys
// are gathered unchanged in `config`. Extra server settings thus survive reading and writing
// without a table entry.
bool FieldCodec<ExtMcpServer>::read(const detail::Value& v, ExtMcpServer& out, detail::Reader& r) {
  if (v.kind() == detail::Kind::TooDeep) return r.recursion_limit(v);
  if (v.kind() != detail::Kind::Object) return r.invalid_type(v, "struct ExtMcpServer");
  bool have_id = false;
  bool have_name = false;
  bool have_description = false;
  out.config = Json::object();
  const bool ok = v.each_member([&](std::string_view key, const detail::Value& item, std::size_t key_pos) {
    if (key == "id" || key == "name" || key == "description") {
      // Picks the flag for the key at hand. A second "id", "name" or "description" is an error at
      // the place of that key, while a repeated key in `config` replaces the earlier value.
      bool& seen = key == "id" ? have_id : key == "name" ? have_name : have_description;
      if (seen) return r.fail(detail::duplicate_field(key), key_pos);
      seen = true;
      if (key == "description") return FieldCodec<std::optional<std::string>>::read(item, out.description, r);
      return detail::read_string(item, key == "id" ? out.id : out.name, r);
    }
    Json copy;
    if (!detail::to_json(item, copy, r)) return false;
    out.config[std::string(key)] = std::move(copy);
    return true;
  });
  if (!ok) return false;
  // Can be decided only after the whole object was read, so the error points to its end. A missing
  // id is reported before a missing name.
  if (!have_id) return r.fail(detail::missing_field("id"), v.end_pos());
  if (!have_name) return r.fail(detail::missing_field("name"), v.end_pos());
  return true;
}

// Starts from `config` and sets the own members last, so a key "id" inside `config` cannot hide
// the real id. A `config` that is not an object counts as empty.
Json FieldCodec<ExtMcpServer>::write_json(const ExtMcpServer& value) {
  Json out = value.config.is_object() ? value.config : Json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  if (value.description) out["description"] = *value.description;
  return out;
}

void FieldCodec<ExtMcpServer>::write_text(std::string& out, const ExtMcpServer& value) {
  json::write(out, write_json(value));
}

// Accepts true or false for the whole network, or a ScopedNetwork as an object or an array.
bool FieldCodec<NetworkPermission>::read(const detail::Value& v, NetworkPermission& out, detail::Reader& r) {
  if (v.kind() == detail::Kind::Bool) {
    out.value = v.boolean();
    return true;
  }
  if (v.kind() == detail::Kind::Object || v.kind() == detail::Kind::Array) {
    // The attempt has its own reader, so the detailed error of a failed ScopedNetwork stays there
    // and the caller gets the one general message below.
    detail::Reader scratch;
    extension::ScopedNetwork scoped;
    if (FieldCodec<extension::ScopedNetwork>::read(v, scoped, scratch)) {
      out.value = std::move(scoped);
      return true;
    }
  }
  return r.fail("data did not match any variant of untagged enum NetworkPermission", v.end_pos());
}

Json FieldCodec<NetworkPermission>::write_json(const NetworkPermission& value) {
  if (const bool* flag = std::get_if<bool>(&value.value)) return Json(*flag);
  return FieldCodec<extension::ScopedNetwork>::write_json(std::get<extension::ScopedNetwork>(value.value));
}

// Must give the same JSON as write_json; it appends straight to the text without building a Json
// value first.
void FieldCodec<NetworkPermission>::write_text(std::string& out, const NetworkPermission& value) {
  if (const bool* flag = std::get_if<bool>(&value.value)) {
    out.append(*flag ? "true" : "false");
    return;
  }
  FieldCodec<extension::ScopedNetwork>::write_text(out, std::get<extension::ScopedNetwork>(value.value));
}

}  // namespace mirbex::common::record
