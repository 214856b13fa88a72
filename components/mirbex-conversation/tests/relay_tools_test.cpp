// Tool events, pending approvals and the end-of-turn final text.

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "relay_fixture.hpp"

namespace relay_testing {
namespace {

using mirbex::common::MessageStatus;

// Leaves status, title and raw output empty unless the caller gives them, so a test can send a
// partial update and see which earlier values survive the merge.
AgentStreamEvent acp_update(std::string id, ev::AcpToolCallSessionUpdateKind kind,
                            std::optional<ev::AcpToolCallStatus> status, std::optional<std::string> title,
                            std::optional<Json> raw_output = std::nullopt) {
  ev::AcpToolCallEventData data;
  data.session_id = "sess";
  data.update.session_update = kind;
  data.update.tool_call_id = std::move(id);
  data.update.status = status;
  data.update.title = std::move(title);
  data.update.raw_output = std::move(raw_output);
  return AgentStreamEvent::make<T::AcpToolCall>(std::move(data));
}

// The id and the call id are kept different on purpose: the tests look approvals up by call id
// ("tu-1"), so a mix-up with the confirmation's own id ("cf-1") would show.
mirbex::common::Confirmation confirmation(std::string id, std::string call_id) {
  mirbex::common::Confirmation c;
  c.id = std::move(id);
  c.call_id = std::move(call_id);
  c.description = "run ls";
  return c;
}

TEST_F(RelayTest, ToolCallReportedThreeTimesIsOneRow) {
  // Only the second report carries output. The third has none, so "partial" in the stored row
  // proves that a missing field does not erase an earlier value.
  relay_events({tool_call("call-1", ev::ToolCallStatus::Running),
                tool_call("call-1", ev::ToolCallStatus::Running, "partial"),
                tool_call("call-1", ev::ToolCallStatus::Completed), finish()});
  const auto calls = rows_of_type("tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call-1");
  EXPECT_EQ(calls[0].status, MessageStatus::Finish);
  // Merged, keys sorted; the output of the second event kept.
  EXPECT_EQ(
      calls[0].content,
      R"({"args":{"path":"a.txt"},"call_id":"call-1","name":"read_file","output":"partial","status":"completed"})");
  // Each of the three reports publishes its own upsert, even though they all land on one row.
  EXPECT_EQ(bus_of<conv::event::MessageUpserted>().size(), 3u);
}

TEST_F(RelayTest, CallIdsThatAreNotRemoteSafeAreHashed) {
  // Two kinds of unsuitable id are covered: one that is too long (121 characters) and one that
  // holds a space. The long one is sent twice to check that both reports reach the same row.
  const std::string long_id(121, 'k');
  relay_events({tool_call(long_id, ev::ToolCallStatus::Running),
                tool_call("has space", ev::ToolCallStatus::Running),
                tool_call(long_id, ev::ToolCallStatus::Completed),
                tool_call("  ", ev::ToolCallStatus::Running), finish()});
  const auto calls = rows_of_type("tool_call");
  // Four calls give two rows: the two reports of the long id share one, "has space" gets the
  // other, and the blank id gets none.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& row : calls) {
    EXPECT_TRUE(row.id.starts_with("x-")) << row.id;
    // The row keeps the raw call id in msg_id, and hashing that again must give the row id. This
    // repeatability is what lets a later report find its row.
    EXPECT_EQ(row.id, mirbex::common::remote_safe_id(*row.msg_id));
  }
  // The blank call id was forwarded but not stored.
  EXPECT_EQ(ws_out->stream().size(), 5u);
}

TEST_F(RelayTest, CallIdOfAnotherConversationNeverTouchesItsRow) {
  store_conversation("c-other");
  // The other conversation has to run first so that it already owns the row id "shared-id" when
  // this conversation reports the same call id.
  relay_events({tool_call("shared-id", ev::ToolCallStatus::Completed), finish()}, relay(nullptr, "c-other"));
  relay_events({tool_call("shared-id", ev::ToolCallStatus::Running),
                tool_call("shared-id", ev::ToolCallStatus::Error), finish()});
  const auto theirs = rows("c-other");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].id, "shared-id");
  // The second relay sent Running and then Error, so a status still at Finish shows that neither
  // write reached this row.
  EXPECT_EQ(theirs[0].status, MessageStatus::Finish);
  const auto mine = rows_of_type("tool_call");
  ASSERT_EQ(mine.size(), 1u);
  // The row gets a substitute id because the plain one is taken, while msg_id still holds the raw
  // call id. One row after two reports means the second was matched to the substitute instead of
  // adding another.
  EXPECT_NE(mine[0].id, "shared-id");
  EXPECT_EQ(mine[0].msg_id, "shared-id");
  EXPECT_EQ(mine[0].status, MessageStatus::Error);  // found again and updated
}

TEST_F(RelayTest, AcpUpdateBeforeItsCallLeavesAPlaceholderTheCallCompletes) {
  using K = ev::AcpToolCallSessionUpdateKind;
  // The update comes before the call it belongs to and has no title. Its raw output uses the
  // camelCase key "exitCode" to exercise the key conversion checked below.
  relay_events({acp_update("t1", K::ToolCallUpdate, ev::AcpToolCallStatus::InProgress, std::nullopt,
                           Json::object({{"exitCode", 0}})),
                acp_update("t1", K::ToolCall, ev::AcpToolCallStatus::Pending, "Run ls"),
                acp_update("t1", K::ToolCallUpdate, ev::AcpToolCallStatus::Completed, std::nullopt),
                finish()});
  const auto calls = rows_of_type("acp_tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, MessageStatus::Finish);
  // The row combines all three events: raw output from the first, title from the second, and the
  // completed status and update kind from the third.
  EXPECT_EQ(
      calls[0].content,
      R"({"session_id":"sess","update":{"raw_output":{"exit_code":0},"session_update":"tool_call_update",)"
      R"("status":"completed","title":"Run ls","tool_call_id":"t1"}})");
  // The key conversion applies to what is streamed out as well as to what is stored.
  const auto payloads = ws_out->stream();
  EXPECT_EQ(payloads[0]["data"]["update"]["session_update"], "tool_call_update");
  EXPECT_EQ(payloads[0]["data"]["update"]["raw_output"], Json::object({{"exit_code", 0}}));
}

TEST_F(RelayTest, ToolGroupRowFollowsItsRunningEntries) {
  // The first entry is always completed, so the state of the second alone decides whether the
  // group still has something running.
  auto group = [](ev::ToolCallStatus second) {
    return AgentStreamEvent::make<T::ToolGroup>(std::vector<ev::ToolGroupEntry>{
        {"g1", "read", ev::ToolCallStatus::Completed, std::nullopt}, {"g2", "write", second, "w"}});
  };
  relay_events({group(ev::ToolCallStatus::Running), group(ev::ToolCallStatus::Completed),
                AgentStreamEvent::make<T::ToolGroup>(std::vector<ev::ToolGroupEntry>{}), finish()});
  const auto groups = rows_of_type("tool_group");
  // The two reports that start with "g1" share a row, whose msg_id is that first call id. The
  // empty group has no call id to match on and gets a row of its own.
  ASSERT_EQ(groups.size(), 2u);
  // Picks the rows by msg_id, so the test does not depend on the order in which they are returned.
  const auto& g = groups[0].msg_id == "g1" ? groups[0] : groups[1];
  const auto& empty = groups[0].msg_id == "g1" ? groups[1] : groups[0];
  EXPECT_EQ(g.status, MessageStatus::Finish);
  EXPECT_EQ(g.content, R"([{"call_id":"g1","name":"read","status":"completed","description":null},)"
                       R"({"call_id":"g2","name":"write","status":"completed","description":"w"}])");
  EXPECT_EQ(empty.content, "[]");
  // With no entries nothing can be running, so an empty group counts as finished at once.
  EXPECT_EQ(empty.status, MessageStatus::Finish);
}

TEST_F(RelayTest, PermissionRequestsBecomePendingOnce) {
  const auto ask =
      AgentStreamEvent::make<T::AcpPermission>(ev::AcpPermissionEventData(confirmation("cf-1", "tu-1")));
  // The repeated request is still forwarded, giving three payloads with the finish, but it
  // registers and announces the approval only once.
  relay_events({ask, ask, finish()});
  EXPECT_TRUE(state->approvals().is_pending(kConversation, "tu-1"));
  EXPECT_EQ(bus_of<conv::event::ApprovalPending>().size(), 1u);
  EXPECT_EQ(ws_out->stream().size(), 3u);
}

TEST_F(RelayTest, EngineToolCallWithdrawsAnApprovalTheEngineNoLongerWaitsFor) {
  // Atomic because the test changes it while the relay, running concurrently, may be reading it
  // through the callback.
  std::atomic<bool> waiting{true};
  conv::ToolContext context;
  context.workspace = "/w";
  context.confirmation_args = [](std::string_view) {
    return std::optional<Json>(Json::object({{"cmd", "ls"}}));
  };
  // The engine knows the call as "tu-1", while the tool call events below name it "mirbex-tu-1".
  // The approval is withdrawn only if the relay matches the two by dropping the prefix.
  context.is_waited_for = [&waiting](std::string_view call_id) { return waiting && call_id == "tu-1"; };
  context.confirmations = [] { return std::vector<mirbex::common::Confirmation>{}; };
  auto rx = agent.subscribe();
  auto done = start(relay().with_tool_context(context), std::move(rx));
  agent.send(
      AgentStreamEvent::make<T::AcpPermission>(ev::AcpPermissionEventData(confirmation("cf-1", "tu-1"))));
  // The engine still waits: nothing is withdrawn.
  agent.send(tool_call("mirbex-tu-1", ev::ToolCallStatus::Running));
  // Both payloads must be out before the flag changes. Otherwise the Running call could be handled
  // with waiting already false, and the approval would be withdrawn too early.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return ws_out->stream().size() == 2; }));
  EXPECT_TRUE(state->approvals().is_pending(kConversation, "tu-1"));
  waiting = false;
  agent.send(tool_call("mirbex-tu-1", ev::ToolCallStatus::Completed));
  agent.send(finish());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(state->approvals().is_pending(kConversation, "tu-1"));
  const auto all = ws_out->all();
  // The five messages are the permission request, the running call, the removal, the completed
  // call and the finish.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2].name, "confirmation.remove");  // before the tool call that reports it
  EXPECT_EQ(all[2].data["outcome"], "cancelled");
  EXPECT_EQ(all[2].data["by"], "system");
  EXPECT_EQ(all[3].data["type"], "tool_call");
  const auto removed = bus_of<conv::event::ApprovalRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].key, "tu-1");
}

TEST_F(RelayTest, LagRegistersTheEngineConfirmationsItMissed) {
  conv::ToolContext context;
  context.is_waited_for = [](std::string_view) { return true; };
  context.confirmation_args = [](std::string_view) { return std::optional<Json>(); };
  context.confirmations = [] {
    return std::vector<mirbex::common::Confirmation>{confirmation("cf-1", "tu-1"),
                                                     confirmation("cf-2", "tu-2")};
  };
  // Six events are sent before the relay reads any, twice the size given here, so the oldest,
  // including the permission request for "tu-1", are lost and the receiver lags.
  mirbex::ai_agent::EventBroadcast small(3);
  auto rx = small.subscribe();
  small.send(
      AgentStreamEvent::make<T::AcpPermission>(ev::AcpPermissionEventData(confirmation("cf-1", "tu-1"))));
  for (int i = 0; i < 4; ++i) small.send(text("x"));
  small.send(finish());
  run(conv::StreamRelay::consume_with_send_error(relay().with_tool_context(context), std::move(rx),
                                                 std::nullopt));
  // "tu-1" was in a lost event and "tu-2" was never sent as one, so both can only come from the
  // confirmations callback. Each is announced once.
  EXPECT_TRUE(state->approvals().is_pending(kConversation, "tu-1"));
  EXPECT_TRUE(state->approvals().is_pending(kConversation, "tu-2"));
  EXPECT_EQ(bus_of<conv::event::ApprovalPending>().size(), 2u);
}

TEST_F(RelayTest, RepliesCommandsAreCarriedOutAndAnswered) {
  auto cron = std::make_shared<StandInCron>();
  // The list command is split between two chunks, "[CRON" and "_LIST]", and the create block also
  // spans two, so commands can be recognised only in the joined text.
  const auto outcome = relay_events(
      {thinking("plan"), text("<think>inner</think>Sure.\n[CRON"), text("_LIST]\n[CRON_CREATE]\nname: a\n"),
       text("schedule: 0 9 * * *\n[/CRON_CREATE]"), finish()},
      relay(cron));
  ASSERT_EQ(outcome.command_results.size(), 2u);
  // The results do not follow the order of the reply: the list command was written first, yet the
  // answer to the create command comes first.
  EXPECT_EQ(outcome.command_results[0], "[System: Created cron job 'a' (job-1)]");
  EXPECT_EQ(outcome.command_results[1], "[System: No cron jobs found for conversation 'c-relay'.]");
  EXPECT_EQ(cron->calls.size(), 2u);
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  // The think block and both commands are cut from the stored text, leaving only the visible
  // words.
  EXPECT_EQ(texts[0].content, R"({"content":"Sure."})");
  const auto payloads = ws_out->stream();
  // ..., finish, the override of the rewritten segment, two system answers.
  ASSERT_GE(payloads.size(), 4u);
  const auto& over = payloads[payloads.size() - 3];
  EXPECT_EQ(over["replace"], true);
  EXPECT_EQ(over["type"], "content");
  EXPECT_EQ(over["data"], Json::object({{"content", "Sure."}}));
  // The override carries the id of the stored row, which ties the replacement text to the segment
  // already streamed.
  EXPECT_EQ(over["msg_id"], texts[0].id);
  const auto& a1 = payloads[payloads.size() - 2];
  const auto& a2 = payloads.back();
  EXPECT_EQ(a1["type"], "system");
  EXPECT_EQ(a1["hidden"], true);
  EXPECT_EQ(a1["data"], outcome.command_results[0]);
  EXPECT_NE(a1["msg_id"], a2["msg_id"]);
}

TEST_F(RelayTest, ReplyMadeOnlyOfAThinkBlockHidesItsSegments) {
  // The tool call splits the reply into two text segments, with the think block opened in one and
  // closed in the other. Neither half shows by itself that nothing visible remains; the joined
  // text does.
  relay_events(
      {text("<think>all"), tool_call("c1", ev::ToolCallStatus::Completed), text(" of it</think>"), finish()});
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 2u);
  // The rows are kept and marked hidden, not deleted, and one hidden event is published for each.
  for (const auto& row : texts) EXPECT_TRUE(row.hidden);
  EXPECT_EQ(bus_of<conv::event::MessageHidden>().size(), 2u);
}

TEST_F(RelayTest, ReplyWithoutTextOnFinishStoresNothing) {
  // A turn with only a start and a finish has no text to store or search for commands, so it
  // leaves no row at all.
  const auto outcome = relay_events({AgentStreamEvent::make<T::Start>(ev::StartEventData{"s"}), finish()});
  EXPECT_TRUE(outcome.command_results.empty());
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace relay_testing
