// A guide caller's token names its caller, and only the secret it was made
// under reads it back.

#include "mirbex/ai_agent/guide_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace guide_token_test {

using mirbex::ai_agent::guide_caller_token;
using mirbex::ai_agent::guide_token_caller;

TEST(GuideToken, NamesItsCallerUnderItsSecretOnly) {
  struct Caller {
    std::string conversation, user;
  };
  for (const auto& c : {Caller{"c-1", "u-1"}, Caller{"", ""}, Caller{"conv.with.dots", "ü/ser\n"},
                        Caller{std::string(300, 'c'), "system_default_user"}}) {
    SCOPED_TRACE(c.conversation);
    const auto token = guide_caller_token("secret", c.conversation, c.user);
    for (const char ch : token) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << token;  // a header value
    const auto caller = guide_token_caller("secret", token);
    ASSERT_TRUE(caller.has_value());
    EXPECT_EQ(caller->conversation_id, c.conversation);
    EXPECT_EQ(caller->user_id, c.user);
    EXPECT_FALSE(guide_token_caller("other secret", token).has_value());
  }
  const auto token = guide_caller_token("secret", "c-1", "u-1");
  const auto names = token.substr(64);
  const std::string refused[] = {
      "",
      "secret",
      token.substr(0, 64),
      token + "x",
      token + "=",
      // Another caller's names under this caller's digest.
      token.substr(0, 64) + guide_caller_token("secret", "c-2", "u-1").substr(64),
      // The digest altered in its last digit.
      token.substr(0, 63) + (token[63] == '0' ? "1" : "0") + names,
      // The names shifted into one another.
      guide_caller_token("secret", "ab", "c").substr(0, 64) +
          guide_caller_token("secret", "a", "bc").substr(64),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(guide_token_caller("secret", text).has_value());
  }
}

}  // namespace guide_token_test
