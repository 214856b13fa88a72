// System notes removed from the user's text before it is shown.

#include <gtest/gtest.h>

#include "mirbex/team/message_projection.hpp"

namespace mirbex::team {
namespace {

// A note ends at the first "]", so "[SYSTEM NOTE: a]b]c" leaves "b]c". A note alone on its line
// takes one newline with it, spaces around an inline note stay, and an unclosed note is kept; the
// result is trimmed.
TEST(StripSystemNotes, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"first\n[SYSTEM NOTE: routed to lead]\nsecond", "first\nsecond"},
      {"keep [SYSTEM NOTE: x] both sides", "keep  both sides"},
      {"  open [SYSTEM NOTE: never closed  ", "open [SYSTEM NOTE: never closed"},
      {" \n\t ", ""},
      {"[SYSTEM NOTE: a]b]c", "b]c"},
      {"[system note: lower case stays]", "[system note: lower case stays]"},
      {"a[SYSTEM NOTE:1][SYSTEM NOTE:2]b", "ab"},
      {"[SYSTEM NOTE: only]", ""},
      {"  plain  ", "plain"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(visibility::strip_system_notes(text), shown) << text;
}

}  // namespace
}  // namespace mirbex::team
