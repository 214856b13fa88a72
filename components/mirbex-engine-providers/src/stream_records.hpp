#pragma once
// The records that streamed payloads are read into, straight from their text
// (record::read_text_into: no tree is built, members nobody reads are
// stepped over).
//
// Stream payloads are read leniently: a member of the wrong type counts as
// absent instead of refusing the whole payload, as the services' quirks
// need (a count sent as a string, a null where an object was expected).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_providers::detail {

// A member read leniently: `present` once the key was given (any value,
// null included); `value` when it held a T.
template <class T>
struct Lenient {
  bool present = false;
  std::optional<T> value;

  const T* get() const { return value ? &*value : nullptr; }
};

// ---- OpenAI-compatible chunks -----------------------------------------------

struct OpenAiUsage {
  Lenient<std::uint64_t> prompt_tokens;
  Lenient<std::uint64_t> prompt_cache_hit_tokens;
  Lenient<std::uint64_t> completion_tokens;
};
MIRBEX_RECORD_DECL(OpenAiUsage);

struct OpenAiFunctionPiece {
  Lenient<std::string> name;
  Lenient<std::string> arguments;
};
MIRBEX_RECORD_DECL(OpenAiFunctionPiece);

struct OpenAiToolCallPiece {
  Lenient<std::uint64_t> index;
  Lenient<std::string> id;
  Lenient<OpenAiFunctionPiece> function;
  Lenient<Json> extra_content;
};
MIRBEX_RECORD_DECL(OpenAiToolCallPiece);

struct OpenAiDelta {
  Lenient<std::string> reasoning_content;
  Lenient<std::string> content;
  Lenient<std::vector<Lenient<OpenAiToolCallPiece>>> tool_calls;
};
MIRBEX_RECORD_DECL(OpenAiDelta);

struct OpenAiChoice {
  Lenient<OpenAiDelta> delta;
  Lenient<std::string> finish_reason;
};
MIRBEX_RECORD_DECL(OpenAiChoice);

struct OpenAiChunk {
  Lenient<OpenAiUsage> usage;
  Lenient<std::vector<Lenient<OpenAiChoice>>> choices;
  Lenient<Json> error;  // a service's error in the middle of a stream
};
MIRBEX_RECORD_DECL(OpenAiChunk);

// ---- Anthropic-format events ------------------------------------------------

struct AnthropicUsage {
  Lenient<std::uint64_t> input_tokens;
  Lenient<std::uint64_t> output_tokens;
  Lenient<std::uint64_t> cache_creation_input_tokens;
  Lenient<std::uint64_t> cache_read_input_tokens;
};
MIRBEX_RECORD_DECL(AnthropicUsage);

struct AnthropicMessage {
  Lenient<AnthropicUsage> usage;
};
MIRBEX_RECORD_DECL(AnthropicMessage);

struct AnthropicContentBlock {
  Lenient<std::string> type;
  Lenient<std::string> id;
  Lenient<std::string> name;
};
MIRBEX_RECORD_DECL(AnthropicContentBlock);

// The "delta" of both "content_block_delta" and "message_delta".
struct AnthropicDelta {
  Lenient<std::string> type;
  Lenient<std::string> text;
  Lenient<std::string> thinking;
  Lenient<std::string> signature;
  Lenient<std::string> partial_json;
  Lenient<std::string> stop_reason;
};
MIRBEX_RECORD_DECL(AnthropicDelta);

struct AnthropicErrorBody {
  Lenient<std::string> message;
};
MIRBEX_RECORD_DECL(AnthropicErrorBody);

// Every member any event reads; each event looks at its own.
struct AnthropicEvent {
  Lenient<std::string> type;  // the event's name inside Bedrock frames
  Lenient<AnthropicMessage> message;
  Lenient<AnthropicContentBlock> content_block;
  Lenient<AnthropicDelta> delta;
  Lenient<AnthropicUsage> usage;
  Lenient<AnthropicErrorBody> error;
};
MIRBEX_RECORD_DECL(AnthropicEvent);

}  // namespace mirbex::engine_providers::detail

namespace mirbex::engine_providers::anthropic_shared {
struct StreamState;
}

namespace mirbex::engine_providers::detail {

// The events of one Anthropic-format event named `event`, read into `e`
// (its strings are moved into the events); see anthropic_shared::parse_sse_data.
void apply_anthropic_event(std::string_view event, AnthropicEvent& e, anthropic_shared::StreamState& state,
                           std::vector<engine_types::LlmEvent>& out, std::optional<ProviderError>* failure);

// ---- Bedrock ----------------------------------------------------------------

// The payload of an event-stream chunk frame: the event, base64-encoded.
struct BedrockChunkPayload {
  Lenient<std::string> bytes;
};
MIRBEX_RECORD_DECL(BedrockChunkPayload);

// Reads a JSON object's text into `out`; false (and `out` unusable) for
// anything else: not JSON, not an object, a key given twice.
template <class T>
bool read_stream_object(std::string_view text, T& out) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
    ++at;
  if (at == text.size() || text[at] != '{') return false;
  return !common::record::read_text_into(text, out).has_value();
}

// At most `limit` bytes of `text` (cut at a character boundary), quoted and
// escaped, with "..." after the quote when something was cut: what a refusal
// shows of what it refused.
std::string quoted_prefix(std::string_view text, std::size_t limit = 48);

// The refusal of a stream reader's unfinished `text` once it holds more than
// `limit` bytes: "`what` of the stream exceeds N bytes: <its start>"; the
// text is released. Nothing while it is within the limit.
std::optional<ProviderError> refuse_overlong(std::string& text, std::size_t limit, std::string_view what);

// Lower-case hexadecimal SHA-1 (SHA-256: common/digest.hpp).
std::string sha1_hex(std::string_view data);

}  // namespace mirbex::engine_providers::detail

// Lenient members: a value that does not read as T leaves the member without
// a value (the error is dropped); null is no value.
template <class T>
struct mirbex::common::record::FieldCodec<mirbex::engine_providers::detail::Lenient<T>> {
  using L = mirbex::engine_providers::detail::Lenient<T>;
  static bool read(const detail::Value& v, L& out, detail::Reader& r) {
    out.present = true;
    if (v.is_null()) {
      out.value.reset();
      return true;
    }
    if (!out.value) out.value.emplace();
    if (!FieldCodec<T>::read(v, *out.value, r)) {
      out.value.reset();
      r.error.clear();
      r.pos = detail::kNoPos;
      r.skip_key = {};
      r.variant_name.clear();
    }
    return true;
  }
  static void write_text(std::string& out, const L& value) {
    if (value.value) {
      FieldCodec<T>::write_text(out, *value.value);
    } else {
      out.append("null");
    }
  }
  static Json write_json(const L& value) {
    return value.value ? FieldCodec<T>::write_json(*value.value) : Json();
  }
  static bool is_none(const L& value) { return !value.value; }
  static bool is_empty(const L& value) { return !value.value; }
};
