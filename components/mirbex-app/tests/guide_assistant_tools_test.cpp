// The guide's assistant and skill tools answered by the application's
// adapter over the real assistant service, the real skill folders and a
// database file, through the guide server over loopback HTTP: every
// assistant listed with its description or none, the skills as the skills
// service orders them, and a new assistant created with its rules (a skill
// list given only when the call named one).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapters/guide_assistant_adapter.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/team/guide/server.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

namespace fs = std::filesystem;
constexpr const char* kOwner = "system_default_user";

class GuideAssistantTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(real.open(std::nullopt));
    ASSERT_NE(real.services->guide_server(), nullptr);
    // The caller's conversations: one of the desktop, one relayed from a chat.
    ASSERT_TRUE(real.database->execute(
        "INSERT INTO conversations (id, user_id, name, type, channel_chat_id, created_at, updated_at) "
        "VALUES ('c-desk', ?, 'Guide', 'acp', NULL, 1, 1), ('c-chat', ?, 'Chat', 'acp', 'chat-1', 1, 1)",
        kOwner, kOwner));
    skills.data_dir = real.dir.path / "skill-data";
    skills.user_skills_dir = skills.data_dir / "skills";
    skills.builtin_skills_dir = skills.data_dir / "builtin-skills";
    skills.cron_skills_dir = skills.data_dir / "cron" / "skills";
    skills.assistant_rules_dir = skills.data_dir / "assistant-rules";
    skills.assistant_skills_dir = skills.data_dir / "assistant-skills";
  }

  // The guide server given the adapter over `skills` (once per server).
  void hand_over() {
    team_service = team::TeamSessionService::create(
        {.teams = real.teams, .providers = real.providers, .lookup = real.store});
    adapter = std::make_shared<GuideAssistantAdapter>(
        real.services->assistant_service(), std::make_shared<const extension::skills::SkillPaths>(skills));
    ASSERT_TRUE(real.services->guide_services()->fulfil(
        std::make_shared<team::guide::GuideServices>(team::guide::GuideServices{team_service, adapter})));
  }

  // A skill folder with its SKILL.md, last changed `age_hours` ago.
  static void skill(const fs::path& folder, const std::string& name, const std::string& description,
                    int age_hours = 1) {
    fs::create_directories(folder / name);
    std::ofstream(folder / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << description << "\n---\nBody\n";
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
  }

  // The tool's answer as the guide sends it: its result text read as JSON,
  // or the whole answer when it is not a result.
  Json tool(const std::string& name, Json args = Json::object(), const std::string& conversation = "c-desk") {
    const auto& server = real.services->guide_server();
    const Json body = {
        {"tool", name}, {"args", std::move(args)}, {"conversation_id", conversation}, {"user_id", kOwner}};
    auto reply = http::testing::send_request(
        server->port(), "POST", "/tool", common::json::to_text(body),
        {{"Host", "127.0.0.1:" + std::to_string(server->port())},
         {"Content-Type", "application/json"},
         {"Authorization", "Bearer " + ai_agent::guide_caller_token(server->token(), conversation, kOwner)}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto answer = common::json::parse(reply.body);
    EXPECT_TRUE(answer) << reply.body;
    if (!answer) return Json();
    if (answer->contains("result") && (*answer)["result"].is_string()) {
      auto result = common::json::parse((*answer)["result"].get<std::string>());
      EXPECT_TRUE(result) << reply.body;
      return result ? *result : Json();
    }
    return *answer;
  }

  std::optional<std::string> stored_skills(const std::string& id) {
    auto value = real.database->query_scalar<std::optional<std::string>>(
        "SELECT enabled_skills FROM assistants WHERE id = ?", id);
    EXPECT_TRUE(value && *value) << id;
    return value && *value ? **value : std::nullopt;
  }
  fs::path rules_dir() const { return real.services->assistant_service()->user_rules_dir(); }

  testing::RealTeam real;
  extension::skills::SkillPaths skills;
  std::shared_ptr<team::TeamSessionService> team_service;
  std::shared_ptr<GuideAssistantAdapter> adapter;
};

TEST_F(GuideAssistantTools, EveryAssistantIsListedInOrderWithItsDescriptionOrNone) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  auto& assistants = *real.services->assistant_service();
  api_types::assistant::CreateAssistantRequest bare;
  bare.name = "Bare";
  bare.preset_agent_type = "codex";
  auto made = real.rt.block_on(assistants.create(bare));
  ASSERT_TRUE(made) << made.error().to_string();
  api_types::assistant::CreateAssistantRequest described = bare;
  described.name = "Described";
  described.description = "Writes tests";
  ASSERT_TRUE(real.rt.block_on(assistants.create(described)));

  auto listed = real.rt.block_on(assistants.list());
  ASSERT_TRUE(listed);
  Json expected = Json::array();
  for (const auto& a : *listed) {
    expected.push_back({{"agent_type", a.preset_agent_type},
                        {"description", a.description ? Json(*a.description) : Json(nullptr)},
                        {"id", a.id},
                        {"name", a.name}});
  }
  const Json answer = tool("mirbex_assistant_list");
  EXPECT_EQ(answer, (Json{{"assistants", expected}}));
  bool bare_seen = false;
  for (const auto& a : answer["assistants"]) {
    if (a["id"] != made->id) continue;
    bare_seen = true;
    EXPECT_TRUE(a["description"].is_null());
    EXPECT_EQ(a["agent_type"], "codex");
  }
  EXPECT_TRUE(bare_seen);
}

TEST_F(GuideAssistantTools, AFailingAssistantStoreAnswersItsErrorText) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  ASSERT_TRUE(
      real.database->execute("ALTER TABLE assistant_definitions RENAME TO assistant_definitions_gone"));
  const Json answer = tool("mirbex_assistant_list");
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Internal error: ")) << answer;
}

TEST_F(GuideAssistantTools, UserSkillsComeFirstAndHideTheBuiltInOfTheirName) {
  skill(skills.user_skills_dir, "shared", "Mine", 5);
  skill(skills.user_skills_dir, "pdf", "Reads PDFs", 2);  // the newest
  skill(skills.builtin_skills_dir, "shared", "Built in");
  skill(skills.builtin_skills_dir, "zeta", "Last by name");
  skill(skills.builtin_skills_dir / "auto-inject", "auto", "Injected");
  ASSERT_NO_FATAL_FAILURE(hand_over());
  auto entry = [](Json description, const char* name) {
    return Json{{"description", std::move(description)}, {"name", name}};
  };
  const Json expected = Json::array({entry("Reads PDFs", "pdf"), entry("Mine", "shared"),
                                     entry("Injected", "auto"), entry("Last by name", "zeta")});
  EXPECT_EQ(tool("mirbex_skill_list"), (Json{{"skills", expected}}));
}

TEST_F(GuideAssistantTools, NoSkillsAnywhereIsAnEmptyList) {
  fs::create_directories(skills.user_skills_dir);  // empty; the built-in folder is missing
  ASSERT_NO_FATAL_FAILURE(hand_over());
  EXPECT_EQ(tool("mirbex_skill_list"), (Json{{"skills", Json::array()}}));
}

TEST_F(GuideAssistantTools, ACreatedAssistantHasItsRulesAndTheSkillListTheCallNamed) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  const Json draft = {{"name", "Reviewer"},
                      {"description", "Reviews"},
                      {"agent_type", "claude"},
                      {"rules", "# Review\nBe thorough."}};
  struct Case {
    const char* name;
    std::optional<Json> enabled_skills;  // none: the key is left out
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"no list", std::nullopt, std::nullopt},
      {"an empty list", Json::array(), "[]"},
      {"a list", Json::array({" pdf ", "", 7, "docx"}), R"(["pdf","docx"])"},
      {"not a list", Json("pdf"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = draft;
    if (c.enabled_skills) args["enabled_skills"] = *c.enabled_skills;
    const Json answer = tool("mirbex_assistant_create", args);
    ASSERT_TRUE(answer.contains("id")) << answer;
    const std::string id = answer["id"].get<std::string>();
    EXPECT_EQ(answer, (Json{{"agent_type", "claude"}, {"id", id}, {"name", "Reviewer"}}));
    EXPECT_EQ(stored_skills(id), c.stored);
    std::ifstream rules(rules_dir() / (id + ".md"));
    std::stringstream text;
    text << rules.rdbuf();
    EXPECT_EQ(text.str(), "# Review\nBe thorough.");
  }
  // From a relayed chat nothing is created.
  const Json refused = tool("mirbex_assistant_create", draft, "c-chat");
  EXPECT_FALSE(refused.contains("id")) << refused;
}

TEST_F(GuideAssistantTools, RulesThatCannotBeSavedLeaveTheAssistantCreatedWithoutThem) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  // A file where the rules folder would be: the folder cannot be made.
  fs::remove_all(rules_dir());
  std::ofstream(rules_dir()) << "not a folder";
  const Json answer =
      tool("mirbex_assistant_create",
           {{"name", "Ruleless"}, {"description", "No rules"}, {"agent_type", "claude"}, {"rules", "Lost"}});
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_TRUE(
      answer["error"].get<std::string>().starts_with("assistant created but its rules could not be saved: "))
      << answer;
  const Json after = tool("mirbex_assistant_list");
  bool listed = false;
  for (const auto& a : after["assistants"]) listed = listed || a["name"] == "Ruleless";
  EXPECT_TRUE(listed) << after;
}

// The guide's create holds the assistant service's bounds: a name past 256
// characters or a description holding a NUL is refused with the text that
// names the field, and nothing is created.
TEST_F(GuideAssistantTools, ACreateHoldsTheBoundsOfTheAssistantService) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  auto users = [&] {
    return real.database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM assistants")->value_or(-1);
  };
  const auto before = users();
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"name", std::string(300, 'n')}, {"description", "d"}, {"agent_type", "claude"}, {"rules", "r"}},
       "Bad request: name is 300 characters; the limit is 256 characters"},
      {{{"name", "n"}, {"description", std::string("d\0e", 3)}, {"agent_type", "claude"}, {"rules", "r"}},
       "Bad request: description must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    const Json answer = tool("mirbex_assistant_create", c.args);
    EXPECT_FALSE(answer.contains("id")) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer.value("error", ""), c.error) << answer.dump().substr(0, 200);
  }
  EXPECT_EQ(users(), before);
}

TEST_F(GuideAssistantTools, AnEmptyDescriptionIsHandedOverAsGiven) {
  ASSERT_NO_FATAL_FAILURE(hand_over());
  auto made = real.rt.block_on(adapter->create_assistant({"Quiet", "", "claude", "rules", std::nullopt}));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->description, std::optional<std::string>(""));
  auto stored = real.database->query_scalar<std::optional<std::string>>(
      "SELECT description FROM assistants WHERE id = ?", made->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, std::optional<std::string>(""));
}

}  // namespace
}  // namespace mirbex::app
