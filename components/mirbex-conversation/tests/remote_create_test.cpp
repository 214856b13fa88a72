// A paired device's create over a real SQLite file: the prepared values and
// claim, the refusals of the preparation, the commit with the device's
// idempotency record (written, replayed, claim lost, revoked, failed inside
// the transaction) and its announcement.

#include "create_fixture.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/repository/tunnel_idem.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::ConversationError;
using conversation::PreparedCreate;
using conversation::RemoteCreateInput;
using conversation::RemoteCreateOutcome;
using Kind = api_types::conversation::ConversationRuntimeStateKind;
namespace asio = boost::asio;

// The user named in each request and in the remote_get calls of this file.
constexpr const char* kOwner = "system_default_user";
// The row and the message content keep just the first eight characters, "devicexy", while the
// idempotency record is stored under the full id.
constexpr const char* kPairedDevice = "devicexyabcdefghijklmnopqrstuvwxyz012345678";  // 43 characters

// The tests take a create through two steps, prepare and commit, and look at the database, the
// turn claims in `state` and the WebSocket events after each. The assistant "helper" is stored for
// every test.
class RemoteCreateTest : public CreateTest {
 protected:
  void SetUp() override {
    CreateTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    store_engine_assistant("helper");
  }

  // An assistant running on the built-in engine, with rules.
  void store_engine_assistant(const std::string& key) {
    store_assistant(key);
    // The backend has to be changed after the row exists. An assistant left on another backend is
    // refused by the preparation as NotFound, as "claude-one" is in PrepareRefusals.
    sql("UPDATE assistant_definitions SET agent_backend = 'mirbex' WHERE assistant_key = '" + key + "'");
  }

  // A request that the preparation accepts unless `first_message` is blank. nullopt asks for a
  // conversation without a message, which is allowed; a message of white space is refused. Tests
  // change single fields from here.
  static RemoteCreateInput input(std::optional<std::string> first_message) {
    RemoteCreateInput in;
    in.user_id = kOwner;
    in.assistant_id = "helper";
    in.model = common::ProviderWithModel{"prov", "model-a", std::nullopt};
    in.workspace = "/work/space";
    in.device = kPairedDevice;
    in.first_message = std::move(first_message);
    return in;
  }

  // The prepared create, moved out of the awaitable's result.
  std::expected<PreparedCreate, ConversationError> prepare(RemoteCreateInput in) {
    // The result owns the claim on the new conversation's turn, so a test has to keep it alive for
    // as long as it expects the claim to be held.
    return run(service->prepare_remote_create(std::move(in)));
  }
  // The service pointer is taken by value, so the coroutine frame keeps the service alive. The
  // prepared create is passed by address and stays with the caller, claim included; it must
  // outlive the coroutine.
  static asio::awaitable<std::expected<RemoteCreateOutcome, ConversationError>> commit_of(
      std::shared_ptr<conversation::ConversationService> service, const PreparedCreate* prepared,
      db::TunnelIdemSettle settle) {
    co_return co_await service->commit_remote_create_settling(*prepared, std::move(settle));
  }
  std::expected<RemoteCreateOutcome, ConversationError> commit(const PreparedCreate& prepared,
                                                               db::TunnelIdemSettle settle) {
    // `prepared` may be passed by address because run returns the coroutine's result, so the
    // coroutine is finished before this reference goes out of scope.
    return run(commit_of(service, &prepared, std::move(settle)));
  }

  // A claimed idempotency record of the device (claim 7); what settles it,
  // recording the answer `outcome`.
  db::TunnelIdemSettle claimed_record(const std::string& outcome) {
    // Key length, digest length and claim id must agree with settle_record, or the commit would
    // not find its own claim. The outcome stays NULL here, which record_state shows as "claimed:".
    sql(std::string("INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, claimed_at) "
                    "VALUES ('") +
        kPairedDevice + "', zeroblob(16), zeroblob(32), 7, 'claimed', 1)");
    return settle_record(outcome);
  }
  // Touches no database. Called on its own it describes the settling of a record that already
  // exists, which is how the replay test settles the same claim twice.
  static db::TunnelIdemSettle settle_record(const std::string& outcome) {
    db::TunnelIdemSettle settle;
    settle.device_id = kPairedDevice;
    settle.idem_key.assign(16, 0);
    settle.digest.assign(32, 0);
    settle.outcome = outcome;
    settle.claim_id = 7;
    settle.completed_at = 99;
    return settle;
  }
  // Gives state and outcome in one string, such as "claimed:" before a commit and "done:" plus the
  // answer after it. The query has no WHERE clause, so it suits tests with a single record. A
  // query error comes back as text, so that a failed comparison shows it.
  std::string record_state() {
    auto value =
        database().query_scalar<std::string>("SELECT state || ':' || COALESCE(outcome, '') FROM tunnel_idem");
    if (!value) return value.error().to_string();
    const std::optional<std::string> found = *value;
    return found.value_or("none");
  }
  // Rows stored by creates: conversations, snapshots, messages.
  std::string stored_counts() {
    // For example, "1/1/0" is one conversation with its snapshot and no message.
    return std::to_string(count("conversations")) + "/" +
           std::to_string(count("conversation_assistant_snapshots")) + "/" +
           std::to_string(count("messages"));
  }
  // The WebSocket event names sent so far, in order.
  std::vector<std::string> event_names() {
    // Reading drains the receiver: a second call returns just what was sent since the first.
    // Received items that hold an error are skipped.
    std::vector<std::string> out;
    while (auto next = ws->try_recv()) {
      if (next->has_value()) out.push_back((*next)->name);
    }
    return out;
  }
};

// The preparation settles every value the commit will write and takes the turn claim, yet leaves
// tables and event stream untouched. Dropping its result is enough to undo it.
TEST_F(RemoteCreateTest, PreparedCreateHoldsTheRowAndClaimAndWritesNothing) {
  auto prepared = prepare(input("hello there"));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const db::ConversationRow& row = prepared->row;
  EXPECT_EQ(row.id.size(), 8U);
  EXPECT_EQ(row.user_id, kOwner);
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.type, "mirbex");
  EXPECT_EQ(row.status, common::ConversationStatus::Pending);
  EXPECT_EQ(row.source, "mirbex");
  EXPECT_FALSE(row.pinned);
  EXPECT_EQ(row.created_at, row.updated_at);
  // The model is kept as JSON text; the nullopt in the request becomes an explicit null for
  // `use_model`.
  EXPECT_EQ(row.model, R"({"provider_id":"prov","model":"model-a","use_model":null})");
  const Json extra = common::json::parse(row.extra).value();
  EXPECT_EQ(extra["session_mode"], "default");
  EXPECT_EQ(extra["created_by"], "remote");
  EXPECT_EQ(extra["created_by_device"], "devicexy");
  EXPECT_EQ(extra["workspace"], "/work/space");
  EXPECT_EQ(extra["assistant_id"], "helper");
  EXPECT_EQ(extra["preset_assistant_id"], "helper");
  EXPECT_EQ(extra["current_model_id"], "model-a");
  EXPECT_FALSE(extra.contains("preset_context"));
  EXPECT_FALSE(extra.contains("preset_rules"));
  EXPECT_TRUE(extra.contains("skills"));
  EXPECT_TRUE(extra.contains("mcp_server_ids"));
  // Keys in ascending byte order.
  EXPECT_LT(row.extra.find("\"assistant_id\""), row.extra.find("\"created_by\""));
  EXPECT_LT(row.extra.find("\"session_mode\""), row.extra.find("\"workspace\""));

  ASSERT_TRUE(prepared->send.has_value());
  EXPECT_EQ(prepared->message_text, "hello there");
  EXPECT_TRUE(prepared->send->turn_id.starts_with("turn_"));
  const Json content = common::json::parse(prepared->send->user_row.content).value();
  EXPECT_EQ(content["origin"], "remote");
  EXPECT_EQ(content["origin_device"], "devicexy");
  // The claim exists before the row does: the id is held in memory while the counts below are
  // still zero.
  EXPECT_TRUE(state->is_claimed(row.id));
  EXPECT_EQ(stored_counts(), "0/0/0");
  EXPECT_TRUE(event_names().empty());

  // A copy is needed, because `row` refers into the prepared value that the next statement
  // destroys.
  const std::string id = row.id;
  // Assigning an error destroys the PreparedCreate held in the expected, and that destruction
  // gives the claim up.
  prepared = std::unexpected(ConversationError::internal("dropped"));
  EXPECT_FALSE(state->is_claimed(id));
}

TEST_F(RemoteCreateTest, ATakenConversationIdIsDrawnAgainBeforeTheClaim) {
  store_conversation("takenid1");
  std::vector<std::string> ids = {"takenid1", "freeid02"};
  auto next = std::make_shared<std::size_t>(0);
  // Gives "takenid1" first and "freeid02" from then on, since the index is capped at 1. The
  // counter sits behind a shared pointer so that copies of the lambda go on counting together.
  next_ids = [ids, next] { return ids[std::min((*next)++, ids.size() - 1)]; };
  auto prepared = prepare(input("hello"));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->row.id, "freeid02");
  // The draw that hit a stored conversation must leave no claim behind, or that conversation would
  // look busy.
  EXPECT_FALSE(state->is_claimed("takenid1"));
  EXPECT_TRUE(state->is_claimed("freeid02"));
}

// The summary is built from the prepared value before anything is committed, so it has to foretell
// the state: running under the prepared turn id with a message, idle without one.
TEST_F(RemoteCreateTest, SummaryWithAndWithoutFirstMessage) {
  auto with = prepare(input("go"));
  ASSERT_TRUE(with);
  const auto running = service->remote_create_summary(*with);
  EXPECT_EQ(running.row, with->row);
  EXPECT_EQ(running.mode, conversation::RemoteMode::stored("default"));
  EXPECT_EQ(running.assistant_name, "Assistant helper");
  EXPECT_EQ(running.runtime.state, Kind::Running);
  EXPECT_EQ(running.runtime.turn_id, with->send->turn_id);
  EXPECT_TRUE(running.runtime.is_processing);
  EXPECT_FALSE(running.runtime.can_send_message);
  // No agent exists yet; the running state comes from the prepared turn, not from a task.
  EXPECT_FALSE(running.runtime.has_task);

  auto without = prepare(input(std::nullopt));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->send.has_value());
  // Without a message there is no first turn, so the preparation takes no claim.
  EXPECT_FALSE(state->is_claimed(without->row.id));
  // An empty snapshot name must come out as no name at all, not as an empty string.
  without->snapshot.name.clear();
  const auto idle = service->remote_create_summary(*without);
  EXPECT_EQ(idle.runtime.state, Kind::Idle);
  EXPECT_TRUE(idle.runtime.can_send_message);
  EXPECT_FALSE(idle.runtime.is_processing);
  EXPECT_FALSE(idle.runtime.turn_id.has_value());
  EXPECT_FALSE(idle.assistant_name.has_value());
}

TEST_F(RemoteCreateTest, PrepareRefusals) {
  store_assistant("claude-one");  // runs on another backend
  store_engine_assistant("gone");
  // The two installs differ in state and flag: a revoked one gives AssistantRevoked, while an
  // active one with the flag set is the pending update and gives Unprocessable.
  store_install("gone", "revoked", false);
  store_engine_assistant("halfway");
  store_install("halfway", "active", true);
  struct Case {
    const char* name;
    std::string assistant;
    std::optional<std::string> message;
    ConversationError::Kind kind;
    std::string text;  // the reason, or the id
  };
  // Each case changes the message or the assistant of an otherwise accepted request, so the
  // refusal can be traced to that one field.
  const std::vector<Case> cases = {
      {"blank message", "helper", " \t\n", ConversationError::Kind::BadRequest,
       "Message content must not be empty"},
      {"unknown assistant", "nobody", "hi", ConversationError::Kind::NotFound, "nobody"},
      {"other backend", "claude-one", "hi", ConversationError::Kind::NotFound, "claude-one"},
      {"revoked", "gone", "hi", ConversationError::Kind::AssistantRevoked, "gone"},
      {"pending update", "halfway", "hi", ConversationError::Kind::Unprocessable,
       "This marketplace assistant is not installed whole; install it again there, or remove it"},
  };
  for (const Case& c : cases) {
    RemoteCreateInput in = input(c.message);
    in.assistant_id = c.assistant;
    auto prepared = prepare(std::move(in));
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().kind(), c.kind) << c.name;
    // NotFound and AssistantRevoked carry the assistant's id, the other two kinds a reason text,
    // so the kind decides which accessor is compared with `text`.
    const bool by_id =
        c.kind == ConversationError::Kind::NotFound || c.kind == ConversationError::Kind::AssistantRevoked;
    EXPECT_EQ(by_id ? prepared.error().id() : prepared.error().reason(), c.text) << c.name;
  }
  // This comes after the table because nothing here takes the mark back, and a Busy refusal could
  // then hide the ones expected above.
  state->mark_shutting_down();
  auto during_shutdown = prepare(input("hi"));
  ASSERT_FALSE(during_shutdown);
  EXPECT_EQ(during_shutdown.error().kind(), ConversationError::Kind::Busy);
  EXPECT_EQ(during_shutdown.error().reason(), "conversation runtime is shutting down");
  // Covers the refusals of the table as well as the one during shutdown.
  EXPECT_EQ(stored_counts(), "0/0/0");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(RemoteCreateTest, CommitWritesEverythingWithTheRecordAndAnnounces) {
  auto prepared = prepare(input("first words"));
  ASSERT_TRUE(prepared);
  const std::string id = prepared->row.id;
  // The answer names the new conversation, which is possible because the id is already fixed by
  // the preparation.
  const std::string answer = R"({"r":{"id":")" + id + R"("}})";
  auto written = commit(*prepared, claimed_record(answer));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, RemoteCreateOutcome::Written);
  EXPECT_EQ(stored_counts(), "1/1/1");
  EXPECT_EQ(record_state(), "done:" + answer);
  // The commit must store the prepared row unchanged, since a summary made from it may already
  // have been given as the answer.
  EXPECT_EQ(stored(id), prepared->row);
  auto running = database().query_scalar<std::string>("SELECT running_turn_id FROM conversations");
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, prepared->send->turn_id);
  auto snapshot = run(service->conversation_repo()->get_assistant_snapshot(id));
  ASSERT_TRUE(snapshot && snapshot->has_value());
  EXPECT_EQ((*snapshot)->assistant_key, "helper");
  // The list change comes before the user message; the claim is still held
  // for the first turn.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"conversation.listChanged", "message.userCreated"}));
  EXPECT_TRUE(state->is_claimed(id));

  // The view a device gets afterwards is of the stored conversation.
  auto view = run(service->remote_get(kOwner, id));
  ASSERT_TRUE(view && view->has_value());
  EXPECT_EQ((*view)->assistant_name, "Assistant helper");
  EXPECT_EQ((*view)->runtime.turn_id, prepared->send->turn_id);
}

TEST_F(RemoteCreateTest, ReplayedRequestGivesTheSameConversationAndOneRow) {
  auto first = prepare(input("once"));
  ASSERT_TRUE(first);
  const std::string answer = R"({"r":{"id":")" + first->row.id + R"("}})";
  // `first` stays in scope with its claim; the second request below gets a conversation id and a
  // claim of its own.
  ASSERT_EQ(commit(*first, claimed_record(answer)), RemoteCreateOutcome::Written);
  // Called for its side effect: it drains the events of the first commit, so that the check below
  // sees those of the replay alone.
  event_names();

  // The same request again, settling the same (now done) record.
  auto again = prepare(input("once"));
  ASSERT_TRUE(again);
  auto replay = commit(*again, settle_record(R"({"r":{"id":")" + again->row.id + R"("}})"));
  ASSERT_TRUE(replay);
  // A lost claim is an ordinary outcome, not an error: the record is already done, so the second
  // conversation is not written and its answer does not replace the first.
  EXPECT_EQ(*replay, RemoteCreateOutcome::ClaimLost);
  // One conversation, and the record still answers with the first one.
  EXPECT_EQ(stored_counts(), "1/1/1");
  EXPECT_EQ(record_state(), "done:" + answer);
  EXPECT_TRUE(event_names().empty());
  const std::string again_id = again->row.id;
  again = std::unexpected(ConversationError::internal("dropped"));
  EXPECT_FALSE(state->is_claimed(again_id));
}

TEST_F(RemoteCreateTest, FailureInsideTheCommitLeavesNothingAndFreesTheClaim) {
  auto prepared = prepare(input("doomed"));
  ASSERT_TRUE(prepared);
  const std::string id = prepared->row.id;
  // Another conversation's message already holds the first message's id:
  // the insert fails after the record, the row and the snapshot were written.
  store_conversation("other1");
  sql("INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, created_at) "
      "VALUES ('" +
      prepared->send->user_row.id + "', 'other1', 'x', 'text', '{}', 'right', 'finish', 1)");
  // Counted after the planted rows, so the comparison below shows what the commit itself left
  // behind.
  const std::string before = stored_counts();

  auto failed = commit(*prepared, claimed_record(R"({"r":{}})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ConversationError::Kind::Internal);
  EXPECT_EQ(stored_counts(), before);
  EXPECT_FALSE(run(service->conversation_repo()->get(id)).value().has_value());
  // The record was settled in the same transaction, so the rollback returns it to claimed with no
  // outcome.
  EXPECT_EQ(record_state(), "claimed:");
  EXPECT_TRUE(event_names().empty());
  prepared = std::unexpected(ConversationError::internal("dropped"));
  EXPECT_FALSE(state->is_claimed(id));
}

TEST_F(RemoteCreateTest, AssistantRevokedBeforeTheCommitWritesNothing) {
  auto prepared = prepare(input("hi"));
  ASSERT_TRUE(prepared);
  // The revocation falls between the two steps, so the check made by the preparation is not
  // enough; the commit has to look again. It reports this as the outcome Revoked, where the
  // preparation gives an error.
  store_install("helper", "revoked", false);
  auto revoked = commit(*prepared, claimed_record(R"({"r":{}})"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, RemoteCreateOutcome::Revoked);
  EXPECT_EQ(stored_counts(), "0/0/0");
  EXPECT_EQ(record_state(), "claimed:");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(RemoteCreateTest, CreateWithoutFirstMessageWritesNoMessageAndStartsNoTurn) {
  auto prepared = prepare(input(std::nullopt));
  ASSERT_TRUE(prepared);
  const std::string id = prepared->row.id;
  ASSERT_EQ(commit(*prepared, claimed_record(R"({"r":{}})")), RemoteCreateOutcome::Written);
  EXPECT_EQ(stored_counts(), "1/1/0");
  EXPECT_EQ(count("conversations WHERE running_turn_id IS NULL"), 1);
  EXPECT_EQ(event_names(), std::vector<std::string>{"conversation.listChanged"});
  // Starting is allowed for a create without a message and must do nothing: no claim appears and
  // no message is written.
  run(service->start_created_turn(std::move(*prepared)));
  EXPECT_FALSE(state->is_claimed(id));
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(RemoteCreateTest, FirstTurnStartsAfterTheCommitAndItsEndReleasesTheClaim) {
  auto prepared = prepare(input("start please"));
  ASSERT_TRUE(prepared);
  // Copied now because `prepared` is moved from when the turn starts, while the waits below still
  // need the id.
  const std::string id = prepared->row.id;
  ASSERT_EQ(commit(*prepared, claimed_record(R"({"r":{}})")), RemoteCreateOutcome::Written);
  EXPECT_TRUE(state->is_claimed(id));
  // No agent can be built in this test: the turn starts and ends as failed,
  // which records its end and gives the claim up.
  run(service->start_created_turn(std::move(*prepared)));
  ASSERT_TRUE(common::testing::wait_until([&] { return !state->is_claimed(id); }));
  // Waited for separately, as the released claim alone does not show that the row has its end
  // recorded. Both columns are tested in one query, so a row that has an outcome but still names a
  // running turn does not pass.
  ASSERT_TRUE(common::testing::wait_until([&] {
    return count("conversations WHERE last_turn_outcome IS NOT NULL AND running_turn_id IS NULL") == 1;
  }));
  auto view = run(service->remote_get(kOwner, id));
  ASSERT_TRUE(view && view->has_value());
  EXPECT_EQ((*view)->runtime.state, Kind::Idle);
  ASSERT_TRUE((*view)->last_turn.has_value());
  EXPECT_EQ((*view)->last_turn->outcome, conversation::LastTurnOutcome::Error);
}

}  // namespace
}  // namespace conversation_testing
