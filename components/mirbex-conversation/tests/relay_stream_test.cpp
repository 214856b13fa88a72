// The relay of one turn: payloads, segments, rows, the end of the stream,
// lags, a failed send and deletion mid-stream.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"
#include "relay_fixture.hpp"

namespace relay_testing {
namespace {

using mirbex::common::MessageStatus;

Json content_of(const mirbex::db::MessageRow& row) { return Json::parse(row.content); }

TEST_F(RelayTest, TextTurnReachesClientsInOrderAndIsStoredWhole) {
  std::vector<AgentStreamEvent> events;
  std::string streamed;
  for (int i = 0; i < 25; ++i) {
    events.push_back(text("p" + std::to_string(i) + " "));
    streamed += "p" + std::to_string(i) + " ";
  }
  events.push_back(finish());
  const auto outcome = relay_events(events);
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  EXPECT_TRUE(outcome.command_results.empty());

  const auto all = ws_out->all();
  ASSERT_EQ(all.size(), 26u);
  // The exact text a client receives: envelope "name" first, payload keys sorted.
  EXPECT_EQ(all[0].to_text(),
            R"({"name":"message.stream","data":{"conversation_id":"c-relay","data":{"content":"p0 "},)"
            R"("hidden":false,"msg_id":"m0000001","turn_id":"turn_00000001","type":"content"}})");
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(all[i].data["data"]["content"], "p" + std::to_string(i) + " ");
    EXPECT_EQ(all[i].data["msg_id"], kMsgId);
  }
  EXPECT_EQ(all[25].data["type"], "finish");
  EXPECT_EQ(all[25].data["data"]["session_id"], "s-1");

  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].id, kMsgId);
  EXPECT_EQ(texts[0].content, Json({{"content", streamed}}).dump());
  EXPECT_EQ(texts[0].status, MessageStatus::Finish);
  EXPECT_FALSE(texts[0].hidden);

  // The bus: the live row, one delta per piece with growing offsets, the final row.
  const auto upserts = bus_of<conv::event::MessageUpserted>();
  ASSERT_EQ(upserts.size(), 2u);
  EXPECT_EQ(upserts[0].row.status, MessageStatus::Work);
  EXPECT_EQ(upserts[0].row.content, R"({"content":""})");
  EXPECT_EQ(upserts[1].row.content, texts[0].content);
  const auto deltas = bus_of<conv::event::LiveTextDelta>();
  ASSERT_EQ(deltas.size(), 25u);
  std::uint64_t offset = 0;
  for (const auto& d : deltas) {
    EXPECT_EQ(d.offset, offset);
    offset += d.delta.size();
  }
  EXPECT_FALSE(state->live_text().snapshot(kConversation).has_value());
}

TEST_F(RelayTest, SegmentsTakeTheTurnIdFirstAndShortIdsLater) {
  relay_events({thinking("hmm"), text("one"), tool_call("mirbex-t1", ev::ToolCallStatus::Running),
                text("two"), finish()});
  const auto payloads = ws_out->stream();
  // thinking, thinking done, text, tool call, text, finish
  ASSERT_EQ(payloads.size(), 6u);
  EXPECT_EQ(payloads[0]["type"], "thinking");
  EXPECT_EQ(payloads[0]["msg_id"], kMsgId);
  EXPECT_EQ(payloads[1]["type"], "thinking");
  EXPECT_EQ(payloads[1]["data"]["status"], "done");
  EXPECT_EQ(payloads[1]["data"]["content"], "");
  EXPECT_TRUE(payloads[1]["data"]["subject"].is_null());
  EXPECT_TRUE(payloads[1]["data"]["duration"].is_number_unsigned());
  const std::string first_text = payloads[2]["msg_id"];
  EXPECT_EQ(first_text.size(), 8u);
  EXPECT_NE(first_text, kMsgId);
  EXPECT_EQ(payloads[3]["type"], "tool_call");
  EXPECT_EQ(payloads[3]["msg_id"], kMsgId);
  EXPECT_EQ(payloads[3]["data"]["call_id"], "mirbex-t1");
  const std::string second_text = payloads[4]["msg_id"];
  EXPECT_NE(second_text, first_text);

  const auto thinking_rows = rows_of_type("thinking");
  ASSERT_EQ(thinking_rows.size(), 1u);
  EXPECT_EQ(thinking_rows[0].id, kMsgId);
  const auto thought = content_of(thinking_rows[0]);
  EXPECT_EQ(thought["content"], "hmm");
  EXPECT_EQ(thought["status"], "done");
  EXPECT_EQ(thinking_rows[0].content.find(R"({"content":"hmm","duration_ms":)"), 0u);

  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].id, first_text);
  EXPECT_EQ(texts[1].id, second_text);
  // The reply "onetwo" is unchanged by processing: both keep their text.
  EXPECT_EQ(content_of(texts[0])["content"], "one");
  EXPECT_EQ(content_of(texts[1])["content"], "two");
  EXPECT_EQ(rows_of_type("tool_call").size(), 1u);
}

TEST_F(RelayTest, ErrorClosesTheOpenSegmentAsErrorAndEndsFailed) {
  auto failure = error("model went away");
  auto& data = std::get<mirbex::api_types::agent_error::AgentStreamErrorData>(failure.payload);
  data.retryable = true;
  data.code = mirbex::api_types::agent_error::AgentErrorCode::UserLlmProviderTimeout;
  data.workspace_path = "/w";
  const auto outcome = relay_events({text("partial"), failure});
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Failed);
  EXPECT_EQ(outcome.end_status.retryable, true);
  EXPECT_EQ(outcome.end_status.code, mirbex::api_types::agent_error::AgentErrorCode::UserLlmProviderTimeout);
  EXPECT_TRUE(outcome.terminal_error);
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].status, MessageStatus::Error);
  EXPECT_TRUE(rows_of_type("tips").empty());  // text was streamed: no error tip
  const auto payloads = ws_out->stream();
  EXPECT_EQ(payloads.back()["type"], "error");
  EXPECT_EQ(payloads.back()["data"]["workspace_path"], "/w");
  EXPECT_FALSE(payloads.back()["data"].contains("workspacePath"));
}

TEST_F(RelayTest, ErrorWithoutTextLeavesOneErrorTip) {
  relay_events({error("no key")});
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].content, R"({"content":"no key","error":{"message":"no key"},"type":"error"})");
  EXPECT_EQ(tips[0].status, MessageStatus::Error);
  EXPECT_FALSE(tips[0].msg_id.has_value());
  ASSERT_EQ(bus_of<conv::event::MessageUpserted>().size(), 1u);
}

TEST_F(RelayTest, FailedSendIsInjectedAsAnError) {
  auto [tx, rx_error] =
      mirbex::ai_agent::protocol::Oneshot<mirbex::api_types::agent_error::AgentStreamErrorData>::make();
  auto rx = agent.subscribe();
  auto done = start(relay(), std::move(rx), std::move(rx_error));
  mirbex::api_types::agent_error::AgentStreamErrorData failure;
  failure.message = "agent process exited";
  failure.retryable = false;
  tx.send(failure);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto outcome = done.get();
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Failed);
  EXPECT_EQ(outcome.end_status.retryable, false);
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["type"], "error");
  EXPECT_EQ(payloads[0]["data"]["message"], "agent process exited");
  EXPECT_EQ(rows_of_type("tips").size(), 1u);
}

TEST_F(RelayTest, SendOneshotClosedWithoutValueWaitsForTheAgent) {
  auto [tx, rx_error] =
      mirbex::ai_agent::protocol::Oneshot<mirbex::api_types::agent_error::AgentStreamErrorData>::make();
  auto rx = agent.subscribe();
  { auto dropped = std::move(tx); }
  agent.send(text("fine"));
  agent.send(finish());
  const auto outcome =
      run(conv::StreamRelay::consume_with_send_error(relay(), std::move(rx), std::move(rx_error)));
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  EXPECT_EQ(rows_of_type("text").size(), 1u);
}

// The relay's task, with the outcome it returned (when it was not cancelled).
boost::asio::awaitable<void> relay_into(conv::StreamRelay r, mirbex::ai_agent::EventReceiver rx,
                                        conv::SendErrorReceiver send_error,
                                        std::shared_ptr<conv::RelayOutcome> out) {
  *out =
      co_await conv::StreamRelay::consume_with_send_error(std::move(r), std::move(rx), std::move(send_error));
}

// A relay waits for the agent's next event and the send's verdict at once.
// Stopping its task (a server stop) ends it in that wait and also when the
// stop comes together with the end of the answer or with a failed send: it
// never hangs, and an end it got to first is stored.
TEST_F(RelayTest, AStoppedRelayEndsWhateverItWasWaitingFor) {
  enum class With { Nothing, Finish, SendError };
  const std::pair<const char*, With> cases[] = {
      {"waiting", With::Nothing}, {"with the finish", With::Finish}, {"with a failed send", With::SendError}};
  int n = 0;
  for (const auto& [name, with] : cases) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 20; ++round) {
      const std::string id = "c-stop-" + std::to_string(++n);
      store_conversation(id);
      auto [tx, rx_error] =
          mirbex::ai_agent::protocol::Oneshot<mirbex::api_types::agent_error::AgentStreamErrorData>::make();
      auto rx = agent.subscribe();
      auto out = std::make_shared<conv::RelayOutcome>();
      const auto frames_before = ws_out->stream().size();
      auto task = mirbex::common::async::spawn(
          rt.executor(), relay_into(relay(nullptr, id, "m-" + id), std::move(rx), std::move(rx_error), out),
          "relay");
      agent.send(text("hi"));
      ASSERT_TRUE(
          mirbex::common::testing::wait_until([&] { return ws_out->stream().size() > frames_before; }));
      if (with == With::Finish) agent.send(finish());
      if (with == With::SendError) {
        mirbex::api_types::agent_error::AgentStreamErrorData failure;
        failure.message = "agent process exited";
        tx.send(failure);
      }
      task.cancel();
      const auto ended = rt.block_on(task.join_for(std::chrono::seconds(60)));
      ASSERT_TRUE(ended.has_value()) << "the relay did not end";
      if (with == With::Nothing) {
        EXPECT_EQ(*ended, mirbex::common::async::TaskOutcome::Cancelled);
      }
      if (*ended == mirbex::common::async::TaskOutcome::Completed && with == With::Finish) {
        EXPECT_EQ(out->end_status.kind, conv::RelayEndStatus::Kind::Finished);
        const auto texts = rows(id);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(content_of(texts[0])["content"], "hi");
      }
    }
  }
}

TEST_F(RelayTest, ChannelClosedFinalisesWithoutAFinishPayload) {
  std::optional<mirbex::ai_agent::EventBroadcast> source(std::in_place, 16);
  auto rx = source->subscribe();
  source->send(text("half an ans"));
  source.reset();
  const auto outcome = run(conv::StreamRelay::consume_with_send_error(relay(), std::move(rx), std::nullopt));
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Closed);
  EXPECT_FALSE(outcome.terminal_error);
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["type"], "content");
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].status, MessageStatus::Finish);
}

TEST_F(RelayTest, LagLeavesOneNoticeAtTheEndCountingEveryEventLost) {
  // A receiver that may lag (never the turn's own one) gets three bursts of
  // 50 deltas through 4 slots while the relay runs: it lags more than once,
  // and the one notice counts every delta it never saw.
  mirbex::ai_agent::EventBroadcast source(4);
  auto lagging = source.subscribe();
  std::thread producer([&] {
    std::size_t seen_before = 0;
    for (int burst = 0; burst < 3; ++burst) {
      for (int i = 0; i < 50; ++i) source.send(text("x"));
      // The relay reads at least the four deltas still held before the next
      // burst, so each burst is a lag of its own.
      EXPECT_TRUE(mirbex::common::testing::wait_until([&] {
        const auto n = ws_out->stream().size();
        if (n < seen_before + 4) return false;
        seen_before = n;
        return true;
      }));
    }
    source.send(finish());
  });
  const auto outcome =
      run(conv::StreamRelay::consume_with_send_error(relay(), std::move(lagging), std::nullopt));
  producer.join();
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  const auto payloads = ws_out->stream();
  std::size_t shown = 0;
  for (const auto& p : payloads) shown += p["type"] == "content" ? 1 : 0;
  ASSERT_LT(shown, 150u);
  const std::uint64_t lost = 150 - shown;
  ASSERT_GE(payloads.size(), 2u);
  // The notice comes once, after the text and before the end.
  const auto& notice = payloads[payloads.size() - 2];
  EXPECT_EQ(notice["type"], "tips");
  EXPECT_EQ(notice["data"]["code"], "stream_events_dropped");
  EXPECT_EQ(notice["data"]["params"], Json({{"count", lost}}));
  EXPECT_EQ(notice["data"]["type"], "warning");
  EXPECT_EQ(payloads.back()["type"], "finish");
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].content,
            R"({"code":"stream_events_dropped","content":"Part of this reply may be missing.",)"
            R"("params":{"count":)" +
                std::to_string(lost) + R"(},"type":"warning"})");
  EXPECT_EQ(tips[0].status, MessageStatus::Finish);
  EXPECT_EQ(content_of(rows_of_type("text").at(0))["content"], std::string(shown, 'x'));
}

TEST_F(RelayTest, ABurstBeyondTheCapacityIsStoredWholeThroughTheTurnsReceiver) {
  // The turn's receiver never lags: 2,000 deltas sent at once through 8
  // slots reach the clients and the stored row whole, with no notice.
  mirbex::ai_agent::EventBroadcast source(8);
  auto rx = source.subscribe_lossless();
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    const auto piece = "t" + std::to_string(i) + " ";
    sent += piece;
    source.send(text(piece));
  }
  source.send(finish());
  const auto outcome = run(conv::StreamRelay::consume_with_send_error(relay(), std::move(rx), std::nullopt));
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  std::string shown;
  for (const auto& p : ws_out->stream()) {
    ASSERT_NE(p["type"], "tips");
    if (p["type"] == "content") shown += p["data"]["content"].get<std::string>();
  }
  EXPECT_EQ(shown, sent);
  EXPECT_EQ(content_of(rows_of_type("text").at(0))["content"], sent);
  EXPECT_TRUE(rows_of_type("tips").empty());
}

TEST_F(RelayTest, LagWhileDeletingLeavesNoNotice) {
  mirbex::ai_agent::EventBroadcast small(2);
  auto rx = small.subscribe();
  for (int i = 0; i < 5; ++i) small.send(text("x"));
  small.send(finish());
  state->mark_deleting(kConversation);
  const auto outcome = run(conv::StreamRelay::consume_with_send_error(relay(), std::move(rx), std::nullopt));
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), 1u);  // the finish alone
  EXPECT_EQ(payloads[0]["type"], "finish");
  EXPECT_TRUE(rows().empty());
}

TEST_F(RelayTest, ASegmentClosedWhileItsWriteBehindWaitsIsWrittenOnceByTheClose) {
  count_text_row_writes();
  if (HasFatalFailure()) return;
  auto rx = agent.subscribe();
  auto done = start(relay().with_write_window(std::chrono::minutes(10)), std::move(rx));
  const std::string sent = send_numbered_texts("w", 25);
  // The relay waits for the agent again: the writer behind it holds the text.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return ws_out->stream().size() == 25; }));
  agent.send(finish());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get().end_status.kind, conv::RelayEndStatus::Kind::Finished);
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(content_of(texts[0])["content"], sent);
  EXPECT_EQ(texts[0].status, MessageStatus::Finish);
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM text_row_writes").value().value_or(-1), 1);
}

// The close takes over from a writer that only waits, but waits for one
// whose write is in progress (here held by another writer's lock): the row
// the writer inserted is then updated by the close, never inserted twice or
// left with the writer's shorter text.
TEST_F(RelayTest, ASegmentClosedWhileItsWriteBehindWritesWaitsForThatWrite) {
  count_text_row_writes();
  if (HasFatalFailure()) return;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "mirbex-backend.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto rx = agent.subscribe();
  auto done = start(relay().with_write_window(std::chrono::milliseconds(0)), std::move(rx));
  const std::string sent = send_numbered_texts("v", 25);
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return ws_out->stream().size() == 25; }));
  // The writer took the first twenty deltas and waits for the lock: its
  // connection is the one lent.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return db->in_use() == 1; }));
  agent.send(finish());
  // Nothing can end the turn while the lock is held; a moment's look (a
  // loaded machine may see less of the window, never a false failure).
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the close waits for the write in progress";
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(content_of(texts[0])["content"], sent);
  EXPECT_EQ(texts[0].status, MessageStatus::Finish);
  EXPECT_EQ(db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM text_row_writes WHERE kind = 'INSERT'")
                .value()
                .value_or(-1),
            1);
}

TEST_F(RelayTest, DeletionMidStreamStopsEverythingButTheTerminalEvent) {
  auto rx = agent.subscribe();
  auto done = start(relay(), std::move(rx));
  for (int i = 0; i < 25; ++i) agent.send(text("a"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return ws_out->stream().size() == 25; }));
  // Written behind the stream from the 20th delta on.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return rows_of_type("text").size() == 1u; }));
  state->mark_deleting(kConversation);
  agent.send(text("b"));
  agent.send(tool_call("c1", ev::ToolCallStatus::Running));
  agent.send(finish());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto outcome = done.get();
  EXPECT_EQ(outcome.end_status.kind, conv::RelayEndStatus::Kind::Finished);
  EXPECT_TRUE(outcome.command_results.empty());
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), 26u);
  EXPECT_EQ(payloads.back()["type"], "finish");
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].status, MessageStatus::Work);  // as last flushed
  EXPECT_TRUE(rows_of_type("tool_call").empty());
  EXPECT_FALSE(state->live_text().snapshot(kConversation).has_value());
}

TEST_F(RelayTest, SplitCharactersReachClientsWhole) {
  // "é" is C3 A9, "€" is E2 82 AC.
  relay_events({text("h\xC3"), text("\xA9l\xE2"), text("\x82"), text("\xAC!"), finish()});
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads[0]["data"]["content"], "h");
  EXPECT_EQ(payloads[1]["data"]["content"], "\xC3\xA9l");
  EXPECT_EQ(payloads[2]["data"]["content"], "");
  EXPECT_EQ(payloads[3]["data"]["content"], "\xE2\x82\xAC!");
  EXPECT_EQ(content_of(rows_of_type("text").at(0))["content"], "h\xC3\xA9l\xE2\x82\xAC!");
  std::string live;
  for (const auto& d : bus_of<conv::event::LiveTextDelta>()) {
    EXPECT_EQ(d.offset, live.size());
    live += d.delta;
  }
  EXPECT_EQ(live, "h\xC3\xA9l\xE2\x82\xAC!");
}

TEST_F(RelayTest, SeveralMegabyteReplyIsStoredAsStreamed) {
  std::vector<AgentStreamEvent> events;
  std::string streamed;
  const std::string piece(4096, 'z');
  for (int i = 0; i < 1024; ++i) {
    events.push_back(text(piece + std::to_string(i % 10)));
    streamed += piece + std::to_string(i % 10);
  }
  events.push_back(finish());
  mirbex::ai_agent::EventBroadcast big(2048);
  auto rx = big.subscribe();
  for (const auto& e : events) big.send(e);
  run(conv::StreamRelay::consume_with_send_error(relay(), std::move(rx), std::nullopt));
  EXPECT_EQ(content_of(rows_of_type("text").at(0))["content"], streamed);
}

TEST_F(RelayTest, StoredTextMatchesWhileAnotherWriterHoldsTheLock) {
  auto rx = agent.subscribe();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "mirbex-backend.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto done = start(relay(), std::move(rx));
  std::string streamed;
  for (int i = 0; i < 45; ++i) {
    agent.send(text(std::to_string(i) + ","));
    streamed += std::to_string(i) + ",";
  }
  agent.send(finish());
  // A write of the relay's (the writer's or the close's) waits for the lock.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return db->in_use() == 1; }));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(content_of(rows_of_type("text").at(0))["content"], streamed);
}

TEST_F(RelayTest, RelayWithoutRuntimeStateStillStoresButAnnouncesNothing) {
  auto r = conv::StreamRelay(kConversation, kMsgId, kTurn, service->conversation_repo(), ws_out, nullptr);
  relay_events({text("x"), tool_call("c9", ev::ToolCallStatus::Completed), finish()}, std::move(r));
  EXPECT_EQ(rows_of_type("text").size(), 1u);
  EXPECT_EQ(rows_of_type("tool_call").size(), 1u);
  EXPECT_TRUE(bus_events().empty());
  EXPECT_EQ(ws_out->stream().size(), 3u);
}

struct PassThroughCase {
  AgentStreamEvent event;
  std::string type;
};

TEST_F(RelayTest, OtherKindsAreForwardedUnderTheTurnIdWithSnakeCaseKeys) {
  Json meta = Json::object({{"camelInside", 1}});
  Json mode = Json::object({{"currentModeId", "plan"}, {"_meta", meta}});
  const std::vector<PassThroughCase> cases = {
      {AgentStreamEvent::make<T::Start>(ev::StartEventData{std::nullopt}), "start"},
      {AgentStreamEvent::make<T::AcpModeInfo>(mode), "acp_mode_info"},
      {AgentStreamEvent::make<T::Permission>(Json::object({{"askMe", true}})), "permission"},
      {AgentStreamEvent::make<T::System>(Json("hello")), "system"},
      {AgentStreamEvent::make<T::SessionAssigned>(ev::SessionAssignedEventData{"s-2"}), "session_assigned"},
      {thinking("x", "Done"), "thinking"},  // not exactly "done": content
  };
  std::vector<AgentStreamEvent> events;
  for (const auto& c : cases) events.push_back(c.event);
  events.push_back(finish());
  relay_events(events);
  const auto payloads = ws_out->stream();
  ASSERT_EQ(payloads.size(), cases.size() + 2);  // and the thinking done
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(payloads[i]["type"], cases[i].type) << i;
    EXPECT_EQ(payloads[i]["msg_id"], kMsgId) << i;
  }
  EXPECT_EQ(payloads[1]["data"]["current_mode_id"], "plan");
  EXPECT_EQ(payloads[1]["data"]["_meta"], meta);
  EXPECT_EQ(payloads[2]["data"]["ask_me"], true);
  EXPECT_EQ(bus_of<conv::event::Changed>().size(), 1u);  // the mode change
}

TEST_F(RelayTest, TipsAreStoredUnlessTheyAreErrors) {
  relay_events({AgentStreamEvent::make<T::Tips>(ev::TipsEventData{"careful", ev::TipType::Warning, {}, {}}),
                AgentStreamEvent::make<T::Tips>(ev::TipsEventData{"broken", ev::TipType::Error, {}, {}}),
                finish()});
  EXPECT_EQ(ws_out->stream().size(), 3u);
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].content, R"({"code":null,"content":"careful","params":null,"type":"warning"})");
  EXPECT_EQ(bus_of<conv::event::MessageUpserted>().size(), 1u);
}

AgentStreamEvent notice(std::string text) {
  return AgentStreamEvent::make<T::Tips>(ev::TipsEventData{std::move(text), ev::TipType::Success, {}, {}});
}

// The position of the first bus event that upserts the row `id`.
template <class Events>
std::ptrdiff_t upsert_position(const Events& events, const std::string& id) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* upsert = std::get_if<conv::event::MessageUpserted>(&events[i]);
    if (upsert != nullptr && upsert->row.id == id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// A tip right before the end of a turn that records its end is stored in
// the end's transaction, not on its own ahead of it: the writer behind the
// stream (its window longer than the test) never writes it, yet it is
// stored with the end, in its place, and announced before the last segment.
TEST_F(RelayTest, ATipRightBeforeTheTurnsEndIsStoredWithTheEnd) {
  ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(kConversation, kTurn)));
  auto rx = agent.subscribe();
  auto done = start(relay().recording_turn_end().with_write_window(std::chrono::minutes(10)), std::move(rx));
  agent.send(text("Hello"));
  agent.send(notice("Token watermark override"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return ws_out->stream().size() == 2; }));
  EXPECT_TRUE(rows_of_type("tips").empty()) << "held for the next write";
  const auto before_end = mirbex::common::now_ms();
  agent.send(finish());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(done.get().turn_end_recorded);
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].content,
            R"({"code":null,"content":"Token watermark override","params":null,"type":"success"})");
  EXPECT_EQ(tips[0].status, MessageStatus::Finish);
  EXPECT_LE(tips[0].created_at, before_end) << "its time is its arrival's";
  const auto turns = run(service->conversation_repo()->last_turns({kConversation}));
  ASSERT_TRUE(turns);
  ASSERT_TRUE(turns->contains(kConversation));
  EXPECT_EQ(turns->at(kConversation).outcome, "ok");
  const auto events = bus_events();
  const auto tip_at = upsert_position(events, tips[0].id);
  ASSERT_GE(tip_at, 0);
  const auto text_row = rows_of_type("text").at(0);
  EXPECT_EQ(text_row.status, MessageStatus::Finish);
  // The segment's live row comes first; its final row after the tip.
  std::ptrdiff_t final_at = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* upsert = std::get_if<conv::event::MessageUpserted>(&events[i]);
    if (upsert != nullptr && upsert->row.id == text_row.id && upsert->row.status == MessageStatus::Finish)
      final_at = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_LT(tip_at, final_at);
}

// The tip goes in the end's transaction, all or nothing: when that fails
// (the end refused, or the tip's own row), the tip and the segment are
// stored on their own, each once, and the end is left to the turn.
TEST_F(RelayTest, ATipHeldForAnEndThatCannotBeWrittenIsStoredAlone) {
  struct Case {
    const char* name;
    const char* trigger;
    std::size_t tips;
  };
  const std::vector<Case> cases = {
      {"end refused", "BEFORE UPDATE OF last_turn_id ON conversations", 1},
      {"tip refused", "BEFORE INSERT ON messages WHEN NEW.type = 'tips'", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirbex::common::testing::LogCapture log("mirbex_conversation::stream_persistence", spdlog::level::warn);
    const std::string id = "c-refused-" + std::to_string(++n);
    store_conversation(id);
    ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(id, kTurn)));
    ASSERT_TRUE(db->execute(std::string("CREATE TRIGGER refuse ") + c.trigger +
                            " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto outcome = relay_events({text("Hello"), notice("careful"), finish()},
                                      relay(nullptr, id, "m-refused-" + std::to_string(n))
                                          .recording_turn_end()
                                          .with_write_window(std::chrono::minutes(10)));
    ASSERT_TRUE(db->execute("DROP TRIGGER refuse"));
    EXPECT_FALSE(outcome.turn_end_recorded);
    EXPECT_EQ(log.count("Failed to finalize text segment with the end of its turn"), 1) << log.text();
    std::size_t tips = 0;
    std::size_t finished_texts = 0;
    for (const auto& row : rows(id)) {
      tips += row.type == "tips" ? 1 : 0;
      finished_texts += row.type == "text" && row.status == MessageStatus::Finish ? 1 : 0;
    }
    EXPECT_EQ(tips, c.tips);
    EXPECT_EQ(finished_texts, 1u);
    EXPECT_EQ(log.count("Failed to store tip message"), c.tips == 0 ? 1 : 0) << log.text();
  }
}

// A tip is stored before the next event the relay handles (not text) is,
// and announced first; and, with nothing after it for a while (a tool that
// runs long), it is stored by the writer behind the stream, not kept for
// the turn's end.
TEST_F(RelayTest, ATipIsStoredBeforeTheNextEventOrWhileTheAgentIsQuiet) {
  {
    SCOPED_TRACE("before a tool call");
    relay_events({text("a"), notice("first"), tool_call("mirbex-t1", ev::ToolCallStatus::Running), finish()},
                 relay().with_write_window(std::chrono::minutes(10)));
    const auto tips = rows_of_type("tips");
    ASSERT_EQ(tips.size(), 1u);
    const auto calls = rows_of_type("tool_call");
    ASSERT_EQ(calls.size(), 1u);
    const auto events = bus_events();
    EXPECT_GE(upsert_position(events, tips[0].id), 0);
    EXPECT_LT(upsert_position(events, tips[0].id), upsert_position(events, calls[0].id));
  }
  SCOPED_TRACE("the agent quiet");
  const std::string other = "c-quiet";
  store_conversation(other);
  auto rx = agent.subscribe();
  auto done =
      start(relay(nullptr, other, "m-quiet").with_write_window(std::chrono::milliseconds(0)), std::move(rx));
  agent.send(text("working"));
  agent.send(notice("second"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    for (const auto& row : rows(other)) {
      if (row.type == "tips") return true;
    }
    return false;
  }));
  agent.send(finish());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::size_t tips = 0;
  for (const auto& row : rows(other)) tips += row.type == "tips" ? 1 : 0;
  EXPECT_EQ(tips, 1u) << "stored once";
}

TEST_F(RelayTest, OwnerIsNamedOnEveryEventOfTheTurn) {
  relay_events({text("x"), finish()}, relay().with_owner("user-7"));
  for (const auto& m : ws_out->all()) EXPECT_EQ(m.owner_id, "user-7") << m.name;
}

// The last answer of a user turn records the turn's end with its last
// segment, in one transaction, when the answer ends the turn as it stands;
// an answer that still needs a rewrite or a command after the close, or
// that failed, leaves the end to the turn, as does a relay not asked to.
TEST_F(RelayTest, AnAnswerThatEndsTheTurnAsItStandsRecordsTheEndWithItsLastSegment) {
  struct Case {
    const char* name;
    std::vector<AgentStreamEvent> events;
    bool asked;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"plain reply", {text("Hello "), text("world"), finish()}, true, true},
      {"after a tool",
       {text("a"), tool_call("mirbex-t9", ev::ToolCallStatus::Running), text("b"), finish()},
       true,
       true},
      {"not asked", {text("Hello"), finish()}, false, false},
      {"think tags", {text("<think>x</think>Hello"), finish()}, true, false},
      {"scheduling command", {text("ok [CRON_LIST]"), finish()}, true, false},
      {"blank", {text("  "), finish()}, true, false},
      {"error", {text("partial"), error("gone")}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c-end-" + std::to_string(++n);
    store_conversation(id);
    ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(id, kTurn)));
    // A message id of its own: ids are unique across conversations.
    auto r = conv::StreamRelay(id, "m-end-" + std::to_string(n), kTurn, service->conversation_repo(), ws_out,
                               nullptr)
                 .with_runtime_state(state)
                 .with_persistence(conv::RuntimePersistenceCoordinator(state));
    if (c.asked) r = std::move(r).recording_turn_end();
    const auto outcome = relay_events(c.events, std::move(r));
    EXPECT_EQ(outcome.turn_end_recorded, c.recorded);
    // A recorded end leaves nothing to send after the end's own frame; a
    // reply that the end rewrites gets its text replaced after it.
    std::vector<std::string> kinds;
    bool replaced = false;
    for (const auto& p : ws_out->stream()) {
      if (p["conversation_id"] != id) continue;
      kinds.push_back(p["type"].get<std::string>());
      replaced = replaced || p.contains("replace");
    }
    const std::string end = c.name == std::string("error") ? "error" : "finish";
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), end), 1);
    if (c.recorded) {
      EXPECT_EQ(kinds.back(), end);
      EXPECT_FALSE(replaced);
    }
    if (c.name == std::string("think tags")) {
      EXPECT_TRUE(replaced);
    }
    auto turns = run(service->conversation_repo()->last_turns({id}));
    ASSERT_TRUE(turns);
    EXPECT_EQ(turns->contains(id), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(turns->at(id).turn_id, kTurn);
      EXPECT_EQ(turns->at(id).outcome, "ok");
    }
    // The reply's rows are what they are without the end: whole and final.
    std::string stored;
    for (const auto& row : rows(id)) {
      if (row.type != "text" || row.hidden) continue;
      EXPECT_NE(row.status, MessageStatus::Work);
      stored += Json::parse(row.content)["content"].get<std::string>();
    }
    if (c.recorded) {
      EXPECT_EQ(stored, c.name == std::string("plain reply") ? "Hello world" : "ab");
    }
  }
}

// When the transaction of the last segment and the end fails, the segment is
// written alone and the end is left to the turn: nothing of the reply is lost.
TEST_F(RelayTest, ALastSegmentWhoseEndCannotBeWrittenIsStoredAlone) {
  mirbex::common::testing::LogCapture log("mirbex_conversation::stream_persistence", spdlog::level::warn);
  ASSERT_TRUE(
      db->execute("CREATE TRIGGER refuse_end BEFORE UPDATE OF last_turn_id ON conversations "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const auto outcome = relay_events({text("Hello "), text("world"), finish()}, relay().recording_turn_end());
  EXPECT_FALSE(outcome.turn_end_recorded);
  EXPECT_EQ(log.count("Failed to finalize text segment with the end of its turn"), 1) << log.text();
  const auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].status, MessageStatus::Finish);
  EXPECT_EQ(Json::parse(texts[0].content)["content"], "Hello world");
  auto turns = run(service->conversation_repo()->last_turns({kConversation}));
  ASSERT_TRUE(turns);
  EXPECT_FALSE(turns->contains(kConversation));
}

}  // namespace
}  // namespace relay_testing
