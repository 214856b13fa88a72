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

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/api_types/agent_error.hpp"

namespace mirbex::ai_agent::protocol {

using ai_agent::AgentError;
using api_types::agent_error::AgentFailure;

struct AgentSendError {
  api_types::agent_error::AgentStreamErrorData stream_error;

  static AgentSendError from_acp_error_ref(const AcpError& error);
  // From the agent layer's error, by its kind and public message; an Acp
  // error as from_acp_error_ref.
  static AgentSendError from_agent_error_ref(const AgentError& error);
  static AgentSendError from_agent_error(AgentError error) { return from_agent_error_ref(error); }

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
