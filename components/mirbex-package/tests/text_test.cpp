/*
 * Checks the text predicates for versions, locale names, item ids, device names, invisible
 * characters and display text. Nearly all of them run over tables of texts with the expected
 * answer, and a failing case prints its text. The cases sit close to the limits, so a rule that
 * becomes looser or stricter by one step shows up here.
 */
#include "mirbex/package/text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirbex::package;

namespace {

struct PredicateCase {
  std::string text;
  bool expected;
};

TEST(PackageText, Versions) {
  // A version has exactly three numbers of at most five digits, without leading zeros: 99999
  // passes, 123456 does not. A suffix such as -beta is refused.
  const PredicateCase cases[] = {
      {"0.0.0", true},   {"10.2.33", true}, {"99999.0.1", true},   {"1.2", false},        {"1.2.3.4", false},
      {"01.2.3", false}, {"1.02.3", false}, {"1.2.3-beta", false}, {"123456.0.0", false}, {"", false},
      {".1.2", false},   {"1.2.", false},   {"1..2", false},       {"a.b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_version(c.text), c.expected) << c.text;
}

TEST(PackageText, LocaleNames) {
  // The order is language, script, region, and the letter case is fixed: "zh-Hans-CN" passes, but
  // "zh-CN-Hans" and "zh-Hans-cn" do not. The language cannot be left out.
  const PredicateCase cases[] = {
      {"en", true},          {"en-US", true},       {"zh-Hant", true},       {"zh-Hans-CN", true},
      {"zh-CN-Hans", false}, {"zh-Hans-cn", false}, {"Hans", false},         {"en_US", false},
      {"EN", false},         {"en-us", false},      {"zh-hans", false},      {"en-", false},
      {"en-US-X", false},    {"e1", false},         {"zh-Hans-CN-x", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_locale_name(c.text), c.expected) << c.text;
}

TEST(PackageText, ItemIdsAndDeviceNames) {
  // An id has at most 48 characters and neither begins nor ends with a hyphen.
  const PredicateCase ids[] = {
      {"a", true},
      {"7", true},
      {"my-helper", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"-a", false},
      {"a-", false},
      {"Abc", false},
      {"a_b", false},
      {"", false},
  };
  for (const auto& c : ids) EXPECT_EQ(is_item_id_shape(c.text), c.expected) << c.text;

  // Only the bare lower-case name counts, with exactly one digit after com or lpt. Upper-case ids
  // are already refused by the shape check above.
  const PredicateCase devices[] = {
      {"con", true},    {"nul", true},      {"com0", true}, {"lpt9", true},
      {"com10", false}, {"con.txt", false}, {"CON", false}, {"comx", false},
  };
  for (const auto& c : devices) EXPECT_EQ(is_reserved_device_name(c.text), c.expected) << c.text;
}

TEST(PackageText, CountsInvisibleCharacters) {
  EXPECT_EQ(count_invisible("\u200D\uFEFF\U000E0041"), 3u);
  EXPECT_EQ(count_invisible("a\tb\nc\r"), 0u);
  // The no-break space and the ideographic space count as spaces, not as invisible characters.
  EXPECT_EQ(count_invisible("plain text \u00A0\u3000"), 0u);
  // The explicit length keeps the text after the NUL; a plain literal would end at "a" and give 0.
  EXPECT_EQ(count_invisible(std::string("a\0b", 3)), 1u);
  EXPECT_EQ(count_invisible("\u00AD\u2066\uFDD0\U0010FFFF\U0001FFFE\u007F"), 6u);
}

TEST(PackageText, DisplayText) {
  struct DisplayCase {
    std::string text;
    std::size_t max;
    bool tab_lf;
    bool expected;
  };
  // These 64 characters take 256 bytes, and they pass a limit of 64 because the limit counts
  // characters. One more is refused.
  std::string four_byte_64;
  for (int i = 0; i < 64; ++i) four_byte_64 += "\U0001F600";
  // The tab_lf flag allows a line feed but still not a carriage return. Direction controls and
  // U+2028 are refused within text, and text that is only white space is refused too. A lone
  // U+200B passes, since it is not blank.
  const DisplayCase cases[] = {
      {"Helper", 64, false, true},
      {"", 64, false, false},
      {"   ", 64, false, false},
      {"a\u2028b", 64, false, false},
      {"two\nlines", 64, false, false},
      {"two\nlines", 1000, true, true},
      {"\u200B", 64, false, true},
      {"a\rb", 1000, true, false},
      {"a\u202Eb", 64, false, false},
      {"a\u2067b", 64, false, false},
      {"\u3000\uFEFF", 64, false, false},
      {four_byte_64, 64, false, true},
      {four_byte_64 + "\U0001F600", 64, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_display_text(c.text, c.max, c.tab_lf), c.expected) << c.text;
}

TEST(PackageText, Blank) {
  EXPECT_TRUE(is_blank(""));
  // U+FEFF is blank here although count_invisible counts it; U+200B below is not blank.
  EXPECT_TRUE(is_blank("\u3000\uFEFF"));
  EXPECT_TRUE(is_blank(" \t\r\n\u0085\u2029"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_FALSE(is_blank("  x "));
}

}  // namespace
