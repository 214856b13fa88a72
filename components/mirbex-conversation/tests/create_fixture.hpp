/*
 * Puts file-backed repositories and a skill resolver into the service's dependencies on top of the
 * base fixture, then rebuilds the service so that it runs on them. Test data goes in through the
 * store helpers, by repository calls, plain SQL or files on disk, and the service under test works
 * on the same database and skill folders. Results come back through the service's own
 * repositories, a row count or a listing of the workspace folder. SetUp must have opened the
 * database before any helper that touches it runs, and requests over HTTP need serve_creation
 * first.
 */
#pragma once
// Conversation creation over a real SQLite file and a loopback server: the
// service with every collaborator installed (MCP servers, assistants,
// marketplace installs, the skill folders), the two creation routes behind
// the authentication layer in local mode, and helpers that plant fixtures
// (agent catalogue rows, stored MCP servers, assistants, installs, skills)
// and read back what a creation stored.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation_fixture.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/create/routes.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/http/layers.hpp"

namespace conversation_testing {

namespace fs = std::filesystem;

class CreateTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db.has_value());
    agents = std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(database(), std::nullopt);
    mcp = std::make_shared<mirbex::db::SqliteMcpServerRepository>(database(), std::nullopt);
    overlays = std::make_shared<mirbex::db::SqliteAssistantOverlayRepository>(database());
    preferences = std::make_shared<mirbex::db::SqliteAssistantPreferenceRepository>(database());
    market = std::make_shared<mirbex::db::SqliteMarketInstallRepository>(database());
    // The resolver below gets this same object, so a folder planted by store_skill lies under the
    // roots the resolver was given.
    skill_paths = std::make_shared<mirbex::extension::skills::SkillPaths>();
    skill_paths->data_dir = dir.path;
    skill_paths->builtin_skills_dir = dir.path / "builtin-skills";
    skill_paths->user_skills_dir = dir.path / "skills";
    skill_paths->cron_skills_dir = dir.path / "cron" / "skills";
    deps.skill_resolver = std::make_shared<mirbex::conversation::ExtensionSkillResolver>(skill_paths);
    deps.agent_metadata_repo = agents;
    deps.mcp_server_repo = mcp;
    deps.assistant_definition_repo =
        std::make_shared<mirbex::db::SqliteAssistantDefinitionRepository>(database());
    deps.assistant_state_repo = overlays;
    deps.assistant_preference_repo = preferences;
    deps.market_install_repo = market;
    // Has to come last: the dependencies are filled in above, and the rebuild is what puts them
    // into the service.
    rebuild_service();
  }

  // SetUp does not call this. A test that uses post has to call it first, while tests that drive
  // the service object directly can leave it out.
  void serve_creation() {
    serve(mirbex::conversation::creation_routes);
  }

  Reply post(const std::string& target, const Json& body) {
    return request("POST", target, mirbex::common::json::to_text(body));
  }

  // The folder of temporary workspaces.
  fs::path conversations_dir() const { return dir.path / "conversations"; }
  // The entries of that folder (none when it does not exist).
  std::vector<std::string> temp_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, opening a missing folder yields the end iterator, so the loop body does
    // not run and the result is empty. Directory order is unspecified, so sort the names before
    // comparing several of them.
    for (const auto& entry : fs::directory_iterator(conversations_dir(), ec))
      out.push_back(entry.path().filename());
    return out;
  }

  // The stored conversation (a failure and an empty row when there is none).
  mirbex::db::ConversationRow stored(const std::string& id) {
    // The result has two layers: the outer one carries a database error, the inner optional says
    // whether the row exists. Both are reported with ADD_FAILURE because ASSERT macros cannot be
    // used in a function that returns a value.
    auto row = run(service->conversation_repo()->get(id));
    if (!row) {
      ADD_FAILURE() << row.error().to_string();
      return {};
    }
    std::optional<mirbex::db::ConversationRow> found = std::move(*row);
    if (!found) {
      ADD_FAILURE() << "no conversation " << id;
      return {};
    }
    return std::move(*found);
  }
  // Unlike stored, a missing row is a normal answer here and gives nullopt without a failure. A
  // query error also gives nullopt, but marks the test as failed.
  std::optional<mirbex::db::AcpSessionRow> acp_row(const std::string& id) {
    auto row = run(service->acp_session_repo()->get(id));
    if (!row) {
      ADD_FAILURE() << row.error().to_string();
      return std::nullopt;
    }
    return std::move(*row);
  }
  std::int64_t count(const std::string& table) {
    auto n = database().query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
    if (!n) {
      ADD_FAILURE() << n.error().to_string();
      // COUNT(*) cannot be negative, so -1 cannot be mistaken for a real count in the caller's
      // comparison.
      return -1;
    }
    const std::optional<std::int64_t> value = *n;
    return value.value_or(-1);
  }
  // ASSERT_TRUE leaves this helper, not the test that called it. The test goes on, marked as
  // failed, unless it checks HasFatalFailure; the same holds for the void store helpers below.
  void sql(const std::string& statement) {
    auto done = database().execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().to_string();
  }

  // ---- fixtures ----

  void store_agent(const std::string& id, const std::string& backend, std::optional<std::string> capabilities,
                   std::optional<std::string> native_dirs = std::nullopt, std::int64_t sort_order = 0) {
    mirbex::db::UpsertAgentMetadataParams p;
    p.id = id;
    p.name = id;
    p.agent_type = "acp";
    p.agent_source = "builtin";
    p.backend = backend;
    // Stored as raw text and not parsed here, so a test can plant broken JSON such as "{oops".
    // With nullopt the row has no capabilities at all.
    p.agent_capabilities = std::move(capabilities);
    p.native_skills_dirs = std::move(native_dirs);
    p.sort_order = sort_order;
    auto done = run(agents->upsert(p));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // The id of the new stored server.
  std::string store_mcp(const std::string& name, const std::string& type, const std::string& config,
                        bool enabled = true, bool builtin = false) {
    mirbex::db::CreateMcpServerParams p;
    p.name = name;
    p.enabled = enabled;
    p.transport_type = type;
    p.transport_config = config;
    p.builtin = builtin;
    auto row = run(mcp->create(p));
    EXPECT_TRUE(row) << row.error().to_string();
    *clock += 1;
    // The clock has just moved on by one, so servers stored one after another do not share a clock
    // reading. After a failed create the id is empty.
    return row ? row->id : std::string();
  }
  void soft_delete_mcp(const std::string& id) {
    // The row stays in the table with a deletion time, so its id can still be put in a selection.
    sql("UPDATE mcp_servers SET deleted_at = 1 WHERE id = '" + id + "'");
  }
  // An assistant definition of key `key` (definition id "def-" + key).
  void store_assistant(const std::string& key, const std::string& skills_mode = "auto",
                       const std::string& skill_ids = "[]", const std::string& mcps_mode = "auto",
                       const std::string& mcp_ids = "[]", const std::string& model_mode = "auto",
                       std::optional<std::string> model = std::nullopt) {
    mirbex::db::UpsertAssistantDefinitionParams p;
    p.definition_id = "def-" + key;
    p.assistant_key = key;
    p.source = "user";
    p.owner_type = "user";
    p.name = "Assistant " + key;
    p.name_i18n = "{}";
    p.description_i18n = "{}";
    p.avatar_type = "emoji";
    p.avatar_value = "🙂";
    p.agent_backend = "claude";
    p.rule_resource_type = "none";
    p.recommended_prompts = "[]";
    p.recommended_prompts_i18n = "{}";
    p.default_model_mode = model_mode;
    p.default_model_value = std::move(model);
    // The permission is not a parameter: it is fixed to "default", which is the value the snapshot
    // tests expect to see resolved.
    p.default_permission_mode = "fixed";
    p.default_permission_value = "default";
    p.default_skills_mode = skills_mode;
    // The id lists are passed on as raw JSON text, so a test can also store a blank or malformed
    // one.
    p.default_skill_ids = skill_ids;
    p.custom_skill_names = "[]";
    p.default_disabled_builtin_skill_ids = "[]";
    p.default_mcps_mode = mcps_mode;
    p.default_mcp_ids = mcp_ids;
    // The temporary repository lives until the end of the full expression, so it outlasts the
    // upsert that run waits for.
    auto done = run(mirbex::db::SqliteAssistantDefinitionRepository(database()).upsert(p));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // A marketplace install of the assistant `key`.
  void store_install(const std::string& key, const std::string& status, bool pending_update) {
    mirbex::db::UpsertInstallParams p;
    p.kind = "assistant";
    p.item_id = "item-" + key;
    p.assistant_key = key;
    p.version = "1.0.0";
    p.package_sha256 = std::string(64, 'a');
    p.tier = "community";
    p.author_id = "a";
    p.author_name = "A";
    p.rule_locales = "[]";
    auto done = run(market->upsert_install(p));
    ASSERT_TRUE(done) << done.error().to_string();
    // The upsert parameters filled in above set neither status nor pending_update, so both are
    // written afterwards, to the row with this assistant key.
    sql("UPDATE market_installs SET status = '" + status +
        "', pending_update = " + (pending_update ? "1" : "0") + " WHERE assistant_key = '" + key + "'");
  }
  // A skill folder with its SKILL.md; `auto_inject` puts it among the
  // skills every conversation gets.
  fs::path store_skill(const std::string& name, bool auto_inject) {
    const fs::path folder =
        auto_inject ? skill_paths->auto_inject_dir() / name : skill_paths->user_skills_dir / name;
    fs::create_directories(folder);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can read it.
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\nbody\n";
    return folder;
  }

  mirbex::db::Database& database() {
    // Throwing turns a missing database into an ordinary test failure, where dereferencing an
    // empty optional would be undefined behaviour.
    if (!db) throw std::logic_error("the test database is not open");
    return *db;
  }

  std::shared_ptr<mirbex::extension::skills::SkillPaths> skill_paths;
  // The repositories below are shared with the service's dependencies, so fixture writes and
  // service reads go through the same objects.
  std::shared_ptr<mirbex::db::SqliteAgentMetadataRepository> agents;
  std::shared_ptr<mirbex::db::SqliteMcpServerRepository> mcp;
  std::shared_ptr<mirbex::db::SqliteAssistantOverlayRepository> overlays;
  std::shared_ptr<mirbex::db::SqliteAssistantPreferenceRepository> preferences;
  std::shared_ptr<mirbex::db::SqliteMarketInstallRepository> market;
};

}  // namespace conversation_testing
