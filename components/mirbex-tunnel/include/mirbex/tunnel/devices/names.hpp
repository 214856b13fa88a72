#pragma once
// Names shown to people: a phone's offered name and the desktop's name,
// without invisible or control characters.

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::tunnel {

inline constexpr std::size_t kMaxNameChars = 64;

// The name without control and invisible formatting characters, trimmed of
// Unicode white space; nothing when the text has more than 64 characters
// (counted before anything is removed). Ill-formed UTF-8 counts and is kept
// as U+FFFD.
std::optional<std::string> clean_name(std::string_view text);

// clean_name, with `fallback` for a name that leaves nothing visible.
std::optional<std::string> sanitize_device_name(std::string_view name, std::string_view fallback);

}  // namespace mirbex::tunnel
