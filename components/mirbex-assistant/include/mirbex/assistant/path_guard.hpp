#pragma once
// The rules that keep every assistant id and rule locale one harmless
// file-name component on any desktop file system. Pure functions on text;
// every refusal is logged at warning level (logger
// "mirbex_assistant::path_guard") before the error is returned.
//
// Reasons, in the order they are checked:
//   validate_assistant_id   "must not be empty", "must not be a reserved
//                           device name", then the reasons of
//                           unsafe_component_reason
//   unsafe_component_reason "must not contain a path separator", "must not
//                           contain '..'", "must not contain ':'", "must not
//                           contain control characters"
//   validate_new_assistant_id  validate_assistant_id, then "must not be
//                           longer than 200 bytes", "must not contain '.'",
//                           "must not contain whitespace", then the reserved
//                           prefixes
//   new_id_length_reason    "must not be longer than 200 bytes"
//   reserved_prefix_reason  the 'local-' and 'store-' reasons (folded, so
//                           'Store-x' is refused too)
//
// The length rule keeps every file name built from a new id
// ("{id}.{locale}.md", "{id}.jpeg") within the 255 bytes a file name may
// have. It applies to ids given to new assistants (create, import) only: an
// id that is already stored stays usable whatever its length, so that an
// assistant an older version kept can still be read, changed and deleted.

#include <cstddef>
#include <optional>
#include <string_view>

#include "mirbex/assistant/error.hpp"

namespace mirbex::assistant {

// The longest assistant id, in bytes.
inline constexpr std::size_t kMaxAssistantIdBytes = 200;

std::optional<std::string_view> unsafe_component_reason(std::string_view text);

// An absent or empty locale passes; otherwise BadRequest "Invalid locale: {reason}".
AssistantResult<> validate_locale(std::optional<std::string_view> locale);

// BadRequest "Invalid assistant id: {reason}".
AssistantResult<> validate_assistant_id(std::string_view id);

// The longest id a new assistant may get (kMaxAssistantIdBytes).
std::optional<std::string_view> new_id_length_reason(std::string_view id);

std::optional<std::string_view> reserved_prefix_reason(std::string_view id);

// For ids chosen for a new assistant: BadRequest "Invalid assistant id: {reason}".
AssistantResult<> validate_new_assistant_id(std::string_view id);

// The refusal of a file write whose name, built from a stored id, is longer
// than the file system takes (ENAMETOOLONG): BadRequest "Invalid assistant
// id: too long for the name of its file", logged like the other refusals.
AssistantError file_name_too_long(std::string_view id);

}  // namespace mirbex::assistant
