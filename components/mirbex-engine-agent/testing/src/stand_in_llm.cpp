/*
 * Runs a small HTTP server on one background thread and answers each request from scripted
 * replies. The accept loop spawns one coroutine per connection, which parses a request, takes the
 * next reply from the shared State, and either sends an error response or turns the reply into
 * events in the format chosen by the path. State is shared between the test's thread and the
 * server's, so its mutex is taken for each access. An event list with an empty tail stands for a
 * stream held open, and this decides whether the body gets a length and whether the connection is
 * reused.
 */
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include "mirbex/common/async/task_group.hpp"

namespace mirbex::engine_agent::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of the result instead of being thrown, so a client that
// hangs up ends a coroutine with a plain co_return.
constexpr auto stand_in_use = asio::as_tuple(asio::use_awaitable);

// The events of one reply: what it streams, then how it ends.
struct StandInEvents {
  std::vector<std::string> content;
  // stand_in_connection takes a tail that is not empty as proof that the body is complete and can
  // be given a content-length.
  std::vector<std::string> tail;  // empty for a reply held open
};

// The blank line at the end is what closes a server-sent event; without it the client would go on
// waiting for more of the same event.
std::string stand_in_anthropic_event(std::string_view name, const Json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  common::json::write(out, data);
  out += "\n\n";
  return out;
}

// This format has no event names, only data lines.
std::string stand_in_openai_event(const Json& data) {
  std::string out = "data: ";
  common::json::write(out, data);
  out += "\n\n";
  return out;
}

// The JSON text of a tool input cut in two pieces, as services stream it.
std::vector<std::string> stand_in_json_pieces(const Json& input) {
  const std::string text = common::json::to_text(input);
  // A text of one byte, such as 0, is sent whole, as cutting it would give an empty first piece.
  if (text.size() < 2) return {text};
  // For {"a":1}, 7 bytes, the pieces are {"a and ":1} (3 and 4 bytes). Neither is valid JSON
  // alone, so the client has to join them before parsing.
  return {text.substr(0, text.size() / 2), text.substr(text.size() / 2)};
}

// Input and cache counts go out in message_start, where the output count is 0; the real output
// count follows in message_delta at the end.
StandInEvents stand_in_anthropic_events(const ScriptedReply& reply) {
  StandInEvents out;
  const auto& u = reply.usage;
  out.content.push_back(stand_in_anthropic_event(
      "message_start",
      Json{{"type", "message_start"},
           {"message", Json{{"id", "msg_stand_in"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", Json::array()},
                            {"usage", Json{{"input_tokens", u.input_tokens},
                                           {"output_tokens", 0},
                                           {"cache_creation_input_tokens", u.cache_creation_tokens},
                                           {"cache_read_input_tokens", u.cache_read_tokens}}}}}}));
  // Shared by all blocks and raised after each one. With thinking, text and one tool call the
  // indexes are 0, 1 and 2; without thinking the text takes 0.
  int index = 0;
  auto block = [&](const Json& start, const std::vector<Json>& deltas) {
    out.content.push_back(stand_in_anthropic_event(
        "content_block_start",
        Json{{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
    for (const auto& delta : deltas)
      out.content.push_back(stand_in_anthropic_event(
          "content_block_delta", Json{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
    out.content.push_back(stand_in_anthropic_event("content_block_stop",
                                                   Json{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };
  if (!reply.thinking.empty())
    block(Json{{"type", "thinking"}, {"thinking", ""}},
          {Json{{"type", "thinking_delta"}, {"thinking", reply.thinking}}});
  // All pieces become deltas of a single text block, not a block each.
  if (!reply.text.empty()) {
    std::vector<Json> deltas;
    for (const auto& piece : reply.text) deltas.push_back(Json{{"type", "text_delta"}, {"text", piece}});
    block(Json{{"type", "text"}, {"text", ""}}, deltas);
  }
  // Each call opens with an empty input object; the real input arrives only through the
  // partial_json pieces.
  for (const auto& call : reply.tool_calls) {
    std::vector<Json> deltas;
    for (auto& piece : stand_in_json_pieces(call.input))
      deltas.push_back(Json{{"type", "input_json_delta"}, {"partial_json", piece}});
    block(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Json::object()}},
          deltas);
  }
  // Tested before stream_error, so a reply with both set is held open and sends no error.
  if (reply.hold_open) return out;
  if (reply.stream_error) {
    out.tail.push_back(stand_in_anthropic_event(
        "error", Json{{"type", "error"},
                      {"error", Json{{"type", "overloaded_error"}, {"message", *reply.stream_error}}}}));
    return out;
  }
  // A scripted stop_reason wins over the default, even when it does not fit the content.
  const std::string stop = reply.stop_reason.value_or(reply.tool_calls.empty() ? "end_turn" : "tool_use");
  out.tail.push_back(stand_in_anthropic_event(
      "message_delta", Json{{"type", "message_delta"},
                            {"delta", Json{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                            {"usage", Json{{"output_tokens", u.output_tokens}}}}));
  out.tail.push_back(stand_in_anthropic_event("message_stop", Json{{"type", "message_stop"}}));
  return out;
}

// finish_reason stays null in every chunk but the closing one, which is how a client tells that
// the choice is finished.
Json stand_in_openai_chunk(Json delta, Json finish_reason = nullptr) {
  return Json{
      {"id", "chatcmpl-stand-in"},
      {"object", "chat.completion.chunk"},
      {"choices",
       Json::array(
           {Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

StandInEvents stand_in_openai_events(const ScriptedReply& reply) {
  StandInEvents out;
  out.content.push_back(stand_in_openai_event(stand_in_openai_chunk(Json{{"role", "assistant"}})));
  if (!reply.thinking.empty())
    out.content.push_back(
        stand_in_openai_event(stand_in_openai_chunk(Json{{"reasoning_content", reply.thinking}})));
  for (const auto& piece : reply.text)
    out.content.push_back(stand_in_openai_event(stand_in_openai_chunk(Json{{"content", piece}})));
  // The first chunk of a call carries its id and name with empty arguments. The later ones carry
  // only the index, so the client must use that to add each piece to the right call.
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    out.content.push_back(stand_in_openai_event(stand_in_openai_chunk(Json{
        {"tool_calls", Json::array({Json{{"index", i},
                                         {"id", call.id},
                                         {"type", "function"},
                                         {"function", Json{{"name", call.name}, {"arguments", ""}}}}})}})));
    for (auto& piece : stand_in_json_pieces(call.input))
      out.content.push_back(stand_in_openai_event(stand_in_openai_chunk(Json{
          {"tool_calls", Json::array({Json{{"index", i}, {"function", Json{{"arguments", piece}}}}})}})));
  }
  if (reply.hold_open) return out;
  if (reply.stream_error) {
    // What OpenAI-compatible services send when they fail mid-stream.
    out.tail.push_back(stand_in_openai_event(
        Json{{"error", Json{{"type", "overloaded_error"}, {"message", *reply.stream_error}}}}));
    return out;
  }
  const std::string stop = reply.stop_reason.value_or(reply.tool_calls.empty() ? "stop" : "tool_calls");
  // The closing chunk has an empty delta and only brings the finish reason.
  out.tail.push_back(stand_in_openai_event(stand_in_openai_chunk(Json::object(), stop)));
  // Usage comes in a chunk of its own with no choices, so a client must not expect a first choice
  // in it. With 1200 input and 40 output tokens the total is 1240; cache counts are not sent.
  out.tail.push_back(stand_in_openai_event(
      Json{{"id", "chatcmpl-stand-in"},
           {"object", "chat.completion.chunk"},
           {"choices", Json::array()},
           {"usage", Json{{"prompt_tokens", reply.usage.input_tokens},
                          {"completion_tokens", reply.usage.output_tokens},
                          {"total_tokens", reply.usage.input_tokens + reply.usage.output_tokens}}}}));
  // Written by hand because the end mark is plain text, not JSON, and the event helper would put
  // it in quotes.
  out.tail.push_back("data: [DONE]\n\n");
  return out;
}

// Stamp marks stay as they are in the joined text, since they are replaced only when a connection
// writes an event. A held reply gives its content alone.
std::string stand_in_join(const StandInEvents& events) {
  std::string out;
  for (const auto& e : events.content) out += e;
  for (const auto& e : events.tail) out += e;
  return out;
}

std::string stand_in_status_text(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 529:
      return "Overloaded";
    default:
      return "Error";
  }
}

}  // namespace

ScriptedReply ScriptedReply::text_reply(std::string text, engine_types::TokenUsage usage) {
  ScriptedReply reply;
  reply.text.push_back(std::move(text));
  reply.usage = usage;
  return reply;
}

ScriptedReply ScriptedReply::tools(std::vector<ScriptedToolCall> calls, engine_types::TokenUsage usage) {
  ScriptedReply reply;
  reply.tool_calls = std::move(calls);
  reply.usage = usage;
  return reply;
}

ScriptedReply ScriptedReply::prompt_too_long() {
  return http_error(
      400, common::json::to_text(Json{{"type", "error"},
                                      {"error", Json{{"type", "invalid_request_error"},
                                                     {"message",
                                                      "prompt is too long: the context length of the model "
                                                      "is 200000 tokens"}}}}));
}

ScriptedReply ScriptedReply::http_error(std::uint16_t status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.error_body = std::move(body);
  return reply;
}

std::string anthropic_sse_body(const ScriptedReply& reply) {
  return stand_in_join(stand_in_anthropic_events(reply));
}
std::string openai_sse_body(const ScriptedReply& reply) {
  return stand_in_join(stand_in_openai_events(reply));
}

// Held by shared_ptr, so each connection's coroutine keeps it alive for itself. The mutex guards
// all the fields.
struct StandInLlm::State {
  mutable std::mutex mutex;
  std::deque<ScriptedReply> replies;
  std::optional<ScriptedReply> fallback;
  std::vector<StandInRequest> requests;
  bool recording = true;
  std::size_t request_total = 0;
  std::size_t hung_up = 0;

  // The reply for one request, taken from the queue (or the fallback).
  std::optional<ScriptedReply> take(std::string path, std::string body);
};

// Runs once for each request that was read in full, before its path and method are checked, so a
// request answered with 404 is counted and uses up a reply too.
std::optional<ScriptedReply> StandInLlm::State::take(std::string path, std::string body) {
  std::lock_guard lock(mutex);
  ++request_total;
  if (recording) {
    // The false argument turns exceptions off: text that does not parse gives a discarded value,
    // which is stored as null.
    Json json = Json::parse(body, nullptr, false);
    requests.push_back(StandInRequest{std::move(path), json.is_discarded() ? Json() : std::move(json)});
  }
  // Returns a copy, so the fallback serves any number of requests, unlike the queued replies,
  // which are used once.
  if (replies.empty()) return fallback;
  auto reply = std::move(replies.front());
  replies.pop_front();
  return reply;
}

namespace {

struct StandInHead {
  std::string method;
  std::string target;
  std::size_t content_length = 0;
};

// `event` with each stamp mark replaced by the steady clock's time now.
std::string stand_in_stamped(std::string event) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::string now = std::to_string(ns);
  // Pads with zeros on the left to the mark's length: 15 digits get kStamp.size() - 15 zeros. The
  // min keeps the unsigned subtraction from wrapping if the number were ever longer than the mark.
  now.insert(0, ScriptedReply::kStamp.size() - std::min(now.size(), ScriptedReply::kStamp.size()), '0');
  // The search goes on behind the inserted digits. All marks in one event get the same time, as
  // the clock was read once above.
  for (auto at = event.find(ScriptedReply::kStamp); at != std::string::npos;
       at = event.find(ScriptedReply::kStamp, at + now.size()))
    event.replace(at, ScriptedReply::kStamp.size(), now);
  return event;
}

// Expects the head without its closing blank line. Of the headers only content-length is used; the
// others are skipped.
StandInHead stand_in_parse_head(std::string_view head) {
  StandInHead out;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  out.method = std::string(first.substr(0, sp1));
  // For "POST /v1/messages HTTP/1.1" the spaces are at 4 and 17, which gives 12 characters.
  // Without a second space the count becomes huge and substr cuts it to the rest of the line.
  if (sp1 != std::string_view::npos) out.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names ignore case, so they are compared in lower case. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Stays 0 when the value does not start with a number, and the request is then read as having
    // no body.
    std::size_t n = 0;
    std::from_chars(value.data(), value.data() + value.size(), n);
    out.content_length = n;
  }
  return out;
}

std::string stand_in_error_response(std::uint16_t status, std::string_view body) {
  // The length is always given, so the client knows where the body ends and the connection can
  // serve another request.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + stand_in_status_text(status) +
                    "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n\r\n";
  out += body;
  return out;
}

// Reads and drops whatever the client sends until it hangs up.
asio::awaitable<void> stand_in_wait_for_hang_up(tcp::socket& socket) {
  char sink[1024];
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), stand_in_use);
    if (error) co_return;
  }
}

// Serves the requests of one connection, one after the other (keep-alive).
asio::awaitable<void> stand_in_connection(std::shared_ptr<StandInLlm::State> state, tcp::socket socket) {
  // Lives across requests: async_read_until may read beyond the blank line, and those bytes belong
  // to the body or to the next request.
  std::string buffer;
  for (;;) {
    auto [read_error, head_size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", stand_in_use);
    if (read_error) co_return;
    // head_size includes the 4 bytes of the closing blank line, which the parser does not want.
    const StandInHead head = stand_in_parse_head(std::string_view(buffer).substr(0, head_size - 4));
    buffer.erase(0, head_size);
    if (buffer.size() < head.content_length) {
      // With a body of 500 bytes of which 120 came along with the head, 380 are still to be read.
      const std::size_t missing = head.content_length - buffer.size();
      auto [body_error, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                       asio::transfer_exactly(missing), stand_in_use);
      if (body_error) co_return;
    }
    std::string body = buffer.substr(0, head.content_length);
    buffer.erase(0, head.content_length);

    const bool anthropic = head.target == "/v1/messages";
    std::optional<ScriptedReply> reply = state->take(head.target, std::move(body));
    std::string out;
    if (head.method != "POST" || (!anthropic && head.target != "/v1/chat/completions")) {
      out = stand_in_error_response(404, R"({"error":{"type":"not_found_error","message":"unknown path"}})");
    } else if (!reply) {
      out = stand_in_error_response(
          500, R"({"error":{"type":"api_error","message":"the stand-in has no scripted reply left"}})");
    } else {
      // Delay, release and the hold before the head apply to scripted error replies as well, since
      // all of them come before anything is written.
      if (reply->delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), reply->delay);
        co_await timer.async_wait(stand_in_use);
      }
      // Polled every 5 ms instead of waited for, because a blocking wait would stop the server's
      // only thread and every other connection with it. A dropped promise also makes the future
      // ready, and as get() is not called here, nothing is thrown.
      if (reply->release.valid()) {
        asio::steady_timer poll(socket.get_executor());
        while (reply->release.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(stand_in_use);
        }
      }
      if (reply->status) out = stand_in_error_response(*reply->status, reply->error_body);
      // Comes after the status check and wins over it: the error response just built is not sent.
      if (reply->hold_before_head) {
        co_await stand_in_wait_for_hang_up(socket);
        std::lock_guard lock(state->mutex);
        ++state->hung_up;
        co_return;
      }
    }
    // Only complete error responses are in out; a scripted stream leaves it empty and goes on
    // below.
    if (!out.empty()) {
      auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(out), stand_in_use);
      if (write_error) co_return;
      continue;
    }

    const StandInEvents events =
        anthropic ? stand_in_anthropic_events(*reply) : stand_in_openai_events(*reply);
    const bool whole = !events.tail.empty();
    std::string head_text =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
    if (whole) {
      // Summed over the events before any stamping. This holds only because a stamp is as long as
      // the mark it replaces.
      std::size_t length = 0;
      for (const auto& e : events.content) length += e.size();
      for (const auto& e : events.tail) length += e.size();
      head_text += "content-length: " + std::to_string(length) + "\r\n\r\n";
    } else {
      // The length of a held stream is not known, so the client is told that the body ends when
      // the connection closes.
      head_text += "connection: close\r\n\r\n";
    }
    // A held reply counts as hung up however the client leaves: while its
    // events are still being written, or afterwards.
    auto hung_up = [&] {
      if (!reply->hold_open) return;
      std::lock_guard lock(state->mutex);
      ++state->hung_up;
    };
    // Each event is its own write, as a service streams them.
    auto [head_error, head_n] = co_await asio::async_write(socket, asio::buffer(head_text), stand_in_use);
    if (head_error) co_return hung_up();
    for (const auto* list : {&events.content, &events.tail}) {
      for (const auto& e : *list) {
        std::string stamped;
        // Stamped right before its own write, so the time is that of this event and not of the
        // whole reply. The string is declared in the loop body because the buffer must live until
        // the write has finished.
        if (reply->stamped) stamped = stand_in_stamped(e);
        const std::string& bytes = reply->stamped ? stamped : e;
        auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(bytes), stand_in_use);
        if (write_error) co_return hung_up();
      }
    }
    if (whole) continue;
    if (reply->hold_open) {
      // Nothing more is sent; the stream ends when the client hangs up.
      co_await stand_in_wait_for_hang_up(socket);
      hung_up();
    }
    co_return;  // a body without length ends with the connection
  }
}

// The acceptor and the task group belong to Server and are passed as plain pointers, so the loop
// must not run once Server is gone.
asio::awaitable<void> stand_in_accept_loop(std::shared_ptr<StandInLlm::State> state, tcp::acceptor* acceptor,
                                           common::async::TaskGroup* connections) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(stand_in_use);
    if (error) co_return;
    // Turns off the delay TCP may add to collect small writes, so that each event leaves at once.
    socket.set_option(tcp::no_delay(true));
    connections->spawn(stand_in_connection(state, std::move(socket)), "stand-in-llm-connection");
  }
}

}  // namespace

// The listening socket and its one thread, and the task group of the accept
// loop and the connections. Destroying the context destroys the tasks'
// coroutines and, with them, their sockets.
struct StandInLlm::Server {
  // Declared first because the acceptor and the task group are built from it; members are
  // destroyed in reverse, so it also goes last.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  common::async::TaskGroup tasks{io.get_executor(), "stand-in-llm"};
  // Has to be joined before Server is destroyed, as destroying a joinable std::thread ends the
  // program.
  std::thread thread;
};

StandInLlm::StandInLlm() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  // Port 0 lets the system pick a free port, so several servers can run side by side. The real
  // number is read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client may connect at once, even if the
  // thread has not yet begun to accept.
  server_->acceptor.listen();
  server_->port = server_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns as soon as the context has no work.
  server_->tasks.spawn(stand_in_accept_loop(state_, &server_->acceptor, &server_->tasks),
                       "stand-in-llm-accept");
  Server* server = server_.get();
  server_->thread = std::thread([server] { server->io.run(); });
}

StandInLlm::~StandInLlm() {
  // stop() makes run() return without waiting for streams that are held open. The join comes
  // before the close, so that the acceptor is not touched by two threads at once.
  server_->io.stop();
  server_->thread.join();
  server_->acceptor.close();
}

std::string StandInLlm::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

engine_config::Config StandInLlm::config(engine_config::ProviderKind kind, std::string model) const {
  // Only the fields set below differ from a default Config. The provider name is derived from
  // kind, so the two agree.
  engine_config::Config config;
  config.provider = std::string(engine_config::provider_kind_name(kind));
  config.provider_kind = kind;
  config.api_key = "stand-in-key";
  config.base_url = base_url();
  config.model = std::move(model);
  return config;
}

void StandInLlm::set_recording(bool on) {
  // Takes effect with the next request; bodies recorded earlier are kept.
  std::lock_guard lock(state_->mutex);
  state_->recording = on;
}

void StandInLlm::push(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void StandInLlm::set_fallback(std::optional<ScriptedReply> reply) {
  // An empty optional removes the fallback, and requests that find the queue empty get status 500
  // again.
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<StandInRequest> StandInLlm::requests() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, so a test can look through it while the server goes on recording.
  return state_->requests;
}

std::size_t StandInLlm::pending_replies() const {
  std::lock_guard lock(state_->mutex);
  // Counts queued replies only; the fallback is not included.
  return state_->replies.size();
}

std::size_t StandInLlm::request_count() const {
  std::lock_guard lock(state_->mutex);
  // Counts on while recording is off, so it can be larger than requests().size().
  return state_->request_total;
}

std::size_t StandInLlm::hung_up_streams() const {
  std::lock_guard lock(state_->mutex);
  // Covers both kinds of hold: streams left open after their content, and requests that got no
  // head at all.
  return state_->hung_up;
}

}  // namespace mirbex::engine_agent::testing
