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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_agent {

// A rough count of the tokens the messages take.
std::uint64_t estimate_tokens_from_messages(const std::vector<engine_types::Message>& messages);

// ---- micro-compaction ---------------------------------------------------------

// The placeholder left where an old tool result was cleared.
inline constexpr std::string_view cleared_tool_result_text = "[Tool result cleared]";

// Tool-use id to tool name over every tool-use block of the messages (a later
// block with the same id wins). The views point into `messages`, which must
// outlive the map and keep its tool-use blocks unchanged.
using ToolNameMap = std::unordered_map<std::string_view, std::string_view>;
ToolNameMap build_tool_name_map(const std::vector<engine_types::Message>& messages);

// Whether `block` is a tool result that may be cleared: not cleared yet, and
// answering a tool-use block of the conversation whose tool is compactable.
bool is_compactable_and_live(const engine_types::ContentBlock& block, const ToolNameMap& tool_names,
                             const std::unordered_set<std::string_view>& compactable);

// Whether old tool results should be cleared before the next request.
bool should_microcompact(const std::vector<engine_types::Message>& messages,
                         const engine_config::CompactConfig& compact, std::uint64_t last_input_tokens);
// Clears old tool results in place: (results cleared, estimated tokens freed).
std::pair<std::uint64_t, std::uint64_t> microcompact(std::vector<engine_types::Message>& messages,
                                                     const engine_config::CompactConfig& compact);

// ---- compaction -----------------------------------------------------------------

// The instruction the model gets as the last user message of a summary request.
std::string build_compact_prompt();
// The text with every run of blank lines reduced to one blank line.
std::string collapse_blank_lines(std::string_view text);
// The model's answer without its analysis block: the summary block's text
// after "Summary:\n" when there is one, else the whole answer tidied.
std::string format_compact_summary(std::string_view raw);
// The text of the message that replaces the history: a lead-in, the summary
// and, with `continuation`, the instruction to carry on without a recap.
std::string build_summary_content(std::string_view summary, bool continuation);
// A copy without its oldest fifth (at least one message), starting with a
// user message; none for a list of at most one message.
std::optional<std::vector<engine_types::Message>> truncate_for_retry(
    const std::vector<engine_types::Message>& messages);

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

// The answer text of one stream, up to its end event.
boost::asio::awaitable<std::expected<std::string, CompactError>> collect_stream_text(
    engine_providers::EventReceiver events);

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
