/*
 * Loads the manifest of built-in assistants and serves their records, rule texts and avatars. The
 * source is a folder named by an environment variable or the assets compiled into the program. A
 * text is parsed to JSON, checked and converted by parse_manifest_value, then indexed by id in
 * from_manifest. root_ remembers the source: when set, assets are read below that folder,
 * otherwise from the embedded table, so they come from the same place as the manifest. A manifest
 * that is missing or does not parse is logged and gives an empty registry instead of an error.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "builtin/embedded_assets.hpp"
#include "log.hpp"
#include "mirbex/assistant/builtin.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::assistant {

// id, name and preset_agent_type are declared without a default, unlike the other fields.
MIRBEX_RECORD(BuiltinAssistant, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(name_i18n).default_value(),
              MIRBEX_FIELD(description).default_none(), MIRBEX_FIELD(description_i18n).default_value(),
              MIRBEX_FIELD(avatar).default_none(), MIRBEX_FIELD(preset_agent_type),
              MIRBEX_FIELD(enabled_skills).default_value(), MIRBEX_FIELD(custom_skill_names).default_value(),
              MIRBEX_FIELD(disabled_builtin_skills).default_value(), MIRBEX_FIELD(rule_file).default_none(),
              MIRBEX_FIELD(prompts).default_value(), MIRBEX_FIELD(prompts_i18n).default_value(),
              MIRBEX_FIELD(models).default_value());

MIRBEX_RECORD(BuiltinManifest, MIRBEX_FIELD(version).default_value(),
              MIRBEX_FIELD(assistants).default_value());

namespace {

// The warning in load spells this name out again, so a rename has to change both.
constexpr const char* kBuiltinPathVariable = "MIRBEX_BUILTIN_ASSISTANTS_PATH";

// The whole file as text; an error text of the system (or of its encoding).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is taken straight after the failed open, before another call can overwrite it.
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (!common::text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Unlike read_text_file it does not check for UTF-8, because avatars are binary. The regular-file
// test comes first, since some systems let a directory be opened as a stream.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Paths are compared byte for byte without normalisation, so "./assistants.json" would not be
// found. The pointer leads into the compiled-in table and stays valid for the whole run.
const detail::EmbeddedAsset* find_embedded(std::string_view path) {
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
    if (detail::kEmbeddedAssets[i].path == path) return &detail::kEmbeddedAssets[i];
  }
  return nullptr;
}

// The text of one parsed value, or the parse error (logged by the caller).
std::expected<BuiltinManifest, std::string> manifest_from_text(std::string_view text) {
  // parse_manifest_str and parse_manifest_bytes share this step and differ only in the message
  // they log.
  auto value = common::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_manifest_value(*value);
}

// The extension of the last path component (after its last dot, not its
// first character), in ASCII lower case.
std::optional<std::string> asset_extension(std::string_view path) {
  // "img/Cat.PNG" gives "png" and ".png" gives nothing, whereas "cat." gives an empty extension,
  // not an absent one.
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

// The old field is looked for in the raw JSON because BuiltinAssistant declares no such member, so
// the converted record could not show it. One record that has it refuses the whole manifest.
// Values of another shape pass this check and are left to read_json.
std::expected<BuiltinManifest, std::string> parse_manifest_value(const Json& value) {
  if (value.is_object()) {
    const auto assistants = value.find("assistants");
    if (assistants != value.end() && assistants->is_array()) {
      for (const auto& record : *assistants) {
        if (record.is_object() && record.contains("skill_file"))
          return std::unexpected("builtin assistant legacy field `skill_file` is no longer supported");
      }
    }
  }
  auto manifest = common::record::read_json<BuiltinManifest>(value);
  if (!manifest) return std::unexpected(std::move(manifest.error().message));
  return std::move(*manifest);
}

// The error ends in the log; the empty result makes from_manifest build a registry without
// assistants.
std::optional<BuiltinManifest> parse_manifest_str(std::string_view text) {
  auto manifest = manifest_from_text(text);
  if (manifest) return std::move(*manifest);
  builtin_logger()->error("Built-in manifest parse failed: {}", manifest.error());
  return std::nullopt;
}

std::optional<BuiltinManifest> parse_manifest_bytes(std::string_view bytes) {
  auto manifest = manifest_from_text(bytes);
  if (manifest) return std::move(*manifest);
  builtin_logger()->error("Embedded built-in manifest parse failed: {}", manifest.error());
  return std::nullopt;
}

// Without a manifest the registry is empty but still keeps its root.
BuiltinAssistantRegistry BuiltinAssistantRegistry::from_manifest(std::optional<std::filesystem::path> root,
                                                                 std::optional<BuiltinManifest> manifest) {
  BuiltinAssistantRegistry registry;
  registry.root_ = std::move(root);
  if (manifest) {
    for (auto& record : manifest->assistants) {
      // The id is copied out because the record itself is moved into the map in the next
      // statement. When an id occurs twice, the later record replaces the earlier one.
      std::string id = record.id;
      registry.by_id_.insert_or_assign(std::move(id), std::move(record));
    }
  }
  return registry;
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load() {
  const char* value = std::getenv(kBuiltinPathVariable);
  // An unset variable, or a value that is not UTF-8, selects the embedded assets without a
  // warning. An empty value or a path that does not exist selects them too, but is logged.
  if (value == nullptr || !common::text::is_valid_utf8(value)) return load_embedded();
  const std::filesystem::path dir(value);
  std::error_code ec;
  // Once the path exists there is no way back to the embedded assets: a folder without a readable
  // manifest gives an empty registry.
  if (!dir.empty() && std::filesystem::exists(dir, ec)) return load_from_dir(dir);
  builtin_logger()->warn(
      "MIRBEX_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to embedded assets");
  return load_embedded();
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_from_dir(const std::filesystem::path& dir) {
  const auto manifest_path = dir / "assistants.json";
  auto text = read_text_file(manifest_path);
  if (!text) {
    builtin_logger()->warn("Built-in manifest missing at {}: {}",
                           common::text::utf8_lossy(manifest_path.string()), text.error());
    return from_manifest(dir, std::nullopt);
  }
  return from_manifest(dir, parse_manifest_str(*text));
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_embedded() {
  // The embedded manifest is parsed on the first call only, and the language makes this
  // initialisation thread-safe. Later calls copy the result, even an empty one after an error, so
  // a failure is logged once.
  static const BuiltinAssistantRegistry parsed = [] {
    const auto* manifest = find_embedded("assistants.json");
    if (manifest == nullptr) {
      builtin_logger()->error("Embedded built-in manifest missing (assistants.json)");
      return from_manifest(std::nullopt, std::nullopt);
    }
    return from_manifest(std::nullopt, parse_manifest_bytes(manifest->bytes));
  }();
  return parsed;
}

// The pointers lead into by_id_ of this registry, so they must not be used after it is gone; a
// copy of the registry has records of its own.
std::vector<const BuiltinAssistant*> BuiltinAssistantRegistry::all() const {
  std::vector<const BuiltinAssistant*> out;
  out.reserve(by_id_.size());
  for (const auto& [id, record] : by_id_) out.push_back(&record);
  return out;
}

bool BuiltinAssistantRegistry::has(std::string_view id) const { return find(id) != nullptr; }

const BuiltinAssistant* BuiltinAssistantRegistry::find(std::string_view id) const {
  const auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &it->second;
}

// Gives nothing for an unknown id, a record without a rule file or an asset that is absent; it
// tries no other locale.
std::optional<std::string> BuiltinAssistantRegistry::rule_bytes(std::string_view id,
                                                                std::string_view locale) const {
  const auto* record = find(id);
  if (record == nullptr || !record->rule_file) return std::nullopt;
  std::string path = *record->rule_file;
  constexpr std::string_view kPlaceholder = "{locale}";
  for (auto at = path.find(kPlaceholder); at != std::string::npos; at = path.find(kPlaceholder, at)) {
    path.replace(at, kPlaceholder.size(), locale);
    // Continuing behind the inserted text keeps a locale that itself contains the placeholder from
    // being replaced without end. In "rules/{locale}.md" with "de-DE" the match is at 6 and the
    // search goes on at 11.
    at += locale.size();
  }
  return read_asset(path);
}

std::optional<AvatarAsset> BuiltinAssistantRegistry::avatar_asset(std::string_view id) const {
  const auto* record = find(id);
  if (record == nullptr || !record->avatar) return std::nullopt;
  const std::string& avatar = *record->avatar;
  // The same test as avatar_names_image in avatar.cpp, except that the text is not trimmed. An
  // emoji fails it and has no asset.
  const bool names_asset = avatar.find('/') != std::string::npos ||
                           (!avatar.starts_with('.') && asset_extension(avatar).has_value());
  if (!names_asset) return std::nullopt;
  auto bytes = read_asset(avatar);
  if (!bytes) return std::nullopt;
  // The extension may be absent here, because a path with a slash, such as "img/cat", is accepted
  // without one.
  return AvatarAsset{std::move(*bytes), asset_extension(avatar)};
}

std::optional<std::string> BuiltinAssistantRegistry::read_asset(std::string_view relative) const {
  // The source is chosen by root_ alone; an asset absent from the folder is not looked up in the
  // embedded table.
  if (!root_) {
    const auto* asset = find_embedded(relative);
    if (asset == nullptr) return std::nullopt;
    return std::string(asset->bytes);
  }
  return read_file_bytes(*root_ / std::filesystem::path(std::string(relative)));
}

}  // namespace mirbex::assistant
