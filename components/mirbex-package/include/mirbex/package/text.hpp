#pragma once
// Small predicates over versions, identifiers, locale names and text shown to
// users. The character classes are part of the package and catalog formats:
// a reader with another class accepts other files. Every check is a single
// pass without allocation, never fails, and trims, folds or normalises
// nothing. Identifier checks are ASCII only; text checks count Unicode
// scalar values and expect valid UTF-8.

#include <cstddef>
#include <string_view>

namespace mirbex::package {

// Three parts separated by ".", each 1 to 5 ASCII digits, no leading zero
// except a single "0".
bool is_version(std::string_view text) noexcept;

// "en", "en-US", "zh-Hant" or "zh-Hans-CN": a lower-case language, then an
// optional script (Xxxx) and an optional upper-case region, in that order.
bool is_locale_name(std::string_view text) noexcept;

// 1 to 48 bytes of a-z, 0-9 and "-", starting and ending with a letter or
// digit.
bool is_item_id_shape(std::string_view text) noexcept;

// con, prn, aux, nul, com0-com9 and lpt0-lpt9 (exact bytes).
bool is_reserved_device_name(std::string_view text) noexcept;

// Controls (TAB, LF and CR excepted), format and filler characters,
// variation selectors, tags and noncharacters.
bool is_invisible_or_format(char32_t c) noexcept;
std::size_t count_invisible(std::string_view text) noexcept;

// A non-empty text of at most `max_chars` characters with at least one
// visible character and no line or paragraph separator, control or
// bidirectional override; TAB and LF only when `allow_tab_lf`.
bool is_display_text(std::string_view text, std::size_t max_chars, bool allow_tab_lf) noexcept;

// Only white space (Unicode White_Space plus U+FEFF), or nothing.
bool is_blank(std::string_view text) noexcept;

}  // namespace mirbex::package
