#pragma once
// The built-in assistants: read once at start-up from the manifest
// `assistants.json` of an asset folder, immutable afterwards.
//
// The asset folder is either compiled into the executable (embedded mode) or
// the directory that MIRBEX_BUILTIN_ASSISTANTS_PATH names (directory mode),
// which replaces the embedded folder as a whole. The manifest is
//
//   {"version": "1.0.0", "assistants": [ {BuiltinAssistant}, ... ]}
//
// and each record names its rule file template ("rules/x.{locale}.md") and its
// avatar ("avatars/x.jpg") by paths relative to the folder's root. A manifest
// that breaks any typing rule (a required key missing, a list or map given as
// null, the retired key `skill_file` in any record) is refused whole: the
// registry then holds no assistant, which is logged and never fails the start.
//
// In directory mode the rule and avatar files are read at each call, so edits
// show at the next request; the manifest is read once.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::assistant {

using I18nText = std::map<std::string, std::string>;
using I18nTextList = std::map<std::string, std::vector<std::string>>;

struct BuiltinAssistant {
  std::string id;
  std::string name;
  I18nText name_i18n;
  std::optional<std::string> description;
  I18nText description_i18n;
  // A path of an image in the asset folder, or another value such as an emoji.
  std::optional<std::string> avatar;
  std::string preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> disabled_builtin_skills;
  // "{locale}" stands for the locale tag.
  std::optional<std::string> rule_file;
  std::vector<std::string> prompts;
  I18nTextList prompts_i18n;
  std::vector<std::string> models;

  bool operator==(const BuiltinAssistant&) const = default;
};
MIRBEX_RECORD_DECL(BuiltinAssistant);

struct BuiltinManifest {
  std::string version;
  std::vector<BuiltinAssistant> assistants;

  bool operator==(const BuiltinManifest&) const = default;
};
MIRBEX_RECORD_DECL(BuiltinManifest);

// A built-in's avatar image: its bytes and the extension of its path in ASCII
// lower case (none when the path has none).
struct AvatarAsset {
  std::string bytes;
  std::optional<std::string> extension;
};

// The manifest read from a parsed value; the reader's description of the
// first fault, or "builtin assistant legacy field `skill_file` is no longer
// supported".
std::expected<BuiltinManifest, std::string> parse_manifest_value(const Json& value);
// The manifest from its text (one JSON value, only white space after it);
// nothing after logging "Built-in manifest parse failed: {}" (directory mode)
// or "Embedded built-in manifest parse failed: {}" (parse_manifest_bytes).
std::optional<BuiltinManifest> parse_manifest_str(std::string_view text);
std::optional<BuiltinManifest> parse_manifest_bytes(std::string_view bytes);

class BuiltinAssistantRegistry {
 public:
  // From the source that MIRBEX_BUILTIN_ASSISTANTS_PATH selects: embedded when
  // it is unset or not valid UTF-8; the directory when something exists at
  // its path (final, even when its manifest is missing or bad); else embedded
  // after the warning "MIRBEX_BUILTIN_ASSISTANTS_PATH points to missing
  // directory; falling back to embedded assets".
  static BuiltinAssistantRegistry load();
  static BuiltinAssistantRegistry load_from_dir(const std::filesystem::path& dir);
  // The assets compiled into the program, read once per process (the first
  // call parses them; it may come from any thread) and copied from then on.
  static BuiltinAssistantRegistry load_embedded();

  // Every record once, in no defined order.
  std::vector<const BuiltinAssistant*> all() const;
  // Exactly this id, byte for byte.
  bool has(std::string_view id) const;
  const BuiltinAssistant* find(std::string_view id) const;
  bool empty() const { return by_id_.empty(); }
  std::size_t size() const { return by_id_.size(); }

  // The rule file of the id for the locale ("{locale}" replaced in the
  // template); the locale must have passed validate_locale.
  std::optional<std::string> rule_bytes(std::string_view id, std::string_view locale) const;
  std::optional<AvatarAsset> avatar_asset(std::string_view id) const;
  // A file of the asset folder by its relative path.
  std::optional<std::string> read_asset(std::string_view relative) const;

  // Directory mode: the folder; embedded mode: none.
  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  BuiltinAssistantRegistry() = default;
  static BuiltinAssistantRegistry from_manifest(std::optional<std::filesystem::path> root,
                                                std::optional<BuiltinManifest> manifest);

  std::optional<std::filesystem::path> root_;
  std::unordered_map<std::string, BuiltinAssistant> by_id_;
};

}  // namespace mirbex::assistant
