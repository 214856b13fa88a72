/*
 * Checks how agent failures become error records and how those records are printed. failure_info
 * gives the row for a failure, and error_data and workspace_error_data build whole records. The
 * records are compared in two written forms, one with sorted keys and one in declaration order.
 * Two tests walk the code and failure enums by index, and so depend on values that run from 0
 * without gaps. The last one fixes the diagnostic text, which uses member and enumerator names
 * instead of the written strings.
 */
#include "mirbex/api_types/agent_error.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::agent_error {
namespace {

using testing::as_text;
using testing::as_value_text;

TEST(AgentStreamErrorData, WrittenKeysAndOmissions) {
  // What counts is whether a member is set, not whether it is true: the second record writes
  // `"retryable":false` because the flag holds a value, while message_only leaves both flags out.
  // workspacePath is the one camel-case key among snake-case ones.
  const struct {
    AgentStreamErrorData data;
    std::string value_text;
  } cases[] = {
      {AgentStreamErrorData::message_only("Agent stopped"), R"({"message":"Agent stopped"})"},
      {AgentStreamErrorData{"m", AgentErrorCode::MirbexStreamBroken, std::nullopt, std::nullopt, std::nullopt,
                            false, false,
                            AgentErrorResolution{AgentErrorResolutionKind::Retry, std::nullopt}},
       R"({"code":"MIRBEX_STREAM_BROKEN","feedback_recommended":false,"message":"m",)"
       R"("resolution":{"kind":"retry"},"retryable":false})"},
      {AgentStreamErrorData{"m", AgentErrorCode::WorkspacePathRuntimeUnavailable, AgentErrorOwnership::Mirbex,
                            "d", "/w", true, true,
                            AgentErrorResolution{AgentErrorResolutionKind::StartNewSession,
                                                 AgentErrorResolutionTarget::NewConversation}},
       R"({"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","detail":"d","feedback_recommended":true,"message":"m",)"
       R"("ownership":"mirbex","resolution":{"kind":"start_new_session","target":"new_conversation"},)"
       R"("retryable":true,"workspacePath":"/w"})"},
  };
  // In this form the keys are sorted, so code and detail come before message although message is
  // declared first.
  for (const auto& c : cases) EXPECT_EQ(as_value_text(c.data), c.value_text);
  // Straight to text the fields keep their declaration order.
  EXPECT_EQ(as_text(cases[2].data),
            R"({"message":"m","code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","ownership":"mirbex","detail":"d",)"
            R"("workspacePath":"/w","retryable":true,"feedback_recommended":true,)"
            R"("resolution":{"kind":"start_new_session","target":"new_conversation"}})");
}

TEST(AgentErrorCode, EveryCodeKeepsItsString) {
  using C = AgentErrorCode;
  // Only these five strings are spelled out; for the other codes the loop below checks the place
  // in the table, not the text.
  const std::pair<C, std::string_view> some[] = {
      {C::MirbexConversationBusy, "MIRBEX_CONVERSATION_BUSY"},
      {C::WorkspacePathRuntimeUnavailable, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE"},
      {C::UserAgentUnsupportedMethod, "USER_AGENT_UNSUPPORTED_METHOD"},
      {C::UserLlmProviderInvalidToolSchema, "USER_LLM_PROVIDER_INVALID_TOOL_SCHEMA"},
      {C::UnknownUpstreamError, "UNKNOWN_UPSTREAM_ERROR"},
  };
  for (const auto& [code, text] : some) EXPECT_EQ(common::record::to_string(code), text);
  // 36 distinct codes, in declaration order, each with its own string.
  const auto& names = common::record::EnumInfo<C>::names;
  ASSERT_EQ(std::size(names), 36u);
  // Each entry's enumerator value must equal its index, so an entry missing or swapped at index 4
  // would put another code there and fail. A new code needs its entry at the matching place and
  // the count of 36 raised.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].value), i);
    EXPECT_FALSE(names[i].alias);
  }
}

// The message is fixed by the failure, and a caller's text goes into detail: the rate limit case
// keeps its own sentence and carries `429 Too Many Requests` separately. A code need not share its
// failure's name: NativeBinaryMissing gives USER_AGENT_STARTUP_FAILED with the general startup
// message.
TEST(AgentFailure, FillsTheRecordAsClassified) {
  const struct {
    AgentStreamErrorData data;
    std::string value_text;
  } cases[] = {
      {error_data(AgentFailure::ConversationBusy),
       R"({"code":"MIRBEX_CONVERSATION_BUSY","feedback_recommended":false,)"
       R"("message":"The current response is still running","ownership":"mirbex",)"
       R"("resolution":{"kind":"wait_for_current_response","target":"new_conversation"},"retryable":true})"},
      {error_data(AgentFailure::ProviderRateLimited, "429 Too Many Requests"),
       R"({"code":"USER_LLM_PROVIDER_RATE_LIMITED","detail":"429 Too Many Requests","feedback_recommended":false,)"
       R"("message":"The model provider rate limited the request","ownership":"user_llm_provider",)"
       R"("resolution":{"kind":"retry"},"retryable":true})"},
      {error_data(AgentFailure::NativeBinaryMissing),
       R"({"code":"USER_AGENT_STARTUP_FAILED","feedback_recommended":false,)"
       R"("message":"The selected Agent failed to start","ownership":"user_agent",)"
       R"("resolution":{"kind":"check_agent_installation","target":"agent_settings"},"retryable":false})"},
      {workspace_error_data("/ws/a"),
       R"({"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","feedback_recommended":false,)"
       R"("message":"Current Agent failed to run in this workspace path","ownership":"mirbex",)"
       R"("resolution":{"kind":"start_new_session","target":"new_conversation"},"retryable":false,)"
       R"("workspacePath":"/ws/a"})"},
      {error_data(AgentFailure::UnknownUpstream),
       R"({"code":"UNKNOWN_UPSTREAM_ERROR","feedback_recommended":true,)"
       R"("message":"The upstream Agent failed while handling the request","ownership":"unknown_upstream",)"
       R"("resolution":{"kind":"send_feedback","target":"feedback"},"retryable":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_value_text(c.data), c.value_text);
}

// Ownership is stated in the failure's row and also derived from its code by ownership_of. The two
// must agree, or a record would name a different owner than its code implies.
TEST(AgentFailure, EveryRowIsOwnedBySideOfItsCode) {
  // The loop takes UnknownUpstream as the last enumerator and the values as contiguous from 0, so
  // a new failure has to go before it to be visited.
  const auto last = static_cast<int>(AgentFailure::UnknownUpstream);
  for (int i = 0; i <= last; ++i) {
    const auto failure = static_cast<AgentFailure>(i);
    const AgentFailureInfo& info = failure_info(failure);
    EXPECT_EQ(info.ownership, ownership_of(info.code)) << i;
    EXPECT_FALSE(info.message.empty()) << i;
    const AgentStreamErrorData data = error_data(failure);
    EXPECT_FALSE(data.workspace_path.has_value()) << i;
    EXPECT_FALSE(data.detail.has_value()) << i;
    ASSERT_TRUE(data.resolution.has_value());
    // Feedback is suggested exactly where the resolution asks for it.
    EXPECT_EQ(data.resolution->kind == AgentErrorResolutionKind::SendFeedback,
              data.resolution->target == AgentErrorResolutionTarget::Feedback)
        << i;
  }
  EXPECT_EQ(ownership_of(AgentErrorCode::MirbexStateInconsistent), AgentErrorOwnership::Mirbex);
  // The owner does not follow from the string's prefix here: WORKSPACE_PATH_RUNTIME_UNAVAILABLE
  // belongs to Mirbex without starting with MIRBEX_.
  EXPECT_EQ(ownership_of(AgentErrorCode::WorkspacePathRuntimeUnavailable), AgentErrorOwnership::Mirbex);
  EXPECT_EQ(ownership_of(AgentErrorCode::UserLlmProviderTimeout), AgentErrorOwnership::UserLlmProvider);
  EXPECT_EQ(ownership_of(AgentErrorCode::UnknownUpstreamError), AgentErrorOwnership::UnknownUpstream);
}

// Unlike the written form, this text keeps every member, with None for unset ones, and uses the
// C++ names: `workspace_path`, not `workspacePath`, and `StartNewSession`, not
// `start_new_session`. Quotes inside strings are escaped, as the detail about "node" shows.
TEST(AgentStreamErrorData, DiagnosticText) {
  EXPECT_EQ(debug_text(AgentErrorResolution{AgentErrorResolutionKind::CheckProviderBaseUrl, std::nullopt}),
            "AgentErrorResolution { kind: CheckProviderBaseUrl, target: None }");
  EXPECT_EQ(
      debug_text(workspace_error_data("/w", "no \"node\"")),
      R"(AgentStreamErrorData { message: "Current Agent failed to run in this workspace path", )"
      R"(code: Some(WorkspacePathRuntimeUnavailable), ownership: Some(Mirbex), detail: Some("no \"node\""), )"
      R"(workspace_path: Some("/w"), retryable: Some(false), feedback_recommended: Some(false), )"
      R"(resolution: Some(AgentErrorResolution { kind: StartNewSession, target: Some(NewConversation) }) })");
  EXPECT_EQ(debug_text(AgentStreamErrorData::message_only("x")),
            R"(AgentStreamErrorData { message: "x", code: None, ownership: None, detail: None, )"
            R"(workspace_path: None, retryable: None, feedback_recommended: None, resolution: None })");
  EXPECT_EQ(common::record::display_name(AgentErrorResolutionKind::WaitForCurrentResponse),
            "WaitForCurrentResponse");
}

}  // namespace
}  // namespace mirbex::api_types::agent_error
