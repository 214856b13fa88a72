// The texts of ACP errors and close reasons, and how agents' JSON-RPC errors
// map onto them.

#include "mirbex/ai_agent/protocol/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol;

// Exit code and signal are each shown when known, joined by a comma when both are, and the
// brackets vanish when neither is. The stderr text "boom" is not part of the display text. For
// internal errors a generic message is replaced by the code: "  METHOD NOT FOUND " matches despite
// case and spaces, whereas " method not found. " does not, because of its full stop, and is only
// trimmed. Extra data is appended as compact JSON.
TEST(AcpError, DisplayTexts) {
  const std::vector<std::pair<AcpError, std::string>> cases = {
      {AcpError::spawn_failed("no such file"), "Failed to spawn agent process: no such file"},
      {AcpError::startup_crash(1, std::nullopt, "boom"),
       "Agent process exited before initialize handshake completed (exit code 1)"},
      {AcpError::startup_crash(std::nullopt, std::nullopt, ""),
       "Agent process exited before initialize handshake completed"},
      {AcpError::startup_crash(std::nullopt, "SIGKILL", ""),
       "Agent process exited before initialize handshake completed (SIGKILL)"},
      {AcpError::disconnected(2, "SIGTERM", "x"), "Agent process disconnected (exit code 2, SIGTERM)"},
      {AcpError::auth_required(), "Authentication required"},
      {AcpError::agent_internal("  METHOD NOT FOUND ", -32603, std::nullopt),
       "Agent internal error (code -32603)"},
      {AcpError::agent_internal(" method not found. ", -32603, std::nullopt), "method not found."},
      {AcpError::agent_internal("Internal error", -32603, Json{{"details", "x"}}),
       R"(Agent internal error (code -32603) ({"details":"x"}))"},
      {AcpError::not_connected(), "ACP protocol not connected"},
      {AcpError::init_timeout(30), "Initialize handshake timed out after 30s"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text) << error.debug_text();
}

// Both the kind and the text are checked, since callers can branch on the kind while users see the
// text.
TEST(AcpError, FromAgentErrors) {
  struct Case {
    RpcError error;
    std::string method;
    std::string text;
    AcpError::Kind kind;
  };
  // The code alone decides some cases: -32601, -32000, -32001 and -32002 ignore the agent's
  // message. For -32602 the data is JSON text inside a string; a session id in it turns the error
  // into SessionNotFound, with the id trimmed to "abc". An empty id or text that is not JSON
  // leaves InvalidParams. For -32603 the details can name a lost thread, giving "t-1". "boom" is
  // kept as the message, but "Parse error" is generic and gives way to its code.
  const std::vector<Case> cases = {
      {{-32601, "nope", Json(1)},
       "session/set_config_option",
       "Method not supported: session/set_config_option",
       AcpError::Kind::MethodNotFound},
      {{-32000, "please log in", std::nullopt},
       "session/new",
       "Authentication required",
       AcpError::Kind::AuthRequired},
      {{-32002, "gone", std::nullopt},
       "session/load",
       "Session not found: session/load",
       AcpError::Kind::SessionNotFound},
      {{-32001, "gone", std::nullopt},
       "session/load",
       "Session not found: session/load",
       AcpError::Kind::SessionNotFound},
      {{-32602, "bad", Json(R"({"error":"Session not found: abc "})")},
       "session/load",
       "Session not found: abc",
       AcpError::Kind::SessionNotFound},
      {{-32602, "bad", Json(R"({"error":"Session not found: "})")},
       "session/load",
       "Invalid parameters: bad",
       AcpError::Kind::InvalidParams},
      {{-32602, "bad", Json("not json")},
       "session/load",
       "Invalid parameters: bad",
       AcpError::Kind::InvalidParams},
      {{-32603, "x", Json{{"details", "no rollout found for thread id t-1"}}},
       "session/load",
       "Session not found: t-1",
       AcpError::Kind::SessionNotFound},
      {{-32603, "boom", std::nullopt}, "session/prompt", "boom", AcpError::Kind::AgentInternal},
      {{-32700, "Parse error", std::nullopt},
       "initialize",
       "Agent internal error (code -32700)",
       AcpError::Kind::AgentInternal},
  };
  for (const auto& c : cases) {
    // The method name matters only where the text needs it: with no session id in the data,
    // "session/load" stands in its place.
    const auto error = AcpError::from_sdk(c.error, c.method);
    EXPECT_EQ(error.kind, c.kind) << error.debug_text();
    EXPECT_EQ(error.to_string(), c.text);
  }
}

TEST(CloseReason, UserFacingTexts) {
  // Sets only the kind and the reason; the other fields keep their defaults.
  const auto killed = [](AgentKillReason reason) {
    return CloseReason{.kind = CloseReason::Kind::Killed, .kill_reason = reason};
  };
  // Kill reasons without a text of their own, such as Timeout, fall back to the plain "Agent
  // killed". UserCancel differs from Cancelled by telling the user that the agent was restarted.
  // For an exited process the signal or exit code goes in brackets, and the colon with the stderr
  // text appears only when there is such text.
  const std::vector<std::pair<CloseReason, std::string>> cases = {
      {CloseReason{.kind = CloseReason::Kind::Cancelled}, "Conversation cancelled"},
      {killed(AgentKillReason::IdleTimeout), "Agent killed: idle timeout"},
      {killed(AgentKillReason::UserCancel), "Conversation cancelled; agent restarted"},
      {killed(AgentKillReason::Timeout), "Agent killed"},
      {CloseReason{
           .kind = CloseReason::Kind::ProcessExited, .stderr_text = "out of memory", .signal = "SIGKILL"},
       "Agent process exited (SIGKILL): out of memory"},
      {CloseReason{.kind = CloseReason::Kind::ProcessExited, .exit_code = 3},
       "Agent process exited (exit code 3)"},
      {CloseReason{.kind = CloseReason::Kind::Custom, .text = "bye"}, "bye"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason.user_facing_message(), text);
}

}  // namespace
