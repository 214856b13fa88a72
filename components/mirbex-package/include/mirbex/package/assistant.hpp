#pragma once
// The assistant package: a zip holding `manifest.json`, one persona text per
// locale under `personas/` and at most one avatar (`avatar.png` or
// `avatar.jpg`).
//
// `inspect_assistant_package` decides whether untrusted bytes are a package
// and answers exactly one `RejectCode` when they are not; the codes, their
// order and their texts are what clients see. `write_assistant_package`
// writes the one canonical archive of given contents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/package/json.hpp"

namespace mirbex::package {

inline constexpr std::size_t kPackageMaxBytes = 2 * 1024 * 1024;
inline constexpr std::uint16_t kPackageMaxEntries = 24;
inline constexpr std::size_t kPackageMaxPersonas = 16;
inline constexpr std::size_t kManifestMaxBytes = 256 * 1024;
inline constexpr std::size_t kPersonaMaxBytes = 64 * 1024;
inline constexpr std::size_t kAvatarMaxBytes = 512 * 1024;

// In testing order; the order is also the numeric value.
enum class RejectCode : std::uint8_t {
  archive_too_large,
  archive_invalid,
  archive_unsupported,
  too_many_entries,
  entry_path_unsafe,
  entry_symlink,
  entry_not_allowed,
  entry_duplicate,
  entry_too_large,
  manifest_missing,
  persona_missing,
  manifest_invalid,
  manifest_field_invalid,
  persona_invalid,
  avatar_invalid,
};

// The snake_case text of a code, as clients see it.
std::string_view reject_code_text(RejectCode code);

using LocalizedTexts = std::vector<std::pair<std::string, std::string>>;
using LocalizedPrompts = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Author {
  std::string id;
  std::string name;
  friend bool operator==(const Author&, const Author&) = default;
};

enum class SkillSource { store, builtin };

struct SkillRef {
  std::string id;
  SkillSource source = SkillSource::store;
  friend bool operator==(const SkillRef&, const SkillRef&) = default;
};

struct Manifest {
  std::string id;
  std::string version;
  LocalizedTexts name;
  std::optional<LocalizedTexts> description;
  std::optional<LocalizedPrompts> prompts;
  Author author;
  std::optional<std::vector<SkillRef>> skills;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::string> min_app_version;

  Json to_json() const;
  std::string to_canonical_bytes() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Persona {
  std::string locale;
  std::string text;
  friend bool operator==(const Persona&, const Persona&) = default;
};

struct Avatar {
  std::string bytes;
  bool jpeg = false;  // else PNG
  friend bool operator==(const Avatar&, const Avatar&) = default;
};

struct AssistantPackage {
  Manifest manifest;
  std::vector<Persona> personas;  // ordered by locale (byte order)
  std::optional<Avatar> avatar;
};

std::expected<AssistantPackage, RejectCode> inspect_assistant_package(std::string_view bytes);

std::optional<std::string> write_assistant_package(
    const Manifest& manifest, const std::vector<std::pair<std::string, std::string>>& personas,
    const std::optional<Avatar>& avatar);

// A PNG or JPEG whose header gives 1 to 1024 pixels in each direction.
bool avatar_is_valid(bool jpeg, std::string_view bytes);

// Reads a manifest: `manifest_invalid` when it is not strict JSON (depth 8)
// or not an object, `manifest_field_invalid` for any breach of the schema.
std::expected<Manifest, RejectCode> parse_manifest(std::string_view bytes);

}  // namespace mirbex::package
