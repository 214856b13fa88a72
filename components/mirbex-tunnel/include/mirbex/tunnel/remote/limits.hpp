#pragma once
// The text limits of everything a phone is shown: characters are Unicode
// scalar values of UTF-8 text, and no cut ever splits one.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirbex::tunnel::remote::limits {

// U+2026, put where a text was cut.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A copy without its U+0000 characters; nothing else changes.
std::string clean(std::string_view text);

// The cleaned text; when it has more than `n` characters, its first n − 1
// followed by "…" (with n = 0 a non-empty text becomes "…").
std::string truncate_chars(std::string_view text, std::size_t n);

// The same from the other end: "…" followed by the last n − 1 characters.
// For texts whose end matters more than their start (folder paths).
std::string truncate_chars_start(std::string_view text, std::size_t n);

// The whole text when it has at most `n` bytes; otherwise its longest
// prefix of at most n bytes that ends on a character boundary (maybe empty).
std::string_view prefix_on_boundary(std::string_view text, std::size_t n);

// Every "\r\n" becomes one space, then every other "\n" and "\r" one space.
// No trimming, no collapsing of spaces.
std::string one_line(std::string_view text);

}  // namespace mirbex::tunnel::remote::limits
