#pragma once
// Assistant files in the work folder, and the stored form of avatars.
//
// Three folders: `assistant-rules` and `assistant-skills` ("{id}.{locale}.md",
// "{id}.md") and `assistant-avatars` ("{id}.{ext}", ext one of png, jpg,
// jpeg, webp, gif, svg; at most one per id is wanted). A file present on the
// disk only under another spelling of its name is never taken for the id's.
//
// A stored avatar is a pair: `avatar_type` ("none", "emoji", "builtin_asset",
// "user_asset") and `avatar_value` (the text, the built-in's asset path, or
// for a user asset the absolute path of its file or a URL kept as given).
// Clients fetch an image avatar at "/api/assistants/{id}/avatar".

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/assistant/error.hpp"
#include "mirbex/db/models/assistant.hpp"

namespace mirbex::assistant {

// In the order files are looked for and removed.
inline constexpr std::array<std::string_view, 6> kAvatarExtensions = {"png",  "jpg", "jpeg",
                                                                      "webp", "gif", "svg"};

// "{folder}/{id}.{locale}.md", or "{folder}/{id}.md" without a locale (or with
// an empty one); the id and the locale pass the path guard first.
AssistantResult<std::filesystem::path> assistant_md_path(const std::filesystem::path& folder,
                                                         std::string_view id,
                                                         std::optional<std::string_view> locale);

// The locale part of a rule file name of this id ("writer.en-US.md" and
// "writer" give "en-US"); none unless it is "{id}.{locale tag}.md".
std::optional<std::string> localized_rule_locale(std::string_view file_name, std::string_view id);

// The file's text; empty when it is missing, unreadable, not UTF-8 or on the
// disk only under another spelling of its name.
std::string read_file_or_empty(const std::filesystem::path& path);

// "{folder}/{id}.{extension}" for a valid id.
AssistantResult<std::filesystem::path> assistant_avatar_path(const std::filesystem::path& folder,
                                                             std::string_view id, std::string_view extension);

// Removes every avatar file of the id in the folder (not those present only
// under another spelling); failures other than a missing file are logged
// ("failed to remove {path}: {error}").
void remove_assistant_avatar_files(const std::filesystem::path& folder, std::string_view id);

// The first avatar file of the id in the folder that is a regular file
// (not a symbolic link) under exactly this spelling.
std::optional<std::filesystem::path> find_avatar_file_in(const std::filesystem::path& folder,
                                                         std::string_view id);

struct StoredAvatar {
  std::string type;  // "none", "emoji", "builtin_asset" or "user_asset"
  std::optional<std::string> value;

  bool operator==(const StoredAvatar&) const = default;
};

// The pair to store for an avatar text of a definition of `source`.
StoredAvatar serialize_avatar(std::string_view source, const std::optional<std::string>& avatar);

// The `avatar` of an assistant's response: image avatars as the avatar URL
// of the id (URLs and API paths unchanged), others as stored.
std::optional<std::string> avatar_display_value(const db::AssistantDefinitionRow& definition);

// The image format of avatar bytes by their signature: the extension they
// carry ("png", "jpg" for JPEG, "webp", "gif", "svg"), or none.
std::optional<std::string_view> sniff_image_format(std::string_view bytes);

// True when the bytes are an image of the format that `extension` names
// ("jpeg" and "jpg" alike).
bool bytes_match_extension(std::string_view bytes, std::string_view extension);

}  // namespace mirbex::assistant
