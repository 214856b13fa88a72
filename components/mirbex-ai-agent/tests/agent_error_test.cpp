// The agent layer's error: its texts, and what the HTTP boundary makes of it.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/error.hpp"

namespace {

using namespace mirbex;
using mirbex::ai_agent::AgentError;
using mirbex::ai_agent::protocol::AcpError;

// Renders agent errors as text, then converts them to HTTP errors and compares status and JSON
// body with literal expectations. AcpError values convert implicitly to AgentError, so both kinds
// sit in one table and pass through the same calls. The checks are EXPECT, so a wrong row is
// reported and the remaining rows still run.
TEST(AgentError, Texts) {
  struct Case {
    AgentError error;
    std::string display;
    std::string public_message;
    std::string debug;
  };
  // The payload is kept untouched: " x " gives "Bad request:  x " with both blanks, and an empty
  // one leaves "Not found: " with its trailing blank. The public message is the bare payload,
  // except where there is none (the rate limit) or the error comes from ACP; there it equals the
  // display text.
  const std::vector<Case> cases = {
      {AgentError::internal("disk full"), "Internal error: disk full", "disk full",
       R"(Internal("disk full"))"},
      {AgentError::not_found(""), "Not found: ", "", R"(NotFound(""))"},
      {AgentError::rate_limited(), "Rate limited", "Rate limited", "RateLimited"},
      {AgentError::workspace_path_runtime_unavailable("/w s"),
       "Workspace path is unavailable during execution: /w s", "/w s",
       R"(WorkspacePathRuntimeUnavailable("/w s"))"},
      {AgentError::bad_request(" x "), "Bad request:  x ", " x ", R"(BadRequest(" x "))"},
      {AgentError::conversation_archived("c"), "Conversation archived: c", "c",
       R"(ConversationArchived("c"))"},
      {AgentError::timeout("t"), "Timeout: t", "t", R"(Timeout("t"))"},
      {AcpError::session_not_found("s-1"), "Session not found: s-1", "Session not found: s-1",
       R"(Acp(SessionNotFound { session_id: "s-1" }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

TEST(AgentError, HttpErrors) {
  struct Case {
    AgentError error;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {AgentError::rate_limited(), 429, R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})"},
      {AgentError::conflict("busy"), 409, R"({"success":false,"error":"busy","code":"CONFLICT"})"},
      {AgentError::conversation_archived("gone"), 410,
       R"({"success":false,"error":"gone","code":"CONVERSATION_ARCHIVED"})"},
      // The agent's own texts never reach the reply.
      {AcpError::session_not_found("s-1"), 404,
       R"({"success":false,"error":"Agent session was not found.","code":"NOT_FOUND"})"},
      {AcpError::auth_required(), 401,
       R"({"success":false,"error":"Agent requires authentication","code":"UNAUTHORIZED"})"},
      {AcpError::invalid_params("x"), 400,
       R"({"success":false,"error":"Invalid ACP request parameters.","code":"BAD_REQUEST"})"},
      {AcpError::startup_crash(1, std::nullopt, "secret stderr"), 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
  };
  // Bodies are compared as text, so the order success, error, code is part of what is checked. The
  // debug text tells which row failed.
  for (const auto& c : cases) {
    const auto api = ai_agent::agent_error_to_api_error(c.error);
    EXPECT_EQ(api.status(), c.status) << c.error.debug_text();
    EXPECT_EQ(api.body_text(), c.body) << c.error.debug_text();
  }
  // The fixed sentences of ACP errors are kept as the HTTP error's text.
  EXPECT_EQ(ai_agent::agent_error_to_api_error(AcpError::agent_internal("boom", -32603, std::nullopt)).text(),
            "Agent internal error (code -32603)");
  // The 30 passed in does not show up in the sentence, whereas the code -32603 above does.
  EXPECT_EQ(ai_agent::agent_error_to_api_error(AcpError::init_timeout(30)).text(),
            "Agent initialization timed out.");
}

}  // namespace
