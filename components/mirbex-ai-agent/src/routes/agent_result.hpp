#pragma once
// The reply of an agent service result: its value, or the HTTP error of its
// AgentError (agent_error_to_api_error).

#include <expected>
#include <utility>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::ai_agent {

template <class T>
http::Result<T> agent_result(std::expected<T, AgentError> result) {
  if (!result) return std::unexpected(agent_error_to_api_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace mirbex::ai_agent
