#pragma once
// What the three clients of the Anthropic Messages format share: the message
// and tool builders, the stream event parser and the server-sent event reader.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_providers/retry.hpp"

namespace mirbex::engine_providers::anthropic_shared {

using engine_config::ProviderCompat;

// The "messages" array.
std::vector<Json> build_messages(const std::vector<engine_types::Message>& messages,
                                 const ProviderCompat& compat);
// The "tools" array.
std::vector<Json> build_tools(const std::vector<engine_types::ToolDef>& tools);

// "toolu_<ms in hex>_<8 hex digits>", distinct for every call within the
// process, also within one millisecond.
std::string generate_tool_use_id();

struct StreamState {
  std::string partial_json;  // at most kStreamTextLimit bytes
  std::string tool_id;
  std::string tool_name;
  std::optional<std::string> block_type;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
};

// The events of one server event (zero or one), appended to `out`. The data
// is read straight from its text into its record; text that is not a JSON
// object gives nothing. Tool input collected beyond kStreamTextLimit is an
// error: `failure` is set (when given) and the event gives nothing.
void parse_sse_data(std::string_view event, std::string_view data, StreamState& state,
                    std::vector<LlmEvent>& out, std::optional<ProviderError>* failure = nullptr);
std::vector<LlmEvent> parse_sse_data(std::string_view event, std::string_view data, StreamState& state);

// Cuts a streamed body into events at blank lines; feed() appends the
// events of every complete block of `bytes` and returns false once the
// stream failed (failure() tells: an event longer than `block_limit` bytes,
// or tool input beyond its limit). Nothing after a failure is read. With
// `stop_at_output`, feed() stops after the first block that gave an output
// event (is_output_event); held() then tells that complete blocks may be
// left, which the next feed() (of nothing, or of more) reads first.
class SseReader {
 public:
  explicit SseReader(std::size_t block_limit = kStreamTextLimit) : block_limit_(block_limit) {}
  bool feed(std::string_view bytes, std::vector<LlmEvent>& out, bool stop_at_output = false);
  bool held() const { return held_; }
  const std::optional<ProviderError>& failure() const { return failure_; }
  StreamState& state() { return state_; }

 private:
  std::size_t block_limit_;
  StreamState state_;
  std::optional<ProviderError> failure_;
  bool held_ = false;
  std::string event_;
  std::string pending_bytes_;
  std::string text_;
};

// Reads one response through the event sender (see retry.hpp for the task).
boost::asio::awaitable<StreamOutcome> process_sse_stream(http::ClientResponse response, EventSender& sender,
                                                         std::size_t block_limit = kStreamTextLimit);

// The body members shared by the three clients: "max_tokens", "system",
// "messages", "tools" (with `sanitize` the schemas pass sanitize_json_schema)
// and "thinking", with the prompt-caching marks when `prompt_caching`.
Json build_common_body(const LlmRequest& request, const ProviderCompat& compat, bool prompt_caching,
                       bool sanitize_schemas);

// A header value check: a byte below 0x20 other than tab, or 0x7F, is refused.
bool valid_header_value(std::string_view value);

// Whether an event counts as output for the retry rule.
bool is_output_event(const LlmEvent& event, bool signature_counts);

}  // namespace mirbex::engine_providers::anthropic_shared
