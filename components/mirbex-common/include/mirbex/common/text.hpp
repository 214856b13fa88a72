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

// The bytes as text, each ill-formed part replaced by U+FFFD. Every caller
// that turns outside bytes into text goes through here, so the same bytes give
// the same text everywhere.
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The number of bytes at the end of `bytes` (0 to 3) that begin a character
// the text does not finish: a decoder of text that arrives in pieces keeps
// them back until the next piece.
std::size_t utf8_unfinished_tail(std::string_view bytes) noexcept;

// Decodes one piece of a text that arrives in pieces, as `append_utf8_lossy`
// does the whole: a character split between pieces is decoded whole. `pending`
// holds the bytes kept back from the previous piece and, after the call, those
// kept back from this one.
void append_utf8_lossy_piece(std::string& out, std::string& pending, std::string_view bytes);

// The code points of the text, each ill-formed part one U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

// ---- characters and boundaries
//
// A character here is a well-formed sequence or one ill-formed part (what
// lossy decoding turns into one U+FFFD); a boundary is an offset where a
// character starts, or the end of the text. Cutting at a boundary never
// splits a character, nor makes two replacement characters of one.

// The boundary at or before `pos`, and at or after it (`pos` past the end
// counts as the end).
std::size_t utf8_floor(std::string_view s, std::size_t pos) noexcept;
std::size_t utf8_ceil(std::string_view s, std::size_t pos) noexcept;

// The longest prefix, or suffix, of at most `max_bytes` bytes that ends, or
// starts, at a boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;
std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes) noexcept;

// `utf8_prefix(text, max_bytes)`, followed by `marker` when anything was cut.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes, std::string_view marker = {});

// A value from outside as a refusal or a log line quotes it: by its start
// only. Whole when it is at most kQuotedStartBytes bytes long, else its
// start (never cut inside a character) and "..."; an ill-formed UTF-8 part
// is shown as U+FFFD. Every text that names a value it refuses ("unknown
// time zone '...'", "conversation not found: ...") quotes it through this.
inline constexpr std::size_t kQuotedStartBytes = 128;
std::string quoted_start(std::string_view value);

// The number of characters of the text.
std::size_t utf8_length(std::string_view s) noexcept;

// The first, or last, `count` characters of the text (all of it when it has
// no more).
std::string_view utf8_first_chars(std::string_view s, std::size_t count) noexcept;
std::string_view utf8_last_chars(std::string_view s, std::size_t count) noexcept;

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
