// A creation cut in the middle (its caller cancelled, as a team's stop, a
// stopped job or the server's stop cancels it) leaves nothing behind: it is
// held at each step that matters by a stand-in of the collaborator it waits
// for there, cancelled while held, and then neither a row (the
// conversation, its snapshot, its ACP session row), nor its temporary
// workspace with the skill links in it, nor an announcement is left.

#include "create_fixture.hpp"
#include "creation_hold.hpp"
#include "mirbex/common/testing/cancel.hpp"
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
