// Scheduled-job commands in real turns of the real server, with the
// built-in engine against its loopback stand-in model service: a reply's
// create and update commands park confirmation cards (a chat-channel
// conversation's too) and the agent hears that nothing is in effect yet;
// the user approves or rejects them over loopback HTTP; the list and delete
// commands act at once; the confirmation routes' refusals and a race.

#include <gtest/gtest.h>

#include <thread>

#include "conversation_e2e.hpp"
#include "engine_server_fixture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace cron_confirmation_process_test {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// Runs real turns of the server against a scripted model and checks what the command blocks in a
// model's reply lead to. turn() queues a reply holding commands, sends a user message, waits for
// the turn to end and returns the follow-up model request, where the server's answer to the agent
// appears. The tests then read cards and jobs over HTTP, decide cards through the confirmation
// routes, and open the database file for what HTTP does not show. SetUp makes the conversation
// that turn() and cards() use when no other is given.
class CronCommandTurns : public EngineServerTest {
 protected:
  CronCommandTurns() : EngineServerTest("mirbex-cron-cards") {}
  void SetUp() override {
    // A fatal assertion in a helper returns from that helper alone; this wrapper also ends SetUp,
    // since create() needs the provider.
    ASSERT_NO_FATAL_FAILURE(start_with_engine_provider());
    id = create();
    ASSERT_FALSE(id.empty());
    // turn() queues one reply, so the follow-up request falls through to this one. It holds no
    // command, which lets the turn end.
    llm.set_fallback(ScriptedReply::text_reply("Noted."));
    llm.set_recording(true);
  }
  void TearDown() override { server.stop(); }

  std::string create() const {
    return server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "jobs"},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
  }
  // One turn whose model answers `reply` first; what the server answered the
  // agent in the follow-up (the text of the next request's last message).
  std::string turn(const std::string& reply, const std::string& conversation_id = "") {
    // A default argument cannot name a member, so the empty string stands for the fixture's
    // conversation.
    const std::string target = conversation_id.empty() ? id : conversation_id;
    llm.push(ScriptedReply::text_reply(reply));
    // The request log grows over the whole test, so this turn's requests are found by position.
    // With 2 requests logged before, the queued reply answers requests[2] and the follow-up is
    // requests[3].
    const std::size_t before = llm.request_count();
    // Counted before sending, so that an earlier turn's event cannot satisfy the wait: after two
    // finished turns it waits for the third.
    const int ended = static_cast<int>(events->of("turn.completed", target).size());
    const auto sent = server.send_message(target, R"({"content":"please"})");
    // 202 means only that the message was accepted; the turn's end is known from the event.
    EXPECT_EQ(sent.status, 202) << sent.body;
    const auto done = events->wait_for("turn.completed", target, 60s, ended + 1);
    EXPECT_TRUE(done.is_object()) << "no turn.completed";
    const auto requests = llm.requests();
    // Without a follow-up request the result is empty, so the caller's search fails instead of
    // indexing past the end.
    if (requests.size() < before + 2) return {};
    // This is the whole body as JSON text: line breaks in it are escaped, and a search can also
    // match earlier messages it carries.
    return requests[before + 1].body.dump();
  }
  // Returns the conversation's artifacts in any status, decided cards and deletion records
  // included. The tests count on the newest being last.
  Json cards(const std::string& conversation_id = "") {
    const auto reply = server.send(RequestBuilder::get(
        "/api/conversations/" + (conversation_id.empty() ? id : conversation_id) + "/artifacts"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply.body)["data"];
  }
  // The verb is the last part of the path, and the conversation travels in the body. The reply
  // comes back unchecked, so callers can test refusals.
  Reply decide(const std::string& verb, const std::string& artifact, const std::string& conversation_id,
               const std::string& token = CoreServer::token_of()) {
    return server.send(RequestBuilder::post("/api/cron/confirmations/" + artifact + "/" + verb)
                           .json(Json{{"conversation_id", conversation_id}}.dump()),
                       token);
  }
  // The server's database file, opened beside it.
  mirbex::db::Database database() const {
    auto db = mirbex::db::Database::open(server.data() / "mirbex-backend.db");
    EXPECT_TRUE(db.has_value());
    return *db;
  }
  // Lists the user's jobs from all their conversations, not just those of `id`.
  Json jobs() { return json_of(server.send(RequestBuilder::get("/api/cron/jobs")).body)["data"]; }
  static std::string create_block(const std::string& name, const std::string& schedule) {
    return "[CRON_CREATE]\nname: " + name + "\nschedule: " + schedule +
           "\nschedule_description: every morning\nmessage: Summarise my inbox\n[/CRON_CREATE]";
  }

  std::string id;
};

TEST_F(CronCommandTurns, ACreateIsParkedApprovedOverHttpThenChangedListedAndDeleted) {
  const auto answer = turn("I'll set that up. " + create_block("morning digest", "0 8 * * *"));
  EXPECT_NE(answer.find("Cron job 'morning digest' is NOT scheduled yet"), std::string::npos) << answer;
  EXPECT_EQ(jobs().size(), 0u);
  auto parked = cards();
  ASSERT_EQ(parked.size(), 1u) << parked.dump();
  const std::string card = parked[0]["id"];
  EXPECT_EQ(parked[0]["status"], "pending");
  // The block names neither a kind nor a permission mode: the first is derived from the five-field
  // expression, the second is filled in by the server.
  EXPECT_EQ(parked[0]["payload"]["schedule_kind"], "cron");
  EXPECT_EQ(parked[0]["payload"]["permission_mode"], "yolo");
  // Reading the card over HTTP does not show that connected clients were told of it; this event
  // does.
  ASSERT_TRUE(events->wait_for("conversation.artifact", id).is_object());
  // The reply is kept without the command.
  const auto history = server.messages(id).dump();
  EXPECT_EQ(history.find("[CRON_CREATE]"), std::string::npos) << history;
  EXPECT_NE(history.find("I'll set that up."), std::string::npos) << history;

  const auto approved = decide("approve", card, id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto saved = json_of(approved.body)["data"];
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(saved["payload"]["decided_by"], Json({{"by", "desktop"}}));
  // The card carries the job's id twice, at the top level and in its payload, and both must name
  // the job that the list shows.
  const std::string job_id = saved["cron_job_id"];
  EXPECT_EQ(saved["payload"]["cron_job_id"], job_id);
  auto listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], job_id);
  EXPECT_EQ(listed[0]["metadata"]["created_by"], "agent");
  EXPECT_EQ(listed[0]["enabled"], true);
  EXPECT_TRUE(listed[0]["state"].contains("next_run_at_ms"));
  // The result is nested: the two outer layers must hold a value before the column's own optional
  // can be read, and that one must be empty, a NULL.
  auto device = database().query_scalar<std::optional<std::string>>(
      "SELECT approved_by_device FROM cron_jobs WHERE id = ?", job_id);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ(**device, std::nullopt);
  // A decided card stays decided: a second approval is a conflict and does not create a second
  // job.
  const auto again = decide("approve", card, id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again.body)["error"], "Cron confirmation is not pending: " + card) << again.body;

  // An update card, approved.
  const auto change = turn("[CRON_UPDATE:" + job_id +
                           "]\nname: evening digest\nschedule: 0 19 * * *\nschedule_description: evenings\n"
                           "message: Summarise my day\n[/CRON_UPDATE]");
  EXPECT_NE(change.find("The change to cron job 'evening digest' is NOT applied yet"), std::string::npos)
      << change;
  // The job keeps its old name until the update card is approved.
  EXPECT_EQ(jobs()[0]["name"], "morning digest");
  const std::string update_card = cards().back()["id"];
  ASSERT_EQ(decide("approve", update_card, id).status, 200);
  EXPECT_EQ(jobs()[0]["name"], "evening digest");

  // The list command answers with the job; a delete of the conversation's
  // own job takes effect at once and leaves a record.
  const auto listing = turn("[CRON_LIST]");
  EXPECT_NE(listing.find("Found 1 cron job(s) for conversation '" + id + "'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("- evening digest (" + job_id + ") [enabled]"), std::string::npos) << listing;
  // The same user owns this second conversation and its job, so what is tested below is the limit
  // to the conversation, not to the user.
  const auto other = create();
  ASSERT_NO_FATAL_FAILURE(turn(create_block("theirs", "0 6 * * *"), other));
  ASSERT_EQ(decide("approve", cards(other)[0]["id"], other).status, 200);
  const std::string other_job = cards(other)[0]["cron_job_id"];
  // Both commands are in one reply: the refused one must not keep the other from taking effect.
  const auto deleted = turn("[CRON_DELETE:" + job_id + "] [CRON_DELETE:" + other_job + "]");
  EXPECT_NE(deleted.find("[System: Deleted cron job '" + job_id + "']"), std::string::npos) << deleted;
  EXPECT_NE(deleted.find("[System Error: Cron job not found: " + other_job + "]"), std::string::npos)
      << deleted;
  listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], other_job);
  const auto record = cards().back();
  // A rejected card is "dismissed" too; the deleted flag in the payload marks this as a deletion
  // record. It keeps the job's name after the job is gone.
  EXPECT_EQ(record["status"], "dismissed");
  EXPECT_EQ(record["payload"]["deleted"], true);
  EXPECT_EQ(record["payload"]["job_name"], "evening digest");
}

TEST_F(CronCommandTurns, AChatChannelConversationParksACardTooAndItCanBeRejected) {
  // Changing the row directly spares the test a real chat channel. It has to happen before the
  // turn that parks the card.
  ASSERT_TRUE(database().execute("UPDATE conversations SET source = 'telegram' WHERE id = ?", id));
  const auto answer = turn(create_block("group ping", "*/5 * * * *"));
  EXPECT_NE(answer.find("is NOT scheduled yet"), std::string::npos) << answer;
  EXPECT_EQ(jobs().size(), 0u);
  const std::string card = cards()[0]["id"];
  const auto rejected = decide("reject", card, id);
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json_of(rejected.body)["data"]["status"], "dismissed");
  EXPECT_EQ(json_of(rejected.body)["data"]["payload"]["decided_by"], Json({{"by", "desktop"}}));
  EXPECT_EQ(decide("approve", card, id).status, 409);
  EXPECT_EQ(jobs().size(), 0u);
}

TEST_F(CronCommandTurns, TheRoutesRefuseWhatIsNotTheCallersOrNoLongerPending) {
  turn(create_block("mine", "0 8 * * *"));
  const std::string card = cards()[0]["id"];
  const auto other_user = server.add_user("second");
  const auto foreign = decide("approve", card, id, CoreServer::token_of(other_user));
  // The answer is 404, so another user does not learn that the card exists.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(decide("reject", card, id, CoreServer::token_of(other_user)).status, 404);
  // The caller is the owner here, but the body names another of their conversations; the card must
  // belong to the one named.
  const auto elsewhere = decide("reject", card, create());
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  // This body is valid JSON without a conversation_id, and gets the same text as JSON that cannot
  // be parsed.
  const auto empty =
      server.send(RequestBuilder::post("/api/cron/confirmations/" + card + "/approve").json("{}"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json_of(empty.body)["error"], "Invalid JSON request body.");
  // None of the four refusals may change the card; the race at the end also needs it pending.
  EXPECT_EQ(cards()[0]["status"], "pending");

  // A one-off time six minutes past cannot be approved, but can be rejected.
  const auto past =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(6));
  // The text carries no zone, so it is written in local time; in UTC it could be hours away from
  // six minutes ago.
  std::tm local{};
  localtime_r(&past, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // A time already past still parks a card; it is the approval that checks it.
  turn(create_block("too late", std::string("once: ") + when));
  const std::string late = cards().back()["id"];
  const auto expired = decide("approve", late, id);
  EXPECT_EQ(expired.status, 409) << expired.body;
  // An already decided card is a 409 as well, so the code is what tells an expired one apart. The
  // failed approval leaves the card open to the rejection below.
  EXPECT_EQ(json_of(expired.body)["code"], "CRON_CONFIRMATION_EXPIRED") << expired.body;
  EXPECT_EQ(decide("reject", late, id).status, 200);

  // An approval and a rejection sent together: one of them decides.
  Reply approved;
  Reply rejected;
  // Each thread writes its own Reply, and both are read only after the joins, so no lock is
  // needed.
  std::thread a([&] { approved = decide("approve", card, id); });
  std::thread r([&] { rejected = decide("reject", card, id); });
  a.join();
  r.join();
  // Either side may win. Two successes would make the maximum 200, and two refusals would make the
  // minimum 409, so the pair of checks holds only for exactly one winner.
  EXPECT_EQ(std::min(approved.status, rejected.status), 200) << approved.body << rejected.body;
  EXPECT_EQ(std::max(approved.status, rejected.status), 409) << approved.body << rejected.body;
  EXPECT_EQ(jobs().size(), approved.status == 200 ? 1u : 0u);
}

}  // namespace cron_confirmation_process_test

namespace cron_confirmation_process_test {

// A model that loops, each reply holding a dozen create commands: a turn
// parks 5 cards, the conversation holds 20 pending; the agent hears why the
// rest were not parked and the user gets one tip per turn that refused some.
TEST_F(CronCommandTurns, ALoopingModelParksAtMostItsShareOfCards) {
  auto pending = [&] {
    std::size_t n = 0;
    for (const auto& card : cards()) n += card["status"] == "pending" ? 1 : 0;
    return n;
  };
  // Counts the stored tips whose text contains the phrase. A failed query counts as 0, so the
  // expectation fails rather than the read.
  auto tips = [&] {
    auto n = database().query_scalar<std::int64_t>(
        "SELECT count(*) FROM messages WHERE conversation_id = ? AND type = 'tips' AND content LIKE ?", id,
        std::string("%were not parked: a turn parks at most 5 confirmation cards%"));
    return n && *n ? **n : std::int64_t{0};
  };
  // The two counts are running totals for the conversation; the text is what this turn's answer
  // must contain.
  struct Turn {
    std::size_t pending_after;
    const char* answered;  // what the agent hears of the refused ones
    std::int64_t tips_after;
  };
  // Each turn asks for 12 cards. The first four park 5 and refuse 7, reaching 20; the fifth parks
  // none, gets the other text, and still adds a tip.
  const Turn turns[] = {
      {5, "Not parked: one turn parks at most 5 confirmation cards.", 1},
      {10, "Not parked: one turn parks at most 5 confirmation cards.", 2},
      {15, "Not parked: one turn parks at most 5 confirmation cards.", 3},
      {20, "Not parked: one turn parks at most 5 confirmation cards.", 4},
      {20, "Not parked: this conversation already has 20 scheduled-job cards waiting for the user's decision", 5},
  };
  // Runs on across the turns, so the 60 jobs asked for have different names.
  int job = 0;
  for (const auto& t : turns) {
    std::string reply = "Scheduling everything.";
    for (int i = 0; i < 12; ++i) reply += "\n" + create_block("job " + std::to_string(++job), "0 9 * * *");
    const auto answer = turn(reply);
    EXPECT_NE(answer.find(t.answered), std::string::npos) << answer.substr(0, 2000);
    EXPECT_EQ(pending(), t.pending_after);
    EXPECT_EQ(tips(), t.tips_after);
  }
  EXPECT_EQ(jobs().size(), 0u);
}

}  // namespace cron_confirmation_process_test
