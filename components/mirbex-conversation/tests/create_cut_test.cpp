// A creation cut in the middle (its caller cancelled, as a team's stop, a
// stopped job or the server's stop cancels it) leaves nothing behind: it is
// held at each step that matters by a stand-in of the collaborator it waits
// for there, cancelled while held, and then neither a row (the
// conversation, its snapshot, its ACP session row), nor its temporary
// workspace with the skill links in it, nor an announcement is left. And a
// whole conversation its caller gives back takes the folder its creation
// made, and no other.

#include "create_fixture.hpp"
#include "creation_hold.hpp"
#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"

namespace conversation_testing {
namespace {

namespace asio = boost::asio;
namespace db = mirbex::db;
using mirbex::common::testing::run_cancelled_when;
using mirbex::common::testing::wait_until;

class HeldAgentCatalogue final : public db::IAgentMetadataRepository {
 public:
  HeldAgentCatalogue(std::shared_ptr<const db::IAgentMetadataRepository> inner,
                     std::shared_ptr<CreationHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  db::DbAwaitable<std::optional<db::AgentMetadataRow>> find_builtin_by_backend(
      std::string backend) const override {
    co_await hold_->at(kAgentLookup);
    co_return co_await inner_->find_builtin_by_backend(std::move(backend));
  }

  db::DbAwaitable<std::vector<db::AgentMetadataRow>> list_all() const override { return inner_->list_all(); }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> get(std::string id) const override {
    return inner_->get(std::move(id));
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> find_by_source_and_name(
      std::string agent_source, std::string name) const override {
    return inner_->find_by_source_and_name(std::move(agent_source), std::move(name));
  }
  db::DbAwaitable<db::AgentMetadataRow> upsert(db::UpsertAgentMetadataParams params) const override {
    return inner_->upsert(std::move(params));
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> apply_handshake(
      std::string id, db::ApplyHandshakeParams params) const override {
    return inner_->apply_handshake(std::move(id), std::move(params));
  }
  db::DbAwaitable<bool> set_enabled(std::string id, bool enabled) const override {
    return inner_->set_enabled(std::move(id), enabled);
  }
  db::DbAwaitable<bool> set_auth_failed(std::string id, bool failed) const override {
    return inner_->set_auth_failed(std::move(id), failed);
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> update_launch_config(
      std::string id, db::UpdateLaunchConfigParams params) const override {
    return inner_->update_launch_config(std::move(id), std::move(params));
  }
  db::DbAwaitable<bool> remove(std::string id) const override { return inner_->remove(std::move(id)); }

 private:
  std::shared_ptr<const db::IAgentMetadataRepository> inner_;
  std::shared_ptr<CreationHold> hold_;
};

class HeldAcpSessions final : public db::IAcpSessionRepository {
 public:
  HeldAcpSessions(std::shared_ptr<const db::IAcpSessionRepository> inner, std::shared_ptr<CreationHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  db::DbAwaitable<bool> save_runtime_state(std::string conversation_id,
                                           db::SaveRuntimeStateParams params) const override {
    co_await hold_->at(kRuntimeSeed);
    co_return co_await inner_->save_runtime_state(std::move(conversation_id), std::move(params));
  }

  db::DbAwaitable<std::optional<db::AcpSessionRow>> get(std::string conversation_id) const override {
    return inner_->get(std::move(conversation_id));
  }
  db::DbAwaitable<db::AcpSessionRow> create(db::CreateAcpSessionParams params) const override {
    return inner_->create(std::move(params));
  }
  db::DbAwaitable<bool> update_session_id(std::string conversation_id,
                                          std::string session_id) const override {
    return inner_->update_session_id(std::move(conversation_id), std::move(session_id));
  }
  db::DbAwaitable<bool> remove(std::string conversation_id) const override {
    return inner_->remove(std::move(conversation_id));
  }
  db::DbAwaitable<std::optional<db::PersistedSessionState>> load_runtime_state(
      std::string conversation_id) const override {
    return inner_->load_runtime_state(std::move(conversation_id));
  }

 private:
  std::shared_ptr<const db::IAcpSessionRepository> inner_;
  std::shared_ptr<CreationHold> hold_;
};

class HeldPreferences final : public db::IAssistantPreferenceRepository {
 public:
  HeldPreferences(std::shared_ptr<const db::IAssistantPreferenceRepository> inner,
                  std::shared_ptr<CreationHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  db::DbAwaitable<db::AssistantPreferenceRow> upsert(
      db::UpsertAssistantPreferenceParams params) const override {
    co_await hold_->at(kPreferences);
    co_return co_await inner_->upsert(std::move(params));
  }
  db::DbAwaitable<std::optional<db::AssistantPreferenceRow>> get(std::string definition_id) const override {
    return inner_->get(std::move(definition_id));
  }
  db::DbAwaitable<bool> remove(std::string definition_id) const override {
    return inner_->remove(std::move(definition_id));
  }

 private:
  std::shared_ptr<const db::IAssistantPreferenceRepository> inner_;
  std::shared_ptr<CreationHold> hold_;
};

class CreateCutTest : public CreateTest {
 protected:
  void SetUp() override {
    CreateTest::SetUp();
    if (HasFatalFailure()) return;
    deps.skill_resolver = std::make_shared<HeldSkillResolver>(deps.skill_resolver, hold);
    deps.agent_metadata_repo = std::make_shared<HeldAgentCatalogue>(agents, hold);
    deps.acp_session_repo = std::make_shared<HeldAcpSessions>(deps.acp_session_repo, hold);
    deps.assistant_preference_repo = std::make_shared<HeldPreferences>(preferences, hold);
    rebuild_service();
    // Every creation of a claude conversation links one skill into its
    // workspace and looks the agent up by its backend three times: for its
    // skills folders, its MCP transports and its ACP session row.
    skill = store_skill("alpha", true);
    store_agent("claude-entry", "claude", std::nullopt, R"([".claude/skills"])");
    store_assistant("helper");
  }

  // Nothing of a cut creation is left.
  void expect_nothing_left(const std::vector<std::string>& folders = {}) {
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("acp_session"), 0);
    EXPECT_EQ(count("conversation_assistant_snapshots"), 0);
    EXPECT_EQ(count("assistant_preferences"), 0);
    EXPECT_EQ(temp_folders(), folders);
    EXPECT_TRUE(sent("conversation.listChanged").empty());
    EXPECT_TRUE(fs::exists(skill / "SKILL.md"));  // the links went, not what they pointed to
  }

  std::shared_ptr<CreationHold> hold = std::make_shared<CreationHold>();
  fs::path skill;
};

struct CutCase {
  std::string label;
  std::string step;
  int nth;
  std::string body;
};

// The steps that leave something to take back, with a request that reaches
// each: the workspace alone, its skill links, the MCP selection, the
// conversation row without (or with) its snapshot and without its ACP
// session row, the ACP session row without its model, and every row
// without the assistant's remembered choices.
const std::vector<CutCase>& cut_cases() {
  static const std::vector<CutCase> cases = {
      {"the workspace made", kAutoInjectNames, 1, R"({"type":"acp","extra":{"backend":"claude"}})"},
      {"its skill links made", kSkillLinksMade, 1, R"({"type":"acp","extra":{"backend":"claude"}})"},
      {"the MCP selection", kAgentLookup, 2, R"({"type":"acp","extra":{"backend":"claude"}})"},
      {"the row stored, not its ACP session row", kAgentLookup, 3,
       R"({"type":"acp","extra":{"backend":"claude"}})"},
      {"the row and its snapshot stored, not its ACP session row", kAgentLookup, 3,
       R"({"type":"acp","assistant":{"id":"helper"},"extra":{"backend":"claude"}})"},
      {"the ACP session row stored, not its model", kRuntimeSeed, 1,
       R"({"type":"acp","extra":{"backend":"claude","current_model_id":"m1"}})"},
      {"every row stored, not the assistant's choices", kPreferences, 1,
       R"({"type":"acp","assistant":{"id":"helper"},"extra":{"backend":"claude","current_model_id":"m1"}})"},
      {"an engine conversation's rows stored, not the assistant's choices", kPreferences, 1,
       R"({"type":"mirbex","assistant":{"id":"helper"},"extra":{}})"},
  };
  return cases;
}

mirbex::api_types::conversation::CreateConversationRequest request_of(const std::string& body) {
  auto read =
      mirbex::common::record::read_text<mirbex::api_types::conversation::CreateConversationRequest>(body);
  if (!read) throw std::invalid_argument(body);
  return std::move(*read);
}

TEST_F(CreateCutTest, ACreationCutAtEachStepLeavesNothing) {
  for (const auto& c : cut_cases()) {
    SCOPED_TRACE(c.label);
    const int cut_before = hold->cut();
    hold->arm(c.step, c.nth);
    auto creating = service->create("system_default_user", request_of(c.body));
    const auto run = run_cancelled_when(std::move(creating), [&] { return hold->holding() == 1; });
    hold->disarm();
    EXPECT_TRUE(run.signalled);
    EXPECT_TRUE(run.ended_cancelled());
    EXPECT_TRUE(run.drained);  // what took it back ran whole before the cut answered
    EXPECT_EQ(hold->cut(), cut_before + 1);
    expect_nothing_left();
  }
  // The stand-ins let an uncut creation through whole.
  auto created = run(service->create("system_default_user", request_of(cut_cases().back().body)));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(count("conversations"), 1);
  EXPECT_EQ(count("conversation_assistant_snapshots"), 1);
  EXPECT_EQ(count("assistant_preferences"), 1);
  EXPECT_EQ(sent("conversation.listChanged").size(), 1U);
}

// A folder that was there before the creation stays with what it held: the
// creation made nothing there to take back.
TEST_F(CreateCutTest, ACutCreationKeepsAFolderThatWasThereBefore) {
  next_ids = [] { return std::string("5eed5eed"); };
  const fs::path planted = conversations_dir() / "claude-temp-5eed5eed";
  fs::create_directories(planted);
  std::ofstream(planted / "notes.txt") << "someone's";
  hold->arm(kAutoInjectNames, 1);
  auto creating = service->create("system_default_user", request_of(cut_cases().front().body));
  const auto run = run_cancelled_when(std::move(creating), [&] { return hold->holding() == 1; });
  EXPECT_TRUE(run.ended_cancelled());
  EXPECT_TRUE(run.drained);
  expect_nothing_left({"claude-temp-5eed5eed"});
  EXPECT_TRUE(fs::exists(planted / "notes.txt"));
}

// A conversation whose caller cannot keep it is given back whole: its rows
// go as a delete takes them ("deleted" told), and with them the temporary
// workspace its creation made, skill links and all; a folder the request
// named, one that was there before, or one that is not the conversation's
// own is kept with what it holds.
TEST_F(CreateCutTest, AConversationGivenBackWholeTakesOnlyTheFolderItsCreationMade) {
  const std::string user = "system_default_user";
  const fs::path mine = dir.path / "mine";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "the user's";
  struct Case {
    std::string label;
    std::string body;
    std::optional<std::string> planted;  // the id, its folder made before the creation
    bool made;
  };
  const std::vector<Case> cases = {
      {"a temporary workspace made", R"({"type":"acp","extra":{"backend":"claude"}})", std::nullopt, true},
      {"an engine conversation's", R"({"type":"mirbex","extra":{}})", std::nullopt, true},
      {"the folder the request named",
       R"({"type":"acp","extra":{"backend":"claude","workspace":")" + mine.string() + R"("}})", std::nullopt,
       false},
      {"a folder that was there before", R"({"type":"acp","extra":{"backend":"claude"}})",
       std::string("5eed5eed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.planted) {
      next_ids = [id = *c.planted] { return id; };
      fs::create_directories(conversations_dir() / ("claude-temp-" + *c.planted));
      std::ofstream(conversations_dir() / ("claude-temp-" + *c.planted) / "notes.txt") << "someone's";
    }
    const auto folders_before = temp_folders();
    auto created = run(service->create_with_record(user, request_of(c.body)));
    next_ids = nullptr;
    ASSERT_TRUE(created) << created.error().to_string();
    const std::string id = created->conversation.id;
    const Json extra = Json::parse(stored(id).extra);
    if (c.made) {
      ASSERT_TRUE(created->made_workspace);
      EXPECT_EQ(created->made_workspace->string(), extra["workspace"]);
      EXPECT_EQ(created->made_workspace->parent_path(), conversations_dir());
      EXPECT_TRUE(fs::is_directory(*created->made_workspace));
    } else {
      EXPECT_EQ(created->made_workspace, std::nullopt);
    }
    const auto deleted_before = sent("conversation.listChanged").size();
    auto taken = run(service->take_back_created(user, id, created->made_workspace));
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("acp_session"), 0);
    const auto told = sent("conversation.listChanged");
    ASSERT_EQ(told.size(), deleted_before + 1);
    EXPECT_EQ(told.back()["action"], "deleted");
    EXPECT_EQ(told.back()["conversation_id"], id);
    if (c.made) {
      EXPECT_EQ(temp_folders(), folders_before);
      EXPECT_TRUE(fs::exists(skill / "SKILL.md"));  // the links went, not what they pointed to
    }
    if (c.planted) {
      EXPECT_TRUE(fs::exists(conversations_dir() / ("claude-temp-" + *c.planted) / "notes.txt"));
    }
  }
  EXPECT_TRUE(fs::exists(mine / "notes.txt"));
}

// The take-back removes no folder but the conversation's own: one of another
// conversation handed in stays, and another user's conversation is not
// found and keeps its folder.
TEST_F(CreateCutTest, AGivenBackConversationKeepsAFolderThatIsNotItsOwn) {
  const std::string user = "system_default_user";
  const auto body = request_of(R"({"type":"acp","extra":{"backend":"claude"}})");
  auto first = run(service->create_with_record(user, body));
  auto second = run(service->create_with_record(user, body));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->made_workspace && second->made_workspace);

  sql("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('other', 'other', "
      "'x', 1, "
      "1)");
  auto refused = run(service->take_back_created("other", second->conversation.id, second->made_workspace));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), mirbex::conversation::ConversationError::Kind::NotFound);
  EXPECT_TRUE(fs::is_directory(*second->made_workspace));
  EXPECT_EQ(count("conversations"), 2);

  mirbex::common::testing::LogCapture log("mirbex_conversation::service", spdlog::level::warn);
  auto taken = run(service->take_back_created(user, second->conversation.id, first->made_workspace));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(count("conversations"), 1);
  EXPECT_TRUE(fs::is_directory(*first->made_workspace));
  EXPECT_EQ(log.count("A folder that is not the conversation's own temporary workspace is kept"), 1);
}

// The server's stop, while a client's creation is held, cuts the creation
// and waits for what takes it back: the client's connection ends without an
// answer, and nothing of the conversation is left.
TEST_F(CreateCutTest, AServerStoppedDuringACreationLeavesNothing) {
  for (const auto& c : {cut_cases()[1], cut_cases()[6]}) {
    SCOPED_TRACE(c.label);
    serve_creation();
    const int cut_before = hold->cut();
    hold->arm(c.step, c.nth);
    mirbex::http::testing::Connection client(port);
    client.write_raw(
        "POST /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    ASSERT_TRUE(wait_until([&] { return hold->holding() == 1; }));
    server.reset();
    hold->disarm();
    EXPECT_EQ(client.read_reply().status, 0);
    EXPECT_EQ(hold->cut(), cut_before + 1);
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace conversation_testing
