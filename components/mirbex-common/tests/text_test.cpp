/*
 * Pins down the UTF-8, hex, percent-decoding and ASCII helpers with tables of inputs and expected
 * results, many of them ill-formed or right at a boundary. The single decoding step comes first.
 * The tests after it expect fault search, lossy decoding, counting and cutting to split ill-formed
 * bytes into the same parts as that step, so a change to its length shows up in several tables. No
 * state is shared between tests, and the input is printed with a failing row so that it can be
 * found.
 */
#include "mirbex/common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace mirbex::common::text;

namespace {

TEST(Utf8, DecodesOneStep) {
  struct Case {
    // A std::string rather than a plain literal, because one case is a single zero byte and needs
    // its length given.
    std::string bytes;
    bool ok;
    char32_t code_point;  // checked when ok
    // On failure this is the size of the ill-formed part, which tells a caller how far to skip.
    // For E2 82 followed by "A" it is 2, so decoding resumes at the "A".
    std::size_t length;
    // Set only when the text ends while its bytes could still grow into a character. E2 82 alone
    // is truncated, while E2 82 followed by "A" is just ill-formed.
    bool truncated;
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow it:
  // "\xc2A" would be read as one oversized escape, not as a byte and a letter.
  const Case cases[] = {
      {"A", true, U'A', 1, false},
      {std::string("\0", 1), true, 0, 1, false},
      {"\x7f", true, 0x7F, 1, false},
      // The first and last value of each length.
      {"\xc2\x80", true, 0x80, 2, false},
      {"\xdf\xbf", true, 0x7FF, 2, false},
      {"\xe0\xa0\x80", true, 0x800, 3, false},
      {"\xef\xbf\xbf", true, 0xFFFF, 3, false},
      {"\xf0\x90\x80\x80", true, 0x10000, 4, false},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4, false},
      // Around the surrogates.
      {"\xed\x9f\xbf", true, 0xD7FF, 3, false},
      {"\xee\x80\x80", true, 0xE000, 3, false},
      {"\u20acx", true, 0x20AC, 3, false},
      // Overlong forms: the first byte alone is the ill-formed part.
      {"\xc0\x80", false, 0, 1, false},
      {"\xc1\xbf", false, 0, 1, false},
      {"\xe0\x80\x80", false, 0, 1, false},
      {"\xe0\x9f\xbf", false, 0, 1, false},
      {"\xf0\x8f\xbf\xbf", false, 0, 1, false},
      // Surrogates.
      {"\xed\xa0\x80", false, 0, 1, false},
      {"\xed\xbf\xbf", false, 0, 1, false},
      // Above U+10FFFF, and bytes that never start a character.
      {"\xf4\x90\x80\x80", false, 0, 1, false},
      {"\xf5\x80\x80\x80", false, 0, 1, false},
      {"\xff", false, 0, 1, false},
      {"\x80", false, 0, 1, false},
      {"\xbf\x80", false, 0, 1, false},
      // A sequence broken off by another byte, or by the end of the text.
      {"\xc2"
       "A",
       false, 0, 1, false},
      {"\xe2\x82"
       "A",
       false, 0, 2, false},
      {"\xf0\x9f\x98"
       "A",
       false, 0, 3, false},
      {"\xc2", false, 0, 1, true},
      {"\xe2\x82", false, 0, 2, true},
      {"\xf0\x9f\x98", false, 0, 3, true},
      {"\xf4\x8f", false, 0, 2, true},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8(c.bytes, 0);
    EXPECT_EQ(step.ok, c.ok) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.truncated, c.truncated) << ::testing::PrintToString(c.bytes);
    // A failed step must still hand back U+FFFD, so a caller can append the code point without
    // looking at ok.
    EXPECT_EQ(step.code_point, c.ok ? c.code_point : kReplacementCharacter)
        << ::testing::PrintToString(c.bytes);
    // The whole text can be judged by one step only if that step covers it. C0 80 stops after 1 of
    // 2 bytes and is left out here.
    if (c.length == c.bytes.size()) {
      EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
    }
  }
  // Decoding starts at the position given.
  const std::string text = "a\xc3\xa9";
  // Byte 1 starts the two-byte character, while byte 2 is its continuation byte and cannot be
  // decoded from there.
  EXPECT_EQ(decode_utf8(text, 1).code_point, U'\u00e9');
  EXPECT_FALSE(decode_utf8(text, 2).ok);
}

TEST(Utf8, FirstFault) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> index;  // absent: valid
    // Absent beside a present index means the text ends inside a character, so more input could
    // still mend it. A present length is the number of bytes that are wrong whatever follows.
    std::optional<std::size_t> length;
  };
  // The ASCII runs of 7, 8, 15 and 16 bytes put the fault on either side of a multiple of eight,
  // where a scan taking several bytes at a time could miscount. In the last row the index is 5 + 2
  // + 16 = 23, so the two-byte character in the middle must be counted in bytes.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"plain \u20ac \U0001f600", std::nullopt, std::nullopt},
      {"ab\xff"
       "cd",
       2, 1},
      {"ab\xe0\x80x", 2, 1},
      {"\xe2\x82"
       "Ax",
       0, 2},
      {"\xc3\xa9\xc3", 2, std::nullopt},  // ends inside a character
      {"ok\xf0\x9f\x98", 2, std::nullopt},
      {"\xed\xa0\x80\xed\xb0\x80", 0, 1},  // a surrogate pair in UTF-8 form (CESU-8)
      // Faults after, inside and at the end of long runs of ASCII.
      {"12345678\xff", 8, 1},
      {"1234567\xff", 7, 1},
      {"123456789abcdef\xff"
       "0123456789",
       15, 1},
      {"0123456789abcdef\xc3", 16, std::nullopt},
      {"0123456789abcdef\xc3\xa9"
       "0123456789abcdef",
       std::nullopt, std::nullopt},
      {"01234\xc3\xa9"
       "0123456789abcdef\x80",
       23, 1},
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(c.bytes);
    // Stops the test on a mismatch, because the lines below dereference the expected index
    // whenever a fault was found.
    ASSERT_EQ(fault.has_value(), c.index.has_value()) << ::testing::PrintToString(c.bytes);
    if (!fault) continue;
    EXPECT_EQ(fault->index, *c.index) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->length, c.length) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, EncodesEveryLengthAndReplacesNonScalarValues) {
  // These values lie at the ends of each encoded length and on both sides of the surrogate range.
  // Each is encoded and decoded again instead of being compared with fixed bytes.
  for (const char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                            0x10000u, 0x1F600u, 0x10FFFFu}) {
    // The leading "x" shows that encoding appends and does not overwrite. It is also why decoding
    // starts at 1 and why the size must be the step's length plus 1.
    std::string out = "x";
    append_utf8(out, cp);
    const auto step = decode_utf8(out, 1);
    EXPECT_TRUE(step.ok) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(step.code_point, cp);
    EXPECT_EQ(step.length + 1, out.size());
  }
  // Surrogates and values above U+10FFFF have no UTF-8 form. They come out as the three bytes of
  // U+FFFD, so the output stays valid.
  for (const char32_t cp : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, "\xef\xbf\xbd") << static_cast<std::uint32_t>(cp);
  }
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedPartOnce) {
  const std::string R = "\xef\xbf\xbd";
  // In the fourth row the second E2 ends the broken part and also starts a good character, so it
  // must not be swallowed with the part before it. The last row splits as F1 80 80, E1 80 and C2
  // before the "b", which gives three replacements for six bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\u00e9", "caf\u00e9"},
      {"a\xe2\x82", "a" + R},
      {"\xe2\x82\xe2\x82\xac", R + "\u20ac"},
      {"\xc0\xaf", R + R},
      {"\xed\xa0\x80", R + R + R},
      // The example of the Unicode standard for maximal subparts.
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << ::testing::PrintToString(in);
  }
}

// One table for every caller of the lossy decoder: each ill-formed part (the
// longest start of a sequence that could still have become well formed) is
// one U+FFFD, each byte that can neither start nor continue one is one too.
TEST(Utf8, LossyDecodingFollowsOneRuleForEveryForm) {
  const std::string R = "\xef\xbf\xbd";
  // The length of an ill-formed part decides the count of replacements: F0 9F 98 could still have
  // been finished and gives one, while F0 80 is already overlong, so each of its four bytes gives
  // its own.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // valid four-byte character
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      // Sequences cut short, by another byte or by the end.
      {"\xe2\x82"
       "A",
       R + "A"},
      {"\xc2"
       "A",
       R + "A"},
      {"\xf0\x9f\x98"
       "A",
       R + "A"},
      {"\xf0\x9f\x98", R},
      {"\xf0\x9f", R},
      {"x\xe2", "x" + R},
      // Overlong forms: every byte on its own.
      {"\xc0\xaf", R + R},
      {"\xc1\xbf", R + R},
      {"\xe0\x80\xaf", R + R + R},
      {"\xf0\x80\x80\xaf", R + R + R + R},
      // Surrogates.
      {"\xed\xa0\x80", R + R + R},
      {"\xed\xbf\xbf", R + R + R},
      // Above U+10FFFF, and lead bytes that never start a character.
      {"\xf4\x90\x80\x80", R + R + R + R},
      {"\xf5\x80\x80\x80", R + R + R + R},
      {"\xf8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xff\xfe", R + R},
      // Stray continuation bytes.
      {"\x80\xbf", R + R},
      {"\xc3\xa9\x80", "\xc3\xa9" + R},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << ::testing::PrintToString(in);
    // The existing "<" must survive, and the appending form must agree with the one that returns a
    // new string.
    std::string appended = "<";
    append_utf8_lossy(appended, in);
    EXPECT_EQ(appended, "<" + out) << ::testing::PrintToString(in);
    // Every character of the result is one character of the bytes.
    EXPECT_EQ(utf8_length(in), utf8_length(out)) << ::testing::PrintToString(in);
    EXPECT_EQ(utf8_code_points(in).size(), utf8_length(out)) << ::testing::PrintToString(in);
    // Decoded in pieces, split anywhere, the bytes give the same text.
    for (std::size_t split = 0; split <= in.size(); ++split) {
      // Two cuts make three pieces. The cuts may coincide or fall at either end, so empty pieces
      // are covered as well.
      for (std::size_t split2 = split; split2 <= in.size(); ++split2) {
        std::string pieces;
        std::string pending;
        append_utf8_lossy_piece(pieces, pending, std::string_view(in).substr(0, split));
        append_utf8_lossy_piece(pieces, pending, std::string_view(in).substr(split, split2 - split));
        append_utf8_lossy_piece(pieces, pending, std::string_view(in).substr(split2));
        // Bytes still pending after the last piece have to be flushed by the caller through the
        // plain lossy decoder. Without this step an input such as F0 9F 98 would leave no trace in
        // the result.
        append_utf8_lossy(pieces, pending);
        EXPECT_EQ(pieces, out) << ::testing::PrintToString(in) << " split at " << split << ", " << split2;
      }
    }
  }
}

TEST(Utf8, PieceDecodingKeepsBackOnlyAnUnfinishedCharacter) {
  struct Case {
    std::string bytes;
    // How many bytes at the end must wait for more input. It is 0 when the last character is
    // complete and also when no further byte could make it valid.
    std::size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xc3", 1},
      {"a\xe2\x82", 2},
      {"a\xf0\x9f\x98", 3},
      {"a\xe2\x82\xac", 0},  // finished
      {"a\xe0\x80", 0},      // can never be finished (overlong)
      {"a\xed\xa0", 0},      // a surrogate
      {"a\xf4\x90", 0},      // above U+10FFFF
      {"a\x80\x80\x80", 0},  // stray continuation bytes
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_unfinished_tail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
  }
  // A character split over three pieces comes out whole, once finished.
  std::string out;
  // Carries the unfinished bytes from one call to the next, so the same string has to be passed
  // for every piece of a stream.
  std::string pending;
  append_utf8_lossy_piece(out, pending, "x\xf0");
  append_utf8_lossy_piece(out, pending, "\x9f");
  append_utf8_lossy_piece(out, pending, "\x98");
  // Three of the four bytes have arrived, and none of them may be written yet, not even as a
  // replacement.
  EXPECT_EQ(out, "x");
  append_utf8_lossy_piece(out, pending, "\x80y");
  EXPECT_EQ(out, "x\xf0\x9f\x98\x80y");
  EXPECT_TRUE(pending.empty());
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  // "a", "é" (2 bytes), "€" (3), "😀" (4), "b": boundaries at 0 1 3 6 10 11.
  const std::string text =
      "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
      "b";
  // Indexed by byte position from 0 to 12: the nearest boundary at or before it. Position 4 lies
  // inside the three-byte character, so its floor is 3 and its ceiling 6. Position 12 is past the
  // 11 bytes of text and is clamped to 11.
  const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  const std::size_t ceils[] = {0, 1, 3, 3, 6, 6, 6, 10, 10, 10, 10, 11, 11};
  for (std::size_t pos = 0; pos < std::size(floors); ++pos) {
    EXPECT_EQ(utf8_floor(text, pos), floors[pos]) << pos;
    EXPECT_EQ(utf8_ceil(text, pos), ceils[pos]) << pos;
    EXPECT_EQ(utf8_prefix(text, pos), text.substr(0, floors[pos])) << pos;
    // A suffix is measured from the end and its start is rounded up, so it never exceeds the bytes
    // asked for. The std::min keeps the unsigned subtraction from wrapping at position 12.
    EXPECT_EQ(utf8_suffix(text, pos), text.substr(utf8_ceil(text, text.size() - std::min(pos, text.size()))));
  }
  // 11 - 5 = 6 is a boundary, so the four-byte character fits. With 4 bytes the start would be 7,
  // which rounds up to 10 and leaves only "b".
  EXPECT_EQ(utf8_suffix(text, 5),
            "\xf0\x9f\x98\x80"
            "b");
  EXPECT_EQ(utf8_suffix(text, 4), "b");

  // Ill-formed parts are characters too: a cut neither splits one nor backs
  // over stray continuation bytes.
  struct Case {
    std::string bytes;
    std::size_t pos;
    std::size_t floor;
    std::size_t ceil;
  };
  // E2 82 is one part of two bytes, so position 1 moves to 0 or 2. The stray bytes and the
  // surrogate's bytes are one character each, so positions between them stay where they are.
  const Case cases[] = {
      {"\xe2\x82"
       "A",
       1, 0, 2},
      {"\xe2\x82"
       "A",
       2, 2, 2},
      {"\xc3\xa9\x80\x80", 2, 2, 2},
      {"\xc3\xa9\x80\x80", 3, 3, 3},
      {"\x80\x80\x80\x80\x80", 4, 4, 4},
      {"\xed\xa0\x80", 1, 1, 1},  // surrogate: three characters
      {"\xf0\x9f\x98", 2, 0, 3},  // unfinished at the end: one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_floor(c.bytes, c.pos), c.floor) << ::testing::PrintToString(c.bytes) << " " << c.pos;
    EXPECT_EQ(utf8_ceil(c.bytes, c.pos), c.ceil) << ::testing::PrintToString(c.bytes) << " " << c.pos;
  }

  EXPECT_EQ(truncate_utf8(text, 11, "..."), text);
  // Byte 9 is still inside the character that starts at 6, so the kept text ends at 6 and the
  // marker follows.
  EXPECT_EQ(truncate_utf8(text, 9, "..."), "a\xc3\xa9\xe2\x82\xac...");
  EXPECT_EQ(truncate_utf8(text, 2), "a");
  // The marker may exceed the limit: with a limit of 0 the three-byte ellipsis is still written.
  // An empty text already fits, so it gets no marker.
  EXPECT_EQ(truncate_utf8(text, 0, "\u2026"), "\u2026");
  EXPECT_EQ(truncate_utf8("", 0, "\u2026"), "");
}

TEST(Utf8, TruncateKeepsWholeCharacters) {
  const std::string a_e = "a\xC3\xA9";  // a, then a two-byte character
  EXPECT_EQ(truncate_utf8(a_e, 2), "a");
  EXPECT_EQ(truncate_utf8(a_e, 3), a_e);
  EXPECT_EQ(truncate_utf8(a_e, 0), "");
  // When not even the first character fits, the result is empty and not a broken piece of it.
  EXPECT_EQ(truncate_utf8("\xF0\x9F\x98\x80", 3), "");
}

TEST(Utf8, CountsAndTakesCharacters) {
  const std::string text =
      "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
      "b";
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_length(""), 0u);
  // E2 82 counts as one, "A" as one, and the three surrogate bytes as one each, which makes 5.
  EXPECT_EQ(utf8_length("\xe2\x82"
                        "A\xed\xa0\x80"),
            5u);
  EXPECT_EQ(utf8_first_chars(text, 0), "");
  EXPECT_EQ(utf8_first_chars(text, 3), "a\xc3\xa9\xe2\x82\xac");
  // Asking for more characters than there are gives the whole text, from either end.
  EXPECT_EQ(utf8_first_chars(text, 9), text);
  EXPECT_EQ(utf8_last_chars(text, 0), "");
  EXPECT_EQ(utf8_last_chars(text, 2),
            "\xf0\x9f\x98\x80"
            "b");
  EXPECT_EQ(utf8_last_chars(text, 9), text);
  // The unfinished E2 82 is one character, so taking the last one returns both bytes. In the next
  // check the stray 80 is one and the two-byte character before it is the other.
  EXPECT_EQ(utf8_last_chars("x\xe2\x82", 1), "\xe2\x82");
  EXPECT_EQ(utf8_last_chars("x\xc3\xa9\x80", 2), "\xc3\xa9\x80");
}

TEST(Hex, EncodesAndDecodes) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_encode(std::string_view("\x00\xfe", 2)), "00fe");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  std::string out = "id=";
  append_hex(out, bytes);
  EXPECT_EQ(out, "id=00017f80abff");

  // Both letter cases are read, though encoding writes lower case only.
  EXPECT_EQ(hex_decode("00017F80aBfF"), std::string("\x00\x01\x7f\x80\xab\xff", 6));
  EXPECT_EQ(hex_decode(""), "");
  // One bad digit, an odd length, a space, a sign or a "0x" prefix refuses the whole text, and no
  // partly decoded bytes are returned.
  for (const char* bad : {"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  // Most of these sit directly beside the valid ranges: '/' and ':' around the digits, '@' and 'G'
  // around the capitals, '`' and 'g' around the small letters. '\xff' is negative where char is
  // signed, so it must not be used as an index unconverted.
  for (const char c : {'g', 'G', '/', ':', '@', '`', '\0', '\xff'}) {
    EXPECT_EQ(hex_value(c), -1) << int(c);
  }
}

TEST(Percent, DecodesLenientlyOrStrictly) {
  struct Case {
    const char* in;
    // A malformed escape is kept as it stands and decoding goes on behind it: "%4g%41" gives
    // "%4gA".
    std::string lenient;
    // Absent when any escape is malformed, even if others in the text are good.
    std::optional<std::string> strict;
  };
  // A plus sign stays a plus sign and does not become a space, as it would in form data.
  const Case cases[] = {
      {"", "", ""},
      {"plain+text", "plain+text", "plain+text"},
      {"a%20b", "a b", "a b"},
      {"%c3%A9", "\xc3\xa9", "\xc3\xa9"},
      {"100%25", "100%", "100%"},
      {"%2541", "%41", "%41"},  // decoded once only
      {"%00", std::string("\0", 1), std::string("\0", 1)},
      {"%", "%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"a%", "a%", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%4g%41", "%4gA", std::nullopt},
      {"%41%", "A%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.lenient) << c.in;
    EXPECT_EQ(percent_decode_strict(c.in), c.strict) << c.in;
  }
}

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HeLLo-World_09"), "hello-world_09");
  EXPECT_EQ(ascii_lower("\u00c9COLE"), "\u00c9cole");  // É stays
  // '@' and '[' are the neighbours of 'A' and 'Z', so they catch a range check that is off by one.
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower('Z'), 'z');
}

}  // namespace
