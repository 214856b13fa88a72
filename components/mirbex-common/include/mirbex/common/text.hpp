#pragma once
// Text primitives shared by every component: UTF-8 decoding, validation and
// encoding, hexadecimal and percent encodings, ASCII case.
//
// UTF-8 is read strictly, as Unicode defines it: no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF. An ill-formed part
// is the longest start of a sequence that could still have become well formed
// (at least one byte); replacing each such part by one U+FFFD is the practice
// that Unicode recommends and that the WHATWG decoders follow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::common::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of UTF-8 decoding.
struct Utf8Step {
  char32_t code_point = kReplacementCharacter;  // the character; U+FFFD when not `ok`
  std::size_t length = 0;                       // bytes taken: the character's or the ill-formed part's
  bool ok = false;
  bool truncated = false;  // ill-formed only because the text ends inside a well-begun sequence
};

// Decodes the character that starts at byte `pos` (below `s.size()`).
Utf8Step decode_utf8(std::string_view s, std::size_t pos) noexcept;

// The first ill-formed part of a text.
struct Utf8Fault {
  std::size_t index = 0;              // its byte offset
  std::optional<std::size_t> length;  // its length in bytes; absent when the text ends inside it
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of `cp`; a value that is no Unicode scalar value (a
// surrogate or above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The bytes as text, each ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- hexadecimal

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, -1 for any other byte.
int hex_value(char c) noexcept;

// Two lower-case hexadecimal digits per byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// The bytes of an even number of hexadecimal digits of either case; nothing
// for an odd length or any other character.
std::optional<std::string> hex_decode(std::string_view digits);

// ---- percent encoding

// Every "%" followed by two hexadecimal digits becomes that byte; everything
// else, a "%" without two digits after it included, is kept as it is.
std::string percent_decode(std::string_view text);

// As `percent_decode`, but nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// ---- ASCII case

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string ascii_lower(std::string_view s);

}  // namespace mirbex::common::text
