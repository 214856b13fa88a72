#pragma once
// A loopback stand-in for the model services that real agent CLIs call, on
// the house scripted HTTP server. It speaks the two streamed wire formats
// the agents call:
//   POST <base>/v1/responses         server-sent events of response items
//                                    (Codex)
//   POST <base>/v1/messages          server-sent events of message content
//                                    blocks (Claude)
//   POST <base>/v1/chat/completions  server-sent events of completion chunks
//                                    (Qwen Code)
// A request without "stream" (a side question) gets one JSON answer "ok".
// What it answers is chosen by the last marker of the conversation that the
// request carries (the agent sends the whole history every time):
//   [[stream]]  a text streamed in three pieces ("hello ", "from the ",
//               "stand-in")
//   [[tool]]    a shell command that touches `tool_target` (the agents ask
//               permission before they run it); once the request carries
//               the command's result, the text "done"
//   [[hang]]    the first piece of a text, then nothing until the agent
//               drops the connection (a turn to cancel)
//   [[list-jobs]]  a text that asks for the scheduled-job list
//               ("Let me check. [CRON_LIST]"), every time: the server's
//               follow-ups carry no marker, so each one is answered alike
//   [[schedule-job]]  a text with a command that creates a scheduled job
//               ("standin digest", every morning at 8); once the request
//               carries the server's answer (the card is parked), "Waiting."
//   [[team-tools]] <task id>  the team tools that the request offers, one
//               call at a time as each result comes back: for Claude
//               team_task_update marking the task "completed", then
//               team_send_message telling "lead" "Task <task id> is done";
//               for Codex that message alone; then the text "done". A
//               request that does not offer the tools gets the text "no
//               team tools".

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace mirbex::ai_agent::testing {

class StandinLlm {
 public:
  explicit StandinLlm(std::string tool_target)
      : tool_target_(std::move(tool_target)),
        server_([this](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
          answer(req, conn);
        }) {}

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return server_.url(); }
  // Hung turns that have begun to stream, and those whose agent dropped them.
  int hangs_started() const { return hangs_started_.load(); }
  int hangs_dropped() const { return hangs_dropped_.load(); }
  std::vector<http::testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  enum class Script { Stream, Tool, Hang, ListJobs, ScheduleJob, TeamTools };
  enum class Format { Responses, Messages, Chat };

  static constexpr const char* kTeamToolsMarker = "[[team-tools]]";
  // What Claude names the tools of the team's MCP server ("mirbex-team").
  static constexpr const char* kTeamToolPrefix = "mcp__mirbex-team__";
  static constexpr const char* kTeamCallPrefix = "toolu_team_";

  // The last marker of the conversation, and where it stands in the body.
  static std::pair<Script, std::size_t> script_of(const std::string& body) {
    std::pair<Script, std::size_t> best{Script::Stream, 0};
    const std::pair<Script, const char*> markers[] = {{Script::Stream, "[[stream]]"},
                                                      {Script::Tool, "[[tool]]"},
                                                      {Script::Hang, "[[hang]]"},
                                                      {Script::ListJobs, "[[list-jobs]]"},
                                                      {Script::ScheduleJob, "[[schedule-job]]"},
                                                      {Script::TeamTools, kTeamToolsMarker}};
    for (const auto& [script, marker] : markers) {
      const auto at = body.rfind(marker);
      if (at != std::string::npos && at >= best.second) best = {script, at};
    }
    return best;
  }

  static std::string sse(const std::string& event, const Json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
  }

  // What each format names its shell tool, its result, and a piece of text.
  static const char* shell_tool(Format format) {
    return format == Format::Responses  ? "\"exec_command\""
           : format == Format::Messages ? "\"Bash\""
                                        : "\"run_shell_command\"";
  }
  static const char* tool_result(Format format) {
    return format == Format::Responses  ? "function_call_output"
           : format == Format::Messages ? "tool_result"
                                        : "\"role\":\"tool\"";
  }
  static std::string text_piece(Format format, const std::string& piece) {
    switch (format) {
      case Format::Responses:
        return sse("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                  {"item_id", "msg_1"},
                                                  {"output_index", 0},
                                                  {"content_index", 0},
                                                  {"delta", piece}});
      case Format::Messages:
        return sse("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      case Format::Chat:
        return chat_chunk({{"content", piece}}, nullptr);
    }
    return {};
  }

  static void send_json(http::testing::ScriptedConnection& conn, const Json& reply) {
    const std::string text = reply.dump();
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(text.size()) + "\r\nconnection: close\r\n\r\n" + text);
  }

  void answer(const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
    std::optional<Format> format;
    if (req.target.starts_with("/v1/responses")) format = Format::Responses;
    if (req.target.starts_with("/v1/messages")) format = Format::Messages;
    if (req.target.starts_with("/v1/chat/completions")) format = Format::Chat;
    Json body = Json::parse(req.body, nullptr, false);
    if (!format || !body.is_object()) {
      conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return;
    }
    if (*format == Format::Messages && !body.value("stream", false)) {
      send_json(conn, {{"id", "msg_side"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", body.value("model", "standin")},
                       {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                       {"stop_reason", "end_turn"},
                       {"stop_sequence", nullptr},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
      return;
    }
    if (*format == Format::Chat && !body.value("stream", false)) {
      send_json(conn, {{"id", "chat_side"},
                       {"object", "chat.completion"},
                       {"created", 1},
                       {"model", body.value("model", "standin")},
                       {"choices", Json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                                 {"finish_reason", "stop"}}})},
                       {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
      return;
    }
    auto [script, at] = script_of(req.body);
    // Side requests (a title, a summary) come without the agent's tools: a
    // plain text serves them.
    if (req.body.find(shell_tool(*format)) == std::string::npos) script = Script::Stream;
    const bool tool_done = req.body.find(tool_result(*format), at) != std::string::npos;
    conn.send(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "connection: close\r\n\r\n");
    if (script == Script::TeamTools && *format == Format::Messages) {
      if (auto call = next_team_call(body)) {
        conn.send(messages_tool_use(call->id, call->name, call->input));
        return;
      }
    }
    if (script == Script::TeamTools && *format == Format::Responses) {
      if (auto call = next_responses_team_call(body, req.body.substr(at))) {
        conn.send(*call);
        return;
      }
    }
    if (script == Script::Tool && !tool_done) {
      conn.send(*format == Format::Responses  ? responses_tool_call()
                : *format == Format::Messages ? messages_tool_call()
                                              : chat_tool_call());
      return;
    }
    std::vector<std::string> pieces = {"hello ", "from the ", "stand-in"};
    if (script == Script::Tool) pieces = {"done"};
    if (script == Script::Hang) pieces = {"thinking it over"};
    if (script == Script::TeamTools)
      pieces = {(*format == Format::Messages && offers_team_tools(body)) ||
                        (*format == Format::Responses && responses_tool_named(body, "team_send_message"))
                    ? "done"
                    : "no team tools"};
    if (script == Script::ListJobs) pieces = {"Let me check. ", "[CRON_LIST]"};
    if (script == Script::ScheduleJob)
      pieces = req.body.find("NOT scheduled yet") != std::string::npos
                   ? std::vector<std::string>{"Waiting."}
                   : std::vector<std::string>{"I will schedule it. ",
                                              "[CRON_CREATE]\nname: standin digest\nschedule: 0 8 * * *\n"
                                              "schedule_description: every morning\nmessage: Summarise my "
                                              "inbox\n[/CRON_CREATE]"};
    if (*format == Format::Responses) conn.send(responses_text_start());
    if (*format == Format::Messages) conn.send(messages_text_start(body));
    for (const auto& piece : pieces) conn.send(text_piece(*format, piece));
    if (script == Script::Hang) {
      ++hangs_started_;
      if (conn.wait_peer_closed(std::chrono::seconds(120))) ++hangs_dropped_;
      return;
    }
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    switch (*format) {
      case Format::Responses:
        conn.send(responses_text_end(whole));
        break;
      case Format::Messages:
        conn.send(messages_end("end_turn"));
        break;
      case Format::Chat:
        conn.send(chat_chunk(Json::object(), "stop") + "data: [DONE]\n\n");
        break;
    }
  }

  static std::string chat_chunk(const Json& delta, const Json& finish_reason) {
    const Json chunk = {
        {"id", "chat_1"},
        {"object", "chat.completion.chunk"},
        {"created", 1},
        {"model", "standin"},
        {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    return "data: " + chunk.dump() + "\n\n";
  }

  std::string chat_tool_call() const {
    const Json arguments = {{"command", "touch '" + tool_target_ + "'"}, {"description", "Make the file"}};
    const Json call = {{"index", 0},
                       {"id", "call_1"},
                       {"type", "function"},
                       {"function", {{"name", "run_shell_command"}, {"arguments", arguments.dump()}}}};
    return chat_chunk({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, nullptr) +
           chat_chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
  }

  static std::string responses_text_start() {
    return sse("response.created", {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}) +
           sse("response.output_item.added",
               {{"type", "response.output_item.added"},
                {"output_index", 0},
                {"item",
                 {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array()}}}});
  }

  static std::string responses_completed() {
    return sse("response.completed",
               {{"type", "response.completed"},
                {"response",
                 {{"id", "resp_1"},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 3}, {"total_tokens", 13}}}}}});
  }

  static std::string responses_text_end(const std::string& whole) {
    const Json item = {{"type", "message"},
                       {"id", "msg_1"},
                       {"role", "assistant"},
                       {"content", Json::array({{{"type", "output_text"}, {"text", whole}}})}};
    return sse("response.output_item.done",
               {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}) +
           responses_completed();
  }

  std::string responses_tool_call() const {
    // A command the workspace sandbox would not allow, so that the agent
    // asks the user first.
    const Json arguments = {{"cmd", "touch '" + tool_target_ + "'"},
                            {"sandbox_permissions", "require_escalated"},
                            {"justification", "Make the file the user asked for"}};
    return responses_output_item({{"type", "function_call"},
                                  {"id", "fc_1"},
                                  {"call_id", "call_1"},
                                  {"name", "exec_command"},
                                  {"arguments", arguments.dump()}});
  }

  // A reply that is one output item.
  static std::string responses_output_item(const Json& item) {
    return sse("response.created", {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}) +
           sse("response.output_item.done",
               {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}) +
           responses_completed();
  }

  static std::string messages_text_start(const Json& body) {
    return sse("message_start", {{"type", "message_start"},
                                 {"message",
                                  {{"id", "msg_1"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", body.value("model", "standin")},
                                   {"content", Json::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
           sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}});
  }

  static std::string messages_end(const std::string& stop_reason) {
    return sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
           sse("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 3}}}}) +
           sse("message_stop", {{"type", "message_stop"}});
  }

  std::string messages_tool_call() const {
    const Json input = {{"command", "touch '" + tool_target_ + "'"}, {"description", "Make the file"}};
    return messages_tool_use("toolu_1", "Bash", input);
  }

  // A reply that is one tool call.
  static std::string messages_tool_use(const std::string& id, const std::string& name, const Json& input) {
    return sse("message_start", {{"type", "message_start"},
                                 {"message",
                                  {{"id", "msg_1"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", "standin"},
                                   {"content", Json::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
           sse("content_block_start",
               {{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}}) +
           sse("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}) +
           messages_end("tool_use");
  }

  // ---- [[team-tools]]

  struct ToolCall {
    std::string id;
    std::string name;
    Json input;
  };

  static bool offers_tool(const Json& body, const std::string& name) {
    if (!body.contains("tools") || !body["tools"].is_array()) return false;
    for (const auto& tool : body["tools"])
      if (tool.is_object() && tool.value("name", "") == name) return true;
    return false;
  }
  static bool offers_team_tools(const Json& body) {
    return offers_tool(body, std::string(kTeamToolPrefix) + "team_task_update") &&
           offers_tool(body, std::string(kTeamToolPrefix) + "team_send_message");
  }

  // The task id written after the last marker: the characters up to the
  // next blank, quote or backslash.
  static std::string marked_task_id(const std::string& text) {
    const auto at = text.rfind(kTeamToolsMarker);
    if (at == std::string::npos) return {};
    auto from = at + std::string_view(kTeamToolsMarker).size();
    while (from < text.size() && text[from] == ' ') ++from;
    auto to = from;
    while (to < text.size() && text[to] != ' ' && text[to] != '"' && text[to] != '\\') ++to;
    return text.substr(from, to - from);
  }

  // The next team tool call of the script: one per result of the calls made
  // since the last message that carries the marker; none once both are
  // answered or when the request offers no team tools.
  static std::optional<ToolCall> next_team_call(const Json& body) {
    if (!offers_team_tools(body) || !body.contains("messages") || !body["messages"].is_array())
      return std::nullopt;
    const auto& messages = body["messages"];
    std::size_t marked = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].dump().find(kTeamToolsMarker) != std::string::npos) marked = i;
    if (marked == messages.size()) return std::nullopt;
    const std::string task_id = marked_task_id(messages[marked].dump());
    std::size_t answered = 0;
    for (std::size_t i = marked + 1; i < messages.size(); ++i) {
      const auto& content = messages[i].contains("content") ? messages[i]["content"] : Json();
      if (!content.is_array()) continue;
      for (const auto& block : content)
        if (block.is_object() && block.value("type", "") == "tool_result" &&
            block.value("tool_use_id", "").starts_with(kTeamCallPrefix))
          ++answered;
    }
    const std::string prefix = kTeamToolPrefix;
    if (answered == 0)
      return ToolCall{std::string(kTeamCallPrefix) + "1", prefix + "team_task_update",
                      {{"task_id", task_id}, {"status", "completed"}}};
    if (answered == 1)
      return ToolCall{std::string(kTeamCallPrefix) + "2", prefix + "team_send_message",
                      {{"to", "lead"}, {"message", "Task " + task_id + " is done"}}};
    return std::nullopt;
  }

  // Where the request offers the tool `tool` of an MCP server: the
  // namespace Codex groups the server's tools in (empty when the tool
  // stands alone, its name then led by the server's) and the tool's name;
  // none when it is not offered.
  struct OfferedTool {
    std::string space;
    std::string name;
  };
  static std::optional<OfferedTool> responses_tool_named(const Json& body, const std::string& tool) {
    if (!body.contains("tools") || !body["tools"].is_array()) return std::nullopt;
    for (const auto& offered : body["tools"]) {
      if (!offered.is_object()) continue;
      const std::string name = offered.value("name", "");
      if (name.size() > tool.size() && name.ends_with("__" + tool)) return OfferedTool{{}, name};
      if (offered.value("type", "") != "namespace" || !offered.contains("tools") || !offered["tools"].is_array())
        continue;
      for (const auto& inner : offered["tools"])
        if (inner.is_object() && inner.value("name", "") == tool) return OfferedTool{name, tool};
    }
    return std::nullopt;
  }

  // Codex's one team tool call: the message to the lead, until the request
  // since the marker (`since_marker`) carries its result.
  static std::optional<std::string> next_responses_team_call(const Json& body, const std::string& since_marker) {
    const auto tool = responses_tool_named(body, "team_send_message");
    if (!tool) return std::nullopt;
    const std::string call_id = std::string(kTeamCallPrefix) + "1";
    if (since_marker.find("\"call_id\":\"" + call_id + "\"") != std::string::npos &&
        since_marker.find("function_call_output") != std::string::npos)
      return std::nullopt;
    const Json arguments = {{"to", "lead"}, {"message", "Task " + marked_task_id(since_marker) + " is done"}};
    Json item = {{"type", "function_call"},
                 {"id", "fc_" + call_id},
                 {"call_id", call_id},
                 {"name", tool->name},
                 {"arguments", arguments.dump()}};
    if (!tool->space.empty()) item["namespace"] = tool->space;
    return responses_output_item(item);
  }

  std::string tool_target_;
  std::atomic<int> hangs_started_{0};
  std::atomic<int> hangs_dropped_{0};
  http::testing::ScriptedServer server_;  // last: its handler uses the members above
};

}  // namespace mirbex::ai_agent::testing
