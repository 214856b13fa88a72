/*
 * Pins the exact display and debug texts of the agent's errors, and which of them expose an
 * underlying provider error as their cause.
 */
#include <gtest/gtest.h>

#include "mirbex/engine_agent/error.hpp"

namespace mirbex::engine_agent {
namespace {

using engine_providers::ProviderError;

TEST(AgentErrorTest, DisplayAndDebugForms) {
  struct Case {
    AgentError error;
    const char* display;
    // Null skips the debug comparison; the provider case uses this because its debug text nests
    // another error's, which the next test checks.
    const char* debug;
  };
  const Case cases[] = {
      {AgentError::api("boom"), "API error: boom", "ApiError(\"boom\")"},
      {AgentError::api(""), "API error: ", "ApiError(\"\")"},
      {AgentError::from_provider(ProviderError::api(500, "down")), "Provider error: API error 500: down",
       nullptr},
      {AgentError::user_aborted(), "User aborted the session", "UserAborted"},
      {AgentError::context_too_long(190000, 180000),
       "Context window nearly full (190000 tokens used, limit 180000)",
       "ContextTooLong { input_tokens: 190000, limit: 180000 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    if (c.debug != nullptr) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}

TEST(AgentErrorTest, OnlyProviderHasACause) {
  const auto wrapped = ProviderError::rate_limited(5000);
  const auto error = AgentError::from_provider(wrapped);
  // ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->display(), "Rate limited, retry after 5000ms");
  // Composed from the wrapped error's own debug text, so only the nesting is pinned here, not the
  // provider's wording.
  EXPECT_EQ(error.debug(), "Provider(" + wrapped.debug() + ")");
  EXPECT_EQ(AgentError::api("x").cause(), nullptr);
  EXPECT_EQ(AgentError::user_aborted().cause(), nullptr);
  EXPECT_EQ(AgentError::context_too_long(1, 2).cause(), nullptr);
}

}  // namespace
}  // namespace mirbex::engine_agent
