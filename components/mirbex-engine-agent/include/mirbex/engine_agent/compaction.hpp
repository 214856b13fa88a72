#pragma once
// Keeping a conversation inside the model's context window: the rough token
// estimate, micro-compaction (old tool results cleared in place) and
// compaction (the history replaced by a model-written summary).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_agent {

// A rough count of the tokens the messages take.
std::uint64_t estimate_tokens_from_messages(const std::vector<engine_types::Message>& messages);

// Whether old tool results should be cleared before the next request.
bool should_microcompact(const std::vector<engine_types::Message>& messages,
                         const engine_config::CompactConfig& compact, std::uint64_t last_input_tokens);
// Clears old tool results in place: (results cleared, estimated tokens freed).
std::pair<std::uint64_t, std::uint64_t> microcompact(std::vector<engine_types::Message>& messages,
                                                     const engine_config::CompactConfig& compact);

struct CompactResult {
  std::vector<engine_types::Message> messages;  // the replacement history
  std::uint64_t pre_compact_tokens = 0;
  std::uint64_t messages_summarized = 0;
};

struct CompactError {
  enum class Kind : std::uint8_t { Provider, PromptTooLong, EmptyResponse, Stream, CircuitBreaker };
  Kind kind = Kind::EmptyResponse;
  std::optional<engine_providers::ProviderError> provider;  // Provider
  std::uint32_t count = 0;                                  // PromptTooLong, CircuitBreaker
  std::string message;                                      // Stream

  std::string display() const;
};

// Summarises the history with the model. Reads the messages (the caller
// replaces its list with the result's), reads `last_input_tokens`, and keeps
// `compaction_failures`: the breaker refuses once it reached the configured
// maximum, a failure adds one, a success resets it. The engine awaits it at
// once, so the borrowed history and counter outlive the call.
boost::asio::awaitable<std::expected<CompactResult, CompactError>> autocompact(
    std::shared_ptr<engine_providers::LlmProvider> provider, std::string model,
    const std::vector<engine_types::Message>& messages, const engine_config::CompactConfig& compact,
    std::uint64_t last_input_tokens, std::uint32_t& compaction_failures);

}  // namespace mirbex::engine_agent
