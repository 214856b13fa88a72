// The OpenAI-compatible client: request body, chunk parser, line reader and
// `stream`. Streamed chunks are read straight from their text into their
// records (stream_records.hpp), without a tree of the chunk.

#include "mirbex/engine_providers/openai.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/let_woken_run.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "request_log.hpp"
#include "stream_records.hpp"

namespace mirbex::engine_providers {

namespace asio = boost::asio;
namespace ev = engine_types::llm_event;
namespace cb = engine_types::content_block;
using engine_types::Role;

namespace {

bool switch_on(const std::optional<bool>& value) { return value.value_or(false); }

// Null means that object is not an object or lacks the key. A key that holds JSON null gives a
// real pointer, so callers check the type as well.
const Json* openai_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Whether an error body names a context-size problem.
bool names_context_limit(std::string_view body) {
  static constexpr std::string_view phrases[] = {
      "context length",  "context_length",    "context window", "maximum context",    "too long",
      "too many tokens", "reduce the length", "input length",   "prompt is too large"};
  const std::string lower = common::text::ascii_lower(body);
  for (auto phrase : phrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// Keeps the last tool message for each tool_call_id. The first pass notes the last index per id,
// the second drops messages at other indices: with id "a" at 2 and 5, message 2 goes. Tool
// messages without a string id are kept, and the order stays.
void dedup_tool_results(std::vector<Json>& messages) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.value("role", "") != "tool") continue;
    const Json* id = openai_member(m, "tool_call_id");
    if (id != nullptr && id->is_string()) last[id->get<std::string>()] = i;
  }
  std::vector<Json> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.value("role", "") == "tool") {
      const Json* id = openai_member(m, "tool_call_id");
      if (id != nullptr && id->is_string() && last[id->get<std::string>()] != i) continue;
    }
    kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
}

// Drops assistant tool calls that no tool message answers; the answered ids are gathered first,
// over the entire list. A call without a string id is kept, as it cannot be matched. When no call
// remains the key is removed rather than left as an empty array.
void clean_orphan_tool_calls(std::vector<Json>& messages) {
  std::set<std::string> answered;
  for (const auto& m : messages) {
    if (m.value("role", "") != "tool") continue;
    const Json* id = openai_member(m, "tool_call_id");
    if (id != nullptr && id->is_string()) answered.insert(id->get<std::string>());
  }
  for (auto& m : messages) {
    if (m.value("role", "") != "assistant") continue;
    auto it = m.find("tool_calls");
    if (it == m.end() || !it->is_array()) continue;
    Json kept = Json::array();
    for (auto& call : *it) {
      const Json* id = openai_member(call, "id");
      if (id == nullptr || !id->is_string() || answered.contains(id->get<std::string>()))
        kept.push_back(std::move(call));
    }
    if (kept.empty())
      m.erase("tool_calls");
    else
      *it = std::move(kept);
  }
}

std::string string_member(const Json& m, const char* key) {
  const Json* v = openai_member(m, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Folds each run of neighbouring assistant messages into its first one. Texts are joined without a
// separator ("Hel" and "lo" give "Hello") and tool calls are appended in order. A message of
// another role ends the run.
void merge_assistant_messages(std::vector<Json>& messages) {
  if (messages.size() < 2) return;
  std::vector<Json> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (!out.empty() && out.back().value("role", "") == "assistant" && m.value("role", "") == "assistant") {
      Json& into = out.back();
      for (const char* key : {"content", "reasoning_content"}) {
        std::string joined = string_member(into, key) + string_member(m, key);
        if (!joined.empty()) into[key] = std::move(joined);
      }
      auto calls = m.find("tool_calls");
      if (calls != m.end() && calls->is_array()) {
        Json& target = into["tool_calls"];
        if (!target.is_array()) target = Json::array();
        for (auto& c : *calls) target.push_back(std::move(c));
      }
      continue;
    }
    out.push_back(std::move(m));
  }
  messages = std::move(out);
}

// Emits the collected calls in index order and empties the state, so a second finish reason does
// not emit them again. Arguments arrive in pieces and can be parsed only here, once complete; text
// that does not parse becomes an empty object.
void flush_tool_calls(openai::StreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out) {
  for (auto& acc : state.tool_calls) {
    ev::ToolUse use;
    use.id = std::move(acc.id);
    if (use.id.empty() && auto_tool_id) use.id = openai::generate_tool_call_id();
    use.name = std::move(acc.name);
    // The house parser: its nesting limit holds for what the model wrote too.
    auto input = common::json::parse(acc.arguments);
    use.input = input ? std::move(*input) : Json::object();
    use.extra = std::move(acc.extra);
    out.emplace_back(std::move(use));
  }
  state.tool_calls.clear();
  state.argument_bytes = 0;
}

// Holds Done back instead of emitting it, because the usage can come in a chunk after the finish
// reason. flush_done overwrites the usage given here with the counts known by then.
void record_done(openai::StreamState& state, engine_types::StopReason reason) {
  state.pending_done = LlmEvent(ev::Done{engine_types::TokenUsage{}, reason});
}

}  // namespace

// ---- chunk parsing ----------------------------------------------------------

namespace openai {

std::string generate_tool_call_id() {
  static std::atomic<std::uint64_t> last{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos =
      now.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Strictly increasing within the process, so two ids of one clock tick differ.
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    // With last at 100 and the clock at 100 this gives 101. A failed exchange reloads prev, so
    // next is worked out again from the value another thread stored.
    next = nanos > prev ? nanos : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  // The multiplier is odd, so multiplying modulo 2^64 maps different numbers to different ids, and
  // the uniqueness gained above is kept.
  return fmt::format("call_{:016x}", next * 6364136223846793005ULL);
}

std::optional<LlmEvent> StreamState::flush_done() {
  auto event = std::move(pending_done);
  // A moved-from optional still holds a value, so without the reset the next call would return a
  // second Done.
  pending_done.reset();
  if (!event) return std::nullopt;
  if (auto* done = std::get_if<ev::Done>(&*event))
    done->usage = engine_types::TokenUsage{input_tokens, output_tokens, 0, 0};
  return event;
}

namespace {

// The error object of a chunk as the provider error: the service's message,
// with the status its "code" names when that is one.
ProviderError openai_chunk_error(const Json& error) {
  std::string message = "Unknown API error";
  // Stays 200 unless code is an integer from 100 to 599: 429 is taken over, while "429" as text or
  // 1234 is not.
  std::uint16_t status = 200;
  if (error.is_string()) {
    message = error.get<std::string>();
  } else if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
      const auto code = c->get<std::int64_t>();
      if (code >= 100 && code <= 599) status = static_cast<std::uint16_t>(code);
    }
  }
  return ProviderError::api(status, std::move(message));
}

void take_tool_call_piece(StreamState& state, detail::OpenAiToolCallPiece& piece) {
  // Indices come from outside: a huge one must not allocate without bound.
  const std::uint64_t index = piece.index.value.value_or(0);
  if (index > 4096) return;
  while (state.tool_calls.size() <= index) state.tool_calls.emplace_back();
  // The loop above has made entries up to index: index 2 on an empty list creates three. Later
  // pieces find the same entry, where an id or a non-empty name replaces the old value and
  // arguments are appended. A piece without an index belongs to entry 0.
  auto& acc = state.tool_calls[index];
  if (auto& id = piece.id.value) acc.id = std::move(*id);
  if (auto* fn = piece.function.value ? &*piece.function.value : nullptr) {
    if (auto& name = fn->name.value; name && !name->empty()) acc.name = std::move(*name);
    if (const std::string* args = fn->arguments.get()) {
      // Counts the argument bytes of all open calls together and is checked before the append, so
      // the stored text does not pass the limit. flush_tool_calls sets it back to zero.
      state.argument_bytes += args->size();
      if (state.argument_bytes > kStreamTextLimit) {
        state.failure =
            ProviderError::parse(fmt::format("tool-call arguments exceed {} bytes", kStreamTextLimit));
        return;
      }
      acc.arguments += *args;
    }
  }
  if (auto& extra = piece.extra_content.value) acc.extra = std::move(*extra);
}

}  // namespace

// Applies one chunk to state and appends the events it yields to out. Text and thinking are
// emitted at once, tool calls are gathered until a finish reason, and Done waits for flush_done.
// Data that cannot be read as a chunk is ignored; an error object sets state.failure, and the rest
// of that chunk is not used.
void parse_sse_chunk(std::string_view data, StreamState& state, bool auto_tool_id,
                     std::vector<LlmEvent>& out) {
  detail::OpenAiChunk chunk;
  if (!detail::read_stream_object(data, chunk)) return;
  if (chunk.error.value) {
    state.failure = openai_chunk_error(*chunk.error.value);
    return;
  }
  // Read before the choices, since a chunk that carries only usage has none and returns below.
  if (const auto* usage = chunk.usage.get()) {
    std::uint64_t input = usage->prompt_tokens.value.value_or(state.input_tokens);
    input += usage->prompt_cache_hit_tokens.value.value_or(0);
    state.input_tokens = input;
    if (usage->completion_tokens.value) state.output_tokens = *usage->completion_tokens.value;
  }
  auto* choices = chunk.choices.value ? &*chunk.choices.value : nullptr;
  if (choices == nullptr || choices->empty()) return;
  auto& choice = choices->front().value;  // only the first choice counts
  if (!choice) return;
  if (auto& delta = choice->delta.value) {
    if (auto& r = delta->reasoning_content.value; r && !r->empty())
      out.emplace_back(ev::ThinkingDelta{std::move(*r)});
    if (auto& c = delta->content.value; c && !c->empty()) out.emplace_back(ev::TextDelta{std::move(*c)});
    if (auto& calls = delta->tool_calls.value) {
      for (auto& piece : *calls) {
        if (piece.value) take_tool_call_piece(state, *piece.value);
        if (state.failure) return;
      }
    }
  }
  if (const std::string* reason = choice->finish_reason.get()) {
    const auto& r = *reason;
    using engine_types::StopReason;
    if (r == "tool_calls") {
      flush_tool_calls(state, auto_tool_id, out);
      record_done(state, StopReason::ToolUse);
    } else if (r == "stop") {
      // Open tool calls outweigh the word "stop": they are emitted and the reply ends as ToolUse.
      // Without any it ends as EndTurn.
      if (!state.tool_calls.empty()) {
        flush_tool_calls(state, auto_tool_id, out);
        record_done(state, StopReason::ToolUse);
      } else {
        record_done(state, StopReason::EndTurn);
      }
    } else if (r == "length") {
      record_done(state, StopReason::MaxTokens);
    }
  }
}

// state must be the same object for every chunk of one reply, since the pieces of a tool call add
// up in it.
std::vector<LlmEvent> parse_sse_chunk(std::string_view data, StreamState& state, bool auto_tool_id) {
  std::vector<LlmEvent> out;
  parse_sse_chunk(data, state, auto_tool_id, out);
  return out;
}

// Takes the bytes of one read, cuts them into lines and parses the data lines. True means more
// input can follow; false means "[DONE]" or a failure, which the caller tells apart through
// failure(), and further calls then return false too. With stop_at_output it may return early with
// whole lines still held; a feed of no bytes then goes on with them.
bool SseReader::feed(std::string_view bytes, std::vector<LlmEvent>& out, bool stop_at_output) {
  if (done_ || state_.failure) return false;
  // The text before the new piece holds no line feed (unless the last feed
  // stopped at an output event): the search resumes there, so a long line
  // read in small pieces costs linear time.
  const std::size_t scan_start = held_ ? 0 : text_.size();
  held_ = false;
  common::text::append_utf8_lossy_piece(text_, pending_bytes_, bytes);
  const std::size_t first_new = out.size();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text_.find('\n', std::max(pos, scan_start));
    if (nl == std::string::npos) break;
    // Checked after a line feed is found, so held_ is set only if another whole line waits. pos is
    // not moved, and that line is parsed by the next feed.
    if (stop_at_output && out.size() > first_new && anthropic_shared::is_output_event(out.back(), false)) {
      held_ = true;
      break;
    }
    if (nl - pos > line_limit_) break;  // refused below
    std::string_view line = common::trim_white_space(std::string_view(text_).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == ':' || !line.starts_with("data: ")) continue;
    std::string_view data = line.substr(6);
    if (logger()->should_log(spdlog::level::debug)) logger()->debug("sse chunk received chunk={}", data);
    if (data == "[DONE]") {
      if (auto done = state_.flush_done()) out.push_back(std::move(*done));
      done_ = true;
      // data and line point into text_, so nothing may use them after this.
      text_.clear();
      return false;
    }
    parse_sse_chunk(data, state_, auto_tool_id_, out);
    if (state_.failure) {
      text_.clear();
      return false;
    }
  }
  text_.erase(0, pos);
  // What is held may be several whole lines: the next feed measures them.
  if (!held_) state_.failure = detail::refuse_overlong(text_, line_limit_, "a line");
  return !state_.failure;
}

// Pumps one response into sender and reports how it ended. delivered turns true with the first
// output event and goes into the failure outcomes, so the caller can tell a reply that had begun
// from one that had not. A receiver that is gone counts as completed, since nobody waits for more.
asio::awaitable<StreamOutcome> process_sse_stream(http::ClientResponse response, EventSender& sender,
                                                  bool auto_tool_id, std::size_t line_limit) {
  const CancelOnReceiverGone cancel_on_drop(sender, response);
  SseReader reader(auto_tool_id, line_limit);
  bool delivered = false;
  std::vector<LlmEvent> events;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return StreamOutcome::failed(delivered, ProviderError::connection_from(std::move(chunk.error())));
    bool reading = true;
    const bool end_of_body = chunk->empty();
    std::string_view piece = *chunk;
    do {
      events.clear();
      // The answer's first output is read on its own: it goes to the engine
      // before the lines behind it in the same read are parsed.
      const bool first_output = !delivered;
      if (!end_of_body) {
        // exchange hands over the bytes on the first pass and an empty view on later ones, so held
        // lines are read without adding the same bytes twice.
        reading = reader.feed(std::exchange(piece, {}), events, first_output);
      } else if (auto done = reader.state().flush_done()) {
        // The body ended without "[DONE]": a finish reason that came still
        // ends the reply.
        events.push_back(std::move(*done));
      }
      for (auto& event : events) {
        if (anthropic_shared::is_output_event(event, false)) delivered = true;
        const bool sent = co_await sender.send(std::move(event));
        if (!sent) co_return StreamOutcome::completed();
      }
      // Looked at only after the events are sent: what was parsed before the failure still
      // arrives, and delivered is up to date.
      if (reader.failure()) co_return StreamOutcome::failed(delivered, *reader.failure());
      if (first_output && reader.held()) co_await common::async::let_woken_run();
    } while (reading && !end_of_body && reader.held());
    if (!reading) co_return StreamOutcome::completed();  // "[DONE]"
    if (!end_of_body) continue;
    // At the end of the body events holds at most the Done from flush_done, so a non-empty list
    // means that a finish reason came.
    if (!events.empty()) co_return StreamOutcome::completed();
    // Neither "[DONE]" nor a finish reason. What the user already saw is the
    // reply; a body that brought nothing is one failed request, and sending
    // it again would be billed again.
    if (delivered) {
      logger()->warn("stream ended without a finish reason; the reply so far counts as finished");
      co_return StreamOutcome::completed();
    }
    co_return StreamOutcome::failed_final(ProviderError::connection("the stream ended without a reply"));
  }
}

}  // namespace openai

// ---- request ----------------------------------------------------------------

std::string strip_patterns_from_text(std::string_view text, const ProviderCompat& compat) {
  std::string out(text);
  if (!compat.strip_patterns) return out;
  // Patterns are plain text and run in order, each over the result of the one before. A match
  // formed by the removal itself stays: "XY" taken from "XXYY" leaves "XY".
  for (const auto& pattern : *compat.strip_patterns) {
    // An empty pattern would match without moving pos, so the loop below would not end.
    if (pattern.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = out.find(pattern, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      pos = hit + pattern.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Turns the engine's messages into the wire form and then runs the clean-up passes that compat
// switches on. System messages in the list are dropped, as the system text comes in separately.
// Each tool result becomes a tool message of its own.
std::vector<Json> OpenAIProvider::build_messages(const std::vector<engine_types::Message>& messages,
                                                 std::string_view system, const ProviderCompat& compat) {
  // One thinking block anywhere makes every assistant message carry reasoning_content, empty where
  // it had none.
  bool has_thinking = false;
  for (const auto& m : messages) {
    if (m.role != Role::Assistant) continue;
    for (const auto& block : m.content)
      if (std::holds_alternative<cb::Thinking>(block)) has_thinking = true;
  }
  std::vector<Json> out;
  out.reserve(messages.size() + 1);
  if (!system.empty()) out.push_back(Json{{"role", "system"}, {"content", std::string(system)}});
  auto tool_result = [](const cb::ToolResult& r) {
    return Json{{"role", "tool"}, {"tool_call_id", r.tool_use_id}, {"content", r.content}};
  };
  for (const auto& m : messages) {
    switch (m.role) {
      case Role::System:
        break;
      case Role::User: {
        bool any_result = false;
        for (const auto& block : m.content)
          if (const auto* r = std::get_if<cb::ToolResult>(&block)) {
            any_result = true;
            out.push_back(tool_result(*r));
          }
        if (any_result) break;
        std::string text;
        bool first = true;
        for (const auto& block : m.content)
          if (const auto* t = std::get_if<cb::Text>(&block)) {
            if (!first) text += '\n';
            text += t->text;
            first = false;
          }
        out.push_back(Json{{"role", "user"}, {"content", strip_patterns_from_text(text, compat)}});
        break;
      }
      case Role::Tool:
        for (const auto& block : m.content)
          if (const auto* r = std::get_if<cb::ToolResult>(&block)) out.push_back(tool_result(*r));
        break;
      case Role::Assistant: {
        std::string reasoning;
        std::string content;
        Json calls = Json::array();
        for (const auto& block : m.content) {
          if (const auto* t = std::get_if<cb::Thinking>(&block)) reasoning += t->thinking;
          if (const auto* t = std::get_if<cb::Text>(&block)) content += t->text;
          if (const auto* u = std::get_if<cb::ToolUse>(&block)) {
            // The arguments go out as JSON text inside a string, not as an object: {"x":1} becomes
            // "{\"x\":1}".
            Json call{{"id", u->id},
                      {"type", "function"},
                      {"function", Json{{"name", u->name}, {"arguments", common::json::to_text(u->input)}}}};
            if (u->extra) call["extra_content"] = *u->extra;
            calls.push_back(std::move(call));
          }
        }
        // Stripped before the test for emptiness, so text made up only of patterns counts as none.
        // The message then gets content, tool_calls or both; with neither, content is an empty
        // string.
        content = strip_patterns_from_text(content, compat);
        Json msg{{"role", "assistant"}};
        if (has_thinking) msg["reasoning_content"] = std::move(reasoning);
        if (!content.empty()) {
          msg["content"] = std::move(content);
          if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        } else if (!calls.empty()) {
          msg["tool_calls"] = std::move(calls);
        } else {
          msg["content"] = "";
        }
        out.push_back(std::move(msg));
        break;
      }
    }
  }
  // The order matters: dropping a repeated result can leave two assistant messages side by side,
  // which only a later merge can join.
  if (switch_on(compat.dedup_tool_results)) dedup_tool_results(out);
  if (switch_on(compat.clean_orphan_tool_calls)) clean_orphan_tool_calls(out);
  if (switch_on(compat.merge_assistant_messages)) merge_assistant_messages(out);
  return out;
}

OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url, ProviderCompat compat,
                               std::shared_ptr<http::HttpClient> client, ProviderSettings settings)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      compat_(std::move(compat)),
      client_(std::move(client)),
      settings_(settings) {}

std::string OpenAIProvider::url() const {
  return base_url_ + compat_.api_path.value_or("/v1/chat/completions");
}

Json OpenAIProvider::build_body(const LlmRequest& request) const {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  for (auto& m : build_messages(request.messages, request.system, compat_)) messages.push_back(std::move(m));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  body[compat_.max_tokens_field.value_or("max_tokens")] = request.max_tokens;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      Json fn{{"name", tool.name}};
      // A deferred tool goes out without its real schema: it gets a shortened description with a
      // note, and an object schema without properties.
      if (tool.deferred) {
        fn["description"] = "(Deferred) " + engine_types::truncate_deferred_description(tool.description) +
                            " \xE2\x80\x94 Use ToolSearch to load full schema before calling.";
        fn["parameters"] = Json{{"type", "object"}, {"properties", Json::object()}};
      } else {
        fn["description"] = tool.description;
        fn["parameters"] = tool.input_schema;
      }
      tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  if (!request.tools.empty()) {
    const std::string model = common::text::ascii_lower(request.model);
    // Must come after the line that copies reasoning_effort, as it overrides the caller's choice.
    // It applies only with tools; without them the choice stands.
    if (model.size() >= 7 && model.starts_with("gpt-5.6")) body["reasoning_effort"] = "none";
  }
  return body;
}

namespace {

// Makes one attempt. The parameters are taken by value because a coroutine keeps them in its
// frame; references could dangle across the awaits. A 400 whose body names a context limit becomes
// prompt_too_long; other failing statuses but 429 keep their number and body.
asio::awaitable<std::expected<http::ClientResponse, ProviderError>> openai_send_once(
    std::shared_ptr<http::HttpClient> client, retry::RequestSpec spec, ProviderSettings settings) {
  auto response = co_await client->send(retry::make_post(spec, settings));
  if (!response) co_return std::unexpected(ProviderError::from_http(std::move(response.error())));
  const int status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*response);
  auto body = co_await retry::read_error_body(*response);
  if (status == 429) co_return std::unexpected(ProviderError::rate_limited(5000));
  if (status == 400 && names_context_limit(body))
    co_return std::unexpected(ProviderError::prompt_too_long(std::move(body)));
  co_return std::unexpected(ProviderError::api(static_cast<std::uint16_t>(status), std::move(body)));
}

}  // namespace

asio::awaitable<std::expected<EventReceiver, ProviderError>> OpenAIProvider::stream(LlmRequest request) {
  // The key goes into a header as it stands, so an unusable one ends the call before anything is
  // built or sent.
  if (!anthropic_shared::valid_header_value(api_key_))
    co_return std::unexpected(
        ProviderError::connection("Invalid authorization header: failed to parse header value"));
  retry::RequestSpec spec;
  spec.url = url();
  Json body = build_body(request);
  // The body must be built before this, because request is moved from here.
  spec.body = detail::outgoing_text(std::move(request), std::move(body));
  spec.headers.add("Authorization", "Bearer " + api_key_);
  spec.headers.add("Content-Type", "application/json");
  auto client = client_;
  auto settings = settings_;
  // Captures copies, as the operation can run more than once and spec is needed again for the
  // stream task below.
  retry::ConnectOperation attempt = [client, spec, settings]() {
    return openai_send_once(client, spec, settings);
  };
  auto first = co_await retry::with_initial_connect_retry(std::move(attempt), settings_);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto channel = make_event_channel();
  auto executor = co_await asio::this_coro::executor;
  // The task gets the open response together with client, spec and settings, so it holds what a
  // further request would take.
  retry::StreamTask task{std::move(*first),       std::move(channel.sender),       client_,  std::move(spec),
                         StreamFormat::OpenAiSse, switch_on(compat_.auto_tool_id), settings_};
  retry::spawn_stream_task(executor, std::move(task), channel.receiver);
  co_return std::move(channel.receiver);
}

}  // namespace mirbex::engine_providers
