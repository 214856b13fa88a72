// Stream persistence over a real SQLite file: text segments, final text,
// tips, the write gate, content merges and turn completion.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/conversation/persistence/runtime_completion.hpp"
#include "mirbex/conversation/persistence/send_failure_tip.hpp"
#include "mirbex/conversation/persistence/stream_persistence.hpp"
#include "relay_fixture.hpp"

namespace relay_testing {
namespace {

using conv::StreamPersistenceAdapter;
using mirbex::common::MessageStatus;

// Tests write through an adapter and read the rows back through the repository, so they check what
// was stored and not just what a call returned.
class PersistenceTest : public RelayTest {
 protected:
  // Another conversation id makes the adapter write to a conversation the fixture did not store.
  // The coordinator is built on the fixture's state, so marks a test sets there, such as deleting,
  // govern what this adapter may write.
  StreamPersistenceAdapter adapter(const std::string& conversation = kConversation) {
    StreamPersistenceAdapter a(conversation, kMsgId, service->conversation_repo());
    a.set_coordinator(conv::RuntimePersistenceCoordinator(state));
    return a;
  }
  // Looks in the fixture's conversation, whichever one the adapter was made for. A failed read
  // fails the test as well as giving nullopt; a missing row gives just nullopt.
  std::optional<mirbex::db::MessageRow> row(const std::string& id) {
    auto r = run(service->conversation_repo()->get_message(kConversation, id));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(PersistenceTest, FlushInsertsThenUpdatesAndFinalizeCloses) {
  auto a = adapter();
  // The segment starts empty and not stored. Its 100 must come back as the row's created_at,
  // however many flushes follow.
  conv::TextSegmentState segment{"seg00001", "", 100, 0, false};
  // With no text yet there is nothing to insert, so the flush leaves no row and the stored flag
  // stays false.
  run(a.flush_text_segment(segment));
  EXPECT_FALSE(segment.stored);
  EXPECT_FALSE(row("seg00001"));
  segment.content = "hello";
  // The first flush with text inserts the row with status Work and sets the stored flag in the
  // caller's own segment.
  run(a.flush_text_segment(segment));
  EXPECT_TRUE(segment.stored);
  EXPECT_EQ(row("seg00001")->status, MessageStatus::Work);
  // The segment keeps its whole text so far, and a flush writes all of it over the row: "hello"
  // becomes "hello world".
  segment.content += " world";
  run(a.flush_text_segment(segment));
  EXPECT_EQ(row("seg00001")->content, R"({"content":"hello world"})");
  // Closing returns the row's id and creation time, the pair that persist_final_text takes for its
  // segments.
  const auto done = run(a.finalize_text_segment(segment, MessageStatus::Finish));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (conv::PersistedTextSegment{"seg00001", 100}));
  const auto stored = row("seg00001");
  EXPECT_EQ(stored->status, MessageStatus::Finish);
  EXPECT_EQ(stored->created_at, 100);
  EXPECT_EQ(stored->position, mirbex::common::MessagePosition::Left);
}

TEST_F(PersistenceTest, FailedInsertIsNeverMarkedStored) {
  auto a = adapter("c-missing");  // no such conversation: the insert fails on the foreign key
  conv::TextSegmentState segment{"seg00002", "text", 1, 0, false};
  run(a.flush_text_segment(segment));
  EXPECT_FALSE(segment.stored);
  // Closing cannot store the segment either and returns nothing, so a caller has to test the
  // result before using it.
  EXPECT_FALSE(run(a.finalize_text_segment(segment, MessageStatus::Finish)));
}

TEST_F(PersistenceTest, GateFollowsTheLifecycle) {
  auto a = adapter();
  conv::TextSegmentState segment{"seg00003", "text", 1, 0, false};
  // While the conversation is being deleted, text, tips and tool calls are all refused, and no row
  // appears.
  state->mark_deleting(kConversation);
  EXPECT_FALSE(run(a.finalize_text_segment(segment, MessageStatus::Finish)));
  EXPECT_FALSE(run(a.persist_tip({"t", ev::TipType::Info, {}, {}})));
  EXPECT_FALSE(run(a.persist_tool_call(
      std::get<ev::ToolCallEventData>(tool_call("c1", ev::ToolCallStatus::Running).payload))));
  EXPECT_TRUE(rows().empty());
  // The deleting mark is lifted so that the next result depends on the cancelling mark alone.
  state->clear_deleting(kConversation);
  auto claim = state->try_claim_turn(kConversation, kTurn);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(state->mark_cancelling_if_turn(kConversation, kTurn));
  // Cancelling does not close the gate for text: the segment refused a moment ago is now stored.
  EXPECT_TRUE(run(a.finalize_text_segment(segment, MessageStatus::Finish)));
}

TEST_F(PersistenceTest, FinalTextRewritesTheFirstSegmentAndHidesTheRest) {
  auto a = adapter();
  std::vector<conv::PersistedTextSegment> segments;
  for (int i = 0; i < 3; ++i) {
    // Gives seg00000 with "part0" at 10, seg00001 with "part1" at 11, and seg00002 with "part2" at
    // 12.
    conv::TextSegmentState s{"seg0000" + std::to_string(i), "part" + std::to_string(i), 10 + i, 0, false};
    segments.push_back(*run(a.finalize_text_segment(s, MessageStatus::Finish)));
  }
  // The first flag asks for the rewrite. The final text then replaces that of the first segment,
  // which also takes the turn's status.
  const auto outcome = run(a.persist_final_text(segments, "final", MessageStatus::Error, true, false));
  // An override holds the id, the text to show, the creation time and whether the row is hidden.
  // Times are kept, so the rewritten text stays where the first segment stood.
  const std::vector<conv::FinalTextOverride> expected = {
      {"seg00000", "final", 10, false}, {"seg00001", "", 11, true}, {"seg00002", "", 12, true}};
  EXPECT_EQ(outcome.overrides, expected);
  EXPECT_FALSE(outcome.fallback_row);
  EXPECT_EQ(row("seg00000")->content, R"({"content":"final"})");
  EXPECT_EQ(row("seg00000")->status, MessageStatus::Error);
  EXPECT_FALSE(row("seg00000")->hidden);
  EXPECT_TRUE(row("seg00001")->hidden);
  // Hiding leaves the stored text alone: the row still holds "part2" although its override carries
  // an empty text.
  EXPECT_EQ(row("seg00002")->content, R"({"content":"part2"})");
}

TEST_F(PersistenceTest, FinalTextWithoutRewriteShowsEverySegmentWithTheTurnsStatus) {
  struct Case {
    std::vector<MessageStatus> closed_as;  // each segment's status when it was closed
    MessageStatus final_status;
  };
  // Every segment ends with the turn's status, in both directions: in the second row finished
  // segments turn to Error, and in the last one a segment closed as Error turns to Finish.
  const std::vector<Case> cases = {
      {{MessageStatus::Finish}, MessageStatus::Finish},
      {{MessageStatus::Finish, MessageStatus::Finish}, MessageStatus::Error},
      {{MessageStatus::Finish, MessageStatus::Error}, MessageStatus::Error},
      {{MessageStatus::Error, MessageStatus::Finish}, MessageStatus::Finish},
  };
  auto a = adapter();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<conv::PersistedTextSegment> segments;
    for (std::size_t i = 0; i < cases[c].closed_as.size(); ++i) {
      // The cases share one database, so the id is made of the case and the segment number: case
      // 2, segment 1 is "sg21".
      conv::TextSegmentState s{"sg" + std::to_string(c) + std::to_string(i), "part" + std::to_string(i),
                               static_cast<std::int64_t>(10 + i), 0, false};
      segments.push_back(*run(a.finalize_text_segment(s, cases[c].closed_as[i])));
    }
    // With the rewrite off, the text passed in must not reach any row; the contents checked below
    // are still the parts as they were closed.
    const auto outcome = run(a.persist_final_text(segments, "unused", cases[c].final_status, false, false));
    EXPECT_TRUE(outcome.overrides.empty());
    EXPECT_FALSE(outcome.fallback_row);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto stored = row(segments[i].msg_id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, cases[c].final_status) << i;
      EXPECT_FALSE(stored->hidden) << i;
      EXPECT_EQ(stored->content, R"({"content":"part)" + std::to_string(i) + R"("})");
    }
  }
}

TEST_F(PersistenceTest, FinalTextWithoutSegments) {
  auto a = adapter();
  // With neither segments nor text there is nothing to show, so no row is made even though the
  // rewrite is asked for.
  EXPECT_TRUE(run(a.persist_final_text({}, "", MessageStatus::Finish, true, true)).overrides.empty());
  EXPECT_TRUE(rows().empty());
  // Text with no segment to carry it gets a row of its own, stored under the adapter's message id.
  const auto outcome = run(a.persist_final_text({}, "fallback", MessageStatus::Finish, true, false));
  ASSERT_TRUE(outcome.fallback_row);
  EXPECT_EQ(outcome.fallback_row->id, kMsgId);
  EXPECT_EQ(outcome.fallback_row->msg_id, kMsgId);
  EXPECT_EQ(row(kMsgId)->content, R"({"content":"fallback"})");
}

TEST_F(PersistenceTest, TipContentsAreExact) {
  auto a = adapter();
  mirbex::api_types::agent_error::AgentStreamErrorData error;
  error.message = "boom";
  error.workspace_path = "/w";
  error.feedback_recommended = true;
  error.code = mirbex::api_types::agent_error::AgentErrorCode::MirbexInternalError;
  const auto tip = run(a.persist_error_tip(error));
  ASSERT_TRUE(tip);
  // The content is compared as text, so key order counts too: it is alphabetical at both levels.
  // The message appears twice, as the tip's content and inside the error object.
  EXPECT_EQ(tip->content,
            R"({"content":"boom","error":{"code":"MIRBEX_INTERNAL_ERROR","feedback_recommended":true,)"
            R"("message":"boom","workspacePath":"/w"},"type":"error"})");
  EXPECT_EQ(tip->status, MessageStatus::Error);
  const auto info = run(a.persist_tip({"ok", ev::TipType::Success, "c", Json::object({{"n", 1}})}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->content, R"({"code":"c","content":"ok","params":{"n":1},"type":"success"})");
  // The row's status follows the kind of tip: a success tip is stored as Finish, the error tip
  // above as Error.
  EXPECT_EQ(info->status, MessageStatus::Finish);
  // Each tip gets an id of its own, eight characters long, and does not reuse the adapter's
  // message id.
  EXPECT_NE(info->id, tip->id);
  EXPECT_EQ(info->id.size(), 8u);
}

TEST(StreamContentMerge, MergeJsonContent) {
  struct Case {
    std::string stored, incoming, expected;
  };
  // The merge is one level deep. In the first row the incoming "a" replaces the stored one whole,
  // so "x" is lost, and the null "c" is skipped. Incoming content that is not an object changes
  // nothing. Stored text that does not parse yields "null", and a stored array is kept as it is.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"x":1}})", R"({"a":{"y":2},"c":null,"d":3})", R"({"a":{"y":2},"b":1,"d":3})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
      {"not json", R"({"a":1})", "null"},
      {R"([1])", R"({"a":1})", "[1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamPersistenceAdapter::merge_json_content(c.stored, c.incoming), c.expected) << c.stored;
  }
}

TEST(StreamContentMerge, MergeAcpKeepsTheStoredSessionAndMeta) {
  mirbex::db::MessageRow stored;
  // Here the merge goes one level further, into "update": the status is replaced, while the null
  // title leaves "t" in place. The incoming session id s2 is ignored in favour of the stored s1.
  stored.content = R"({"_meta":{"k":1},"session_id":"s1","update":{"status":"pending","title":"t"}})";
  const Json incoming = Json::parse(R"({"session_id":"s2","update":{"status":"completed","title":null}})");
  EXPECT_EQ(StreamPersistenceAdapter::merge_acp_tool_call_content(stored, incoming),
            R"({"_meta":{"k":1},"session_id":"s1","update":{"status":"completed","title":"t"}})");
  // With no stored row the incoming content is taken whole, including its null title.
  EXPECT_EQ(StreamPersistenceAdapter::merge_acp_tool_call_content(std::nullopt, incoming),
            R"({"session_id":"s2","update":{"status":"completed","title":null}})");
}

// Builds a failure with a fixed message and code, so the tests vary just the detail and the
// workspace path.
mirbex::ai_agent::protocol::AgentSendError send_error(std::optional<std::string> detail,
                                                      std::optional<std::string> path) {
  mirbex::ai_agent::protocol::AgentSendError e;
  e.stream_error.message = "cannot start";
  e.stream_error.code = mirbex::api_types::agent_error::AgentErrorCode::UserAgentNotInstalled;
  e.stream_error.detail = std::move(detail);
  e.stream_error.workspace_path = std::move(path);
  return e;
}

TEST_F(PersistenceTest, SendFailureTipIsStoredAnnouncedAndSent) {
  // No code is passed, so the tip takes the error's own. Because a workspace path is given,
  // "details" is an object holding both fields, with a null for the absent detail.
  run(conv::persist_and_broadcast_send_failure_tip(*service, kConversation, "turn_s", send_error({}, "/w"),
                                                   std::nullopt, "system_default_user"));
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].content,
            R"({"code":"USER_AGENT_NOT_INSTALLED","content":"cannot start","details":{"detail":null,)"
            R"("workspace_path":"/w"},"error":{"code":"USER_AGENT_NOT_INSTALLED","message":"cannot start",)"
            R"("workspacePath":"/w"},"source":"send_failed","type":"error"})");
  EXPECT_EQ(tips[0].position, mirbex::common::MessagePosition::Center);
  EXPECT_EQ(tips[0].status, MessageStatus::Error);
  // One call has three effects: the stored row, one event on the bus and one message on the
  // stream.
  EXPECT_EQ(bus_of<conv::event::MessageUpserted>().size(), 1u);
  const auto streamed = sent("message.stream");
  ASSERT_EQ(streamed.size(), 1u);
  // The stream message carries the stored row's id, so the live tip and the one read back later
  // are the same message.
  EXPECT_EQ(streamed[0]["msg_id"], tips[0].id);
  EXPECT_EQ(streamed[0]["turn_id"], "turn_s");
  EXPECT_EQ(streamed[0]["type"], "tips");
  EXPECT_EQ(streamed[0]["data"]["type"], "error");
  EXPECT_EQ(streamed[0]["position"], "center");
  EXPECT_EQ(streamed[0]["replace"], true);
  EXPECT_EQ(streamed[0]["hidden"], false);
}

TEST_F(PersistenceTest, SendFailureTipCodeAndDetails) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> detail;
    std::string expected_code;
    Json expected_details;
  };
  // A code passed by the caller wins over the one in the error. Without a workspace path "details"
  // is the bare detail text, or null when there is none.
  const std::vector<Case> cases = {
      {"NOT_FOUND", "why", R"("NOT_FOUND")", "why"},
      {std::nullopt, std::nullopt, R"("USER_AGENT_NOT_INSTALLED")", nullptr},
  };
  for (const auto& c : cases) {
    auto row = run(
        conv::persist_send_failure_tip(*service, kConversation, send_error(c.detail, std::nullopt), c.code));
    ASSERT_TRUE(row);
    const auto content = Json::parse(row->content);
    // dump() keeps the JSON quotes, which is why the expected codes are written with them.
    EXPECT_EQ(content["code"].dump(), c.expected_code);
    EXPECT_EQ(content["details"], c.expected_details);
  }
}

TEST_F(PersistenceTest, SendFailureTipOnlyWhileActive) {
  auto claim = state->try_claim_turn(kConversation, kTurn);
  ASSERT_TRUE(claim);
  // A tip is stricter than segment text, which is still stored while a turn is cancelling: here
  // nothing is stored or sent.
  ASSERT_TRUE(state->mark_cancelling_if_turn(kConversation, kTurn));
  run(conv::persist_and_broadcast_send_failure_tip(*service, kConversation, kTurn, send_error({}, {}), {}));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sent("message.stream").empty());
  // A conversation that is gone: one warning, nothing announced.
  run(conv::persist_and_broadcast_send_failure_tip(*service, "c-gone", kTurn, send_error({}, {}), {}));
  EXPECT_TRUE(sent("message.stream").empty());
  EXPECT_TRUE(bus_events().empty());
}

// Adds the end of a turn to the fixture: publishing it, then reading back what the conversation
// row recorded.
class CompletionTest : public PersistenceTest {
 protected:
  // A new publisher is made for each call, so whatever must hold from one end to the next, such as
  // the order of sequence numbers, has to come from the row or the shared state.
  conv::RuntimeCompletionPublisher publisher() {
    return conv::RuntimeCompletionPublisher(service->conversation_repo(), ws_out, state);
  }
  void complete(const std::string& turn, std::int64_t seq, conv::TurnOutcome outcome) {
    run(publisher().publish(kConversation, turn, seq, outcome, std::nullopt, std::nullopt));
  }
  // A conversation with no recorded end is absent from the map and gives nullopt. Tests that
  // expect an end dereference the result directly.
  std::optional<mirbex::db::LastTurn> last_turn() {
    auto turns = run(service->conversation_repo()->last_turns({kConversation}));
    EXPECT_TRUE(turns);
    if (!turns || !turns->contains(kConversation)) return std::nullopt;
    return turns->at(kConversation);
  }
};

TEST_F(CompletionTest, RecordsAndAnnouncesTheOutcome) {
  // The turn is marked running first, so that the Finished status read below is a change made by
  // the publisher.
  ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(kConversation, "turn_a")));
  complete("turn_a", 1, conv::TurnOutcome::Error);
  EXPECT_EQ(last_turn()->turn_id, "turn_a");
  EXPECT_EQ(last_turn()->outcome, "error");
  const auto conversation = run(service->conversation_repo()->get(kConversation));
  EXPECT_EQ((*conversation)->status, mirbex::common::ConversationStatus::Finished);
  const auto completed = ws_out->all();
  ASSERT_EQ(completed.size(), 1u);
  // The text is exact: keys in alphabetical order, a null runtime when none is given, and the
  // conversation id repeated as the session id.
  EXPECT_EQ(
      completed[0].to_text(),
      R"({"name":"turn.completed","data":{"canSendMessage":true,"conversation_id":"c-relay",)"
      R"("outcome":"error","runtime":null,"session_id":"c-relay","status":"finished","turn_id":"turn_a"}})");
  const auto ended = bus_of<conv::event::TurnEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, conv::TurnOutcome::Error);
  EXPECT_EQ(bus_of<conv::event::Changed>().size(), 1u);
}

TEST_F(CompletionTest, LaterSequenceOfOneBootWins) {
  complete("turn_7", 7, conv::TurnOutcome::Ok);
  // Number 5 arrives after 7 and is not recorded, so a late write cannot replace the end of a
  // newer turn.
  complete("turn_5", 5, conv::TurnOutcome::Cancelled);
  EXPECT_EQ(last_turn()->turn_id, "turn_7");
  complete("turn_7", 7, conv::TurnOutcome::Error);  // the same marker again changes nothing
  EXPECT_EQ(last_turn()->outcome, "ok");
  // The sequence rule governs the record, not the announcement: all three ends were sent, though
  // just the first was kept.
  EXPECT_EQ(ws_out->named("turn.completed").size(), 3u);
  // Another run of the server replaces whatever it finds, at any number.
  auto other = conv::ConversationRuntimeStateService::create();
  run(conv::RuntimeCompletionPublisher(service->conversation_repo(), ws_out, other)
          .publish(kConversation, "turn_1", 1, conv::TurnOutcome::Ok, std::nullopt, std::nullopt));
  EXPECT_EQ(last_turn()->turn_id, "turn_1");
}

TEST_F(CompletionTest, SequenceBeyondThirtyTwoBitsIsKept) {
  // This is 1099511627779. The constant is widened before the shift because shifting a 32-bit int
  // by 40 places is undefined.
  const std::int64_t big = (std::int64_t{1} << 40) + 3;
  complete("turn_big", big, conv::TurnOutcome::Ok);
  complete("turn_small", big - 1, conv::TurnOutcome::Ok);
  EXPECT_EQ(last_turn()->turn_id, "turn_big");
}

// A write that keeps failing (here a trigger refuses every change of the
// conversation row) is tried three times, logged as lost at error, and the
// end of the turn is still announced, once.
TEST_F(CompletionTest, AFailingWriteIsRetriedThenLoggedAndTheEndStillAnnounced) {
  // The trigger is made after the conversation was stored and stops updates alone, so the row can
  // still be read when last_turn() is checked below.
  ASSERT_TRUE(
      db->execute("CREATE TRIGGER refuse_finish BEFORE UPDATE ON conversations "
                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The capture has to exist before the publish. Its level is warn, so it holds both the retry
  // lines and the final error.
  mirbex::common::testing::LogCapture log("mirbex_conversation::runtime_completion", spdlog::level::warn);
  complete("turn_f", 1, conv::TurnOutcome::Ok);
  // Three attempts mean two retries, so there are two of these lines and then a single error.
  EXPECT_EQ(log.count("Retrying turn completion write"), 2);
  EXPECT_EQ(log.count("error Failed to update conversation status"), 1);
  EXPECT_TRUE(log.contains("attempts=3"));
  EXPECT_FALSE(last_turn());
  ASSERT_EQ(ws_out->named("turn.completed").size(), 1u);
  EXPECT_EQ(ws_out->named("turn.completed")[0]["outcome"], "ok");
}

TEST_F(CompletionTest, DeletingOrMissingConversationRecordsNothing) {
  state->mark_deleting(kConversation);
  complete("turn_d", 1, conv::TurnOutcome::Ok);
  EXPECT_FALSE(last_turn());
  // A conversation being deleted is neither recorded nor announced, unlike a failing write, whose
  // end is still sent.
  EXPECT_TRUE(ws_out->all().empty());
  run(publisher().publish("c-none", "turn_x", 2, conv::TurnOutcome::Ok, std::nullopt, std::nullopt));
  EXPECT_TRUE(ws_out->all().empty());
  EXPECT_TRUE(bus_events().empty());
}

// An end already written with the reply's last segment is only announced;
// a stop seen at the release still turns it into a cancelled end, written.
TEST_F(CompletionTest, AnEndWrittenWithTheLastSegmentIsOnlyAnnouncedUnlessTheTurnWasStopped) {
  ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(kConversation, "turn_r")));
  // The last argument says the end is already written. This test wrote none beforehand, so an
  // empty last_turn() shows that the publisher left the row alone.
  run(publisher().publish(kConversation, "turn_r", 1, conv::TurnOutcome::Ok, std::nullopt, std::nullopt,
                          std::string("owner-1"), true));
  EXPECT_FALSE(last_turn());  // nothing written here
  ASSERT_EQ(ws_out->named("turn.completed").size(), 1u);
  EXPECT_EQ(ws_out->named("turn.completed")[0]["outcome"], "ok");
  EXPECT_EQ(bus_of<conv::event::TurnEnded>().size(), 1u);

  // The report says the turn was being cancelled. That outweighs both the Ok outcome and the
  // already-written flag passed with it, so this time the row is written, as "cancelled".
  conv::ReleaseReport stopped;
  stopped.end_seq = 2;
  stopped.cancelling = true;
  run(service->complete_released(kConversation, "turn_r", conv::TurnOutcome::Ok, std::nullopt, stopped,
                                 std::string("owner-1"), true));
  ASSERT_TRUE(last_turn());
  EXPECT_EQ(last_turn()->outcome, "cancelled");
}

// A caller that names the owner (the turn's own row) spares the row's read:
// the end is recorded and announced to that owner, and a row that is gone
// is still found by the write, so nothing is announced for it.
TEST_F(CompletionTest, AnOwnerNamedByTheCallerGoesWithTheEndAndAMissingRowStillAnnouncesNothing) {
  ASSERT_TRUE(run(service->conversation_repo()->mark_turn_running(kConversation, "turn_o")));
  run(publisher().publish(kConversation, "turn_o", 1, conv::TurnOutcome::Ok, std::nullopt, std::nullopt,
                          std::string("owner-1")));
  EXPECT_EQ(last_turn()->turn_id, "turn_o");
  const auto conversation = run(service->conversation_repo()->get(kConversation));
  EXPECT_EQ((*conversation)->status, mirbex::common::ConversationStatus::Finished);
  const auto completed = ws_out->all();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].name, "turn.completed");
  // The owner travels beside the message and is not part of the text compared in the earlier test.
  EXPECT_EQ(completed[0].owner_id, std::optional<std::string>("owner-1"));
  EXPECT_EQ(bus_of<conv::event::TurnEnded>().size(), 1u);

  run(publisher().publish("c-none", "turn_x", 2, conv::TurnOutcome::Ok, std::nullopt, std::nullopt,
                          std::string("owner-1")));
  // Both counts are still the one from turn_o, so the missing conversation added nothing to the
  // socket or the bus.
  EXPECT_EQ(ws_out->all().size(), 1u);
  EXPECT_EQ(bus_of<conv::event::TurnEnded>().size(), 1u);
}

}  // namespace
}  // namespace relay_testing
