// What the built-in engine's output and approval requests look like to
// clients, and how they meet the run state's one-terminal-event rule.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/common/json.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using T = protocol::events::AgentStreamEventType;
namespace pe = engine_protocol::protocol_event;

// Takes what is already waiting and does not block: the loop ends when try_recv gives nothing, or
// at the first result that carries no event. Taken events are gone from the receiver, so a second
// call returns only what was sent in between.
std::vector<Json> drain_json(EventReceiver& rx) {
  std::vector<Json> out;
  while (auto got = rx.try_recv()) {
    if (!got->has_value()) break;
    out.push_back((*got)->to_json());
  }
  return out;
}

// Member order matters, because members are initialised in the order they are declared: rx and
// sink both need a constructed runtime. Subscribing here, before a test can use the sink, also
// matters, since a receiver gets only events sent after it subscribed.
struct Fixture {
  AgentRuntime runtime{"c", "/w", kEngineEventCapacity};
  EventReceiver rx = runtime.subscribe();
  BackendOutputSink sink{runtime};
  std::vector<Json> drain_all() { return drain_json(rx); }
};

TEST(BackendOutputSink, ToolCallsAndResults) {
  // One sink call and the exact JSON text of the single event it should cause. The call takes the
  // sink as a parameter, so the table can be built before any runtime exists.
  struct Case {
    const char* name;
    std::function<void(BackendOutputSink&)> call;
    const char* event;  // empty: nothing is sent
  };
  const std::vector<Case> cases = {
      {"object input, id trimmed", [](auto& s) { s.emit_tool_call("  t1\n", "Read", R"({"path":"a"})"); },
       R"({"data":{"args":{"path":"a"},"call_id":"mirbex-t1","input":{"path":"a"},"name":"Read",)"
       R"("status":"running"},"type":"tool_call"})"},
      {"input that is no JSON", [](auto& s) { s.emit_tool_call("t2", "Bash", "not json"); },
       R"({"data":{"args":"not json","call_id":"mirbex-t2","input":"not json","name":"Bash",)"
       R"("status":"running"},"type":"tool_call"})"},
      {"result with output", [](auto& s) { s.emit_tool_result(" t1 ", "Read", false, "text"); },
       R"({"data":{"args":null,"call_id":"mirbex-t1","name":"Read","output":"text","status":"completed"},)"
       R"("type":"tool_call"})"},
      {"empty result", [](auto& s) { s.emit_tool_result("t1", "Read", false, ""); },
       R"({"data":{"args":null,"call_id":"mirbex-t1","name":"Read","status":"completed"},"type":"tool_call"})"},
      {"failed result", [](auto& s) { s.emit_tool_result("t1", "Read", true, "no"); },
       R"({"data":{"args":null,"call_id":"mirbex-t1","name":"Read","output":"no","status":"error"},)"
       R"("type":"tool_call"})"},
      {"call without id", [](auto& s) { s.emit_tool_call(" \t", "Read", "{}"); }, ""},
      {"result without id", [](auto& s) { s.emit_tool_result("", "Read", false, "x"); }, ""},
      {"text", [](auto& s) { s.emit_text_delta("hi", "m"); },
       R"({"data":{"content":"hi"},"type":"content"})"},
      {"thinking", [](auto& s) { s.emit_thinking("hm", "m"); },
       R"({"data":{"content":"hm","duration":null,"status":null,"subject":null},"type":"thinking"})"},
      {"start", [](auto& s) { s.emit_stream_start("m"); }, R"({"data":{"session_id":null},"type":"start"})"},
      {"notice", [](auto& s) { s.emit_info("Context compacted"); },
       R"({"data":{"content":"Context compacted","type":"success"},"type":"tips"})"},
      {"failed save", [](auto& s) { s.emit_error("Failed to save session: disk full"); },
       R"({"data":{"content":"Failed to save session: disk full","type":"error"},"type":"tips"})"},
      {"cache miss", [](auto& s) { s.emit_error("Cache full miss: model changed"); },
       R"({"data":{"content":"Cache full miss: model changed","type":"warning"},"type":"tips"})"},
  };
  for (const auto& c : cases) {
    // A new runtime and receiver for each case, so an event left over from one cannot be counted
    // in the next.
    Fixture f;
    c.call(f.sink);
    const auto events = f.drain_all();
    // The string_view makes this a test of the text; event is a plain char pointer.
    if (std::string_view(c.event).empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      // A failed ASSERT leaves the whole test, so events[0] is never read from an empty list, but
      // the cases after it do not run either.
      ASSERT_EQ(events.size(), 1u) << c.name;
      // Comparing text rather than parsed values also pins key order and the difference between a
      // null key and an absent one: the empty result keeps "args":null but has no "output" key at
      // all.
      EXPECT_EQ(common::json::to_text(events[0]), c.event) << c.name;
    }
  }
}

// A failure the engine survives must not end the turn for clients, and the
// sink's own stream end is one of the turn's ends, not an extra one.
TEST(BackendOutputSink, OnlyTheRunStateEndsATurn) {
  Fixture f;
  f.runtime.begin_turn();
  // Reaches clients as a tip, so the turn is still Running on the next line.
  f.sink.emit_error("Autocompact failed: x");
  EXPECT_EQ(f.runtime.status(), common::ConversationStatus::Running);
  f.sink.emit_stream_end();
  EXPECT_EQ(f.runtime.status(), common::ConversationStatus::Finished);
  // False because emit_stream_end has already ended this turn. The refused finish sends nothing,
  // which is why two events are expected below and not three.
  EXPECT_FALSE(f.runtime.emit_finish(std::nullopt));
  const auto events = drain_json(f.rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "tips");
  EXPECT_EQ(events[1]["type"], "finish");
}

TEST(BackendOutputSink, NoSubscriberDropsQuietly) {
  AgentRuntime runtime("c", "/w", 2);
  BackendOutputSink sink(runtime);
  // Ten sends against a capacity of 2 with nobody subscribed: the calls must simply return, and
  // the receiver made afterwards must find nothing.
  for (int i = 0; i < 10; ++i) sink.emit_text_delta("x", "m");
  auto rx = runtime.subscribe();
  EXPECT_TRUE(drain_json(rx).empty());
}

// Fills in the fields that the tests do not vary. The fixed description "writes a.txt" is checked
// again in the approval test, so change both together.
pe::ToolApprovalRequest request(std::string call_id, std::string tool, engine_protocol::ToolCategory category,
                                Json input) {
  return pe::ToolApprovalRequest{
      "m", std::move(call_id), std::move(tool), "writes a.txt", std::move(input), category};
}

TEST(BackendProtocolSink, ApprovalRequestBecomesAPendingConfirmation) {
  Fixture f;
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(f.runtime, pending);
  EXPECT_FALSE(sink.emit(request("c1", "Write", engine_protocol::ToolCategory::Edit, Json{{"path", "a"}})));

  const auto events = drain_json(f.rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "acp_permission");
  const auto& data = events[0]["data"];
  // Built from the category and the tool name: Edit and "Write" give "edit wants to use: Write".
  EXPECT_EQ(data["title"], "edit wants to use: Write");
  EXPECT_EQ(data["action"], "Write");
  EXPECT_EQ(data["command_type"], "edit");
  EXPECT_EQ(data["description"], "writes a.txt");
  EXPECT_EQ(data["call_id"], "c1");
  // The confirmation has an id of its own, separate from the call id. The same id must appear in
  // the pending table, as checked below, so that an event can be matched to its entry.
  EXPECT_NE(data["id"], "c1");
  EXPECT_EQ(common::json::to_text(data["options"]),
            R"([{"label":"messages.confirmation.yesAllowOnce","params":null,"value":"proceed_once"},)"
            R"({"label":"messages.confirmation.yesAllowAlways","params":null,"value":"proceed_always"},)"
            R"({"label":"messages.confirmation.no","params":null,"value":"cancel"}])");
  ASSERT_EQ(pending->list().size(), 1u);
  EXPECT_EQ(pending->list()[0].id, data["id"]);
  // Arguments are looked up by call id, not by confirmation id. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(pending->args_of("c1"), (Json{{"path", "a"}}));
}

TEST(BackendProtocolSink, PendingTableFollowsRequestsAndDenials) {
  // Nobody subscribes here, so the table has to fill even when no client receives the requests.
  AgentRuntime runtime("c", "/w", 8);
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(runtime, pending);
  sink.emit(request("c1", "Write", engine_protocol::ToolCategory::Edit, Json(1)));
  sink.emit(request("c2", "Bash", engine_protocol::ToolCategory::Exec, Json(2)));
  // Repeats call id c1 with other input. The earlier entry is not replaced: the list grows to
  // three, the two c1 entries get different ids, and args_of("c1") gives the newer input, 3.
  sink.emit(request("c1", "Write", engine_protocol::ToolCategory::Edit, Json(3)));
  auto list = pending->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].call_id, "c1");
  EXPECT_EQ(list[1].call_id, "c2");
  EXPECT_NE(list[0].id, list[2].id);
  EXPECT_EQ(pending->args_of("c1"), Json(3));

  // A denial for a call id that is not in the table changes nothing.
  sink.emit(pe::ToolRejected{"m", "unknown", "no"});
  EXPECT_EQ(pending->list().size(), 3u);
  // One denial removes both entries for c1, taking the list from three to one, and its stored
  // arguments go with them.
  sink.emit(pe::ToolRejected{"m", "c1", "User denied the tool request"});
  list = pending->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].call_id, "c2");
  EXPECT_EQ(pending->args_of("c1"), std::nullopt);
}

}  // namespace
