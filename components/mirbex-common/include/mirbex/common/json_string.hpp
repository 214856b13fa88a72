#pragma once
// The one scanner of JSON string tokens. Every reader of JSON text in the
// tree steps over, checks and decodes its strings here: the common parser
// (json::parse and the record reader's located tree), the record reader's
// check of text it reads in place, and the package format's strict reader.
// A reader never scans strings by hand, so escapes, surrogate pairs, control
// characters and UTF-8 are judged the same way everywhere.
//
// A string is accepted as RFC 8259 writes it: the short escapes (\" \\ \/ \b
// \f \n \r \t), \uXXXX escapes of either case where a high surrogate is
// followed by an escaped low one and no low surrogate stands alone, no raw
// byte below 0x20, and well-formed UTF-8 (common/text.hpp).
//
//   // Check only: where the token ends.
//   auto end = common::json::scan_string(text, at);
//   if (!end) return fail(end.error().message, end.error().pos);
//
//   // Check and decode.
//   std::string value;
//   auto end = common::json::scan_string(text, at, &value);
//
//   // Check and decode for a reader that marks lone surrogates instead of
//   // refusing them (read as U+FFFD) and wants to hear of an escaped NUL.
//   common::json::StringNotes notes;
//   auto end = common::json::scan_string(text, at, &value, &notes);

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mirbex::common::json {

// Why a string token was refused, in the parser's words ("EOF while parsing
// a string", "invalid escape", "lone leading surrogate in hex escape",
// "unexpected end of hex escape", "control character (\u0000-\u001F) found
// while parsing a string", "invalid unicode code point"), and where: the
// 1-based position of the failing byte in the text, or the text's size when
// the text ends first.
struct StringFault {
  const char* message = "";
  std::size_t pos = 0;
};

// What a scan given a place for them noted.
struct StringNotes {
  // A low surrogate escape, or a high one not followed by the escape of a low
  // one, was read as U+FFFD.
  bool lone_surrogate = false;
  // An escape decoded to the NUL character.
  bool nul = false;
};

// Scans the string token that starts at text[at] (a '"'). Returns the offset
// just after its closing quote; when `out` is given, the token's decoded text
// is appended to it. When `notes` is given, a lone surrogate escape is read
// as U+FFFD instead of refused (its six characters alone: what follows is
// scanned on its own) and noted there, as is an escaped NUL.
std::expected<std::size_t, StringFault> scan_string(std::string_view text, std::size_t at,
                                                    std::string* out = nullptr, StringNotes* notes = nullptr);

}  // namespace mirbex::common::json
