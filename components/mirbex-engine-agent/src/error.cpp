/*
 * Builds the agent's errors through one factory per kind and renders them in two forms, a sentence
 * for display and a structured form for debugging. The kind decides which of the other fields are
 * meaningful, so the renderers switch on it before reading them.
 */
#include "mirbex/engine_agent/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "mirbex/common/json.hpp"

namespace mirbex::engine_agent {

AgentError AgentError::api(std::string message) {
  AgentError e;
  e.kind = Kind::ApiError;
  e.message = std::move(message);
  return e;
}

AgentError AgentError::from_provider(engine_providers::ProviderError error) {
  AgentError e;
  e.kind = Kind::Provider;
  e.provider = std::move(error);
  return e;
}

// Relies on the default member values: the default kind is what makes this an abort.
AgentError AgentError::user_aborted() { return AgentError{}; }

AgentError AgentError::context_too_long(std::uint64_t input_tokens, std::uint64_t limit) {
  AgentError e;
  e.kind = Kind::ContextTooLong;
  e.input_tokens = input_tokens;
  e.limit = limit;
  return e;
}

std::string AgentError::display() const {
  switch (kind) {
    case Kind::ApiError:
      return "API error: " + message;
    case Kind::Provider:
      return "Provider error: " + (provider ? provider->display() : std::string());
    case Kind::UserAborted:
      return "User aborted the session";
    case Kind::ContextTooLong:
      return fmt::format("Context window nearly full ({} tokens used, limit {})", input_tokens, limit);
  }
  return {};
}

std::string AgentError::debug() const {
  switch (kind) {
    case Kind::ApiError: {
      std::string quoted;
      // Quoted as a JSON string, so quotes and line breaks in the message come out escaped.
      common::json::write_string(quoted, message);
      return "ApiError(" + quoted + ")";
    }
    case Kind::Provider:
      return fmt::format("Provider({})", provider ? provider->debug() : std::string());
    case Kind::UserAborted:
      return "UserAborted";
    case Kind::ContextTooLong:
      // Doubled braces print as single ones, giving for example "ContextTooLong { input_tokens:
      // 900, limit: 1000 }".
      return fmt::format("ContextTooLong {{ input_tokens: {}, limit: {} }}", input_tokens, limit);
  }
  return {};
}

// The pointer refers into this error and is valid only while the error lives unchanged.
const engine_providers::ProviderError* AgentError::cause() const {
  return kind == Kind::Provider && provider ? &*provider : nullptr;
}

}  // namespace mirbex::engine_agent
