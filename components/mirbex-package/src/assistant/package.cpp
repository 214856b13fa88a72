// Inspection and writing of whole package archives.

#include <algorithm>
#include <unordered_set>

#include "mirbex/common/text.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/text.hpp"
#include "mirbex/package/zip.hpp"

namespace mirbex::package {
namespace {

// Checks a whole package archive and builds one from its parts. `inspect_assistant_package` works
// in three stages: names, types and declared sizes from the directory, then the bytes of the
// entries, then their content. The first failure ends the inspection, so the order of the checks
// decides which RejectCode is reported for an archive with several faults. Writing assembles the
// same entry names and leaves the layout to `write_canonical_zip`.
constexpr std::string_view kPersonaFolder = "personas/";
constexpr std::string_view kPersonaSuffix = ".md";
constexpr std::uint16_t kModeTypeMask = 0xF000;
constexpr std::uint16_t kModeRegular = 0x8000;
constexpr std::uint16_t kModeDirectory = 0x4000;

RejectCode from_zip_failure(ZipFailure failure) {
  switch (failure) {
    case ZipFailure::TooLarge:
      return RejectCode::archive_too_large;
    case ZipFailure::Invalid:
      return RejectCode::archive_invalid;
    case ZipFailure::Unsupported:
      return RejectCode::archive_unsupported;
    case ZipFailure::TooManyEntries:
      return RejectCode::too_many_entries;
    case ZipFailure::EntryTooLarge:
      return RejectCode::entry_too_large;
  }
  // Reached only by a value outside the enumerators; it still yields a refusal.
  return RejectCode::archive_invalid;
}

// True for an empty name, a backslash, a NUL, a leading "/", a drive prefix such as "C:", or a
// ".." part.
bool is_unsafe_name(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.front() == '/') {
    return true;
  }
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return true;
  std::size_t start = 0;
  // The `<=` admits the empty part after a trailing slash, where `substr` at the end is still
  // valid. For "a/.." the parts are "a" and "..", which is refused; "a..b" is one part and passes.
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

enum class MemberKind { folder, avatar_png, avatar_jpg, manifest, persona };

// Compares exact bytes, so "Manifest.json" is not a member. `locale` is written only when the
// result is persona.
std::optional<MemberKind> classify(std::string_view name, std::string& locale) {
  if (name == kPersonaFolder) return MemberKind::folder;
  if (name == "avatar.png") return MemberKind::avatar_png;
  if (name == "avatar.jpg") return MemberKind::avatar_jpg;
  if (name == "manifest.json") return MemberKind::manifest;
  // 12 is the 9 bytes of the prefix plus the 3 of the suffix, so the subtraction below cannot
  // wrap. "personas/en.md" leaves "en".
  if (!common::text::is_valid_utf8(name) || name.size() < 12 || !name.starts_with(kPersonaFolder) ||
      !name.ends_with(kPersonaSuffix)) {
    return std::nullopt;
  }
  const auto middle =
      name.substr(kPersonaFolder.size(), name.size() - kPersonaFolder.size() - kPersonaSuffix.size());
  if (!is_locale_name(middle)) return std::nullopt;
  locale.assign(middle);
  return MemberKind::persona;
}

// Returns the reason for refusal, so an empty result means accepted. The byte order mark needs its
// own test because it is valid UTF-8, and `is_blank` comes last because it expects valid UTF-8.
std::optional<RejectCode> persona_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || !common::text::is_valid_utf8(text) ||
      text.find('\0') != std::string_view::npos || is_blank(text)) {
    return RejectCode::persona_invalid;
  }
  return std::nullopt;
}

}  // namespace

std::string_view reject_code_text(RejectCode code) {
  switch (code) {
    case RejectCode::archive_too_large:
      return "archive_too_large";
    case RejectCode::archive_invalid:
      return "archive_invalid";
    case RejectCode::archive_unsupported:
      return "archive_unsupported";
    case RejectCode::too_many_entries:
      return "too_many_entries";
    case RejectCode::entry_path_unsafe:
      return "entry_path_unsafe";
    case RejectCode::entry_symlink:
      return "entry_symlink";
    case RejectCode::entry_not_allowed:
      return "entry_not_allowed";
    case RejectCode::entry_duplicate:
      return "entry_duplicate";
    case RejectCode::entry_too_large:
      return "entry_too_large";
    case RejectCode::manifest_missing:
      return "manifest_missing";
    case RejectCode::persona_missing:
      return "persona_missing";
    case RejectCode::manifest_invalid:
      return "manifest_invalid";
    case RejectCode::manifest_field_invalid:
      return "manifest_field_invalid";
    case RejectCode::persona_invalid:
      return "persona_invalid";
    case RejectCode::avatar_invalid:
      return "avatar_invalid";
  }
  return "archive_invalid";
}

std::expected<AssistantPackage, RejectCode> inspect_assistant_package(std::string_view bytes) {
  using std::unexpected;
  auto directory = read_directory(bytes, ZipLimits{kPackageMaxBytes, kPackageMaxEntries});
  if (!directory) return unexpected(from_zip_failure(directory.error()));

  // These pointers, and the views in `seen`, refer to entries held by `directory`, which must stay
  // unchanged and in place until the last read.
  const ZipEntry* manifest_entry = nullptr;
  const ZipEntry* avatar_entry = nullptr;
  bool avatar_jpeg = false;
  std::size_t avatars = 0;
  std::vector<std::pair<std::string, const ZipEntry*>> persona_entries;
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : directory->entries()) {
    // Comes before `classify`, so that "../x" is reported as an unsafe path and not merely as a
    // name that is not allowed.
    if (is_unsafe_name(entry.name)) return unexpected(RejectCode::entry_path_unsafe);
    const std::uint16_t type = entry.unix_mode() & kModeTypeMask;
    // Type 0 means that the archive gives no Unix file type. A link with mode 0xA1FF has type
    // 0xA000 and is refused, and so are devices and pipes, under the same code.
    if (type != 0 && type != kModeRegular && type != kModeDirectory)
      return unexpected(RejectCode::entry_symlink);
    std::string locale;
    const auto kind = classify(entry.name, locale);
    if (!kind) return unexpected(RejectCode::entry_not_allowed);
    if (!seen.insert(entry.name).second) return unexpected(RejectCode::entry_duplicate);
    switch (*kind) {
      case MemberKind::folder:
        // Both sizes must be zero, so a folder entry cannot carry data, not even compressed bytes
        // that claim to inflate to nothing.
        if (entry.uncompressed_size != 0 || entry.compressed_size != 0)
          return unexpected(RejectCode::entry_too_large);
        break;
      case MemberKind::manifest:
        // The declared size is tested while still in the directory pass, so an oversized entry is
        // refused before anything is inflated.
        if (entry.uncompressed_size > kManifestMaxBytes) return unexpected(RejectCode::entry_too_large);
        manifest_entry = &entry;
        break;
      case MemberKind::avatar_png:
      case MemberKind::avatar_jpg:
        if (entry.uncompressed_size > kAvatarMaxBytes) return unexpected(RejectCode::entry_too_large);
        ++avatars;
        avatar_entry = &entry;
        avatar_jpeg = *kind == MemberKind::avatar_jpg;
        break;
      case MemberKind::persona:
        if (entry.uncompressed_size > kPersonaMaxBytes) return unexpected(RejectCode::entry_too_large);
        persona_entries.emplace_back(std::move(locale), &entry);
        break;
    }
  }
  // avatar.png and avatar.jpg differ in name and both pass the duplicate test; only this count
  // refuses the pair.
  if (avatars > 1) return unexpected(RejectCode::avatar_invalid);
  if (!manifest_entry) return unexpected(RejectCode::manifest_missing);
  if (persona_entries.empty()) return unexpected(RejectCode::persona_missing);
  if (persona_entries.size() > kPackageMaxPersonas) return unexpected(RejectCode::too_many_entries);

  // All entries are read before any content is judged: a damaged avatar gives an archive code even
  // if the manifest is invalid too.
  auto manifest_bytes = directory->read_entry(*manifest_entry, kManifestMaxBytes);
  if (!manifest_bytes) return unexpected(from_zip_failure(manifest_bytes.error()));
  std::vector<Persona> personas;
  personas.reserve(persona_entries.size());
  for (const auto& [locale, entry] : persona_entries) {
    auto text = directory->read_entry(*entry, kPersonaMaxBytes);
    if (!text) return unexpected(from_zip_failure(text.error()));
    personas.push_back(Persona{locale, std::move(*text)});
  }
  std::optional<Avatar> avatar;
  if (avatar_entry) {
    auto image = directory->read_entry(*avatar_entry, kAvatarMaxBytes);
    if (!image) return unexpected(from_zip_failure(image.error()));
    avatar = Avatar{std::move(*image), avatar_jpeg};
  }

  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return unexpected(manifest.error());
  for (const auto& persona : personas) {
    if (auto refused = persona_text(persona.text)) return unexpected(*refused);
  }
  if (avatar && !avatar_is_valid(avatar->jpeg, avatar->bytes)) return unexpected(RejectCode::avatar_invalid);

  // Makes the result independent of the order in the archive. Locales are unique here because the
  // entry names are, so no ties arise.
  std::sort(personas.begin(), personas.end(),
            [](const Persona& a, const Persona& b) { return a.locale < b.locale; });
  return AssistantPackage{std::move(*manifest), std::move(personas), std::move(avatar)};
}

// Checks neither locales nor contents. The result is empty when `write_canonical_zip` refuses, for
// instance when two personas share a locale and so get equal names.
std::optional<std::string> write_assistant_package(
    const Manifest& manifest, const std::vector<std::pair<std::string, std::string>>& personas,
    const std::optional<Avatar>& avatar) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(personas.size() + 2);
  entries.emplace_back("manifest.json", manifest.to_canonical_bytes());
  for (const auto& [locale, text] : personas) {
    entries.emplace_back(std::string(kPersonaFolder) + locale + std::string(kPersonaSuffix), text);
  }
  if (avatar) entries.emplace_back(avatar->jpeg ? "avatar.jpg" : "avatar.png", avatar->bytes);
  return write_canonical_zip(std::move(entries));
}

}  // namespace mirbex::package
