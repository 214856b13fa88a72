#pragma once
// AgentSendError: a failed send as users see it: a fixed sentence, a code,
// whose side the failure lies on, whether to retry or send feedback, a
// suggested next step and a sanitised technical detail. Built from an
// AcpError or from the agent layer's error; raw error texts reach users only
// as the sanitised detail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/api_types/agent_error.hpp"

namespace mirbex::ai_agent::protocol {

using api_types::agent_error::AgentFailure;

// The variants of the agent layer's error, for the classification of its
// errors (the error type itself lives with the agent processes).
enum class AgentErrorKind : unsigned char {
  BadRequest,
  Unauthorized,
  Forbidden,
  NotFound,
  Conflict,
  BadGateway,
  Timeout,
  RateLimited,
  ConversationArchived,
  WorkspacePathRuntimeUnavailable,
  Internal,
  Acp,
};

struct AgentSendError {
  api_types::agent_error::AgentStreamErrorData stream_error;

  static AgentSendError from_acp_error_ref(const AcpError& error);
  // `text` is the variant's own text (the workspace path for
  // WorkspacePathRuntimeUnavailable); `public_message` what may be shown of
  // the error; `acp` the carried error of the Acp variant.
  static AgentSendError from_agent_error_parts(AgentErrorKind kind, std::string_view text,
                                               std::string_view public_message,
                                               const AcpError* acp = nullptr);

  const std::string& to_string() const { return stream_error.message; }
};

// The classification of one error text, or none.
std::optional<AgentFailure> classify_agent_lifecycle(std::string_view lowered);
std::optional<AgentFailure> classify_provider_text(std::string_view lowered);
std::optional<AgentFailure> classify_error_text(std::string_view text);

// The texts in the `data` of an agent's error: strings, elements of arrays,
// and the members "error", "details" and "message" of objects, in order.
void collect_acp_data_texts(const Json& data, std::vector<std::string>& out);

// One line without markup, URL queries, secret-bearing headers and tokens,
// at most 1000 characters (then "...").
std::string sanitize_error_detail(std::string_view text);

}  // namespace mirbex::ai_agent::protocol
