#pragma once
// The path a device asks for below a root: components separated by "/",
// each a well-spelled name, none hidden.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/confined_fs/refusal.hpp"

namespace mirbex::confined_fs {

inline constexpr std::size_t kMaxRequestPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxNameChars = 255;

// A name is Malformed when it is longer than 1024 bytes, holds fewer than 1
// or more than 255 characters (or is not UTF-8), is "." or "..", or holds a
// control character (U+0000 to U+001F, U+007F) or one of " * / : < > ? \ |.
// A name that starts with "." passes: callers refuse it on their own.
std::expected<void, PathRefusal> check_spelling(std::string_view name);

struct RequestPath {
  // The components in order; empty for the root itself.
  std::vector<std::string> components;

  // Splits `text` at every "/" (an empty piece is Malformed, so no leading,
  // trailing or doubled "/"); every piece must pass check_spelling before
  // any is refused as Hidden. The empty text is the root when `allow_empty`,
  // else Malformed; a text over 4096 bytes is Malformed.
  static std::expected<RequestPath, PathRefusal> parse(std::string_view text, bool allow_empty);

  // The components joined with "/" ("" for the root).
  std::string joined() const;
};

}  // namespace mirbex::confined_fs
