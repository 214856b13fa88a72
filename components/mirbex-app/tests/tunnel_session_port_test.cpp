// The session port over a real database: which conversations phones see,
// read and send to, how pages continue, and a send committed exactly once.

#include <gtest/gtest.h>

#include <set>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "tunnel_ports_fixture.hpp"

namespace mirbex::app::tunnel_adapters::testing {
namespace {

using mirbex::tunnel::remote::PortError;

class TunnelSessionPort : public PortsFixture {
 protected:
  mirbex::tunnel::remote::PortResult<mirbex::tunnel::remote::SendReceipt> send(const std::string& id,
                                                                               const std::string& text,
                                                                               std::uint8_t key = 0) {
    return run(ports().claim_send(id, text, claim(7, key)));
  }
  std::vector<std::string> listed_ids() {
    auto page = run(ports().list(std::nullopt, 50));
    EXPECT_TRUE(page);
    std::vector<std::string> ids;
    if (page)
      for (const auto& session : page->items) ids.push_back(session.id);
    return ids;
  }
};

// Every conversation phones must not see is never listed, read or sent to,
// exactly like one that does not exist; a scheduled job's is seen but takes
// no sends.
TEST_F(TunnelSessionPort, VisibilityTable) {
  store("c-plain");
  store("c-cron", R"({"cron_owned_conversation":true})");
  store("c-team", R"({"teamId":"t1","slot_id":"s1","role":"lead"})");
  store("c-channel");
  ASSERT_TRUE(database->execute("UPDATE conversations SET source = 'telegram' WHERE id = 'c-channel'"));
  store("c-other", "{}", "someone-else");
  store("c-old-kind", "{}", kUser, "gemini");
  store("c-not-object", "[1]");
  store("c-deleted");
  ASSERT_TRUE(database->execute("DELETE FROM conversations WHERE id = 'c-deleted'"));

  const std::vector<std::string> listed = listed_ids();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"c-plain", "c-cron"}));

  for (const std::string id :
       {"c-team", "c-channel", "c-other", "c-old-kind", "c-not-object", "c-deleted", "c-missing"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(ports().get(id)).error(), PortError::NotFound);
    EXPECT_EQ(run(ports().messages(id, std::nullopt, 20)).error(), PortError::NotFound);
    EXPECT_EQ(run(ports().message(id, "m1")).error(), PortError::NotFound);
    EXPECT_EQ(run(ports().visible(id)).error(), PortError::NotFound);
    EXPECT_EQ(send(id, "hello").error(), PortError::NotFound);
    EXPECT_EQ(run(ports().stop(id, "turn_x", [] { return true; })).error(), PortError::NotFound);
    EXPECT_FALSE(parts.told->contains(id));
    EXPECT_TRUE(stored_messages(id).empty());
  }

  auto cron = run(ports().get("c-cron"));
  ASSERT_TRUE(cron);
  EXPECT_TRUE(cron->scheduled);
  EXPECT_FALSE(cron->can_send);
  EXPECT_EQ(send("c-cron", "hello").error(), PortError::NotAllowed);
  EXPECT_TRUE(stored_messages("c-cron").empty());

  auto plain = run(ports().get("c-plain"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->can_send);
  EXPECT_TRUE(parts.told->contains("c-plain"));
  EXPECT_TRUE(parts.told->contains("c-cron"));
}

TEST_F(TunnelSessionPort, PagesContinueWithoutRepeatsAcrossHiddenRows) {
  // Newest first: c5, c4 (hidden), c3 and c2 share a time, c1.
  store("c1", "{}", kUser, "mirbex", 10);
  store("c2", "{}", kUser, "mirbex", 20);
  store("c3", "{}", kUser, "mirbex", 20);
  store("c4", R"({"teamId":"t1","slot_id":"s1","role":"lead"})", kUser, "mirbex", 30);
  store("c5", "{}", kUser, "mirbex", 40);
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int page = 0; page < 10; ++page) {
    auto batch = run(ports().list(cursor, 1));
    ASSERT_TRUE(batch);
    for (const auto& session : batch->items) seen.push_back(session.id);
    if (!batch->more) {
      EXPECT_FALSE(batch->cursor);
      break;
    }
    ASSERT_TRUE(batch->cursor);
    cursor = batch->cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c5", "c3", "c2", "c1"}));
}

TEST_F(TunnelSessionPort, UnreadableCursorsAreBadRequests) {
  store("c1");
  for (const std::string cursor :
       {"", ".c1", "-1.c1", "+1.c1", "1x.c1", "1", "1.", "99999999999999999999.c1"}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(run(ports().list(cursor, 5)).error(), PortError::BadRequest);
    EXPECT_EQ(run(ports().messages("c1", cursor, 5)).error(), PortError::BadRequest);
  }
  EXPECT_TRUE(run(ports().list(std::string("5.a.b"), 5)));
}

// One send, one stored row; its record holds the receipt, so a repeat of
// the request replays it and stores nothing.
TEST_F(TunnelSessionPort, ASendIsStoredOnceWithItsRecord) {
  store("c1");
  mirbex::tunnel::rpc::ClaimKey key;
  auto commit = claim(7, 1);
  key = commit.key();
  auto receipt = run(ports().claim_send("c1", "hello", commit));
  ASSERT_TRUE(receipt);
  // Nothing is stored before the commit.
  EXPECT_TRUE(stored_messages("c1").empty());
  auto committed = run(std::move(receipt->commit));
  ASSERT_TRUE(committed);
  EXPECT_EQ(commit.state(), mirbex::tunnel::rpc::Commit::kSettled);
  // The turn started here fails (no agent) and leaves its tip: wait for its end.
  ASSERT_TRUE(wait_free("c1"));
  std::vector<db::MessageRow> stored;
  for (auto& row : stored_messages("c1"))
    if (row.position == common::MessagePosition::Right) stored.push_back(std::move(row));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, receipt->message_id);
  auto content = common::json::parse(stored[0].content);
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["content"], "hello");
  EXPECT_EQ((*content)["origin"], "remote");

  auto again = run(idem->begin(key));
  ASSERT_EQ(again.kind, mirbex::tunnel::rpc::Begun::Kind::Replay);
  const auto* text = std::get_if<std::string>(&again.answer.value);
  ASSERT_TRUE(text);
  auto answer = common::json::parse(*text);
  ASSERT_TRUE(answer);
  // The result the call answered (the store keeps it as {"r": result}).
  EXPECT_EQ((*answer)["message_id"], receipt->message_id);
  EXPECT_EQ((*answer)["turn_id"], receipt->turn_id);
}

// Of two sends to one conversation, the second is busy while the first is
// claimed; a claim whose commit never runs gives the conversation back.
TEST_F(TunnelSessionPort, TwoSendsRacingOneIsBusy) {
  store("c1");
  {
    auto first = send("c1", "first", 1);
    ASSERT_TRUE(first);
    auto second = send("c1", "second", 2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), PortError::BusyRetry);
    // The first claim goes uncommitted here.
  }
  EXPECT_FALSE(state->active_turn_id_for("c1"));
  EXPECT_TRUE(stored_messages("c1").empty());
  auto third = send("c1", "third", 3);
  EXPECT_TRUE(third);
}

// A commit whose request no longer holds its claim stores nothing and frees
// the conversation.
TEST_F(TunnelSessionPort, ALostClaimStoresNothing) {
  store("c1");
  auto commit = claim(7, 1);
  auto receipt = run(ports().claim_send("c1", "hello", commit));
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(run(tunnel_repo->idem_abandon(
      commit.key().device.text(), std::vector<std::uint8_t>(commit.key().key.begin(), commit.key().key.end()),
      static_cast<std::int64_t>(commit.claim().value))));
  auto committed = run(std::move(receipt->commit));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), PortError::Internal);
  EXPECT_TRUE(stored_messages("c1").empty());
  EXPECT_TRUE(wait_free("c1"));
}

// A blank message is the phone's bad request; nothing is stored or held.
TEST_F(TunnelSessionPort, ABlankMessageIsABadRequest) {
  store("c1");
  for (const std::string text : {"", "   ", "\n\t "}) {
    auto answer = send("c1", text);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), PortError::BadRequest);
  }
  EXPECT_TRUE(stored_messages("c1").empty());
  EXPECT_FALSE(state->active_turn_id_for("c1"));
}

// Only the named turn is stopped, and only while the device may still act;
// a send whose turn was stopped before its commit stores nothing.
TEST_F(TunnelSessionPort, StopsTheNamedTurnOnly) {
  store("c1");
  auto none = run(ports().stop("c1", "turn_none", [] { return true; }));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->stopping);
  EXPECT_EQ(none->state, mirbex::tunnel::remote::SessionState::Idle);

  auto receipt = send("c1", "hello");
  ASSERT_TRUE(receipt);
  bool asked = false;
  auto other = run(ports().stop("c1", "turn_other", [&] {
    asked = true;
    return true;
  }));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->stopping);
  EXPECT_FALSE(asked);
  auto refused = run(ports().stop("c1", receipt->turn_id, [] { return false; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PortError::NotAllowed);

  auto stopped = run(ports().stop("c1", receipt->turn_id, [] { return true; }));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopping);
  auto committed = run(std::move(receipt->commit));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), PortError::BusyRetry);
  EXPECT_TRUE(stored_messages("c1").empty());
  EXPECT_TRUE(wait_free("c1"));
}

TEST_F(TunnelSessionPort, MessagesPageBackwardsOldestFirst) {
  store("c1");
  for (int i = 1; i <= 5; ++i) {
    db::MessageRow row;
    row.id = "m" + std::to_string(i);
    row.conversation_id = "c1";
    row.msg_id = row.id;
    row.type = "text";
    row.content = R"({"content":"text )" + std::to_string(i) + R"("})";
    row.position = common::MessagePosition::Left;
    row.status = common::MessageStatus::Finish;
    row.created_at = 100 + i;
    ASSERT_TRUE(run(rows->insert_message(row)));
  }
  auto newest = run(ports().messages("c1", std::nullopt, 2));
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->items.size(), 2u);
  EXPECT_EQ(newest->items[0].id, "m4");
  EXPECT_EQ(newest->items[1].id, "m5");
  ASSERT_TRUE(newest->more);
  ASSERT_TRUE(newest->cursor);
  auto older = run(ports().messages("c1", newest->cursor, 2));
  ASSERT_TRUE(older);
  ASSERT_EQ(older->items.size(), 2u);
  EXPECT_EQ(older->items[0].id, "m2");
  EXPECT_EQ(older->items[1].id, "m3");
  auto one = run(ports().message("c1", "m3"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "text 3");
  EXPECT_EQ(run(ports().message("c1", "m9")).error(), PortError::NotFound);
}

// The message being streamed shows its live text; a stored row left open by
// a stream that ended shows finished.
TEST_F(TunnelSessionPort, MessagesShowTheLiveText) {
  store("c1");
  const auto open_row = [](const std::string& id, std::int64_t at) {
    db::MessageRow row;
    row.id = id;
    row.conversation_id = "c1";
    row.msg_id = id;
    row.type = "text";
    row.content = R"({"content":"stored"})";
    row.position = common::MessagePosition::Left;
    row.status = common::MessageStatus::Work;
    row.created_at = at;
    return row;
  };
  ASSERT_TRUE(run(rows->insert_message(open_row("m-left-open", 101))));
  ASSERT_TRUE(run(rows->insert_message(open_row("m-live", 102))));
  state->live_text().open("c1", "m-live", 102, [] {});
  state->live_text().append("c1", "m-live", "live so far", [](std::uint64_t) {});

  auto page = run(ports().messages("c1", std::nullopt, 10));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, "m-left-open");
  EXPECT_EQ(page->items[0].status, mirbex::tunnel::remote::MessageState::Done);
  EXPECT_EQ(page->items[0].text, "stored");
  EXPECT_EQ(page->items[1].id, "m-live");
  EXPECT_EQ(page->items[1].status, mirbex::tunnel::remote::MessageState::Streaming);
  EXPECT_EQ(page->items[1].text, "live so far");
  auto live = run(ports().message("c1", "m-live"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->text, "live so far");
  auto closed = run(ports().message("c1", "m-left-open"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, mirbex::tunnel::remote::MessageState::Done);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::testing
