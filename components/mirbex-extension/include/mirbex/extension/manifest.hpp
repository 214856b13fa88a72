#pragma once
// The extension manifest: its file, "$file:" references, key normalisation,
// reading and validation.
//
// Reading runs in a fixed order: JSON parsing, "$file:" resolution (only
// when a folder is given), key normalisation (camelCase and older keys moved
// to snake_case; only for a top-level object), the records (types.hpp), then
// validate_manifest.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/extension/error.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

inline constexpr std::string_view kManifestFileName = "mirbex-extension.json";
inline constexpr std::string_view kLegacyManifestFileName = "tolv-extension.json";
// Names may not start with these, in any letter case.
inline constexpr std::string_view kReservedNamePrefixes[] = {"mirbex-", "tolv-", "internal-", "builtin-",
                                                             "system-"};

// The folder's "mirbex-extension.json" when anything exists there, else its
// "tolv-extension.json" when that exists, else the first path.
std::filesystem::path resolve_manifest_path(const std::filesystem::path& folder);

// Reads a manifest from the bytes of its file. With `folder`, "$file:" values
// are replaced by the files they name inside it; without, they stay text.
std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(
    std::string_view content, const std::optional<std::filesystem::path>& folder);

// A non-empty name without a reserved prefix and a non-empty semantic version.
std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest);

// Replaces every "$file:<path>" string of `value` (not keys) by the file it
// names inside `folder`: JSON files (".json", ".jsonc", ".json5") as their
// value, resolved in turn; others as text without trailing line feeds.
// `visited` holds the files on the current chain of references.
std::expected<Json, ExtensionError> resolve_file_refs(Json value, const std::filesystem::path& folder,
                                                      std::set<std::filesystem::path>& visited);

// Moves member `from` of `object` to `to`; when `to` is already there, `from`
// is dropped.
void move_key(Json& object, std::string_view from, std::string_view to);

// The key moves of an assistant or agent declaration: avatar -> icon,
// systemPrompt -> system_prompt, contextFile -> context as "@file:<path>".
void normalize_assistant(Json& value);

// All key moves of a manifest object, nested records included.
void normalize_manifest_keys(Json& manifest);

}  // namespace mirbex::extension
