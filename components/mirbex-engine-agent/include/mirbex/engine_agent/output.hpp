#pragma once
// What a user watches while a run streams: the engine's output sink.
//
// An engine holds one sink behind a shared handle and calls it from its
// worker threads and its sub-agents' tasks; implementations are safe to call
// from several tasks at once, keep each call's item whole and never fail
// towards the engine (an item that cannot be delivered is dropped).

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace mirbex::engine_agent {

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // A piece of assistant text of the reply `msg_id`.
  virtual void emit_text_delta(std::string_view text, std::string_view msg_id) = 0;
  // A piece of reasoning text.
  virtual void emit_thinking(std::string_view text, std::string_view msg_id) = 0;
  // A tool call the model asked for; `input_json` is empty when the input
  // cannot be written as JSON.
  virtual void emit_tool_call(std::string_view tool_use_id, std::string_view tool_name,
                              std::string_view input_json) = 0;
  virtual void emit_tool_result(std::string_view tool_use_id, std::string_view tool_name, bool is_error,
                                std::string_view content) = 0;
  // Once per run that handles a user message, before the message joins the
  // history.
  virtual void emit_stream_start(std::string_view msg_id) = 0;
  // For implementations and their owners; the engine never calls it.
  virtual void emit_stream_end() = 0;
  // A failure the user should see without the run ending.
  virtual void emit_error(std::string_view message) = 0;
  // A notice (compaction, token watermarks, prompt-cache hit rate).
  virtual void emit_info(std::string_view message) = 0;

  // False while whoever shows the output is too far behind; the engine then
  // waits for room before it reads more of the model's answer, so a burst of
  // the model's output is slowed down, never dropped.
  virtual bool has_room() const { return true; }
  virtual boost::asio::awaitable<void> wait_for_room() { co_return; }
};

// Shows nothing: the sink of sub-agents and of throw-away probe engines.
class NullSink final : public OutputSink {
 public:
  void emit_text_delta(std::string_view, std::string_view) override {}
  void emit_thinking(std::string_view, std::string_view) override {}
  void emit_tool_call(std::string_view, std::string_view, std::string_view) override {}
  void emit_tool_result(std::string_view, std::string_view, bool, std::string_view) override {}
  void emit_stream_start(std::string_view) override {}
  void emit_stream_end() override {}
  void emit_error(std::string_view) override {}
  void emit_info(std::string_view) override {}
};

}  // namespace mirbex::engine_agent
