// Failed sends classified for users: error texts in, the exact record out.

#include "mirbex/ai_agent/protocol/send_error.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol;

// Feeds agent and ACP errors to the send-error classifier and checks the code, detail and advice a
// user would get, then checks the cleaning of detail texts by itself. Each test is a table of
// inputs and expected results run through one loop. For agent errors, written() turns the whole
// record into text, so a changed field, value or field order fails the comparison; for ACP errors
// the code and the detail are compared.
std::string written(const AgentSendError& error) { return common::record::write_text(error.stream_error); }

TEST(AgentSendError, FromAgentErrors) {
  struct Case {
    AgentError error;
    std::string expected;
  };
  // The same bad_gateway kind leads to different codes, so its text decides. "upstream status 429:
  // quota exceeded" counts as a rate limit, the same code that rate_limited() gets from its kind
  // alone, and "TIMEOUT" matches in capitals. "busy" fits no rule and falls to the unknown code,
  // the one case here that recommends feedback.
  const std::vector<Case> cases = {
      {AgentError::bad_gateway("Bad gateway: upstream status 429: quota exceeded"),
       R"({"message":"The model provider rate limited the request","code":"USER_LLM_PROVIDER_RATE_LIMITED",)"
       R"("ownership":"user_llm_provider","detail":"Bad gateway: upstream status 429: quota exceeded",)"
       R"("retryable":true,"feedback_recommended":false,"resolution":{"kind":"retry"}})"},
      {AgentError::bad_gateway("session not found: 404"),
       R"({"message":"The Agent session was not found","code":"USER_AGENT_SESSION_NOT_FOUND","ownership":"user_agent",)"
       R"("detail":"session not found: 404","retryable":true,"feedback_recommended":false,)"
       R"("resolution":{"kind":"start_new_session","target":"new_conversation"}})"},
      {AgentError::bad_gateway("Gateway TIMEOUT"),
       R"({"message":"The model provider did not respond in time","code":"USER_LLM_PROVIDER_TIMEOUT",)"
       R"("ownership":"user_llm_provider","detail":"Gateway TIMEOUT","retryable":true,"feedback_recommended":false,)"
       R"("resolution":{"kind":"retry"}})"},
      {AgentError::bad_gateway("status 503"),
       R"({"message":"The model provider returned a server error","code":"USER_LLM_PROVIDER_GATEWAY_ERROR",)"
       R"("ownership":"user_llm_provider","detail":"status 503","retryable":true,"feedback_recommended":false,)"
       R"("resolution":{"kind":"retry"}})"},
      {AgentError::bad_gateway("Agent process exited before initialize handshake completed, exit code 1"),
       R"({"message":"The selected Agent exited before it finished starting","code":"USER_AGENT_HANDSHAKE_FAILED",)"
       R"("ownership":"user_agent","detail":"Agent process exited before initialize handshake completed, exit code 1",)"
       R"("retryable":true,"feedback_recommended":false,)"
       R"("resolution":{"kind":"check_agent_installation","target":"agent_settings"}})"},
      {AgentError::rate_limited(),
       R"({"message":"The model provider rate limited the request","code":"USER_LLM_PROVIDER_RATE_LIMITED",)"
       R"("ownership":"user_llm_provider","detail":"Rate limited","retryable":true,"feedback_recommended":false,)"
       R"("resolution":{"kind":"retry"}})"},
      {AgentError::conflict("busy"),
       R"({"message":"The upstream Agent failed while handling the request","code":"UNKNOWN_UPSTREAM_ERROR",)"
       R"("ownership":"unknown_upstream","detail":"busy","retryable":true,"feedback_recommended":true,)"
       R"("resolution":{"kind":"send_feedback","target":"feedback"}})"},
  };
  // The error's debug text is printed on failure, to show which table row broke.
  for (const auto& c : cases)
    EXPECT_EQ(written(AgentSendError::from_agent_error_ref(c.error)), c.expected) << c.error.debug_text();
}

TEST(AgentSendError, FromAcpErrors) {
  struct Case {
    AcpError error;
    std::string code;
    std::string detail;
  };
  // The first three cases differ in one thing at a time. Code -32603 with "insufficient balance"
  // in its data gives the billing code; the same data under -32700, or -32603 without data, stays
  // unknown. The detail names just the error code and does not repeat the provider's message.
  const std::vector<Case> cases = {
      {AcpError::agent_internal("Internal error", -32603,
                                Json{{"error", {{"message", "insufficient balance"}}}}),
       "USER_LLM_PROVIDER_BILLING_REQUIRED", "Agent internal error (code -32603)"},
      {AcpError::agent_internal("Internal error", -32700,
                                Json{{"error", {{"message", "insufficient balance"}}}}),
       "UNKNOWN_UPSTREAM_ERROR", "Agent internal error (code -32700)"},
      {AcpError::agent_internal("Internal error", -32603, std::nullopt), "UNKNOWN_UPSTREAM_ERROR",
       "Agent internal error (code -32603)"},
      {AcpError::startup_crash(1, std::nullopt, "x"), "USER_AGENT_STARTUP_FAILED",
       "Agent process exited before initialize handshake completed (exit code 1)"},
      {AcpError::not_connected(), "MIRBEX_INTERNAL_ERROR", "ACP protocol not connected"},
  };
  for (const auto& c : cases) {
    const auto error = AgentSendError::from_acp_error_ref(c.error);
    // The code is compared by its written name, the form that goes into the record.
    EXPECT_EQ(common::record::write_json(*error.stream_error.code), c.code) << c.error.debug_text();
    EXPECT_EQ(error.stream_error.detail, c.detail);
  }
}

TEST(SanitizeErrorDetail, Cases) {
  // Tags are cut and a line break with its following blank becomes one space. An https address
  // keeps its host and path and loses its query, but the full stop after it stays; "url?token=1"
  // has no scheme and is replaced whole. One Authorization line replaces the entire text,
  // neighbouring lines included. An unclosed tag drops the rest. 1500 characters are cut to 1000
  // plus "...", so a result can be 1003 long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad <b>thing</b>\n happened", "bad thing happened"},
      {"see https://api.example.com/v1?key=abc. now", "see https://api.example.com/v1?<redacted>. now"},
      {"first line\nAuthorization: Bearer x\nthird", "<redacted header>"},
      {"key sk-abc and url?token=1 fine", "key <redacted> and <redacted> fine"},
      {"open <tag never closed", "open"},
      {std::string(1500, 'a'), std::string(1000, 'a') + "..."},
  };
  // The markers look like tags themselves yet must survive, so tag removal must not run over text
  // that already holds them.
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_error_detail(in), out) << in;
}

}  // namespace
