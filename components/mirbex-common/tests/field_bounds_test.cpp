// The length of a bounded text: characters are code points, an ill-formed
// part counts as one, so no text of many bytes passes as a short one.

#include "mirbex/common/field_bounds.hpp"

#include <gtest/gtest.h>

namespace mirbex::common::bounds {
namespace {

TEST(FieldBounds, CharactersAreCodePointsAndStrayBytesCountOne) {
  struct Case {
    std::string text;
    std::size_t characters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},       // "été"
      {"\xF0\x9F\x98\x80", 1},        // one emoji, four bytes
      {std::string(10, '\x80'), 10},  // continuation bytes alone
      {"\xE2\x82", 1},                // a cut sequence: one ill-formed part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(length_in(c.text, Unit::Characters), c.characters) << c.text;
    EXPECT_EQ(length_in(c.text, Unit::Bytes), c.text.size());
  }
  EXPECT_EQ(text_fault("f", std::string(10, '\x80'), 9, Unit::Characters),
            "f is 10 characters; the limit is 9 characters");
  EXPECT_EQ(text_fault("f", std::string(9, '\x80'), 9, Unit::Characters), std::nullopt);
}

}  // namespace
}  // namespace mirbex::common::bounds
