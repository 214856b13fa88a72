/*
 * Turns the engine's output callbacks into stream events on the runtime. A tool call and its
 * result are separate ToolCall events, joined by the call id that both derive from the same tool
 * use id. Errors and infos become tips and leave the turn open; only the end of the stream closes
 * it. The emit methods do not wait for space in the stream, so a producer that wants to hold back
 * awaits wait_for_room between them.
 */
#include "mirbex/ai_agent/backend_output_sink.hpp"

#include <string>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent {

namespace ev = protocol::events;
using T = ev::AgentStreamEventType;

namespace {

constexpr std::string_view kCallIdPrefix = "mirbex-";

// "mirbex-" and the trimmed id; empty when nothing is left of the id.
std::string call_id_of(std::string_view tool_use_id) {
  // Trimming makes differently padded ids meet: " abc " and "abc" both give "mirbex-abc". The
  // emptiness test follows it, so an id of blanks counts as missing.
  const auto trimmed = common::trim_white_space(tool_use_id);
  if (trimmed.empty()) return {};
  std::string id(kCallIdPrefix);
  id += trimmed;
  return id;
}

}  // namespace

TipType engine_failure_tip_type(std::string_view message) {
  // The match is case-sensitive and includes the space: "Cache miss" is a warning, "Cached" an
  // error.
  return message.starts_with("Cache ") ? TipType::Warning : TipType::Error;
}

void BackendOutputSink::emit_text_delta(std::string_view text, std::string_view) {
  runtime_.send(AgentStreamEvent::make<T::Content>(ev::TextEventData{std::string(text)}));
}

void BackendOutputSink::emit_thinking(std::string_view text, std::string_view) {
  runtime_.send(AgentStreamEvent::make<T::Thinking>(
      ev::ThinkingEventData{std::string(text), std::nullopt, std::nullopt, std::nullopt}));
}

void BackendOutputSink::emit_tool_call(std::string_view tool_use_id, std::string_view tool_name,
                                       std::string_view input_json) {
  auto call_id = call_id_of(tool_use_id);
  // Without an id no result could be matched to this call, so the event is logged and dropped.
  if (call_id.empty()) {
    common::log_event(*logger(), spdlog::level::err, "Cannot emit tool_call with empty tool_use_id",
                      {{"tool", tool_name}});
    return;
  }
  auto parsed = common::json::parse(input_json);
  // Input that does not parse is kept as a JSON string rather than lost: {"a":1} becomes an
  // object, while the bare text ls -l becomes the string "ls -l".
  Json input = parsed ? std::move(*parsed) : Json(std::string(input_json));
  common::log_event(
      *logger(), spdlog::level::debug, "Derived internal tool_call id from mirbex tool_use_id",
      {{"tool_use_id", tool_use_id}, {"call_id", call_id}, {"tool", tool_name}, {"status", "running"}});
  common::log_event(
      *logger(), spdlog::level::info, "Emitting mirbex tool_call event",
      {{"tool_use_id", tool_use_id}, {"call_id", call_id}, {"tool", tool_name}, {"status", "running"}});
  ev::ToolCallEventData data;
  // Moved only now, since both log entries above still read call_id.
  data.call_id = std::move(call_id);
  data.name = std::string(tool_name);
  // args takes a copy and input the original, so this line must stay before the move below.
  data.args = input;
  data.status = ev::ToolCallStatus::Running;
  data.input = std::move(input);
  runtime_.send(AgentStreamEvent::make<T::ToolCall>(std::move(data)));
}

// Reports the outcome under the id that emit_tool_call used, which requires the same tool_use_id
// apart from surrounding white space.
void BackendOutputSink::emit_tool_result(std::string_view tool_use_id, std::string_view tool_name,
                                         bool is_error, std::string_view content) {
  auto call_id = call_id_of(tool_use_id);
  if (call_id.empty()) {
    common::log_event(*logger(), spdlog::level::err, "Cannot emit tool_result with empty tool_use_id",
                      {{"tool", tool_name}});
    return;
  }
  const auto status = is_error ? ev::ToolCallStatus::Error : ev::ToolCallStatus::Completed;
  common::log_event(*logger(), spdlog::level::info, "Emitting mirbex tool_result event",
                    {{"tool_use_id", tool_use_id},
                     {"call_id", call_id},
                     {"tool", tool_name},
                     {"status", is_error ? "error" : "completed"}});
  ev::ToolCallEventData data;
  data.call_id = std::move(call_id);
  data.name = std::string(tool_name);
  // The result carries no arguments; they went out with the running event.
  data.args = Json(nullptr);
  data.status = status;
  // output stays unset for empty content, so a tool that returned nothing differs from one that
  // returned text.
  if (!content.empty()) data.output = std::string(content);
  runtime_.send(AgentStreamEvent::make<T::ToolCall>(std::move(data)));
}

void BackendOutputSink::emit_stream_start(std::string_view) {
  runtime_.send(AgentStreamEvent::make<T::Start>(ev::StartEventData{}));
}

// The returned bool is dropped on purpose of order: if the turn is already finished, a further end
// sends nothing.
void BackendOutputSink::emit_stream_end() { runtime_.emit_finish(std::nullopt); }

void BackendOutputSink::emit_error(std::string_view message) {
  // Sent as a tip and not through emit_error_data, which would finish the turn and make the later
  // emit_stream_end silent.
  runtime_.emit_tip(message, engine_failure_tip_type(message), std::nullopt);
}

void BackendOutputSink::emit_info(std::string_view message) {
  runtime_.emit_tip(message, TipType::Success, std::nullopt);
}

boost::asio::awaitable<void> BackendOutputSink::wait_for_room() { co_await runtime_.wait_for_room(); }

}  // namespace mirbex::ai_agent
