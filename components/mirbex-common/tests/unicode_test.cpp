/*
 * Checks full case mapping and character properties answered through an ICU library that is loaded
 * at run time, and what remains when loading fails. The free functions are tested first, then
 * Library objects are built on a missing file and on a file without the needed functions. In both
 * failures the object stays usable: it reports an error and answers for ASCII alone.
 */
#include "mirbex/common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace unicode = mirbex::common::unicode;
using unicode::CaseRules;

namespace {

TEST(Unicode, FullCaseMappingOfUtf8Text) {
  struct Case {
    const char* text;
    bool upper;
    std::string expected;
  };
  const Case cases[] = {
      {"Straße", true, "STRASSE"},                    // one character becomes two
      {"ΌΣΟΣ", false, "όσος"},                        // final sigma by context
      {"İstanbul", false, "i\u0307stanbul"},          // root rules keep the dot
      {"ﬁ", true, "FI"},                              // a ligature unfolds
      {"MiXeD ascii 123", false, "mixed ascii 123"},  //
      {"ok\xFF!", true, "OK\uFFFD!"},                 // an ill-formed byte becomes U+FFFD
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.upper ? unicode::to_upper(c.text) : unicode::to_lower(c.text), c.expected);
  }
  EXPECT_EQ(unicode::to_lower("ABC", CaseRules::DefaultLocale), "abc");
}

TEST(Unicode, TextThatGrowsBeyondTheFirstBufferIsMappedWhole) {
  std::string text;
  // Each "ß" is one UTF-16 unit that maps to two, so the 2000 units of the result do not fit a
  // buffer sized for the 1000 of the input.
  for (int i = 0; i < 1000; ++i) text += "ß";
  const auto upper = unicode::to_upper(text);
  EXPECT_EQ(upper, std::string(2000, 'S'));
}

TEST(Unicode, CharacterProperties) {
  EXPECT_TRUE(unicode::has_binary_property(U'😀', UCHAR_EMOJI_PRESENTATION));
  EXPECT_FALSE(unicode::has_binary_property(U'a', UCHAR_EMOJI_PRESENTATION));
  EXPECT_TRUE(unicode::has_binary_property(U'ж', UCHAR_ALPHABETIC));
  EXPECT_EQ(unicode::char_type(U'\u0663'), U_DECIMAL_DIGIT_NUMBER);  // ARABIC-INDIC DIGIT THREE
  // The result is a bit mask, so the category is tested with a bitwise and.
  EXPECT_NE(unicode::category_mask(U'\u0301') & U_GC_MN_MASK, 0u);   // combining acute accent
  EXPECT_EQ(unicode::int_property_value(U'一', UCHAR_EAST_ASIAN_WIDTH), U_EA_WIDE);
}

TEST(Unicode, WithoutTheLibraryOnlyAsciiIsAnsweredAndNothingFails) {
  const unicode::Library missing("libicuuc-mirbex-absent.so.1");
  // The error text is dereferenced below, so the test has to stop here if there is none.
  ASSERT_TRUE(missing.error());
  EXPECT_NE(missing.error()->find("cannot load libicuuc-mirbex-absent.so.1"), std::string::npos)
      << *missing.error();
  // Only the ASCII letters change; the bytes of "À" and "é" pass through as they are.
  EXPECT_EQ(missing.to_lower("ÀBC déF", CaseRules::Root), "Àbc déf");
  EXPECT_EQ(missing.to_upper("straße", CaseRules::DefaultLocale), "STRAßE");
  EXPECT_FALSE(missing.has_binary_property(U'ж', UCHAR_ALPHABETIC));
  EXPECT_EQ(missing.char_type(U'7'), U_DECIMAL_DIGIT_NUMBER);
  // Outside ASCII the fallback answers "unassigned" even for a real digit, so callers cannot tell
  // an unknown character from an unassigned one.
  EXPECT_EQ(missing.char_type(U'\u0663'), U_UNASSIGNED);
  EXPECT_EQ(missing.int_property_value(U'一', UCHAR_EAST_ASIAN_WIDTH), 0);
}

TEST(Unicode, ALibraryWithoutTheFunctionsIsRefusedByName) {
  // This file loads but lacks the ICU functions, so the failure comes from the symbol lookup and
  // the message names both the file and the function.
  const unicode::Library wrong("libc.so.6");
  ASSERT_TRUE(wrong.error());
  EXPECT_NE(wrong.error()->find("libc.so.6 lacks u_strFromUTF8WithSub"), std::string::npos) << *wrong.error();
  EXPECT_EQ(wrong.to_lower("AB", CaseRules::Root), "ab");
}

TEST(Unicode, TheProcessLibraryIsTheOneBuiltAgainst) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(unicode::Library::default_soname().rfind("libicuuc.so.", 0), 0u);
  EXPECT_FALSE(unicode::Library::process().error()) << *unicode::Library::process().error();
}

}  // namespace
