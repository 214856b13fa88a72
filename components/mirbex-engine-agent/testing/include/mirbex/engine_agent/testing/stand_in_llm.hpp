#pragma once
// A loopback stand-in for the LLM services in end-to-end tests of the
// engine: a real HTTP server on 127.0.0.1 (port 0) that answers the
// Anthropic Messages API (POST /v1/messages) and the OpenAI Chat Completions
// API (POST /v1/chat/completions) as streams of server-sent events, from a
// queue of scripted replies, and records every request body it received.
//
//   StandInLlm llm;
//   llm.push(ScriptedReply::tools({{"call_1", "Read", {{"file_path", "a.txt"}}}}));
//   llm.push(ScriptedReply::text("done", {.input_tokens = 1200, .output_tokens = 40}));
//   auto provider = create_provider(llm.config(ProviderKind::OpenAI), http);
//   ... run the engine ...
//   EXPECT_EQ(llm.requests()[1].body["messages"].size(), 3);
//
// The wire format follows the request's path, so one server serves both.
// Replies are taken in order, one per request; with the queue empty the
// fallback reply is used when one is set, else the request is refused with
// status 500.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/resolve.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_agent::testing {

struct ScriptedToolCall {
  std::string id;
  std::string name;
  Json input = Json::object();
};

struct ScriptedReply {
  std::string thinking;                      // one thinking piece first, when not empty
  std::vector<std::string> text;             // text pieces, in order
  std::vector<ScriptedToolCall> tool_calls;  // after the text
  engine_types::TokenUsage usage;            // the reported usage (OpenAI: input and output only)
  // The wire stop reason; by default "tool_use" / "tool_calls" when the reply
  // calls tools, else "end_turn" / "stop".
  std::optional<std::string> stop_reason;
  std::chrono::milliseconds delay{0};  // before the reply starts
  // When valid, the reply starts only once this is ready (the test fulfils
  // or drops the promise behind it): a model call, and so a turn, that the
  // test holds open as long as it needs.
  std::shared_future<void> release;
  // Refuses the request with this status and body instead of answering.
  std::optional<std::uint16_t> status;
  std::string error_body;
  // After the content: an error event (Anthropic), or a chunk holding an
  // error object (OpenAI), and then the body's end.
  std::optional<std::string> stream_error;
  // After the content nothing more is sent until the client hangs up: a
  // stream still open when a run is abandoned.
  bool hold_open = false;
  // Nothing at all is answered, not even the head, until the client hangs
  // up: a request still waiting for the service when a run is abandoned.
  bool hold_before_head = false;
  // Each kStamp in a text piece becomes, as its event is written, the
  // steady clock's time in nanoseconds, in as many digits as the mark has
  // characters (the benchmarks' model chunk time; the body's length stays).
  bool stamped = false;
  static constexpr std::string_view kStamp = "{stamp-------------}";

  static ScriptedReply text_reply(std::string text, engine_types::TokenUsage usage = {});
  static ScriptedReply tools(std::vector<ScriptedToolCall> calls, engine_types::TokenUsage usage = {});
  // 400 with a body that both clients read as "the prompt is too long".
  static ScriptedReply prompt_too_long();
  static ScriptedReply http_error(std::uint16_t status, std::string body);
};

struct StandInRequest {
  std::string path;
  Json body;  // null when the body was not JSON
};

class StandInLlm {
 public:
  StandInLlm();
  ~StandInLlm();
  StandInLlm(const StandInLlm&) = delete;
  StandInLlm& operator=(const StandInLlm&) = delete;

  // "http://127.0.0.1:<port>": the base URL of either client.
  std::string base_url() const;
  // A resolved engine configuration whose provider is this server.
  engine_config::Config config(engine_config::ProviderKind kind, std::string model = "stand-in-model") const;

  void push(ScriptedReply reply);
  // The reply for requests that find the queue empty (none: status 500).
  void set_fallback(std::optional<ScriptedReply> reply);

  // Off: requests are counted but their bodies not kept (benchmarks).
  void set_recording(bool on);

  std::vector<StandInRequest> requests() const;
  std::size_t request_count() const;
  std::size_t pending_replies() const;
  // Replies whose stream ended because the client hung up while held open.
  std::size_t hung_up_streams() const;

  struct State;

 private:
  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

// The SSE body of a reply in each wire format (for tests of the stand-in and
// for benchmarks that feed a client directly).
std::string anthropic_sse_body(const ScriptedReply& reply);
std::string openai_sse_body(const ScriptedReply& reply);

}  // namespace mirbex::engine_agent::testing
