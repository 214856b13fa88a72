#pragma once
// The error a run returns when it does not finish normally.

#include <cstdint>
#include <string>

#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent {

struct AgentError {
  enum class Kind : std::uint8_t { ApiError, Provider, UserAborted, ContextTooLong };

  Kind kind = Kind::UserAborted;
  std::string message;                                      // ApiError
  std::optional<engine_providers::ProviderError> provider;  // Provider
  std::uint64_t input_tokens = 0;                           // ContextTooLong
  std::uint64_t limit = 0;                                  // ContextTooLong

  static AgentError api(std::string message);
  static AgentError from_provider(engine_providers::ProviderError error);
  static AgentError user_aborted();
  static AgentError context_too_long(std::uint64_t input_tokens, std::uint64_t limit);

  // "API error: ...", "Provider error: ...", "User aborted the session",
  // "Context window nearly full (190000 tokens used, limit 180000)".
  std::string display() const;
  // The variant's name with its data: `ApiError("...")`,
  // `Provider(...)`, `UserAborted`, `ContextTooLong { input_tokens: 1, limit: 2 }`.
  std::string debug() const;
  // The wrapped provider error of Provider; null for the other kinds.
  const engine_providers::ProviderError* cause() const;
};

}  // namespace mirbex::engine_agent
