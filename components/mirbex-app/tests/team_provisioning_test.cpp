// Slot conversations of a team provisioned through the application's adapter
// over the real conversation service on a database file: created per backend
// with the team binding, the caller's own conversation adopted (its binding
// merged, its updated time renewed, clients told), another user's refused;
// the turn port's errors and cancel over the same service; and the stored
// ACP mode of a conversation cleared.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mirbex/conversation/turn/team_turn.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

constexpr const char* kUser = "system_default_user";

// GoogleTest builds a new fixture for each test, so each has its own folder, runtime and database,
// and ids such as "mine" or "t1" can be reused between tests without clashing.
class TeamProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside open() only returns from open(). The wrapper makes SetUp stop as well,
    // before the next line would use a port that was not filled. Passing nullopt means no model
    // provider is stored.
    ASSERT_NO_FATAL_FAILURE(real.open(std::nullopt));
    // The port exists only once open() has run, which is why the provisioner sits in an optional
    // and is built here rather than with the other members.
    provisioner.emplace(nullptr, port);
  }

  // Builds the request for lead slot s1 of team t1 with the temporary folder, which exists, as
  // workspace. Without `existing` the provisioner creates a conversation; with an id it tries to
  // adopt that one. Tests change single fields of the returned value for their own case.
  team::SlotConversationInput input(std::string backend, std::optional<std::string> existing = std::nullopt) {
    return {kUser,
            "t1",
            "s1",
            team::TeammateRole::Lead,
            "Lead",
            std::move(backend),
            "m1",
            dir.path.string(),
            std::move(existing)};
  }
  // The repository answers in two layers: the outer one says whether the read worked, the inner
  // one whether the row exists. Both must hold here, so a test that expects a missing row asks the
  // repository itself. EXPECT is used because ASSERT cannot return from a function with a result.
  db::ConversationRow row(const std::string& id) {
    auto found = rt.block_on(services->conversation_repo()->get(id));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : db::ConversationRow{};
  }
  // Seeds a conversation whose values make later changes visible: both times are 1, so any renewal
  // is greater, and "keep" in extra shows whether an update merged into the settings or replaced
  // them.
  void put(const std::string& id, const std::string& user) {
    ASSERT_TRUE(database->execute(
        "INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) "
        "VALUES (?, ?, 'Mine', 'acp', '{\"keep\":1}', 1, 1)",
        id, user));
  }

  // Must stay the first member: the references below bind to its fields, and members are
  // initialized in the order of their declaration.
  testing::RealTeam real;
  common::testing::TempDir& dir = real.dir;
  common::async::Runtime& rt = real.rt;
  std::optional<db::Database>& database = real.database;
  std::shared_ptr<AppServices>& services = real.services;
  // A reference to the pointer itself, not a copy of it. It is null when the fixture is
  // constructed and shows the adapter as soon as open() stores it.
  std::shared_ptr<TeamConversationProvisioning>& port = real.provisioning;
  // Declared last, so it is destroyed before the team services it works on.
  std::optional<team::TeamAgentProvisioner> provisioner;
};

TEST_F(TeamProvisioning, CreatedConversationsCarryTheTeamBinding) {
  struct Case {
    std::string backend, type, session_mode;
    // Whether extra must hold provider_id and current_model_id; false means the keys must be
    // absent, not merely null.
    bool acp_keys;
  };
  // The first two backends share the conversation type "acp" but differ in session_mode, so the
  // mode must follow the backend and not the type.
  const Case cases[] = {
      {"claude", "acp", "bypassPermissions", true},
      {"codex", "acp", "agent-full-access", true},
      {"mirbex", "mirbex", "yolo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    auto made = rt.block_on(provisioner->create_or_adopt_conversation(input(c.backend)));
    // ASSERT rather than EXPECT, since reading the value of a failed result below would be
    // undefined.
    ASSERT_TRUE(made) << made.error().to_string();
    const auto stored = row(made->conversation_id);
    EXPECT_EQ(stored.user_id, kUser);
    EXPECT_EQ(stored.name, "Lead");
    EXPECT_EQ(stored.type, c.type);
    const Json extra = Json::parse(stored.extra);
    EXPECT_EQ(extra["teamId"], "t1");
    EXPECT_EQ(extra["slot_id"], "s1");
    // The role is stored in lower case, while the name checked above keeps the "Lead" of the
    // request.
    EXPECT_EQ(extra["role"], "lead");
    EXPECT_EQ(extra["backend"], c.backend);
    EXPECT_EQ(extra["session_mode"], c.session_mode);
    EXPECT_EQ(extra.contains("provider_id"), c.acp_keys);
    EXPECT_EQ(extra.contains("current_model_id"), c.acp_keys);
    EXPECT_TRUE(extra.contains("workspace"));
  }
}

TEST_F(TeamProvisioning, AWorkspaceThatIsMissingIsRefusedWithItsPath) {
  auto request = input("claude");
  // A child of the temporary folder that nothing creates, so the path is certain not to exist.
  request.workspace = (dir.path / "missing").string();
  auto id = rt.block_on(provisioner->create_or_adopt_conversation(request));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), team::TeamError::Kind::WorkspacePathUnavailable);
  // Looks only for the last path component, which keeps the check independent of where the
  // temporary folder lies.
  EXPECT_NE(id.error().to_string().find("missing"), std::string::npos) << id.error().to_string();
}

TEST_F(TeamProvisioning, OnlyTheCallersOwnConversationIsAdopted) {
  // A second stored user, so that "theirs" belongs to a real other account and is refused for its
  // owner, not for a user that does not exist.
  ASSERT_TRUE(
      database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) "
                        "VALUES ('other', 'other', 'x', 1, 1)"));
  put("mine", kUser);
  put("theirs", "other");
  // Subscribed before the adoption, so that the event it sends can be read from this receiver
  // afterwards.
  auto events = services->event_bus()->subscribe();

  auto adopted = rt.block_on(provisioner->create_or_adopt_conversation(input("claude", "mine")));
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  // The fields are the conversation's id, no workspace made by the call, and adopted set: an
  // adopted conversation keeps its id and leaves no folder to remove later.
  EXPECT_EQ(*adopted, (team::SlotConversation{"mine", std::nullopt, true}));
  const auto mine = row("mine");
  const Json extra = Json::parse(mine.extra);
  // "keep" comes from the seeded row and teamId from the request; finding both proves the binding
  // was merged into extra.
  EXPECT_EQ(extra["keep"], 1);
  EXPECT_EQ(extra["teamId"], "t1");
  EXPECT_EQ(extra["current_model_id"], "m1");
  EXPECT_FALSE(extra.contains("provider_id"));
  EXPECT_GT(mine.updated_at, 1);
  // Adoption leaves the user's title alone: the request names the slot "Lead", yet the row still
  // says "Mine".
  EXPECT_EQ(mine.name, "Mine");
  bool told = false;
  // Drains what has already arrived without waiting. An entry may hold no event, hence the test of
  // *got before its name is read; events of other names are passed over.
  while (auto got = events.try_recv()) {
    if (*got && (*got)->name == "conversation.listChanged") {
      EXPECT_EQ((*got)->data["conversation_id"], "mine");
      EXPECT_EQ((*got)->data["action"], "updated");
      EXPECT_EQ((*got)->owner_id, kUser);
      told = true;
    }
  }
  EXPECT_TRUE(told);

  // Another user's conversation and an id that does not exist must give the same text, so the
  // answer does not reveal that "theirs" exists.
  for (const std::string id : {"theirs", "nowhere"}) {
    SCOPED_TRACE(id);
    auto refused = rt.block_on(provisioner->create_or_adopt_conversation(input("claude", id)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid request: conversation not found: " + id);
  }
  // The refusal must come before any write: extra is compared as the exact stored string, and the
  // time is still the seeded 1.
  EXPECT_EQ(row("theirs").extra, R"({"keep":1})");
  EXPECT_EQ(row("theirs").updated_at, 1);
}

// A start's sweep over the real store: a teammate's conversation naming a
// team that does not hold it is deleted when it holds no message, and only
// leaves the team with its messages when it holds one (even a hidden one);
// a lead's only leaves the team with the rest of its settings, one of no
// team is left alone.
// A slot's conversation created for a team without a folder of its own gets
// a temporary workspace, which the creation names; given back, the
// conversation goes with that folder. One created in the team's folder names
// none, and its take-back leaves the team's folder with what it holds.
TEST_F(TeamProvisioning, AConversationGivenBackGoesWithTheFolderItsCreationMadeOnly) {
  const auto team_folder = dir.path / "team";
  std::filesystem::create_directories(team_folder);
  // The stream is a temporary, closed at the end of this statement, so the file is on disk before
  // any conversation is made or taken back.
  std::ofstream(team_folder / "plan.md") << "the team's";
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "in the team's folder" : "in a folder of its own");
    auto request = input("claude");
    // A request without a workspace is what makes the creation make a folder of its own; with the
    // team's folder it uses that one.
    request.workspace = shared ? std::optional<std::string>(team_folder.string()) : std::nullopt;
    auto made = rt.block_on(provisioner->create_or_adopt_conversation(request));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_FALSE(made->adopted);
    const Json extra = Json::parse(row(made->conversation_id).extra);
    if (shared) {
      // made_workspace names only a folder the creation made. Were the team's folder named here,
      // the take-back below would be handed it as one to remove.
      EXPECT_EQ(made->made_workspace, std::nullopt);
      EXPECT_EQ(extra["workspace"], team_folder.string());
    } else {
      ASSERT_TRUE(made->made_workspace);
      EXPECT_EQ(*made->made_workspace, extra["workspace"]);
      EXPECT_TRUE(std::filesystem::is_directory(*made->made_workspace));
    }
    // The creation's own answer is handed back unchanged: the temporary folder in the first pass,
    // nullopt in the second.
    auto taken =
        rt.block_on(port->take_back_team_conversation(kUser, made->conversation_id, made->made_workspace));
    ASSERT_TRUE(taken) << taken.error().to_string();
    auto gone = rt.block_on(services->conversation_repo()->get(made->conversation_id));
    // The read must succeed and find nothing; a failed read would not prove that the row is gone.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    if (made->made_workspace) {
      EXPECT_FALSE(std::filesystem::exists(*made->made_workspace));
    }
  }
  // Checked after both passes, since the second one, in the shared folder, is the one that could
  // have removed the file.
  EXPECT_TRUE(std::filesystem::exists(team_folder / "plan.md"));
}

TEST_F(TeamProvisioning, TheStartsSweepRemovesWhatNoTeamHoldsFromTheStore) {
  // Like put(), but with extra chosen by the caller, because the sweep decides by the team, the
  // role and the messages. No team is stored in this test, so "t-gone" is held by none.
  const auto keep = [&](const std::string& id, const std::string& extra) {
    ASSERT_TRUE(database->execute(
        "INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) "
        "VALUES (?, ?, 'n', 'acp', ?, 1, 1)",
        id, kUser, extra));
  };
  keep("mate", R"({"teamId":"t-gone","slot_id":"s1","role":"teammate"})");
  keep("lead", R"({"teamId":"t-gone","slot_id":"s0","role":"lead","keep":1})");
  keep("plain", R"({"keep":1})");
  keep("written", R"({"teamId":"t-gone","slot_id":"s2","role":"teammate","keep":1})");
  // The message is stored with hidden = 1, to show that a hidden message protects its conversation
  // from deletion too.
  ASSERT_TRUE(database->execute(
      "INSERT INTO messages (id, conversation_id, type, content, position, status, hidden, created_at) "
      "VALUES ('m1', 'written', 'text', '{\"content\":\"mine\"}', 'right', 'finish', 1, 2)"));
  auto swept = rt.block_on(real.service->remove_stray_conversations());
  ASSERT_TRUE(swept) << swept.error().to_string();
  // Counts deleted and released conversations together: "mate" is deleted, "lead" and "written"
  // leave the team, which makes 3. "plain" names no team and is not counted.
  EXPECT_EQ(*swept, 3U);
  const Json written = Json::parse(row("written").extra);
  EXPECT_EQ(written["keep"], 1);
  EXPECT_TRUE(written["teamId"].is_null()) << written.dump();
  auto message = rt.block_on(services->conversation_repo()->get_message("written", "m1"));
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_TRUE(message->has_value());
  auto mate = rt.block_on(services->conversation_repo()->get("mate"));
  ASSERT_TRUE(mate);
  EXPECT_FALSE(mate->has_value());
  const Json lead = Json::parse(row("lead").extra);
  EXPECT_EQ(lead["keep"], 1);
  // A removed key and a null one both count as having left the team.
  EXPECT_TRUE(!lead.contains("teamId") || lead["teamId"].is_null()) << lead.dump();
  EXPECT_EQ(row("plain").extra, R"({"keep":1})");
  // Asks the port's own listing as well: after the sweep no conversation may still count as bound,
  // whichever way its teamId was cleared.
  auto bound = rt.block_on(port->list_team_bound_conversations(std::nullopt));
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_TRUE(bound->empty());
}

TEST_F(TeamProvisioning, ClearingTheAcpModeKeepsTheRestOfTheStoredAcpState) {
  put("mine", kUser);
  const auto& sessions = services->conversation_service()->acp_session_repo();
  // The ACP session row has to exist before a runtime state can be saved for the conversation.
  ASSERT_TRUE(rt.block_on(sessions->create({"mine", "claude", "builtin", "claude"})));
  // Two values are stored so that the clearing can be seen to take one, the mode, and leave the
  // other, the model.
  db::SaveRuntimeStateParams stored;
  stored.current_mode_id = common::record::TriState<std::string>(std::string("plan"));
  stored.current_model_id = common::record::TriState<std::string>(std::string("m1"));
  ASSERT_TRUE(rt.block_on(sessions->save_runtime_state("mine", stored)));

  ASSERT_TRUE(rt.block_on(port->clear_acp_runtime_mode("mine")));
  auto state = rt.block_on(sessions->load_runtime_state("mine"));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->current_mode_id, std::nullopt);
  EXPECT_EQ((*state)->current_model_id, "m1");
  // Again, and for a conversation without stored ACP state: nothing to clear.
  EXPECT_TRUE(rt.block_on(port->clear_acp_runtime_mode("mine")));
  EXPECT_TRUE(rt.block_on(port->clear_acp_runtime_mode("nowhere")));

  // Makes SQLite abort each update of a row in acp_session, which forces a storage error. It has
  // to come after the successful clears above, as they would fail under it.
  ASSERT_TRUE(
      database->execute("CREATE TRIGGER acp_session_frozen BEFORE UPDATE ON acp_session "
                        "BEGIN SELECT RAISE(ABORT, 'acp_session is frozen'); END"));
  // "mine" is used because the trigger fires per updated row, and only a conversation with a
  // stored session has one. The mode is already cleared, so this also shows that a repeated clear
  // still writes.
  auto refused = rt.block_on(port->clear_acp_runtime_mode("mine"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), team::TeamError::Kind::InvalidRequest);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "Invalid request: Internal error: Failed to clear runtime mode: "))
      << refused.error().to_string();
  // The database's own text must survive both prefixes, so that the cause can be read from the
  // team's error.
  EXPECT_NE(refused.error().to_string().find("acp_session is frozen"), std::string::npos)
      << refused.error().to_string();
}

TEST_F(TeamProvisioning, TurnsThatCannotRunFailWithTheConversationsText) {
  put("mine", kUser);
  TeamConversationTurns turns(services->conversation_service(), services->task_manager(), rt.executor());
  struct Case {
    std::string conversation_id, prompt, text;
  };
  // One conversation that does not exist, and one that does but is given a prompt of blanks only.
  const Case cases[] = {
      {"nowhere", "hello", "nowhere"},
      {"mine", "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation_id);
    team::AgentTurnRequest request;
    request.team_id = "t1";
    request.slot_id = "s1";
    request.conversation_id = c.conversation_id;
    request.user_id = kUser;
    request.prompt = c.prompt;
    // Set by the callback below, which captures it by reference; it outlives the call because
    // block_on returns only when the turn has ended.
    bool started = false;
    request.team_run_id = "run-1";
    request.on_child_started = [&started](team::ActiveChildTurn) -> boost::asio::awaitable<void> {
      started = true;
      co_return;
    };
    auto ran = rt.block_on(turns.run_agent_turn(std::move(request)));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, team::AgentTurnExecutionError::Kind::Failed);
    EXPECT_NE(ran.error().message.find(c.text), std::string::npos) << ran.error().message;
    // The failure must come before the port reports a child turn, or the team would record a turn
    // that never ran.
    EXPECT_FALSE(started);
  }
  // Nothing runs in the conversation: the cancel has nothing to stop and succeeds.
  EXPECT_TRUE(rt.block_on(turns.cancel_agent_turn(kUser, "mine", "turn-1")));
}

TEST_F(TeamProvisioning, AConversationThatRunsATurnSkipsTheSlotsTurn) {
  put("mine", kUser);
  // Takes the conversation's turn directly in the runtime state, as a running user turn would. The
  // claim stays in scope until the end of the test.
  auto claim = services->conversation_service()->runtime_state()->try_claim_turn("mine", "turn_user");
  ASSERT_TRUE(claim);
  // Built over the same conversation service as the claim, so that both see one runtime state.
  TeamConversationTurns turns(services->conversation_service(), services->task_manager(), rt.executor());
  team::AgentTurnRequest request;
  request.conversation_id = "mine";
  request.user_id = kUser;
  request.prompt = "hello";
  auto ran = rt.block_on(turns.run_agent_turn(std::move(request)));
  ASSERT_FALSE(ran);
  // Skipped and not Failed: the conversation is occupied, which is kept apart from a turn that
  // went wrong.
  EXPECT_EQ(ran.error().kind, team::AgentTurnExecutionError::Kind::Skipped);
  EXPECT_EQ(ran.error().to_string(), "agent turn skipped: conversation mine is already running");
  // The skipped attempt must not release or replace the claim of the turn that is running.
  EXPECT_EQ(services->conversation_service()->runtime_state()->active_turn_id_for("mine"), "turn_user");
}

// Warm-up and deletion must use the same kind and wording as a refused adoption, whichever
// operation meets the missing id.
TEST_F(TeamProvisioning, AMissingConversationIsNotFoundInTheTeamsWords) {
  auto warmed = rt.block_on(port->warmup_agent_process(kUser, "nowhere", services->task_manager()));
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().kind(), team::TeamError::Kind::InvalidRequest);
  EXPECT_EQ(warmed.error().to_string(), "Invalid request: conversation not found: nowhere");
  auto deleted = rt.block_on(port->delete_team_conversation(kUser, "nowhere"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), team::TeamError::Kind::InvalidRequest);
  EXPECT_EQ(deleted.error().to_string(), "Invalid request: conversation not found: nowhere");
}

// The conversation service refusing every call with one error.
class RefusingConversations final : public conversation::ITeamConversations {
 public:
  using Error = conversation::ConversationError;
  template <class T>
  using Result = std::expected<T, Error>;

  // The answer of the calls that return a result. Tests replace it between calls; a coroutine
  // reads it when it is awaited, not when it is created, so it must not change while a call is
  // under way.
  Error error = Error::internal("unset");

  boost::asio::awaitable<Result<api_types::conversation::ConversationResponse>> create(
      std::string, api_types::conversation::CreateConversationRequest) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<conversation::CreatedConversation>> create_with_record(
      std::string, api_types::conversation::CreateConversationRequest) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<void>> take_back_created(
      std::string, std::string, std::optional<std::filesystem::path>) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<void>> update_extra_keeping_time(std::string, Json) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<void>> update_extra(std::string, Json) const override {
    co_return std::unexpected(error);
  }
  // Has no result to carry an error, so it does nothing.
  void broadcast_list_changed(std::string_view, std::string_view, std::optional<common::ConversationSource>,
                              std::optional<std::string>) const override {}
  boost::asio::awaitable<Result<void>> warmup(std::string, std::string,
                                              std::shared_ptr<ai_agent::IWorkerTaskManager>) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<conversation::ConversationAgentTurnOutcome>> run_agent_turn(
      conversation::ConversationAgentTurnRequest) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<bool>> stop_turn(
      std::string, std::string, std::string, std::shared_ptr<ai_agent::IWorkerTaskManager>) const override {
    co_return std::unexpected(error);
  }
  boost::asio::awaitable<Result<void>> delete_conversation(std::string, std::string) const override {
    co_return std::unexpected(error);
  }
};

TEST_F(TeamProvisioning, ConversationErrorsReachTheTeamByOneRule) {
  using Error = conversation::ConversationError;
  using Kind = team::TeamError::Kind;
  // One row per service error, with the team kind and the full text expected from each operation.
  struct Case {
    const char* name;
    Error error;
    Kind kind;
    std::string text;
  };
  // Only the forbidden error and the two workspace errors have a team kind of their own; the other
  // five rows become InvalidRequest. There a missing id or a reason is used as it is, while
  // internal, busy and bad-request errors keep the service's own prefix: "disk full" becomes
  // "Invalid request: Internal error: disk full".
  const Case cases[] = {
      {"missing", Error::not_found("c-9"), Kind::InvalidRequest,
       "Invalid request: conversation not found: c-9"},
      {"refused", Error::forbidden("not yours"), Kind::Forbidden, "Forbidden: not yours"},
      {"missing with a reason", Error::not_found_reason("row went away"), Kind::InvalidRequest,
       "Invalid request: row went away"},
      {"workspace", Error::workspace_path_unavailable("/w/gone"), Kind::WorkspacePathUnavailable,
       "Workspace path is unavailable: /w/gone"},
      {"workspace while running", Error::workspace_path_runtime_unavailable("/w/gone"),
       Kind::WorkspacePathRuntimeUnavailable, "Workspace path is unavailable during execution: /w/gone"},
      {"internal", Error::internal("disk full"), Kind::InvalidRequest,
       "Invalid request: Internal error: disk full"},
      {"busy", Error::busy("conversation c-9 is being deleted"), Kind::InvalidRequest,
       "Invalid request: Conversation is busy: conversation c-9 is being deleted"},
      {"bad request", Error::bad_request("no"), Kind::InvalidRequest, "Invalid request: Bad request: no"},
  };
  put("mine", kUser);
  auto refusing = std::make_shared<RefusingConversations>();
  // The refusing service is paired with the real repository. "mine" is stored there for kUser, so
  // a look-up of the row succeeds and the error seen is the service's.
  TeamConversationProvisioning refused_port(refusing, services->conversation_repo());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port shares this object, so changing the error here is enough for the next calls; no new
    // port is needed.
    refusing->error = c.error;
    // The five operations all answer with TeamResult<void>, so they can be collected and checked
    // by one loop against the same kind and text.
    std::vector<std::pair<const char*, team::TeamResult<void>>> answers;
    answers.emplace_back("adopt",
                         rt.block_on(refused_port.adopt_team_conversation({"mine", kUser, Json::object()})));
    answers.emplace_back("patch", rt.block_on(refused_port.patch_runtime_config("mine", Json::object())));
    answers.emplace_back("warm up", rt.block_on(refused_port.warmup_agent_process(kUser, "mine", nullptr)));
    answers.emplace_back("delete", rt.block_on(refused_port.delete_team_conversation(kUser, "mine")));
    answers.emplace_back("take back",
                         rt.block_on(refused_port.take_back_team_conversation(kUser, "mine", std::nullopt)));
    for (const auto& [operation, answer] : answers) {
      SCOPED_TRACE(operation);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), c.kind);
      EXPECT_EQ(answer.error().to_string(), c.text);
    }
  }
}

// The turn port has its own translation: busy is the one error here that skips, and starting and
// cancelling a turn must agree on it.
TEST_F(TeamProvisioning, ABusyConversationSkipsTheTurnAndItsCancel) {
  using Error = conversation::ConversationError;
  using Kind = team::AgentTurnExecutionError::Kind;
  struct Case {
    const char* name;
    Error error;
    Kind kind;
    std::string text;
  };
  // A skip drops the "Conversation is busy" prefix that provisioning keeps, while a failure
  // carries the service's full text, such as "Bad gateway: agent gone".
  const Case cases[] = {
      {"busy", Error::busy("conversation c-9 is already running"), Kind::Skipped,
       "agent turn skipped: conversation c-9 is already running"},
      {"missing", Error::not_found("c-9"), Kind::Failed, "agent turn failed: Conversation not found: c-9"},
      {"agent refused", Error::bad_gateway("agent gone"), Kind::Failed,
       "agent turn failed: Bad gateway: agent gone"},
  };
  auto refusing = std::make_shared<RefusingConversations>();
  TeamConversationTurns turns(refusing, services->task_manager(), rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusing->error = c.error;
    team::AgentTurnRequest request;
    request.conversation_id = "c-9";
    request.user_id = kUser;
    request.prompt = "hello";
    auto ran = rt.block_on(turns.run_agent_turn(std::move(request)));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, c.kind);
    EXPECT_EQ(ran.error().to_string(), c.text);
    // The cancel meets the same error from stop_turn, so its kind and text are compared with the
    // same row as the turn's.
    auto cancelled = rt.block_on(turns.cancel_agent_turn(kUser, "c-9", "turn_1"));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, c.kind);
    EXPECT_EQ(cancelled.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace mirbex::app
