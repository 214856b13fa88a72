#pragma once
// BackendOutputSink: the output sink the server hands to every built-in
// engine agent. Each call becomes at most one stream event on the agent's
// broadcast; the sink keeps no buffers and no table of open calls.
//
// Tool calls are shown under "mirbex-" and the engine's trimmed tool-use id,
// so a call and its result share one call id.
//
// Two calls touch the turn's end rather than just sending:
// - emit_stream_end ends the turn through the run state, so it obeys the
//   one-terminal-event rule like every other end of a turn;
// - emit_error reports a failure that does not end the run (a failed save or
//   compaction, a prompt-cache miss) as a "tips" event of type error or
//   warning: an "error" event would end the turn for clients while the run
//   goes on.

#include <string_view>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/engine_agent/output.hpp"

namespace mirbex::ai_agent {

class BackendOutputSink final : public engine_agent::OutputSink {
 public:
  explicit BackendOutputSink(AgentRuntime runtime) : runtime_(std::move(runtime)) {}

  void emit_text_delta(std::string_view text, std::string_view msg_id) override;
  void emit_thinking(std::string_view text, std::string_view msg_id) override;
  void emit_tool_call(std::string_view tool_use_id, std::string_view tool_name,
                      std::string_view input_json) override;
  void emit_tool_result(std::string_view tool_use_id, std::string_view tool_name, bool is_error,
                        std::string_view content) override;
  void emit_stream_start(std::string_view msg_id) override;
  void emit_stream_end() override;
  void emit_error(std::string_view message) override;
  void emit_info(std::string_view message) override;
  bool has_room() const override { return runtime_.has_room(); }
  boost::asio::awaitable<void> wait_for_room() override;

 private:
  AgentRuntime runtime_;
};

// The tip type a failure that leaves the run going is shown with: warning
// for a prompt-cache miss (nothing was lost), error otherwise.
TipType engine_failure_tip_type(std::string_view message);

}  // namespace mirbex::ai_agent
