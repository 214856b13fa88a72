// The manifest schema: reading with `parse_manifest`, writing canonically.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "mirbex/package/assistant.hpp"
#include "mirbex/package/text.hpp"

namespace mirbex::package {
namespace {

// Turns manifest bytes into a Manifest and back. `parse_manifest` reads strict JSON and hands the
// object to `manifest_fields`, which passes each member to a checker; the first one that fails
// refuses the whole manifest. In the other direction `to_json` builds the object and `to_jcs`
// fixes its byte form. Writing runs none of the reading checks, so a Manifest filled in by other
// code is written as it stands.
constexpr std::size_t kManifestDepth = 8;
constexpr std::size_t kMaxLocales = 16;
constexpr std::size_t kMaxPromptsPerLocale = 6;
constexpr std::size_t kMaxSkills = 16;
constexpr std::size_t kNameMaxChars = 64;
constexpr std::size_t kDescriptionMaxChars = 1000;
constexpr std::size_t kPromptMaxChars = 400;

// A key outside this list refuses the manifest, so a new field has to be added here as well as in
// `manifest_fields` and `to_json`.
constexpr std::array<std::string_view, 11> kManifestKeys{
    "schemaVersion", "kind",   "id",     "version",     "name",         "description",
    "prompts",       "author", "skills", "permissions", "minAppVersion"};
constexpr std::array<std::string_view, 7> kPermissionNames{"shell",     "events",     "storage",   "network",
                                                           "clipboard", "filesystem", "activeUser"};

// The value of `key` in the manifest, if present.
const Json* manifest_member(const JsonObject& object, std::string_view key) {
  return find_member(object, key);
}

// Null both for an absent key and for a value that is not a string. That suits required members,
// where both refuse; an optional member has to tell the two apart and is read with
// `manifest_member`.
const std::string* manifest_string(const JsonObject& object, std::string_view key) {
  const Json* v = manifest_member(object, key);
  return v ? v->as_string() : nullptr;
}

// An object of `min` to 16 locale-keyed strings passing is_display_text.
std::optional<LocalizedTexts> localized(const Json& value, std::size_t min, std::size_t max_chars,
                                        bool tab_lf) {
  const auto* object = value.as_object();
  // With `min` 0 an empty object passes and stays distinct from an absent member. Locales cannot
  // repeat, because the strict reader refuses a key given twice.
  if (!object || object->size() < min || object->size() > kMaxLocales) return std::nullopt;
  LocalizedTexts out;
  for (const auto& [locale, text] : *object) {
    const auto* s = text.as_string();
    if (!is_locale_name(locale) || !s || !is_display_text(*s, max_chars, tab_lf)) return std::nullopt;
    out.emplace_back(locale, *s);
  }
  return out;
}

std::optional<std::vector<std::string>> prompt_list(const Json& value) {
  const auto* array = value.as_array();
  // A locale that is listed needs 1 to 6 prompts, so {"en": []} is refused although an empty
  // `prompts` object passes.
  if (!array || array->empty() || array->size() > kMaxPromptsPerLocale) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.as_string();
    if (!s || !is_display_text(*s, kPromptMaxChars, true)) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<LocalizedPrompts> prompts(const Json& value) {
  const auto* object = value.as_object();
  if (!object || object->size() > kMaxLocales) return std::nullopt;
  LocalizedPrompts out;
  for (const auto& [locale, list] : *object) {
    if (!is_locale_name(locale)) return std::nullopt;
    auto texts = prompt_list(list);
    if (!texts) return std::nullopt;
    out.emplace_back(locale, std::move(*texts));
  }
  return out;
}

std::optional<Author> author(const Json& value) {
  const auto* object = value.as_object();
  // Exactly two members, both found below under different keys, leave no room for an unknown
  // third.
  if (!object || object->size() != 2) return std::nullopt;
  const auto* id = manifest_string(*object, "id");
  const auto* name = manifest_string(*object, "name");
  if (!id || !name || !is_item_id_shape(*id) || !is_display_text(*name, kNameMaxChars, false))
    return std::nullopt;
  return Author{*id, *name};
}

std::optional<std::vector<SkillRef>> skills(const Json& value) {
  const auto* array = value.as_array();
  if (!array || array->size() > kMaxSkills) return std::nullopt;
  std::vector<SkillRef> out;
  std::unordered_set<std::string> ids;
  for (const auto& item : *array) {
    const auto* object = item.as_object();
    if (!object || object->size() != 2) return std::nullopt;
    const auto* id = manifest_string(*object, "id");
    const auto* source = manifest_string(*object, "source");
    if (!id || !source || !is_item_id_shape(*id) || is_reserved_device_name(*id)) return std::nullopt;
    // Starts as store, so only "builtin" changes it and a third spelling is refused.
    SkillRef ref{*id, SkillSource::store};
    if (*source == "builtin") {
      ref.source = SkillSource::builtin;
    } else if (*source != "store") {
      return std::nullopt;
    }
    // Uniqueness goes by id alone: the same id once from the store and once built in is refused.
    if (!ids.insert(*id).second) return std::nullopt;
    out.push_back(std::move(ref));
  }
  return out;
}

// Needs no size limit of its own: the names come from a list of seven and may not repeat, so an
// eighth item always fails. This also keeps the linear search of `out` short.
std::optional<std::vector<std::string>> permissions(const Json& value) {
  const auto* array = value.as_array();
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.as_string();
    if (!s || std::find(kPermissionNames.begin(), kPermissionNames.end(), *s) == kPermissionNames.end() ||
        std::find(out.begin(), out.end(), *s) != out.end()) {
      return std::nullopt;
    }
    out.push_back(*s);
  }
  return out;
}

bool is_manifest_id(std::string_view id) {
  if (!is_item_id_shape(id) || is_reserved_device_name(id)) return false;
  // "store-x" and "local-x" are refused, while "store" and "storefront" pass. Skill ids are not
  // held to this rule.
  return !(id.starts_with("store-") || id.starts_with("local-"));
}

// Required are schemaVersion, kind, id, version, name and author; the others may be absent, but
// once present they must be valid. Unknown keys are refused before a value is looked at.
std::optional<Manifest> manifest_fields(const JsonObject& object) {
  for (const auto& [key, value] : object) {
    if (std::find(kManifestKeys.begin(), kManifestKeys.end(), key) == kManifestKeys.end())
      return std::nullopt;
  }
  const Json* schema = manifest_member(object, "schemaVersion");
  // The integer test has to come before the dereference: for "1" or true `as_integer` gives null.
  if (!schema || !schema->as_integer() || *schema->as_integer() != 1) return std::nullopt;
  const auto* kind = manifest_string(object, "kind");
  if (!kind || *kind != "assistant") return std::nullopt;

  Manifest m;
  const auto* id = manifest_string(object, "id");
  if (!id || !is_manifest_id(*id)) return std::nullopt;
  m.id = *id;
  const auto* version = manifest_string(object, "version");
  if (!version || !is_version(*version)) return std::nullopt;
  m.version = *version;

  const Json* name = manifest_member(object, "name");
  auto names = name ? localized(*name, 1, kNameMaxChars, false) : std::nullopt;
  if (!names) return std::nullopt;
  m.name = std::move(*names);

  if (const Json* v = manifest_member(object, "description")) {
    m.description = localized(*v, 0, kDescriptionMaxChars, true);
    // A failed check leaves the field empty, which is also how an absent member looks. Without
    // this test an invalid description would be dropped silently; the same holds for prompts,
    // skills and permissions below.
    if (!m.description) return std::nullopt;
  }
  if (const Json* v = manifest_member(object, "prompts")) {
    m.prompts = prompts(*v);
    if (!m.prompts) return std::nullopt;
  }
  const Json* author_value = manifest_member(object, "author");
  auto author_record = author_value ? author(*author_value) : std::nullopt;
  if (!author_record) return std::nullopt;
  m.author = std::move(*author_record);
  if (const Json* v = manifest_member(object, "skills")) {
    m.skills = skills(*v);
    if (!m.skills) return std::nullopt;
  }
  if (const Json* v = manifest_member(object, "permissions")) {
    m.permissions = permissions(*v);
    if (!m.permissions) return std::nullopt;
  }
  if (const Json* v = manifest_member(object, "minAppVersion")) {
    // Read as a Json value first, so that a number here refuses the manifest instead of passing
    // for an absent member.
    const auto* s = v->as_string();
    if (!s || !is_version(*s)) return std::nullopt;
    m.min_app_version = *s;
  }
  return m;
}

Json localized_json(const LocalizedTexts& texts) {
  JsonObject object;
  for (const auto& [locale, text] : texts) object.emplace_back(locale, Json(text));
  return Json(std::move(object));
}

}  // namespace

std::expected<Manifest, RejectCode> parse_manifest(std::string_view bytes) {
  // The deepest valid manifest nests three containers, such as the object, `prompts` and one
  // locale's list. Nesting beyond 8 fails in the reader and so gives manifest_invalid, while a
  // wrong shape within the limit gives manifest_field_invalid.
  auto value = parse_strict(bytes, kManifestDepth);
  if (!value || !value->as_object()) return std::unexpected(RejectCode::manifest_invalid);
  auto m = manifest_fields(*value->as_object());
  if (!m) return std::unexpected(RejectCode::manifest_field_invalid);
  return std::move(*m);
}

// The order of the calls does not affect the canonical bytes, since `to_jcs` sorts the keys.
// Optional members are written only when set; one that is set but empty becomes {} or [], so that
// the difference from an absent one is kept.
Json Manifest::to_json() const {
  JsonObject object;
  object.emplace_back("schemaVersion", Json(1));
  object.emplace_back("kind", Json("assistant"));
  object.emplace_back("id", Json(id));
  object.emplace_back("version", Json(version));
  object.emplace_back("name", localized_json(name));
  object.emplace_back("author", Json(JsonObject{{"id", Json(author.id)}, {"name", Json(author.name)}}));
  if (description) object.emplace_back("description", localized_json(*description));
  if (prompts) {
    JsonObject by_locale;
    for (const auto& [locale, texts] : *prompts) {
      JsonArray list;
      for (const auto& t : texts) list.emplace_back(t);
      by_locale.emplace_back(locale, Json(std::move(list)));
    }
    object.emplace_back("prompts", Json(std::move(by_locale)));
  }
  if (skills) {
    JsonArray list;
    for (const auto& s : *skills) {
      list.emplace_back(JsonObject{{"id", Json(s.id)},
                                   {"source", Json(s.source == SkillSource::builtin ? "builtin" : "store")}});
    }
    object.emplace_back("skills", Json(std::move(list)));
  }
  if (permissions) {
    JsonArray list;
    for (const auto& p : *permissions) list.emplace_back(p);
    object.emplace_back("permissions", Json(std::move(list)));
  }
  if (min_app_version) object.emplace_back("minAppVersion", Json(*min_app_version));
  return Json(std::move(object));
}

std::string Manifest::to_canonical_bytes() const { return to_jcs(to_json()); }

}  // namespace mirbex::package
