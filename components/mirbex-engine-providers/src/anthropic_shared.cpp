// The Anthropic-format builders, event parser and server-sent event reader.
// Server events are read straight from their text into their record
// (stream_records.hpp), without a tree of the event.

#include "mirbex/engine_providers/anthropic_shared.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/let_woken_run.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "stream_records.hpp"

namespace mirbex::engine_providers::anthropic_shared {

namespace asio = boost::asio;
namespace ev = engine_types::llm_event;
namespace cb = engine_types::content_block;
using engine_types::Role;

namespace {

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

}  // namespace

// Tab is the one control byte allowed; a trailing newline in a key is refused. The loop variable
// is unsigned so that bytes from 0x80 up pass; as a signed char they would be negative and fail
// the 0x20 test. An empty value passes.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

// Done and Error do not count as output. A signature counts only if the caller asks for it, which
// the reader and stream loop below do.
bool is_output_event(const LlmEvent& event, bool signature_counts) {
  return std::holds_alternative<ev::TextDelta>(event) || std::holds_alternative<ev::ToolUse>(event) ||
         std::holds_alternative<ev::ThinkingDelta>(event) ||
         (signature_counts && std::holds_alternative<ev::Signature>(event));
}

std::string generate_tool_use_id() {
  static std::atomic<std::uint32_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative count wrapped to a huge unsigned one.
  const std::uint64_t ms =
      now.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // The counter keeps ids of one millisecond apart: the multiplier is odd, so
  // distinct inputs give distinct suffixes.
  const std::uint32_t mixed = static_cast<std::uint32_t>(ms) + counter.fetch_add(1);
  // Multiplied in 64 bits and cut to the low 32: a mixed value of 1 gives the suffix 9e3779b1, and
  // 2 gives 3c6ef362.
  const std::uint32_t suffix = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mixed) * 2654435761ULL);
  return fmt::format("toolu_{:x}_{:08x}", ms, suffix);
}

// Converts the conversation in up to three steps: each message becomes a role with an array of
// blocks, neighbours of one role are optionally merged, and fillers are optionally put between
// those that still repeat a role.
std::vector<Json> build_messages(const std::vector<engine_types::Message>& messages,
                                 const ProviderCompat& compat) {
  const bool auto_id = compat.auto_tool_id.value_or(false);
  const bool merge = compat.merge_same_role.value_or(false);
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // The system prompt travels in the body's own "system" field, set by build_common_body from
    // request.system. Of the other roles, only Assistant keeps its name; the rest go out as
    // "user".
    if (m.role == Role::System) continue;
    const char* role = m.role == Role::Assistant ? "assistant" : "user";
    Json blocks = Json::array();
    for (const auto& block : m.content) {
      if (const auto* t = std::get_if<cb::Text>(&block)) {
        blocks.push_back(
            text_block(compat.strip_patterns ? strip_patterns_from_text(t->text, compat) : t->text));
      } else if (const auto* u = std::get_if<cb::ToolUse>(&block)) {
        // An id is made up only when the stored one is empty and the switch is on; otherwise it is
        // sent unchanged, even if empty.
        std::string id = u->id.empty() && auto_id ? generate_tool_use_id() : u->id;
        blocks.push_back(
            Json{{"type", "tool_use"}, {"id", std::move(id)}, {"name", u->name}, {"input", u->input}});
      } else if (const auto* r = std::get_if<cb::ToolResult>(&block)) {
        blocks.push_back(Json{{"type", "tool_result"},
                              {"tool_use_id", r->tool_use_id},
                              {"content", r->content},
                              {"is_error", r->is_error}});
      } else if (const auto* th = std::get_if<cb::Thinking>(&block)) {
        Json j{{"type", "thinking"}, {"thinking", th->thinking}};
        // Without a signature the field is left out rather than sent as null.
        if (th->signature) j["signature"] = *th->signature;
        blocks.push_back(std::move(j));
      }
    }
    // Compares with the last message written, not the last one read, so two user messages with a
    // skipped system message between them merge as well. Their blocks are appended in order: user
    // [a] and user [b] become user [a, b].
    if (merge && !out.empty() && out.back()["role"] == role && out.back()["content"].is_array()) {
      auto& content = out.back()["content"];
      for (auto& b : blocks) content.push_back(std::move(b));
      continue;
    }
    out.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
  }
  // Must follow the merge, so that fillers go only where a role still repeats. The list is made to
  // start with a user turn: assistant, assistant becomes user ".", assistant, user ".", assistant.
  // An empty list stays empty.
  if (compat.ensure_alternation.value_or(false) && !out.empty()) {
    auto filler = [](const char* role) {
      return Json{{"role", role}, {"content", Json::array({text_block(".")})}};
    };
    std::vector<Json> alt;
    alt.reserve(out.size() * 2 + 1);
    if (out.front()["role"] == "assistant") alt.push_back(filler("user"));
    std::string previous;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Copied out first, because the message is moved into `alt` before its role is remembered
      // for the next round.
      std::string role = out[i]["role"].get<std::string>();
      if (i > 0 && role == previous) alt.push_back(filler(role == "user" ? "assistant" : "user"));
      alt.push_back(std::move(out[i]));
      previous = std::move(role);
    }
    out = std::move(alt);
  }
  return out;
}

std::vector<Json> build_tools(const std::vector<engine_types::ToolDef>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // A deferred tool is announced by name and shortened description with an empty object schema;
    // its real input_schema is not sent.
    if (tool.deferred) {
      out.push_back(
          Json{{"name", tool.name},
               {"description", "(Deferred) " + engine_types::truncate_deferred_description(tool.description) +
                                   " \xE2\x80\x94 Use ToolSearch to load full schema before calling."},
               {"input_schema", Json{{"type", "object"}, {"properties", Json::object()}}}});
    } else {
      out.push_back(
          Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
    }
  }
  return out;
}

// Assembles the fields common to the Anthropic-format clients. Model and stream switch are left to
// the caller, as AnthropicProvider::build_body shows.
Json build_common_body(const LlmRequest& request, const ProviderCompat& compat, bool prompt_caching,
                       bool sanitize_schemas) {
  Json body = Json::object();
  body["max_tokens"] = request.max_tokens;
  // The cache mark needs a block to sit on, so with caching the prompt becomes a one-element
  // array; without it a plain string is enough.
  if (prompt_caching) {
    Json block = text_block(request.system);
    block["cache_control"] = ephemeral();
    body["system"] = Json::array({std::move(block)});
  } else {
    body["system"] = request.system;
  }
  Json messages = Json::array();
  for (auto& m : build_messages(request.messages, compat)) messages.push_back(std::move(m));
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (auto& t : build_tools(request.tools)) {
      if (sanitize_schemas && t.contains("input_schema"))
        t["input_schema"] = engine_config::sanitize_json_schema(t["input_schema"]);
      tools.push_back(std::move(t));
    }
    // Only the last tool is marked, since a cache mark covers the prompt up to and including its
    // block. build_tools returns one entry per tool, so back() exists here.
    if (prompt_caching) tools.back()["cache_control"] = ephemeral();
    body["tools"] = std::move(tools);
  }
  if (request.thinking.is_enabled())
    body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", request.thinking.budget_tokens}};
  return body;
}

}  // namespace mirbex::engine_providers::anthropic_shared

namespace mirbex::engine_providers::detail {

namespace ev = engine_types::llm_event;

namespace {

std::uint64_t anthropic_count(const Lenient<std::uint64_t>& count) { return count.value.value_or(0); }

}  // namespace

// Applies one decoded event to the state and appends what it yields. Strings are moved out of `e`,
// so the record is spent afterwards. The state links events: token counts from message_start wait
// for the Done made at message_delta, and a tool's id, name and input text wait for
// content_block_stop. Event names not handled here yield nothing.
void apply_anthropic_event(std::string_view event, AnthropicEvent& e, anthropic_shared::StreamState& state,
                           std::vector<LlmEvent>& out, std::optional<ProviderError>* failure) {
  if (event == "message_start") {
    const AnthropicMessage* message = e.message.get();
    // An absent usage field leaves the counts as they are; one that is present but holds no usable
    // value sets them to 0.
    if (message == nullptr || !message->usage.present) return;
    const AnthropicUsage* usage = message->usage.get();
    state.input_tokens = usage != nullptr ? anthropic_count(usage->input_tokens) : 0;
    state.cache_creation_tokens = usage != nullptr ? anthropic_count(usage->cache_creation_input_tokens) : 0;
    state.cache_read_tokens = usage != nullptr ? anthropic_count(usage->cache_read_input_tokens) : 0;
  } else if (event == "content_block_start") {
    AnthropicContentBlock* block = e.content_block.value ? &*e.content_block.value : nullptr;
    const std::string* type = block != nullptr ? block->type.get() : nullptr;
    // Remembered for content_block_stop, which emits a tool use only if the block began as one.
    state.block_type = type != nullptr ? *type : std::string();
    if (state.block_type == "tool_use") {
      state.tool_id = std::move(block->id.value).value_or(std::string());
      state.tool_name = std::move(block->name.value).value_or(std::string());
      // Text left from an earlier block must not run into this tool's input.
      state.partial_json.clear();
    }
  } else if (event == "content_block_delta") {
    AnthropicDelta* delta = e.delta.value ? &*e.delta.value : nullptr;
    const std::string* type = delta != nullptr ? delta->type.get() : nullptr;
    if (type == nullptr) return;
    if (*type == "text_delta") {
      if (delta->text.value) out.emplace_back(ev::TextDelta{std::move(*delta->text.value)});
    } else if (*type == "thinking_delta") {
      if (delta->thinking.value) out.emplace_back(ev::ThinkingDelta{std::move(*delta->thinking.value)});
    } else if (*type == "signature_delta") {
      if (delta->signature.value) out.emplace_back(ev::Signature{std::move(*delta->signature.value)});
    } else if (*type == "input_json_delta") {
      if (const std::string* part = delta->partial_json.get()) {
        // Tested before appending, so the collected text never passes the limit of 8388608 bytes:
        // with 8388600 held, a part of 8 bytes fits and one of 9 is refused. The refusal reaches
        // the caller only if it passed `failure`; otherwise the part is just dropped.
        if (state.partial_json.size() + part->size() > kStreamTextLimit) {
          if (failure != nullptr)
            *failure = ProviderError::parse(fmt::format("tool input exceeds {} bytes", kStreamTextLimit));
          return;
        }
        state.partial_json += *part;
      }
    }
  } else if (event == "content_block_stop") {
    if (state.block_type == "tool_use") {
      // The house parser: its nesting limit holds for what the model wrote too.
      auto input = common::json::parse(state.partial_json);
      // A tool called without arguments sends no input text and gets an empty object. Text that
      // does not parse gives the same, so the tool use is delivered either way.
      Json value = input && !state.partial_json.empty() ? std::move(*input) : Json::object();
      out.emplace_back(ev::ToolUse{state.tool_id, state.tool_name, std::move(value), std::nullopt});
      state.partial_json.clear();
    }
    // With the type cleared, a further stop without a new start emits nothing.
    state.block_type.reset();
  } else if (event == "message_delta") {
    const AnthropicDelta* delta = e.delta.get();
    const std::string* reason = delta != nullptr ? delta->stop_reason.get() : nullptr;
    using engine_types::StopReason;
    // Any reason other than the two below, or none at all, counts as a normal end of turn.
    StopReason stop = StopReason::EndTurn;
    if (reason != nullptr && *reason == "tool_use") stop = StopReason::ToolUse;
    if (reason != nullptr && *reason == "max_tokens") stop = StopReason::MaxTokens;
    // The count replaces the earlier one instead of being added, because the service reports a
    // running total.
    if (e.usage.present) {
      const AnthropicUsage* usage = e.usage.get();
      state.output_tokens = usage != nullptr ? anthropic_count(usage->output_tokens) : 0;
    }
    out.emplace_back(ev::Done{engine_types::TokenUsage{state.input_tokens, state.output_tokens,
                                                       state.cache_creation_tokens, state.cache_read_tokens},
                              stop});
  } else if (event == "error") {
    // The message goes out as an event and `failure` stays unset, so this alone does not stop the
    // reader.
    const AnthropicErrorBody* error = e.error.get();
    const std::string* message = error != nullptr ? error->message.get() : nullptr;
    out.emplace_back(ev::Error{message != nullptr ? *message : std::string("Unknown API error")});
  }
}

}  // namespace mirbex::engine_providers::detail

namespace mirbex::engine_providers::anthropic_shared {

void parse_sse_data(std::string_view event, std::string_view data, StreamState& state,
                    std::vector<LlmEvent>& out, std::optional<ProviderError>* failure) {
  detail::AnthropicEvent record;
  if (!detail::read_stream_object(data, record)) return;
  detail::apply_anthropic_event(event, record, state, out, failure);
}

std::vector<LlmEvent> parse_sse_data(std::string_view event, std::string_view data, StreamState& state) {
  std::vector<LlmEvent> out;
  parse_sse_data(event, data, state, out);
  return out;
}

// Adds the bytes to the held text, parses each complete event block (one ended by a blank line)
// and keeps the unfinished rest for the next call. Once a failure is set, nothing more is read.
bool SseReader::feed(std::string_view bytes, std::vector<LlmEvent>& out, bool stop_at_output) {
  if (failure_) return false;
  // The text before the new piece holds no blank line (unless the last feed
  // stopped at an output event): the search resumes at its last byte, so a
  // long event read in small pieces costs linear time.
  const std::size_t scan_start = held_ || text_.empty() ? 0 : text_.size() - 1;
  // Reset only now, because scan_start above depends on the value the last call left.
  held_ = false;
  common::text::append_utf8_lossy_piece(text_, pending_bytes_, bytes);
  const std::size_t first_new = out.size();
  std::size_t pos = 0;
  for (;;) {
    // With "data: a\n" held, scan_start is 7, so a second newline arriving alone still completes
    // the pair at 7 and 8.
    const std::size_t end = text_.find("\n\n", std::max(pos, scan_start));
    if (end == std::string::npos) break;
    // Tested only after another complete block was found, so held() means there is something left
    // to parse. first_new keeps events the caller already had in `out` from triggering the stop.
    if (stop_at_output && out.size() > first_new && is_output_event(out.back(), true)) {
      held_ = true;
      break;
    }
    // The block stays at the front of text_, where refuse_overlong finds it after the erase.
    // Events from the blocks before it remain in `out`.
    if (end - pos > block_limit_) break;  // refused below
    std::string_view block = std::string_view(text_).substr(pos, end - pos);
    pos = end + 2;
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event: ")) {
        // Kept in a member, so the name still applies to the data lines that follow it.
        event_.assign(line.substr(7));
      } else if (line.starts_with("data: ")) {
        std::string_view data = line.substr(6);
        if (logger()->should_log(spdlog::level::debug)) logger()->debug("sse chunk received chunk={}", data);
        parse_sse_data(event_, data, state_, out, &failure_);
        if (failure_) {
          // `block`, `line` and `data` are views into text_, so the function must return without
          // touching them again.
          text_.clear();
          return false;
        }
      }
    }
  }
  // Done once after the loop: erasing inside it would shift the text under `pos` and the views.
  text_.erase(0, pos);
  // What is held may be several whole events: the next feed measures them.
  if (!held_) failure_ = detail::refuse_overlong(text_, block_limit_, "an event");
  return !failure_;
}

// Pumps the body through the reader into the channel until the body ends, the transfer or reader
// fails, or the receiver goes away. `delivered` decides how a failure is classed, and so whether
// run_stream_task may send the request again.
asio::awaitable<StreamOutcome> process_sse_stream(http::ClientResponse response, EventSender& sender,
                                                  std::size_t block_limit) {
  const CancelOnReceiverGone cancel_on_drop(sender, response);
  SseReader reader(block_limit);
  bool delivered = false;
  std::vector<LlmEvent> events;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return StreamOutcome::failed(delivered, ProviderError::connection_from(std::move(chunk.error())));
    // An empty piece marks the end of the body.
    if (chunk->empty()) co_return StreamOutcome::completed();
    std::string_view piece = *chunk;
    do {
      events.clear();
      // The answer's first output is read on its own: it goes to the engine
      // before the events behind it in the same read are parsed.
      const bool first_output = !delivered;
      // The first pass feeds the new bytes and leaves `piece` empty, so a second pass reads only
      // held text and adds no byte twice. Two passes are the most: a held stop follows an output
      // event, which sets `delivered`, and the next feed then runs without stopping.
      reader.feed(std::exchange(piece, {}), events, first_output);
      for (auto& event : events) {
        // Set before the send, so a later break is reported as after output and the reply is not
        // requested twice.
        if (is_output_event(event, true)) delivered = true;
        const bool sent = co_await sender.send(std::move(event));
        // Nobody is left to read an error, so a vanished receiver ends the task as completed.
        if (!sent) co_return StreamOutcome::completed();
      }
      // Checked after the sends, so events parsed ahead of the failure still reach the engine and
      // count towards `delivered`.
      if (reader.failure()) co_return StreamOutcome::failed(delivered, *reader.failure());
      if (first_output && reader.held()) co_await common::async::let_woken_run();
    } while (reader.held());
  }
}

}  // namespace mirbex::engine_providers::anthropic_shared
