#pragma once
// The client of OpenAI-compatible chat-completions services: the request
// body with its compatibility passes, the chunk parser and the line reader of
// the streamed reply.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_providers/retry.hpp"

namespace mirbex::engine_providers {

using engine_config::ProviderCompat;

namespace openai {

struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<Json> extra;
};

// The parser state of one response.
struct StreamState {
  std::vector<ToolCallAccumulator> tool_calls;
  std::optional<LlmEvent> pending_done;  // only Done events
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Bytes of tool-call arguments collected so far: at most kStreamTextLimit.
  std::size_t argument_bytes = 0;
  // Why the stream must stop: an error object the service sent, or
  // arguments beyond the limit. Set by parse_sse_chunk, read by the reader.
  std::optional<ProviderError> failure;

  // Takes the held-back end event, with the token counts read now.
  std::optional<LlmEvent> flush_done();
};

// The events of one chunk's data text, appended to `out` (the end event is
// held back in the state). The chunk is read straight from its text into its
// record; text that is not a JSON object gives nothing.
void parse_sse_chunk(std::string_view data, StreamState& state, bool auto_tool_id,
                     std::vector<LlmEvent>& out);
std::vector<LlmEvent> parse_sse_chunk(std::string_view data, StreamState& state, bool auto_tool_id);

// "call_" and 16 hex digits; distinct for every call within the process,
// also within one clock tick.
std::string generate_tool_call_id();

// Cuts a streamed body into lines and chunks. feed() appends the events of
// the complete lines of `bytes` and returns false once the reader stopped:
// "data: [DONE]" was read (the held-back end event is then among the
// events; done() tells), or the stream failed (failure() tells: an error
// object from the service, or a line longer than `line_limit` bytes).
// Nothing after the stop is read. With `stop_at_output`, feed() stops after
// the first line that gave an output event (is_output_event); held() then
// tells that complete lines may be left, which the next feed() (of nothing,
// or of more) reads first.
class SseReader {
 public:
  explicit SseReader(bool auto_tool_id, std::size_t line_limit = kStreamTextLimit)
      : auto_tool_id_(auto_tool_id), line_limit_(line_limit) {}
  bool feed(std::string_view bytes, std::vector<LlmEvent>& out, bool stop_at_output = false);
  bool held() const { return held_; }
  bool done() const { return done_; }
  const std::optional<ProviderError>& failure() const { return state_.failure; }
  StreamState& state() { return state_; }

 private:
  bool auto_tool_id_;
  std::size_t line_limit_;
  bool done_ = false;
  bool held_ = false;
  StreamState state_;
  std::string pending_bytes_;  // an unfinished UTF-8 sequence
  std::string text_;
};

// Reads one response through the event sender (see retry.hpp for the task).
// A body that ends before "[DONE]" ends with its held-back end event when a
// finish reason came; without one, a reply that delivered output counts as
// finished (with a warning), and one that delivered nothing fails without
// being sent again.
boost::asio::awaitable<StreamOutcome> process_sse_stream(http::ClientResponse response, EventSender& sender,
                                                         bool auto_tool_id,
                                                         std::size_t line_limit = kStreamTextLimit);

}  // namespace openai

class OpenAIProvider final : public LlmProvider {
 public:
  OpenAIProvider(std::string api_key, std::string base_url, ProviderCompat compat,
                 std::shared_ptr<http::HttpClient> client, ProviderSettings settings = {});

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override;

  // The "messages" array.
  static std::vector<Json> build_messages(const std::vector<engine_types::Message>& messages,
                                          std::string_view system, const ProviderCompat& compat);
  // The whole request body.
  Json build_body(const LlmRequest& request) const;
  // The request URL: the base URL followed by `api_path` or "/v1/chat/completions".
  std::string url() const;

 private:
  std::string api_key_;
  std::string base_url_;
  ProviderCompat compat_;
  std::shared_ptr<http::HttpClient> client_;
  ProviderSettings settings_;
};

// `text` with every `strip_patterns` entry removed, in list order.
std::string strip_patterns_from_text(std::string_view text, const ProviderCompat& compat);

}  // namespace mirbex::engine_providers
