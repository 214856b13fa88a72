/*
 * Turns a known agent failure into the error data sent to a client, and prints such data as one
 * line of text for debugging. A fixed table holds the code, owner, message, flags and advised
 * resolution of each failure; failure_info looks a row up by the enum's value, error_data copies
 * the row into a fresh record, and workspace_error_data adds a path to that. The debug_text
 * functions build their line from small helpers that write an optional as None or Some(...).
 * Nothing here keeps changing state, so calls may come in any order.
 */
#include "mirbex/api_types/agent_error.hpp"

#include <array>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::agent_error {

// `kind` is written in every case; a resolution without a target has no "target" key.
MIRBEX_RECORD(AgentErrorResolution, MIRBEX_FIELD(kind), MIRBEX_FIELD(target).omit_when_none());

// `workspace_path` is the one field spelled out by hand, because its key is "workspacePath" and
// not the member's name. Renaming the member must leave that key alone, or clients stop finding
// it.
MIRBEX_RECORD(AgentStreamErrorData, MIRBEX_FIELD(message), MIRBEX_FIELD(code).omit_when_none(),
              MIRBEX_FIELD(ownership).omit_when_none(), MIRBEX_FIELD(detail).omit_when_none(),
              field("workspacePath", &Self::workspace_path).omit_when_none(),
              MIRBEX_FIELD(retryable).omit_when_none(), MIRBEX_FIELD(feedback_recommended).omit_when_none(),
              MIRBEX_FIELD(resolution).omit_when_none());

namespace {

using Code = AgentErrorCode;
using Owner = AgentErrorOwnership;
using Kind = AgentErrorResolutionKind;
using Target = AgentErrorResolutionTarget;

// The target of the rows whose resolution is Retry or ReduceContext. In the table below, the two
// flags of a row stand side by side and have the same type, so the compiler does not notice a
// swap. Codes may repeat: both UserAgentStartupFailed rows share code and message and differ only
// in the first flag, so a code alone does not lead back to one row.
constexpr std::optional<Target> kNoTarget = std::nullopt;

// One row per AgentFailure, in its order.
constexpr std::array<AgentFailureInfo, 39> kFailures = {{
    {Code::MirbexConversationBusy, Owner::Mirbex, "The current response is still running", true, false,
     Kind::WaitForCurrentResponse, Target::NewConversation},
    {Code::MirbexPermissionError, Owner::Mirbex, "The app blocked the request before it reached the Agent",
     false, true, Kind::SendFeedback, Target::Feedback},
    {Code::MirbexInternalError, Owner::Mirbex, "The app failed while sending the message", true, true,
     Kind::SendFeedback, Target::Feedback},
    {Code::MirbexInternalError, Owner::Mirbex, "The app lost its Agent protocol connection", true, true,
     Kind::SendFeedback, Target::Feedback},
    {Code::WorkspacePathRuntimeUnavailable, Owner::Mirbex,
     "Current Agent failed to run in this workspace path", false, false, Kind::StartNewSession,
     Target::NewConversation},
    {Code::UserAgentHandshakeFailed, Owner::UserAgent,
     "The selected Agent exited before it finished starting", true, false, Kind::CheckAgentInstallation,
     Target::AgentSettings},
    {Code::UserAgentHandshakeTimeout, Owner::UserAgent, "The selected Agent did not finish starting in time",
     true, false, Kind::ReconnectAgent, Target::AgentSettings},
    {Code::UserAgentAcpInitFailed, Owner::UserAgent,
     "The selected Agent CLI was found but could not initialize ACP", false, false,
     Kind::CheckAgentInstallation, Target::AgentSettings},
    {Code::UserAgentProtocolMismatch, Owner::UserAgent, "The selected Agent protocol is incompatible", false,
     false, Kind::CheckAgentVersion, Target::AgentSettings},
    {Code::UserAgentNotInstalled, Owner::UserAgent, "The selected Agent executable could not be started",
     false, false, Kind::CheckAgentInstallation, Target::AgentSettings},
    {Code::UserAgentStartupFailed, Owner::UserAgent, "The selected Agent failed to start", true, false,
     Kind::CheckAgentInstallation, Target::AgentSettings},
    {Code::UserAgentStartupFailed, Owner::UserAgent, "The selected Agent failed to start", false, false,
     Kind::CheckAgentInstallation, Target::AgentSettings},
    {Code::UserAgentDisconnected, Owner::UserAgent, "The selected Agent disconnected", true, false,
     Kind::ReconnectAgent, Target::AgentSettings},
    {Code::UserAgentDisconnected, Owner::UserAgent, "The selected Agent process exited unexpectedly", true,
     false, Kind::ReconnectAgent, Target::AgentSettings},
    {Code::UserAgentDisconnected, Owner::UserAgent, "The selected Agent disconnected from an MCP server",
     true, false, Kind::ReconnectAgent, Target::AgentSettings},
    {Code::UserAgentAuthRequired, Owner::UserAgent, "The selected Agent requires authentication", false,
     false, Kind::CheckAgentLogin, Target::AgentSettings},
    {Code::UserAgentSessionNotFound, Owner::UserAgent, "The Agent session was not found", true, false,
     Kind::StartNewSession, Target::NewConversation},
    {Code::UserAgentNoPreviousSession, Owner::UserAgent,
     "No previous Agent session was found for this project", true, false, Kind::StartNewSession,
     Target::NewConversation},
    {Code::UserAgentCommandNotFound, Owner::UserAgent, "The selected Agent command was not found", false,
     false, Kind::CheckLocalCommand, Target::AgentSettings},
    {Code::UserAgentMissingEnv, Owner::UserAgent,
     "The selected Agent is missing a required environment variable", false, false,
     Kind::CheckAgentInstallation, Target::AgentSettings},
    {Code::UserAgentUnsupportedMethod, Owner::UserAgent, "The selected Agent does not support this operation",
     false, false, Kind::CheckAgentVersion, Target::AgentSettings},
    {Code::UserAgentInvalidParams, Owner::UserAgent, "The selected Agent rejected the request parameters",
     false, true, Kind::SendFeedback, Target::Feedback},
    {Code::UserLlmProviderAuthFailed, Owner::UserLlmProvider, "The model provider rejected the request",
     false, false, Kind::CheckProviderCredentials, Target::ProviderSettings},
    {Code::UserLlmProviderPermissionDenied, Owner::UserLlmProvider,
     "The model provider denied access to the request", false, false, Kind::CheckProviderCredentials,
     Target::ProviderSettings},
    {Code::UserLlmProviderBillingRequired, Owner::UserLlmProvider,
     "The model provider account requires billing attention", false, false, Kind::CheckProviderBilling,
     Target::ProviderSettings},
    {Code::UserLlmProviderConfigError, Owner::UserLlmProvider, "The model provider configuration is invalid",
     false, false, Kind::CheckProviderBaseUrl, Target::ProviderSettings},
    {Code::UserLlmProviderModelNotFound, Owner::UserLlmProvider,
     "The configured model was not found by the provider", false, false, Kind::ChangeModel,
     Target::ProviderSettings},
    {Code::UserLlmProviderUnsupportedModel, Owner::UserLlmProvider,
     "The configured model does not support this request", false, false, Kind::ChangeModel,
     Target::ProviderSettings},
    {Code::UserLlmProviderEndpointNotFound, Owner::UserLlmProvider,
     "The model provider endpoint was not found", false, false, Kind::CheckProviderBaseUrl,
     Target::ProviderSettings},
    {Code::UserLlmProviderInvalidRequest, Owner::UserLlmProvider, "The model provider rejected the request",
     false, false, Kind::SendFeedback, Target::Feedback},
    {Code::UserLlmProviderInvalidToolSchema, Owner::UserLlmProvider,
     "The model provider rejected an internal tool schema", true, false, Kind::Retry, kNoTarget},
    {Code::UserLlmProviderContextTooLarge, Owner::UserLlmProvider,
     "The request is too large for the configured model context window", false, false, Kind::ReduceContext,
     kNoTarget},
    {Code::UserLlmProviderRateLimited, Owner::UserLlmProvider, "The model provider rate limited the request",
     true, false, Kind::Retry, kNoTarget},
    {Code::UserLlmProviderTimeout, Owner::UserLlmProvider, "The model provider did not respond in time", true,
     false, Kind::Retry, kNoTarget},
    {Code::UserLlmProviderNetworkError, Owner::UserLlmProvider, "The model provider could not be reached",
     true, false, Kind::CheckProviderBaseUrl, Target::ProviderSettings},
    {Code::UserLlmProviderEmptyResponse, Owner::UserLlmProvider,
     "The model provider returned an empty response", true, false, Kind::Retry, kNoTarget},
    {Code::UserLlmProviderGatewayError, Owner::UserLlmProvider, "The model provider returned a server error",
     true, false, Kind::Retry, kNoTarget},
    {Code::UserLlmProviderGatewayError, Owner::UserLlmProvider, "The model provider returned an error", true,
     false, Kind::Retry, kNoTarget},
    {Code::UnknownUpstreamError, Owner::UnknownUpstream,
     "The upstream Agent failed while handling the request", true, true, Kind::SendFeedback,
     Target::Feedback},
}};

// Ties the table's length to the enum: UnknownUpstream must stay the last enumerator, with value
// 38 for 39 rows. Only the length is compared, so a new failure needs its row at the same position
// as its enumerator, and the number in the array type raised with it.
static_assert(kFailures.size() == static_cast<std::size_t>(AgentFailure::UnknownUpstream) + 1);

// "user_llm_provider" -> "UserLlmProvider", "MIRBEX_STREAM_BROKEN" -> "MirbexStreamBroken".
std::string member_name(std::string_view text) {
  // Works in one pass with one flag, `upper`, which says that the next character starts a word. It
  // begins as true so that the first letter is a capital without an underscore before it.
  std::string out;
  bool upper = true;
  for (const char c : text) {
    // Underscores are dropped and only set the flag, so a doubled one has no further effect:
    // "a__b" gives "AB".
    if (c == '_') {
      upper = true;
      continue;
    }
    // Plain range tests cover ASCII letters only and do not depend on the locale, as std::toupper
    // would.
    const bool lower_letter = c >= 'a' && c <= 'z';
    const bool upper_letter = c >= 'A' && c <= 'Z';
    if (upper && lower_letter) {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (!upper && upper_letter) {
      // Inside a word capitals are lowered, which lets one function serve both spellings: in
      // "MIRBEX" the M is kept by the last branch and "IRBEX" becomes "irbex".
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
    // Any character but an underscore ends the start of a word, a digit too: "v_2x" gives "V2x",
    // not "V2X".
    upper = false;
  }
  return out;
}

// Prints the enum's own text through member_name: a value whose text is "user_llm_provider" comes
// out as Some(UserLlmProvider), without quotes.
template <class E>
void append_enum(std::string& out, const std::optional<E>& value) {
  if (!value.has_value()) {
    out.append("None");
    return;
  }
  out.append("Some(");
  out.append(member_name(common::record::to_string(*value)));
  out.push_back(')');
}

// The text is written as a JSON string, so quotes and line breaks in it are escaped and the output
// stays on one line. The quotes also keep a text "None", printed as Some("None"), apart from a
// missing one.
void append_text(std::string& out, const std::optional<std::string>& value) {
  if (!value.has_value()) {
    out.append("None");
    return;
  }
  out.append("Some(");
  common::json::write_string(out, *value);
  out.push_back(')');
}

// Keeps three states apart: a flag that was not set prints as None, not as Some(false).
void append_bool(std::string& out, const std::optional<bool>& value) {
  out.append(!value.has_value() ? "None" : (*value ? "Some(true)" : "Some(false)"));
}

}  // namespace

// Sets nothing but the message; code, ownership, flags and resolution keep the struct's defaults,
// as no table row is consulted.
AgentStreamErrorData AgentStreamErrorData::message_only(std::string message) {
  AgentStreamErrorData data;
  data.message = std::move(message);
  return data;
}

// The enum's value is the row index, from 0 for the first failure to 38 for UnknownUpstream, so
// the argument must be a declared enumerator. The reference points into the constant table and
// stays valid for the whole run.
const AgentFailureInfo& failure_info(AgentFailure failure) {
  return kFailures[static_cast<std::size_t>(failure)];
}

// Everything but `detail` comes from the row, and `workspace_path` is left unset. For
// UnknownUpstream the result is marked retryable, recommends feedback, and resolves to
// SendFeedback with the Feedback target.
AgentStreamErrorData error_data(AgentFailure failure, std::optional<std::string> detail) {
  const AgentFailureInfo& info = failure_info(failure);
  AgentStreamErrorData data;
  data.message.assign(info.message);
  data.code = info.code;
  data.ownership = info.ownership;
  data.detail = std::move(detail);
  data.retryable = info.retryable;
  data.feedback_recommended = info.feedback_recommended;
  // A resolution is set for every failure; for a row with kNoTarget it holds a kind and no target.
  data.resolution = AgentErrorResolution{info.kind, info.target};
  return data;
}

// Starts from the row of WorkspacePathUnavailable, so the message stays the general one and the
// path travels only in its own member.
AgentStreamErrorData workspace_error_data(std::string workspace_path, std::optional<std::string> detail) {
  AgentStreamErrorData data = error_data(AgentFailure::WorkspacePathUnavailable, std::move(detail));
  data.workspace_path = std::move(workspace_path);
  return data;
}

// Finds the owner from the code's text, for callers that have a code but no AgentFailure.
// "USER_LLM_PROVIDER_TIMEOUT", for example, fails the first prefix test and passes the second.
AgentErrorOwnership ownership_of(AgentErrorCode code) {
  const std::string_view text = common::record::to_string(code);
  if (text.starts_with("USER_AGENT_")) return Owner::UserAgent;
  if (text.starts_with("USER_LLM_PROVIDER_")) return Owner::UserLlmProvider;
  if (code == Code::UnknownUpstreamError) return Owner::UnknownUpstream;
  // Every remaining code counts as the app's own, WorkspacePathRuntimeUnavailable among them. A
  // new user-side code must therefore carry one of the two prefixes to be given another owner.
  return Owner::Mirbex;
}

// `kind` is not optional and so has no Some around it. A kind with the text "retry" and no target
// gives: AgentErrorResolution { kind: Retry, target: None }.
std::string debug_text(const AgentErrorResolution& value) {
  std::string out = "AgentErrorResolution { kind: ";
  out.append(member_name(common::record::to_string(value.kind)));
  out.append(", target: ");
  append_enum(out, value.target);
  out.append(" }");
  return out;
}

// Unlike the JSON form, this prints members that are none as well, and names the path by its
// member name, `workspace_path`. Each label is appended just before its value, so a new member
// needs both, in the same place.
std::string debug_text(const AgentStreamErrorData& value) {
  std::string out = "AgentStreamErrorData { message: ";
  common::json::write_string(out, value.message);
  out.append(", code: ");
  append_enum(out, value.code);
  out.append(", ownership: ");
  append_enum(out, value.ownership);
  out.append(", detail: ");
  append_text(out, value.detail);
  out.append(", workspace_path: ");
  append_text(out, value.workspace_path);
  out.append(", retryable: ");
  append_bool(out, value.retryable);
  out.append(", feedback_recommended: ");
  append_bool(out, value.feedback_recommended);
  out.append(", resolution: ");
  // Written out here because the value is a record: the other debug_text overload fills the
  // Some(...), and its braces nest inside this line's.
  if (value.resolution.has_value()) {
    out.append("Some(");
    out.append(debug_text(*value.resolution));
    out.push_back(')');
  } else {
    out.append("None");
  }
  out.append(" }");
  return out;
}

}  // namespace mirbex::api_types::agent_error
