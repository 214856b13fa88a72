// The views of conversations a paired device is given: a running
// conversation with a real ACP agent process, a finished one with its last
// turn, a held one, the mode read from stored settings, and the failures
// that end a whole call.

#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "ops_fixture.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::RemoteConversation;
using conversation::RemoteMode;
using Kind = api_types::conversation::ConversationRuntimeStateKind;
// Owner of the stored conversations unless a test names another user, and the user whose views are
// asked for.
constexpr const char* kViewer = "system_default_user";

// An ACP agent task that reports a fixed mode, whether it knows it, and
// whether the user once allowed everything.
class ModeAgent final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  // The four values stay fixed for the agent's life, so a test picks one combination and reads
  // back the view that results.
  ModeAgent(std::string id, bool known, ai_agent::AgentModeResponse mode, bool allowed)
      : id_(std::move(id)), known_(known), mode_(std::move(mode)), allowed_(allowed) {}

  boost::asio::awaitable<std::expected<void, ai_agent::AgentSendError>> send_message(
      ai_agent::SendMessageData) override {
    // Accepts the message and does nothing with it; the views are built without any turn running
    // through this agent.
    co_return std::expected<void, ai_agent::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return 0; }
  std::expected<void, ai_agent::AgentError> kill(std::optional<ai_agent::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<std::expected<void, ai_agent::AgentError>> cancel() override {
    co_return std::expected<void, ai_agent::AgentError>{};
  }
  // A fixed status, which is why the views of these conversations show the Running state without a
  // claimed turn.
  std::optional<common::ConversationStatus> status() const override {
    return common::ConversationStatus::Running;
  }
  ai_agent::EventReceiver subscribe() const override { return events_.subscribe(); }
  ai_agent::EventReceiver subscribe_lossless() const override { return events_.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override { return id_; }
  const std::string& workspace() const override { return id_; }
  boost::asio::awaitable<void> stop(std::optional<ai_agent::AgentKillReason>) override { co_return; }
  // Comes out in the view as `runs_unasked`.
  bool always_allowed() const override { return allowed_; }
  std::vector<common::Confirmation> get_confirmations() const override { return {}; }
  std::optional<Json> confirmation_args(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, ai_agent::AgentError>> confirm(std::string, Json,
                                                                            bool) override {
    co_return std::expected<void, ai_agent::AgentError>{};
  }
  // The mode and whether it is known are separate answers. A view shows the mode as live when it
  // is known, the response's flag is set and the name is not empty.
  boost::asio::awaitable<ai_agent::AgentModeResponse> get_mode() override { co_return mode_; }
  boost::asio::awaitable<bool> mode_is_known() override { co_return known_; }
  boost::asio::awaitable<std::optional<ai_agent::ModelInfoPayload>> get_model() override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<Json>> get_usage() override { co_return std::nullopt; }
  boost::asio::awaitable<std::vector<ai_agent::SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<ai_agent::SlashCommandItem>{};
  }
  bool supports_side_question() const override { return false; }

 private:
  std::string id_;
  bool known_;
  ai_agent::AgentModeResponse mode_;
  bool allowed_;
  // Nothing in this class sends to it: subscribers get a working receiver but no events.
  ai_agent::EventBroadcast events_{4};
};

// Adds the marketplace install repository to the base fixture, so that holds can be looked up, and
// offers helpers that write conversations, holds and ACP sessions straight into the database.
class RemoteViewsTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    if (HasFatalFailure()) return;
    // Has to be set before rebuild_service, so that the rebuilt service gets it.
    deps.market_install_repo = std::make_shared<db::SqliteMarketInstallRepository>(*db);
    rebuild_service();
  }

  // A failed statement records a fatal failure but returns from this helper alone; the calling
  // test runs on. Values are spliced into the text, so they must not contain a single quote.
  void sql(const std::string& statement) {
    auto done = db->execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().to_string();
  }
  // A stored conversation with these settings, changed at `updated_at`.
  void store(const std::string& id, const std::string& type, const std::string& extra,
             std::int64_t updated_at = 1, const std::string& user = kViewer) {
    store_conversation(id, user, type);
    // The base helper stores the row first; settings and time are then overwritten. `updated_at`
    // decides the place in remote_list, newest first.
    sql("UPDATE conversations SET extra = '" + extra + "', updated_at = " + std::to_string(updated_at) +
        " WHERE id = '" + id + "'");
  }
  // Both forms count as held. With `uninstalled` the hold also has a time at which its assistant
  // was removed, otherwise that column is NULL.
  void hold(const std::string& id, bool uninstalled) {
    sql("INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
        "held_at, assistant_uninstalled_at) VALUES ('" +
        id + "', 'helper', 'item-helper', '1.0.0', 'revoked', 1, " + (uninstalled ? "2" : "NULL") + ")");
  }
  // An ACP session row, with a session id and a stored current mode when given.
  void acp_session(const std::string& id, std::optional<std::string> session_id,
                   std::optional<std::string> mode) {
    // Builds the row in up to three steps: created without a session id, then given the id, then
    // the mode. Leaving a step out yields the partly filled rows that StoredModeRules needs.
    db::SqliteAcpSessionRepository repo(*db);
    db::CreateAcpSessionParams params;
    params.conversation_id = id;
    params.agent_backend = "claude";
    params.agent_source = "builtin";
    ASSERT_TRUE(run(repo.create(params)));
    if (session_id) {
      ASSERT_TRUE(run(repo.update_session_id(id, *session_id)));
    }
    if (mode) {
      // Just the current mode is set; the other fields keep their defaults.
      db::SaveRuntimeStateParams state;
      state.current_mode_id = common::record::TriState<std::string>(*mode);
      ASSERT_TRUE(run(repo.save_runtime_state(id, state)));
    }
  }

  // Uses EXPECT and ADD_FAILURE because the fatal assertions cannot be used in a function that
  // returns a value. On an error or a missing conversation the test is marked failed and gets an
  // empty view to go on with.
  RemoteConversation get(const std::string& id) {
    auto view = run(service->remote_get(kViewer, id));
    EXPECT_TRUE(view) << view.error().to_string();
    if (!view || !view->has_value()) {
      ADD_FAILURE() << "no view of " << id;
      return {};
    }
    return std::move(**view);
  }
};

TEST_F(RemoteViewsTest, RunningConversationShowsItsAgentsModeAndTurn) {
  store("run1", "acp", R"({"session_mode":"plan"})");
  auto agent = run_scripted_acp("run1", AcpOptions{"modes"});
  // The claim supplies the turn id and the busy flags of the view. It must stay in scope until the
  // view has been read, or the turn would already be given up.
  auto claim = state->try_claim_turn("run1", "turn_a");
  ASSERT_TRUE(claim);

  const RemoteConversation view = get("run1");
  // The agent's reported mode wins over the stored one.
  EXPECT_EQ(view.mode, RemoteMode::live("default"));
  EXPECT_EQ(view.runtime.turn_id, "turn_a");
  EXPECT_TRUE(view.runtime.has_task);
  EXPECT_TRUE(view.runtime.is_processing);
  EXPECT_FALSE(view.runtime.can_send_message);
  // The process is real, so its status at this moment is not fixed. The expected state is derived
  // from the status in the same view: Running for a running task, Starting for any other.
  EXPECT_EQ(view.runtime.state,
            view.runtime.task_status == common::ConversationStatus::Running ? Kind::Running : Kind::Starting);
  EXPECT_FALSE(view.held);
  EXPECT_FALSE(view.last_turn.has_value());
  EXPECT_EQ(view.pending_approvals, view.runtime.pending_confirmations);
}

TEST_F(RemoteViewsTest, AcpAgentWithoutASessionShowsNoModeEvenWhenSettingsNameOne) {
  store("nosess", "acp", R"({"session_mode":"plan"})");
  // With false the agent runs but has no session. The view must then say unknown instead of
  // falling back to the stored "plan", because a task exists.
  auto agent = run_scripted_acp("nosess", AcpOptions{"modes"}, false);
  const RemoteConversation view = get("nosess");
  EXPECT_EQ(view.mode, RemoteMode::unknown());
  EXPECT_TRUE(view.runtime.has_task);
  EXPECT_FALSE(view.runs_unasked);
}

TEST_F(RemoteViewsTest, FinishedConversationShowsItsLastTurnAndStoredMode) {
  store("fin1", "mirbex", R"({"session_mode":"auto_edit"})");
  store("fin2", "mirbex", R"({"session_mode":"yolo"})");
  // The outcome is stored as text and comes back as an enum value: "cancelled" as Cancelled, "ok"
  // as Ok. The time 5000 is returned unchanged in the last turn.
  ASSERT_TRUE(
      run(service->conversation_repo()->finish_turn("fin1", "turn_x", "cancelled", 5000, {"boot", 1})));
  ASSERT_TRUE(run(service->conversation_repo()->finish_turn("fin2", "turn_y", "ok", 6000, {"boot", 2})));

  const RemoteConversation view = get("fin1");
  EXPECT_EQ(view.mode, RemoteMode::stored("auto_edit"));
  ASSERT_TRUE(view.last_turn.has_value());
  EXPECT_EQ(*view.last_turn,
            (conversation::RemoteLastTurn{"turn_x", conversation::LastTurnOutcome::Cancelled, 5000}));
  EXPECT_EQ(view.runtime.state, Kind::Idle);
  EXPECT_TRUE(view.runtime.can_send_message);
  EXPECT_FALSE(view.runtime.has_task);
  // Without a task there is no status to report, so the field is empty and the state is Idle.
  EXPECT_FALSE(view.runtime.task_status.has_value());
  EXPECT_FALSE(view.runtime.turn_id.has_value());
  EXPECT_FALSE(view.runs_unasked);
  EXPECT_FALSE(view.assistant_name.has_value());
  EXPECT_EQ(get("fin2").last_turn->outcome, conversation::LastTurnOutcome::Ok);
}

TEST_F(RemoteViewsTest, HeldConversationsAreShownMarkedInListAndGet) {
  // The times 30, 20 and 10 fix the order of the page, so the items can be checked by index: two
  // held ones, then the free one.
  store("held1", "mirbex", R"({"session_mode":"default"})", 30);
  store("held2", "mirbex", R"({"session_mode":"default"})", 20);
  store("free1", "mirbex", R"({"session_mode":"default"})", 10);
  hold("held1", false);
  hold("held2", true);

  // The limit -1 returns all three rows in one page, with nothing left over.
  auto page = run(service->remote_list(kViewer, std::nullopt, -1));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->items.size(), 3U);
  EXPECT_EQ(page->items[0].row.id, "held1");
  EXPECT_TRUE(page->items[0].held);
  // This is the hold whose assistant has been uninstalled; it marks the conversation just as the
  // other does.
  EXPECT_TRUE(page->items[1].held);
  EXPECT_FALSE(page->items[2].held);
  EXPECT_FALSE(page->has_more);
  EXPECT_TRUE(get("held1").held);
}

TEST_F(RemoteViewsTest, ListPagesWithTheCursorAndPassesHasMoreThrough) {
  for (int i = 1; i <= 5; ++i)
    store("c" + std::to_string(i), "mirbex", R"({"session_mode":"default"})", i * 10);
  // Not remote-visible: a team's conversation and another source.
  store("team", "mirbex", R"({"teamId":"t1"})", 60);
  store("tg", "mirbex", "{}", 70);
  sql("UPDATE conversations SET source = 'telegram' WHERE id = 'tg'");

  auto first = run(service->remote_list(kViewer, std::nullopt, 2));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 2U);
  EXPECT_EQ(first->items[0].row.id, "c5");
  EXPECT_EQ(first->items[1].row.id, "c4");
  EXPECT_TRUE(first->has_more);
  // The cursor is the time and id of the last item already given, and that item is left out: after
  // c4 at 40 come c3, c2 and c1. Three rows are fewer than the limit of 5, so nothing more is
  // announced.
  auto rest = run(service->remote_list(kViewer, db::RemoteConversationCursor{40, "c4"}, 5));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 3U);
  EXPECT_EQ(rest->items[2].row.id, "c1");
  EXPECT_FALSE(rest->has_more);
}

TEST_F(RemoteViewsTest, GetAnswersNoneForAnotherUsersOrAMissingConversation) {
  const std::string other = store_user("other");
  store("theirs", "mirbex", R"({"session_mode":"default"})", 1, other);
  // Both cases give a successful call without a view, so a device cannot tell another user's
  // conversation from one that does not exist.
  for (const char* id : {"theirs", "missing"}) {
    auto view = run(service->remote_get(kViewer, id));
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_FALSE(view->has_value()) << id;
  }
}

TEST_F(RemoteViewsTest, RepeatedIdsGiveOneViewOfTheFirstRow) {
  store("dup", "mirbex", R"({"session_mode":"default"})");
  // The first dereference opens the expected, the second the optional row.
  auto row = **run(service->conversation_repo()->get("dup"));
  auto second = row;
  // The names differ so that the check below can tell which of the two rows with the same id was
  // kept.
  second.name = "second";
  auto views = run(service->remote_conversations({row, second}));
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1U);
  EXPECT_EQ((*views)[0].row.name, row.name);
  // An empty list is valid input and gives an empty result, not an error.
  auto none = run(service->remote_conversations({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RemoteViewsTest, PendingApprovalsMakeTheStateWaitingConfirmation) {
  store("wait", "mirbex", R"({"session_mode":"default"})");
  conversation::PendingTool tool;
  tool.conversation_id = "wait";
  tool.key = "call-1";
  // Registers an approval with no task and no claimed turn, so the pending approval alone turns an
  // otherwise idle conversation into one that waits and takes no message.
  state->approvals().register_replacing(tool, false);
  const RemoteConversation view = get("wait");
  EXPECT_EQ(view.pending_approvals, 1U);
  EXPECT_EQ(view.runtime.pending_confirmations, 1U);
  EXPECT_EQ(view.runtime.state, Kind::WaitingConfirmation);
  EXPECT_FALSE(view.runtime.can_send_message);
}

TEST_F(RemoteViewsTest, LiveModeRulesAndTheUnaskedFlag) {
  struct Case {
    bool known;
    ai_agent::AgentModeResponse mode;
    bool allowed;
    RemoteMode expected;
  };
  // The first two rows differ just in `allowed`, which must change the unasked flag and leave the
  // mode alone. Each of the last three breaks one condition for a live mode.
  const std::vector<Case> cases = {
      {true, {"plan", true}, false, RemoteMode::live("plan")},
      {true, {"plan", true}, true, RemoteMode::live("plan")},
      {false, {"plan", true}, false, RemoteMode::unknown()},  // not reported yet
      {true, {"plan", false}, false, RemoteMode::unknown()},  // no session
      {true, {"", true}, false, RemoteMode::unknown()},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id per case, "live1" to "live5", keeps the tasks put in earlier rounds out of the
    // view.
    const std::string id = "live" + std::to_string(++n);
    // The stored settings are never read while a task exists.
    store(id, "acp", R"({"session_mode":"stored"})");
    // The task is registered under the same id as the stored conversation; that is how the view
    // finds the agent.
    tasks->put(id, ai_agent::AgentInstance(std::make_shared<ModeAgent>(id, c.known, c.mode, c.allowed)));
    const RemoteConversation view = get(id);
    EXPECT_EQ(view.mode, c.expected) << id;
    EXPECT_EQ(view.runs_unasked, c.allowed) << id;
    EXPECT_EQ(view.runtime.state, Kind::Running) << id;
    EXPECT_EQ(view.runtime.task_status, common::ConversationStatus::Running) << id;
  }
}

TEST_F(RemoteViewsTest, StoredModeRules) {
  struct Case {
    const char* type;
    const char* extra;
    std::optional<std::string> session_id;  // of an ACP session row
    std::optional<std::string> state_mode;  // stored runtime state of that row
    bool session_row;
    RemoteMode expected;
  };
  // For "mirbex" the mode is a non-empty string in `session_mode`, otherwise unknown. For "acp" an
  // empty `session_mode` gives way to `current_mode_id`. Once the session row has a session id,
  // its stored runtime mode decides and the settings are ignored: "s-1" with "architect" gives
  // "architect", without a mode unknown. The type "gemini" gives unknown even though its settings
  // name a mode.
  const std::vector<Case> cases = {
      {"mirbex", R"({"session_mode":"yolo"})", {}, {}, false, RemoteMode::stored("yolo")},
      {"mirbex", R"({"session_mode":""})", {}, {}, false, RemoteMode::unknown()},
      {"mirbex", R"({"session_mode":5})", {}, {}, false, RemoteMode::unknown()},
      {"mirbex", "not json", {}, {}, false, RemoteMode::unknown()},
      {"mirbex", R"({"current_mode_id":"plan"})", {}, {}, false, RemoteMode::unknown()},
      {"acp", R"({"session_mode":"","current_mode_id":"plan"})", {}, {}, false, RemoteMode::stored("plan")},
      {"acp", R"({"session_mode":"ask","current_mode_id":"plan"})", {}, {}, true, RemoteMode::stored("ask")},
      {"acp", R"({"session_mode":"ask"})", "s-1", {}, true, RemoteMode::unknown()},
      {"acp", R"({"session_mode":"ask"})", "s-1", "architect", true, RemoteMode::stored("architect")},
      {"acp", "{}", {}, {}, false, RemoteMode::unknown()},
      {"gemini", R"({"session_mode":"ask"})", {}, {}, false, RemoteMode::unknown()},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(++n);
    // stored_mode takes the row as an argument, so most cases need no stored conversation; those
    // with a session row store one under the same id.
    db::ConversationRow row;
    row.id = id;
    row.user_id = kViewer;
    row.type = c.type;
    row.extra = c.extra;
    if (c.session_row) {
      store(id, c.type, c.extra);
      acp_session(id, c.session_id, c.state_mode);
    }
    EXPECT_EQ(run(service->stored_mode(row)), c.expected) << c.type << " " << c.extra;
  }
}

TEST_F(RemoteViewsTest, FailingHoldLookupFailsTheWholeCall) {
  store("a", "mirbex", "{}", 2);
  store("b", "mirbex", "{}", 1);
  // Dropped after the rows are stored, so the conversations can still be read and the hold lookup
  // is the step that fails.
  sql("DROP TABLE market_conversation_holds");
  auto page = run(service->remote_list(kViewer, std::nullopt, -1));
  // The call must not return the rows as if they were free when their holds are unknown; the error
  // covers the whole page.
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), conversation::ConversationError::Kind::Internal);
  EXPECT_TRUE(page.error().reason().starts_with("conversation hold lookup failed: "))
      << page.error().reason();
}

}  // namespace
}  // namespace conversation_testing
