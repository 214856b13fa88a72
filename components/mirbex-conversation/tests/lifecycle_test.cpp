// Deleting, resetting and the artifacts of a conversation over loopback HTTP
// as a client does: the delete hooks in order around the row deletion, what
// goes with the row (messages, artifacts, approvals, the ACP session row, the
// skill links folder), the deleting mark while a turn runs, the reset and its
// refusal while a turn runs, the artifact list with its legacy cards, and
// the status changes with their refusals and event.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages_fixture.hpp"
#include "mirbex/common/hooks.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace conversation_testing {
namespace {

namespace fs = std::filesystem;
using mirbex::common::testing::LogCapture;

// A delete hook that writes what it saw into a shared journal: its name, the
// step, whether the row still existed and whether the conversation was
// marked deleting. The first one stops the agent task as the worker task
// manager does.
class JournalHook final : public mirbex::common::OnConversationDelete {
 public:
  // Shared by the fixture and its hooks, so that one list shows the order across hooks. The mutex
  // guards the lines because the hooks' steps run as coroutines and not in the test body.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // The test is held as a plain pointer: it must outlive the hook and must be a LifecycleTest,
  // since the members defined further down cast it without a check.
  JournalHook(std::string name, std::shared_ptr<Shared> journal, ConversationTest* test, bool stops_agent)
      : name_(std::move(name)), journal_(std::move(journal)), test_(test), stops_agent_(stops_agent) {}

  // Stops the agent first and then takes the note, all before the row is deleted. The result of
  // kill is dropped because some tests use a stopping hook without having started an agent.
  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override {
    if (stops_agent_) (void)test_tasks()->kill(conversation_id, std::nullopt);
    co_await note("before", conversation_id);
  }
  boost::asio::awaitable<void> after_conversation_deleted(std::string conversation_id) override {
    co_await note("after", conversation_id);
  }

 private:
  // This and note are defined after LifecycleTest, because they use its members and the class is
  // not complete at this point.
  std::shared_ptr<mirbex::ai_agent::IWorkerTaskManager> test_tasks() const;
  boost::asio::awaitable<void> note(const std::string& step, const std::string& conversation_id);

  std::string name_;
  std::shared_ptr<Shared> journal_;
  ConversationTest* test_;
  bool stops_agent_;
};

// Adds to the routes fixture the rows, approvals and folders that hang on a conversation, and ways
// to count them afterwards.
class LifecycleTest : public ConversationRoutesTest {
 protected:
  // The hook reads protected members such as tasks, service and state, which is also why it goes
  // through a LifecycleTest pointer.
  friend class JournalHook;

  // Stores an active artifact whose two times are equal, so a later change shows in updated_at.
  // The payload is stored as given.
  void store_artifact(const std::string& id, const std::string& conversation_id, const std::string& kind,
                      const std::string& payload, std::int64_t created_at) {
    mirbex::db::ConversationArtifactRow row;
    row.id = id;
    row.conversation_id = conversation_id;
    // Any kind other than "skill_suggest" becomes a cron trigger, so a mistyped kind goes
    // unnoticed here.
    row.kind = kind == "skill_suggest" ? mirbex::common::ConversationArtifactKind::SkillSuggest
                                       : mirbex::common::ConversationArtifactKind::CronTrigger;
    row.status = mirbex::common::ConversationArtifactStatus::Active;
    row.payload = payload;
    row.created_at = created_at;
    row.updated_at = created_at;
    auto done = run(service->conversation_repo()->upsert_artifact(std::move(row)));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  void store_session_row(const std::string& conversation_id) {
    auto done = run(service->acp_session_repo()->create({conversation_id, "claude", "builtin", "claude"}));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // Gives -1 when the query fails or has no value. COUNT(*) never yields that, so a comparison
  // with the expected number fails as well.
  std::int64_t count(const std::string& sql, const std::string& id) {
    auto n = db.value().query_scalar<std::int64_t>(sql, id);
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? n->value_or(-1) : -1;
  }
  // Adds up the four tables that hold rows of a conversation; 0 therefore means that nothing is
  // left in any of them. A conversation with two messages, one artifact and a session row gives 1
  // + 2 + 1 + 1 = 5.
  std::int64_t rows_of(const std::string& conversation_id) {
    return count("SELECT COUNT(*) FROM conversations WHERE id = ?1", conversation_id) +
           count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", conversation_id) +
           count("SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = ?1", conversation_id) +
           count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?1", conversation_id);
  }

  // A pending tool approval of the conversation, as a running turn holds it.
  void hold_approval(const std::string& conversation_id, const std::string& key) {
    // One key serves as call id and id too, as these tests look the approval up by conversation
    // only.
    mirbex::conversation::PendingTool tool;
    tool.conversation_id = conversation_id;
    tool.key = key;
    tool.call_id = key;
    tool.id = key;
    tool.title = "run";
    tool.kind = "execute";
    tool.from_acp = true;
    state->approvals().register_replacing(std::move(tool), false);
  }

  // Must match the folder layout the service uses, or the checks for a removed folder would pass
  // without proving anything.
  fs::path links_dir(const std::string& conversation_id) const {
    return dir.path / "conversations" / ".remote-skill-links" / conversation_id;
  }

  std::shared_ptr<JournalHook::Shared> journal = std::make_shared<JournalHook::Shared>();
};

// The cast holds because this file creates its hooks only inside LifecycleTest tests.
std::shared_ptr<mirbex::ai_agent::IWorkerTaskManager> JournalHook::test_tasks() const {
  return static_cast<LifecycleTest*>(test_)->tasks;
}

boost::asio::awaitable<void> JournalHook::note(const std::string& step, const std::string& conversation_id) {
  auto* test = static_cast<LifecycleTest*>(test_);
  // The row is read before the lock is taken, so the mutex is not held while the coroutine is
  // suspended.
  auto row = co_await test->service->conversation_repo()->get(conversation_id);
  // Two layers: the query may fail, or succeed without a row. Both are written down as "gone".
  const bool exists = row && row->has_value();
  const bool deleting = test->state->is_deleting(conversation_id);
  std::lock_guard lock(journal_->mutex);
  // Makes lines such as "tasks before c1 row deleting", or "tasks after c1 gone" once the row and
  // the mark are away.
  journal_->lines.push_back(name_ + " " + step + " " + conversation_id + (exists ? " row" : " gone") +
                            (deleting ? " deleting" : ""));
}

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is written and closed when this statement ends.
  std::ofstream(path) << "x";
}

// Gives "c1" something in every place a delete has to clear, and "keep" a part of the same, to
// show that only the named conversation is touched.
TEST_F(LifecycleTest, DeleteRunsHooksInOrderAndRemovesEverythingTiedToTheConversation) {
  store_conversation("c1");
  store_conversation("keep");
  // The source is set in the row because the announcement below has to carry it, although the row
  // is gone by then.
  ASSERT_TRUE(db->execute("UPDATE conversations SET source = 'telegram' WHERE id = 'c1'"));
  store_text_messages("c1", "m", 3);
  store_artifact("a1", "c1", "cron_trigger", R"({"job":"j"})", 10);
  store_session_row("c1");
  store_session_row("keep");
  write_file(links_dir("c1") / "skill" / "SKILL.md");
  write_file(links_dir("keep") / "skill" / "SKILL.md");
  auto agent = run_acp_agent("c1");
  hold_approval("c1", "call-1");
  // The order in this list is the order the journal must show. Only "tasks" stops the agent.
  ASSERT_TRUE(service->late_delete_hooks()->fulfil(
      late_hooks({std::make_shared<JournalHook>("tasks", journal, this, true),
                  std::make_shared<JournalHook>("cron", journal, this, false)})));

  // Starts after the preparations, so the log holds just what the delete wrote.
  LogCapture log({"mirbex_conversation::service", "mirbex_conversation::session_context"},
                 spdlog::level::debug);
  const auto reply = request("DELETE", "/api/conversations/c1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply), Json::parse(R"({"success":true})"));

  // All first steps run before the row is deleted, all second steps after it, each time in the
  // order of the list. The mark is seen in the first steps and is already cleared in the second
  // ones.
  EXPECT_EQ(journal->lines,
            (std::vector<std::string>{"tasks before c1 row deleting", "cron before c1 row deleting",
                                      "tasks after c1 gone", "cron after c1 gone"}));
  // The agent was stopped by the "tasks" hook, not by the deletion of the row.
  EXPECT_FALSE(tasks->get_task("c1").has_value());
  EXPECT_EQ(rows_of("c1"), 0);
  EXPECT_FALSE(fs::exists(links_dir("c1")));
  EXPECT_TRUE(fs::exists(links_dir("keep") / "skill" / "SKILL.md"));
  EXPECT_EQ(rows_of("keep"), 2);  // its row and its session row
  EXPECT_FALSE(state->is_deleting("c1"));
  EXPECT_TRUE(state->approvals().pending("c1").empty());
  // The held approval is not dropped silently: its withdrawal is announced once, so that a window
  // can take the question away.
  EXPECT_EQ(sent("confirmation.remove").size(), 1u);
  EXPECT_EQ(
      sent("conversation.listChanged"),
      (std::vector<Json>{Json::parse(R"({"action":"deleted","conversation_id":"c1","source":"telegram"})")}));
  EXPECT_TRUE(log.contains("Conversation deleted"));
  EXPECT_FALSE(log.contains("Failed"));

  // Gone for good: a second delete is the missing conversation's 404.
  const auto again = request("DELETE", "/api/conversations/c1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again)["error"], "Conversation c1 not found");
}

// The counterpart with nothing to clear besides the row: absence must not be taken for failure.
TEST_F(LifecycleTest, DeleteWithoutSourceSessionRowOrLinksSucceedsQuietly) {
  store_conversation("plain");
  LogCapture log({"mirbex_conversation::service", "mirbex_conversation::session_context"});
  ASSERT_EQ(request("DELETE", "/api/conversations/plain").status, 200);
  // Without a source the key is still there, with null as its value.
  EXPECT_EQ(
      sent("conversation.listChanged"),
      (std::vector<Json>{Json::parse(R"({"action":"deleted","conversation_id":"plain","source":null})")}));
  // A missing session row or links folder is normal and must not raise a warning.
  EXPECT_EQ(log.count("warn"), 0) << log.text();
  EXPECT_FALSE(log.contains("Failed"));
}

// The delete does not wait for the running turn. The row goes at once, while the deleting mark
// stays until the claim is released, so that no new turn can start in between.
TEST_F(LifecycleTest, DeleteWhileATurnRunsKeepsTheMarkUntilTheTurnReleases) {
  store_conversation("c1");
  ASSERT_TRUE(service->late_delete_hooks()->fulfil(
      late_hooks({std::make_shared<JournalHook>("tasks", journal, this, true)})));
  run_acp_agent("c1");
  // Stands for the running turn; the claim is held until it is released by hand below.
  auto claim = state->try_claim_turn("c1", "turn_1");
  ASSERT_TRUE(claim);

  ASSERT_EQ(request("DELETE", "/api/conversations/c1").status, 200);
  EXPECT_FALSE(tasks->get_task("c1").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = ?1", "c1"), 0);
  EXPECT_TRUE(state->is_deleting("c1"));
  // The reason names the deletion although turn_1 still holds its claim, so the mark is what the
  // caller is told about.
  auto refused = state->try_claim_turn("c1", "turn_2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason(), "conversation c1 is being deleted");

  // The release reports that a deletion was waiting and clears the mark, which the next line
  // confirms.
  EXPECT_TRUE(claim->release_report().deleting);
  EXPECT_FALSE(state->is_deleting("c1"));
}

// Tells the failure that stops a delete from the one that does not. Losing the conversation row's
// deletion ends the request with a 500, while a session row that cannot be deleted costs only a
// warning.
TEST_F(LifecycleTest, FailuresAroundTheRowDeletion) {
  store_conversation("c1");
  store_conversation("c2");
  store_session_row("c2");
  ASSERT_TRUE(service->late_delete_hooks()->fulfil(
      late_hooks({std::make_shared<JournalHook>("tasks", journal, this, true)})));
  hold_approval("c1", "call-1");

  // The row deletion fails: the mark is cleared, the hooks' second step and
  // the announcement never happen, the row stays.
  ASSERT_TRUE(
      db->execute("CREATE TRIGGER keep_c1 BEFORE DELETE ON conversations WHEN old.id = 'c1' "
                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  // The trigger aborts for "c1" alone, so that "c2" can still be deleted in the second half.
  const auto failed = request("DELETE", "/api/conversations/c1");
  EXPECT_EQ(failed.status, 500) << failed.body;
  // Only the first step was noted: the second one runs solely after the row is really gone.
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"tasks before c1 row deleting"}));
  EXPECT_FALSE(state->is_deleting("c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = ?1", "c1"), 1);
  EXPECT_TRUE(state->approvals().pending("c1").empty());  // withdrawn before the failure, not restored
  EXPECT_TRUE(sent("conversation.listChanged").empty());
  // A new turn can claim the conversation, so the failed delete has left neither a mark nor a hold
  // behind.
  EXPECT_TRUE(state->try_claim_turn("c1", "turn_after"));

  // The session row cannot be deleted: a warning, and the delete succeeds.
  ASSERT_TRUE(
      db->execute("CREATE TRIGGER keep_session BEFORE DELETE ON acp_session "
                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  LogCapture log("mirbex_conversation::service");
  // This trigger refuses every deletion from acp_session, but the table of conversations is free
  // again for "c2".
  ASSERT_EQ(request("DELETE", "/api/conversations/c2").status, 200);
  EXPECT_TRUE(log.contains("Failed to delete acp_session row on conversation delete")) << log.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = ?1", "c2"), 0);
  // The single announcement is that of "c2", as the list was still empty after the failure of
  // "c1".
  EXPECT_EQ(sent("conversation.listChanged").size(), 1u);
}

// A reset holds the conversation while it works, so an error on the way has to give it back, or no
// turn could ever start again.
TEST_F(LifecycleTest, AFailedResetFreesTheConversation) {
  store_conversation("c1");
  store_text_messages("c1", "m", 2);
  ASSERT_TRUE(
      db->execute("CREATE TRIGGER keep_messages BEFORE DELETE ON messages "
                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  const auto reply = request("POST", "/api/conversations/c1/reset");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", "c1"), 2);
  auto row = run(service->conversation_repo()->get("c1"));
  ASSERT_TRUE(row && row->has_value());
  // A finished reset leaves Pending, as ResetEmptiesHistoryAndKeepsTheRest shows. Finished tells
  // that the failure did not leave the row looking as if it had been reset.
  EXPECT_EQ((*row)->status, mirbex::common::ConversationStatus::Finished);
  EXPECT_FALSE(state->is_claimed("c1"));
}

// The identifier becomes a folder name when the links are removed, so one that means another place
// must skip that step, while the rest of the delete goes on.
TEST_F(LifecycleTest, IdsThatAreNotOnePathSegmentRemoveNoFolder) {
  // The links folder of ".." would be the whole "conversations" folder.
  const auto sentinel = dir.path / "conversations" / ".remote-skill-links" / "other" / "SKILL.md";
  // Belongs to no conversation of this test; it would vanish if the delete climbed out of its own
  // folder.
  write_file(sentinel);
  for (const std::string id : {"..", "a/b", "."}) {
    SCOPED_TRACE(id);
    store_conversation(id);
    LogCapture log("mirbex_conversation::session_context", spdlog::level::debug);
    std::string encoded;
    // Dots and slashes are escaped so that the identifier arrives as one part of the path instead
    // of shaping it: "a/b" is sent as "a%2Fb" and ".." as "%2E%2E".
    for (const char ch : id)
      encoded += ch == '/' ? std::string("%2F") : ch == '.' ? std::string("%2E") : std::string(1, ch);
    const auto reply = request("DELETE", "/api/conversations/" + encoded);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(
        log.contains("Not removing skill links: the conversation identifier is not one path segment"));
    EXPECT_TRUE(fs::exists(sentinel));
    // The conversation itself is deleted all the same; only the folder is left alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = ?1", id), 0);
  }
}

// Separates what a reset clears from what it keeps: messages and artifacts go, while the row with
// its name and extra, and the ACP session row, stay.
TEST_F(LifecycleTest, ResetEmptiesHistoryAndKeepsTheRest) {
  store_conversation("c1");
  // A value to recognise later, which shows that the reset does not rewrite extra.
  ASSERT_TRUE(db->execute(R"(UPDATE conversations SET extra = '{"workspace":"/w"}' WHERE id = 'c1')"));
  store_text_messages("c1", "m", 3);
  store_artifact("a1", "c1", "skill_suggest", "{}", 10);
  store_session_row("c1");
  *clock = 1'800'000'000'000;

  const auto reply = request("POST", "/api/conversations/c1/reset");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply), Json::parse(R"({"success":true})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", "c1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = ?1", "c1"), 0);
  // Unlike a delete, a reset leaves the session row in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?1", "c1"), 1);
  auto row = run(service->conversation_repo()->get("c1"));
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->status, mirbex::common::ConversationStatus::Pending);
  // The exact time can be compared because the clock was set by hand before the request.
  EXPECT_EQ((*row)->updated_at, 1'800'000'000'000);
  EXPECT_EQ((*row)->extra, R"({"workspace":"/w"})");
  EXPECT_EQ((*row)->name, "conversation c1");
  // The conversation is still in the list, so the reset announces no change of it.
  EXPECT_TRUE(sent("conversation.listChanged").empty());
  // The reset held the conversation only while it ran.
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_TRUE(state->try_claim_turn("c1", "turn_after"));
}

// Two different reasons for the same 409, told apart by their texts. In both cases the messages
// must stay.
TEST_F(LifecycleTest, ResetIsRefusedWhileATurnRunsOrTheConversationIsBeingDeleted) {
  store_conversation("c1");
  store_text_messages("c1", "m", 2);
  {
    // Claimed inside its own block, so that the claim is over before the second half and only the
    // deleting mark can cause that refusal.
    auto claim = state->try_claim_turn("c1", "turn_1");
    ASSERT_TRUE(claim);
    const auto reply = request("POST", "/api/conversations/c1/reset");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body_of(reply)["code"], "CONFLICT");
    EXPECT_NE(reply.body.find("conversation c1 is already running"), std::string::npos) << reply.body;
    // The refused reset must not have taken over or released the running turn's claim.
    EXPECT_EQ(state->active_turn_id_for("c1"), "turn_1");
  }
  // Sets the mark directly, without a delete, so the row still exists and a 404 cannot hide the
  // refusal.
  state->mark_deleting("c1");
  const auto reply = request("POST", "/api/conversations/c1/reset");
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("conversation c1 is being deleted"), std::string::npos) << reply.body;
  // Checked once for both refusals: the two messages stored at the start are still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", "c1"), 2);
}

// Gives another user's conversation a message history, an artifact, a session row and an agent, so
// that any side effect of a refused request would show.
TEST_F(LifecycleTest, AnotherUsersOrAMissingConversationIsNotFoundAndUntouched) {
  const auto other = store_user("other");
  store_conversation("theirs", other);
  store_text_messages("theirs", "m", 2);
  store_artifact("a1", "theirs", "skill_suggest", "{}", 10);
  store_session_row("theirs");
  run_acp_agent("theirs");
  ASSERT_TRUE(service->late_delete_hooks()->fulfil(
      late_hooks({std::make_shared<JournalHook>("tasks", journal, this, true)})));

  struct Case {
    std::string method, target, body;
  };
  // The two answers must be alike apart from the id, so that a caller cannot learn from them that
  // another user's conversation exists.
  for (const std::string id : {"theirs", "missing"}) {
    // In the PATCH case the artifact "a1" does exist under "theirs", yet the error names the
    // conversation: ownership is settled before the artifact matters.
    for (const auto& c : std::vector<Case>{
             {"DELETE", "/api/conversations/" + id, ""},
             {"POST", "/api/conversations/" + id + "/reset", ""},
             {"GET", "/api/conversations/" + id + "/artifacts", ""},
             {"PATCH", "/api/conversations/" + id + "/artifacts/a1", R"({"status":"dismissed"})"}}) {
      SCOPED_TRACE(c.method + " " + c.target);
      const auto reply = request(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, 404) << reply.body;
      EXPECT_EQ(body_of(reply)["code"], "NOT_FOUND");
      EXPECT_EQ(body_of(reply)["error"], "Conversation " + id + " not found");
    }
  }
  // No hook has run, which is also why the agent below is still there.
  EXPECT_TRUE(journal->lines.empty());
  EXPECT_TRUE(tasks->get_task("theirs").has_value());
  EXPECT_FALSE(state->is_deleting("theirs"));
  // One conversation row, two messages, one artifact and one session row, as stored above.
  EXPECT_EQ(rows_of("theirs"), 1 + 2 + 1 + 1);
  EXPECT_TRUE(sent("conversation.listChanged").empty());
  EXPECT_TRUE(sent("conversation.artifact").empty());
}

// The list merges stored artifacts with cards made from old cron_trigger messages, sorted by
// creation time and then by id. The expected order below depends on both keys.
TEST_F(LifecycleTest, ArtifactsListStoredAndLegacyCardsByTimeThenId) {
  store_conversation("c1");
  store_conversation("c2");
  // Nothing stored gives an empty array, not an error.
  EXPECT_EQ(data_of("/api/conversations/c1/artifacts"), Json::array());

  // Stored before "a" with the same time, so that insertion order cannot pass for the order by id.
  store_artifact("b", "c1", "cron_trigger", R"({"run":1})", 20);
  store_artifact("a", "c1", "skill_suggest", R"(["s"])", 20);
  store_artifact("z", "c1", "cron_trigger", "{}", 5);
  // With time 1 it would stand near the top if the list were not limited to the conversation asked
  // for.
  store_artifact("elsewhere", "c2", "cron_trigger", "{}", 1);
  // Legacy cards: "legacy-cron-trigger:<id>" sorts after "b" at the same time.
  store_message("m1", "c1", "cron_trigger", R"({"cron_job_id":"job-1","cronJobId":"x"})", 20);
  // The key cron_job_id wins whenever it is present, even as null, so this card has no job id
  // although cronJobId names one. Only when the key is absent, as in m3, does cronJobId count.
  store_message("m2", "c1", "cron_trigger", R"({"cron_job_id":null,"cronJobId":"job-2"})", 1);
  store_message("m3", "c1", "cron_trigger", R"({"cronJobId":"job-3"})", 30);
  // Content that is valid JSON but no object, as here and in m5, still gives a card, only without
  // a job id.
  store_message("m4", "c1", "cron_trigger", R"([1,2])", 30);
  store_message("m5", "c1", "cron_trigger", R"("text")", 31);
  // Content that is not JSON gives no card and does not spoil the list.
  store_message("bad", "c1", "cron_trigger", "not json", 2);
  // A message of another type gives no card either. That leaves five legacy cards and three stored
  // artifacts, eight in all.
  store_message("t", "c1", "text", R"({"content":"hi"})", 3);

  const auto list = data_of("/api/conversations/c1/artifacts");
  struct Expected {
    std::string id;
    // Null for stored artifacts here; only the legacy cards with a usable id have a value.
    Json cron_job_id;
    std::string kind;
    Json payload;
    std::int64_t created_at;
  };
  const std::vector<Expected> expected = {
      {"legacy-cron-trigger:m2", nullptr, "cron_trigger",
       Json::parse(R"({"cron_job_id":null,"cronJobId":"job-2"})"), 1},
      {"z", nullptr, "cron_trigger", Json::object(), 5},
      {"a", nullptr, "skill_suggest", Json::parse(R"(["s"])"), 20},
      {"b", nullptr, "cron_trigger", Json::parse(R"({"run":1})"), 20},
      {"legacy-cron-trigger:m1", "job-1", "cron_trigger",
       Json::parse(R"({"cron_job_id":"job-1","cronJobId":"x"})"), 20},
      {"legacy-cron-trigger:m3", "job-3", "cron_trigger", Json::parse(R"({"cronJobId":"job-3"})"), 30},
      {"legacy-cron-trigger:m4", nullptr, "cron_trigger", Json::parse("[1,2]"), 30},
      {"legacy-cron-trigger:m5", nullptr, "cron_trigger", Json("text"), 31},
  };
  // Stops on a wrong length, because the loop below reads the list by the index of the expected
  // rows.
  ASSERT_EQ(list.size(), expected.size()) << list.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(list[i]["id"], expected[i].id);
    EXPECT_EQ(list[i]["conversation_id"], "c1");
    EXPECT_EQ(list[i]["cron_job_id"], expected[i].cron_job_id);
    EXPECT_EQ(list[i]["kind"], expected[i].kind);
    EXPECT_EQ(list[i]["status"], "active");
    EXPECT_EQ(list[i]["payload"], expected[i].payload);
    EXPECT_EQ(list[i]["created_at"], expected[i].created_at);
    // Holds for both sorts: stored rows were given equal times, and a legacy card takes the time
    // of its message for both.
    EXPECT_EQ(list[i]["updated_at"], expected[i].created_at);
  }
}

// Decides from the stored payload whether a card may change its status, and checks that just the
// accepted changes are announced.
TEST_F(LifecycleTest, ArtifactStatusChangesAndTheirRefusals) {
  store_conversation("c1");
  store_conversation("c2");
  // The presence of the key is what blocks the change: null counts as much as the full object in
  // the next row.
  store_artifact("confirm-null", "c1", "cron_trigger", R"({"confirmation":null})", 1);
  store_artifact("confirm", "c1", "cron_trigger", R"({"confirmation":{"action":"create"}})", 1);
  store_artifact("deleted", "c1", "cron_trigger", R"({"deleted":true})", 1);
  // Only the boolean true makes a deletion record. False here and the text "true" in the next row
  // both leave the card changeable.
  store_artifact("not-deleted", "c1", "cron_trigger", R"({"deleted":false})", 1);
  store_artifact("deleted-text", "c1", "cron_trigger", R"({"deleted":"true"})", 1);
  // Has both blocking keys but another kind, which shows that the two rules hold for cron triggers
  // only.
  store_artifact("skill", "c1", "skill_suggest", R"({"confirmation":{},"deleted":true})", 1);
  store_artifact("other", "c2", "cron_trigger", "{}", 1);
  // Shown in the artifact list as a legacy card, but no artifact row stands behind it, so a change
  // answers 404.
  store_message("m1", "c1", "cron_trigger", R"({"cron_job_id":"j"})", 1);
  // A stored payload that is not JSON passes the check; the reply cannot be
  // made from it, and the change stays stored.
  ASSERT_TRUE(
      db->execute("INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, "
                  "created_at, updated_at) VALUES ('broken', 'c1', 'cron_trigger', 'active', '{x', 1, 1)"));
  *clock = 5000;

  const std::string confirmation_text =
      "A cron confirmation card cannot be changed here; approve or reject it through the cron confirmation "
      "endpoints";
  struct Case {
    std::string artifact;
    std::string status;
    int http;
    std::string error;  // empty on success
  };
  // Run in this order against the same rows. The second "skill" row asks for the status it already
  // has, and must still succeed and be announced.
  const std::vector<Case> cases = {
      {"confirm-null", "dismissed", 400, confirmation_text},
      {"confirm", "saved", 400, confirmation_text},
      {"deleted", "dismissed", 400, "A cron deletion record cannot be changed"},
      {"not-deleted", "dismissed", 200, ""},
      {"deleted-text", "saved", 200, ""},
      {"skill", "saved", 200, ""},
      {"skill", "saved", 200, ""},  // the status it already has
      {"other", "dismissed", 404, "Artifact other not found"},
      {"legacy-cron-trigger:m1", "dismissed", 404, "Artifact legacy-cron-trigger:m1 not found"},
      {"missing", "pending", 404, "Artifact missing not found"},
      {"broken", "pending", 500, ""},
  };
  // The number of announcements so far. It grows with each success only; the four accepted rows
  // bring it to 4.
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifact + " " + c.status);
    // Gives every case a time of its own, from 5001 on. The two "skill" rows therefore expect 5006
    // and 5007, so even an unchanged status renews updated_at.
    ++*clock;
    const auto reply = request("PATCH", "/api/conversations/c1/artifacts/" + c.artifact,
                               R"({"status":")" + c.status + R"("})");
    ASSERT_EQ(reply.status, c.http) << reply.body;
    if (c.http == 200) {
      const auto data = body_of(reply)["data"];
      EXPECT_EQ(data["id"], c.artifact);
      EXPECT_EQ(data["status"], c.status);
      EXPECT_EQ(data["updated_at"], *clock);
      EXPECT_EQ(data["created_at"], 1);
      const auto announced = sent("conversation.artifact");
      ASSERT_EQ(announced.size(), ++events);
      // Listeners get the same object as the caller, so both can handle it alike.
      EXPECT_EQ(announced.back(), data);
    } else {
      // The "broken" row gives no text to compare; its status and the missing announcement are
      // what count.
      if (!c.error.empty()) {
        EXPECT_EQ(body_of(reply)["error"], c.error);
      }
      // A refusal, or a reply that could not be made, announces nothing.
      EXPECT_EQ(sent("conversation.artifact").size(), events);
    }
  }
  // Refused changes must also leave the stored row alone; the same is checked for "deleted" and
  // "other" below.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversation_artifacts WHERE status = 'active' AND id = ?1", "confirm"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversation_artifacts WHERE status = 'active' AND id = ?1", "deleted"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts WHERE status = 'active' AND id = ?1", "other"),
            1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversation_artifacts WHERE status = 'pending' AND id = ?1", "broken"), 1);
}

// Fixes the order of the checks: the body is judged first, then the conversation is looked up.
TEST_F(LifecycleTest, BadArtifactBodiesAreRefusedBeforeTheConversationIsRead) {
  // The conversation does not exist: a 404 would mean the body was read too late.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int http;
    std::string error;
  };
  // An unknown status, a missing one and a key given twice count as the same error, even if both
  // values of the doubled key agree. Another content type is refused on its own with 415.
  const std::vector<Case> cases = {
      {R"({"status":"archived"})", {}, 400, "Invalid JSON request body."},
      {R"({})", {}, 400, "Invalid JSON request body."},
      {R"({"status":"saved","status":"saved"})", {}, 400, "Invalid JSON request body."},
      {"status=saved", {{"Content-Type", "text/plain"}}, 415, "Unsupported media type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = request("PATCH", "/api/conversations/none/artifacts/a1", c.body, c.headers);
    EXPECT_EQ(reply.status, c.http) << reply.body;
    EXPECT_EQ(body_of(reply)["error"], c.error);
  }
}

}  // namespace
}  // namespace conversation_testing
