// The start-up pass over stored data that tests write in SQL: built-ins
// materialised, unshipped ones retired, legacy rows and overrides carried
// over, the legacy mirror rewritten.

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;
using mirbex::common::testing::LogCapture;

namespace {

class Bootstrap : public AssistantTest {
 protected:
  // A registry from a manifest of the given records.
  std::shared_ptr<const BuiltinAssistantRegistry> registry_of(const std::string& records) {
    static int folders = 0;
    const auto folder = dir.path / ("assets-" + std::to_string(++folders));
    write_asset_folder(folder, R"({"assistants":[)" + records + "]}");
    return std::make_shared<const BuiltinAssistantRegistry>(BuiltinAssistantRegistry::load_from_dir(folder));
  }

  // A folder in use: built-ins settled, two user assistants, a changed built-in.
  void use_folder() {
    start();
    serve();
    for (const char* id : {"first", "second"})
      create_ok(std::string(R"({"id":")") + id + R"(","name":"n","preset_agent_type":"codex"})");
    ASSERT_EQ(request("PUT", "/api/assistants/cowork", R"({"preset_agent_type":"codex"})").status, 200);
  }

  // A start while another connection holds the database's write lock (a
  // write the start asked for would fail it at the busy timeout); the round
  // trips its bootstrap made to the database.
  std::uint64_t start_under_a_held_write_lock() {
    DatabaseWriteLock lock(db->path());
    build_service();
    const auto before = db->works_submitted();
    auto done = run(service->bootstrap_assistant_storage());
    EXPECT_TRUE(done) << done.error().to_string();
    return db->works_submitted() - before;
  }

  void legacy_row(const std::string& id, const std::string& prompts = "[]",
                  const std::string& skills = "[]") {
    exec(
        "INSERT INTO assistants (id, name, preset_agent_type, enabled_skills, prompts, name_i18n, "
        "created_at, "
        "updated_at) VALUES (?, ?, 'gemini', ?, ?, '{\"fr-FR\":\"x\"}', 1, 1)",
        id, "Legacy " + id, skills, prompts);
  }
  void legacy_override(const std::string& id, int enabled, int sort_order, const char* agent) {
    exec(
        "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, preset_agent_type, "
        "last_used_at, "
        "updated_at) VALUES (?, ?, ?, ?, 42, 1)",
        id, enabled, sort_order, agent ? std::optional<std::string>(agent) : std::nullopt);
  }
  // A definition of source "builtin", live unless `deleted`.
  void builtin_definition(const std::string& definition_id, const std::string& key, bool deleted,
                          std::optional<std::string> source_ref) {
    exec(
        "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, source_ref, "
        "name, "
        "agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
        "default_skills_mode, "
        "default_mcps_mode, created_at, updated_at, deleted_at) VALUES (?, ?, 'builtin', 'system', ?, 'B', "
        "'mirbex', 'none', 'auto', 'auto', 'fixed', 'auto', 1, 1, ?)",
        definition_id, key, source_ref, deleted ? std::optional<std::int64_t>(5) : std::nullopt);
  }
  void overlay_and_preference(const std::string& definition_id) {
    exec(
        "INSERT INTO assistant_overlays (definition_id, enabled, sort_order, created_at, updated_at) VALUES "
        "(?, 1, "
        "0, 1, 1)",
        definition_id);
    exec(
        "INSERT INTO assistant_preferences (definition_id, last_skill_ids, last_disabled_builtin_skill_ids, "
        "last_mcp_ids, created_at, updated_at) VALUES (?, '[]', '[]', '[]', 1, 1)",
        definition_id);
  }
};

TEST_F(Bootstrap, AFirstStartWritesOneSystemDefinitionPerShippedAssistant) {
  start();
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM assistant_definitions WHERE source = 'builtin' AND owner_type = 'system' "
          "AND deleted_at IS NULL AND definition_id LIKE 'asstdef\\_%' ESCAPE '\\' AND default_model_mode = "
          "'auto' AND default_model_value IS NULL AND default_permission_mode = 'auto' AND "
          "default_skills_mode = 'fixed' AND default_mcps_mode = 'auto' AND default_mcp_ids = '[]' AND "
          "rule_resource_type = 'builtin_asset' AND avatar_type = 'builtin_asset'"),
      13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE enabled = 1 AND sort_order = 0 AND "
                  "preset_agent_type IS NULL"),
            13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants"), 0);
  const auto listed = run(service->list()).value();
  EXPECT_EQ(listed.size(), 13u);
  // A second start finds the same definitions.
  const auto first_id =
      text("SELECT definition_id FROM assistant_definitions WHERE assistant_key = 'cowork'");
  start();
  EXPECT_EQ(text("SELECT definition_id FROM assistant_definitions WHERE assistant_key = 'cowork'"), first_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions"), 13);
}

TEST_F(Bootstrap, ARestartOverUnchangedDataKeepsTheListInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(use_folder());
  const auto ids = [&] {
    std::vector<std::string> out;
    const auto listed = run(service->list());
    for (const auto& item : listed.value()) out.push_back(item.id);
    return out;
  };
  const auto stamps = [&] {
    return text(
        "SELECT group_concat(assistant_key || '@' || updated_at, ' ') FROM (SELECT * FROM "
        "assistant_definitions ORDER BY assistant_key)");
  };
  const auto before = ids();
  const auto stamped = stamps();
  // A restart a moment later: nothing changed, so nothing is written again.
  const auto latest = count("SELECT MAX(updated_at) FROM assistant_definitions");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return mirbex::common::now_ms() > latest; }));
  start();
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(stamps(), stamped);
}

// A start on a folder in use (built-ins settled, user assistants, a changed
// built-in, an override an older version wrote) commits nothing: an outside
// connection's data version stays where it was.
TEST_F(Bootstrap, AStartOnAUsedFolderCommitsNothing) {
  ASSERT_NO_FATAL_FAILURE(use_folder());
  // The overrides a start mirrors are carried into overlays by the next one.
  start();
  start();
  exec("UPDATE assistant_overrides SET enabled = 0, sort_order = 3 WHERE assistant_id = 'cowork'");
  start();
  const auto cowork = [&] {
    return text(
        "SELECT v.enabled || ':' || v.sort_order || ' ' || o.enabled || ':' || o.sort_order FROM "
        "assistant_overrides v JOIN assistant_definitions d ON d.assistant_key = v.assistant_id JOIN "
        "assistant_overlays o USING (definition_id) WHERE v.assistant_id = 'cowork'");
  };
  EXPECT_EQ(cowork(), "0:3 0:3");

  auto outside = mirbex::db::Connection::open(mirbex::db::ConnectOptions{.path = db->path()});
  ASSERT_TRUE(outside) << outside.error().to_string();
  const auto version = [&] {
    auto v = outside->query_scalar<std::int64_t>("PRAGMA data_version");
    EXPECT_TRUE(v && *v) << (v ? "no value" : v.error().to_string());
    return v && *v ? **v : -1;
  };
  const auto before = version();
  // Any commit moves the version.
  exec("CREATE TABLE commit_probe (x INTEGER)");
  const auto moved = version();
  ASSERT_NE(moved, before);
  start();
  EXPECT_EQ(version(), moved);
  EXPECT_EQ(cowork(), "0:3 0:3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides"), 15);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overlays"), 15);
}

// A start on a folder in use reads the assistant tables in one round trip
// for all the built-ins and user assistants, and asks for no write: it runs
// whole while another connection holds the database's write lock.
TEST_F(Bootstrap, AStartOnAUsedFolderReadsTheTablesOnceAndAsksForNoWrite) {
  ASSERT_NO_FATAL_FAILURE(use_folder());
  // The overrides a start mirrors are carried into overlays by the next one.
  start();
  start();
  const auto listed = run(service->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 15u);

  // The tables' one read and the marketplace's one listing of its installs
  // (its switch-off of revoked assistants looks at the same list).
  EXPECT_EQ(start_under_a_held_write_lock(), 2u);
  EXPECT_TRUE(service->is_builtin("cowork"));
  EXPECT_FALSE(service->is_builtin("first"));
}

// The marketplace's pass over its install records: a record whose
// assistant is gone is dropped, the enabled assistant of a revoked one is
// switched off (the switch-off looks at the records the pass left), and a
// record in order is left as it is.
TEST_F(Bootstrap, TheMarketplacePassDropsOrphanRecordsAndSwitchesOffRevokedAssistants) {
  ASSERT_NO_FATAL_FAILURE(use_folder());
  const auto install = [this](const std::string& key, const std::string& status) {
    exec(
        "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
        "tier, author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, "
        "installed_at, updated_at, status, rule_locales) VALUES ('assistant', ?, ?, '1', 'aa', 1, "
        "'community', 'a', 'A', 1, 1, 1, 1, 1, ?, '')",
        key + "-item", key, status);
  };
  install("first", "revoked");
  install("second", "active");
  install("gone", "revoked");
  const auto enabled = [this](const std::string& key) {
    return count(
        "SELECT COUNT(*) FROM assistant_definitions d LEFT JOIN assistant_overlays o USING (definition_id) "
        "WHERE d.assistant_key = ? AND d.deleted_at IS NULL AND COALESCE(o.enabled, 1) = 1",
        key);
  };
  ASSERT_EQ(enabled("first"), 1);
  LogCapture logs("mirbex_assistant::service::market");
  build_service();
  auto done = run(service->bootstrap_assistant_storage());
  ASSERT_TRUE(done) << done.error().to_string();

  EXPECT_EQ(count("SELECT COUNT(*) FROM market_installs WHERE assistant_key = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM market_installs WHERE assistant_key IN ('first', 'second')"), 2);
  EXPECT_EQ(enabled("first"), 0);
  EXPECT_EQ(enabled("second"), 1);
  EXPECT_TRUE(logs.contains("dropped a marketplace install record whose assistant does not exist"));
  EXPECT_TRUE(logs.contains("disabled a revoked marketplace assistant that was enabled"));
  // The dropped record is not looked at again by the switch-off.
  EXPECT_FALSE(logs.contains("failed to disable a revoked marketplace assistant"));
}

// A first start over many legacy rows writes one definition a row and reads
// the tables a fixed number of times, whatever the count (a read a row made
// the migration quadratic); the definitions are all there, and once the next
// start has carried the mirrored overrides over, a start writes nothing.
TEST_F(Bootstrap, AMigrationOfManyLegacyRowsReadsTheTablesAFixedNumberOfTimes) {
  start();
  constexpr int kRows = 60;
  for (int i = 0; i < kRows; ++i) legacy_row("user-" + std::to_string(i));
  build_service();
  const auto before = db->works_submitted();
  auto done = run(service->bootstrap_assistant_storage());
  ASSERT_TRUE(done) << done.error().to_string();
  const auto trips = db->works_submitted() - before;
  EXPECT_GE(trips, static_cast<std::uint64_t>(kRows));
  EXPECT_LE(trips, static_cast<std::uint64_t>(kRows) + 12u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE source = 'user' AND deleted_at IS NULL"),
            kRows);
  // The overrides it mirrored are carried into overlays by the next start;
  // after that a start writes nothing.
  start();
  EXPECT_LE(start_under_a_held_write_lock(), 2u);
}

// One start whose every step has something to write (a stored built-in
// unlike the shipped one, a user's row and an override changed by an older
// version) writes it all: the next start finds nothing left to write.
TEST_F(Bootstrap, AStartThatWritesInEveryStepLeavesNothingForTheNext) {
  ASSERT_NO_FATAL_FAILURE(use_folder());
  start();
  start();
  const auto shipped = service->builtin().find("word-creator");
  ASSERT_NE(shipped, nullptr);
  // Kept by value: the next start makes a new service, and the registry the
  // record belongs to goes with the old one.
  const std::string shipped_name = shipped->name;
  exec("UPDATE assistant_definitions SET name = 'Stale' WHERE assistant_key = 'word-creator'");
  exec("UPDATE assistants SET name = 'Renamed elsewhere', updated_at = 7 WHERE id = 'first'");
  exec("UPDATE assistant_overrides SET enabled = 0, sort_order = 3 WHERE assistant_id = 'cowork'");
  start();

  EXPECT_EQ(text("SELECT name FROM assistant_definitions WHERE assistant_key = 'word-creator'"),
            shipped_name);
  EXPECT_EQ(text("SELECT name FROM assistant_definitions WHERE assistant_key = 'first'"),
            "Renamed elsewhere");
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'first'"), "Renamed elsewhere");
  EXPECT_NE(count("SELECT updated_at FROM assistants WHERE id = 'first'"), 7);
  EXPECT_EQ(
      text("SELECT v.enabled || ':' || v.sort_order || ' ' || o.enabled || ':' || o.sort_order FROM "
           "assistant_overrides v JOIN assistant_definitions d ON d.assistant_key = v.assistant_id JOIN "
           "assistant_overlays o USING (definition_id) WHERE v.assistant_id = 'cowork'"),
      "0:3 0:3");
  EXPECT_FALSE(run(service->get("cowork"))->enabled);

  EXPECT_LE(start_under_a_held_write_lock(), 3u);
}

TEST_F(Bootstrap, UserDefaultsOfABuiltInSurviveWhileTheManifestIsWrittenAgain) {
  start(registry_of(builtin_record("b", R"("prompts":["old"],"rule_file":"r/{locale}.md","avatar":"  ")")));
  mirbex::api_types::assistant::UpdateAssistantRequest update;
  update.preset_agent_type = "mirbex";
  update.defaults.emplace();
  update.defaults->model = mirbex::api_types::assistant::AssistantDefaultScalarRequest{"fixed", "gpt-x"};
  ASSERT_TRUE(run(service->update("b", update)));

  start(registry_of(builtin_record("b", R"("prompts":["new"])")));
  EXPECT_EQ(text("SELECT default_model_mode || ':' || default_model_value FROM assistant_definitions"),
            "fixed:gpt-x");
  EXPECT_EQ(text("SELECT recommended_prompts FROM assistant_definitions"), R"(["new"])");
  EXPECT_EQ(text("SELECT rule_resource_type FROM assistant_definitions"), "none");
  EXPECT_EQ(text("SELECT rule_resource_ref FROM assistant_definitions"), std::nullopt);
  EXPECT_EQ(text("SELECT avatar_type FROM assistant_definitions"), "none");
}

TEST_F(Bootstrap, LegacyRowsAndOverridesAreCarriedIntoTheUnifiedTables) {
  legacy_row("writer", R"([ "hi" ])", R"([ "docx" ])");
  legacy_override("writer", 0, 7, "codex");
  legacy_override("word-creator", 0, 3, nullptr);
  legacy_override("ghost", 1, 0, nullptr);
  legacy_row("game-3d");  // a retired built-in's id
  LogCapture log("mirbex_assistant::service", spdlog::level::warn);
  start();

  EXPECT_EQ(
      text("SELECT source || '/' || owner_type || '/' || recommended_prompts || '/' || default_skill_ids || "
           "'/' || name_i18n || '/' || rule_resource_type FROM assistant_definitions WHERE assistant_key = "
           "'writer'"),
      R"(user/user/["hi"]/["docx"]/{}/user_file)");
  const auto writer = run(service->get("writer")).value();
  EXPECT_FALSE(writer.enabled);
  EXPECT_EQ(writer.sort_order, 7);
  EXPECT_EQ(writer.preset_agent_type, "codex");
  EXPECT_EQ(writer.last_used_at, 42);
  EXPECT_FALSE(run(service->get("word-creator"))->enabled);
  // The override without a definition is kept and named in a warning; the
  // retired id gets no definition and its legacy row stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'ghost'"), 1);
  EXPECT_EQ(log.count("skip syncing assistant override without unified definition assistant_id=ghost"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'game-3d'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'game-3d'"), 1);
  // The mirror: the user row rewritten from its definition, compact lists.
  EXPECT_EQ(text("SELECT prompts FROM assistants WHERE id = 'writer'"), R"(["hi"])");
}

TEST_F(Bootstrap, AUserAssistantWithABuiltInIdKeepsItAndTheBuiltInStaysHidden) {
  legacy_row("cowork");
  LogCapture log("mirbex_assistant::service", spdlog::level::warn);
  start();
  EXPECT_EQ(log.count("a user assistant holds the id of a built-in assistant; the built-in stays hidden "
                      "assistant_id=cowork"),
            1)
      << log.text();
  EXPECT_EQ(
      text("SELECT source FROM assistant_definitions WHERE assistant_key = 'cowork' AND deleted_at IS NULL"),
      "user");
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'cowork'"), "Legacy cowork");
  EXPECT_FALSE(service->is_builtin("cowork"));
  EXPECT_EQ(run(service->get("cowork"))->name, "Legacy cowork");

  // Later starts keep it so, and the assistant is the user's to change and delete.
  start();
  EXPECT_EQ(
      text("SELECT source FROM assistant_definitions WHERE assistant_key = 'cowork' AND deleted_at IS NULL"),
      "user");
  mirbex::api_types::assistant::UpdateAssistantRequest rename;
  rename.name = "Mine";
  EXPECT_EQ(run(service->update("cowork", rename))->name, "Mine");
  EXPECT_TRUE(run(service->delete_assistant("cowork")));
}

TEST_F(Bootstrap, AUserRowABuiltInsIdGotBesideItsDefinitionIsKept) {
  start();
  ASSERT_TRUE(service->is_builtin("cowork"));
  // An older version, run on this data folder, wrote a user assistant of
  // that id into the table it knows.
  legacy_row("cowork");
  start();
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'cowork'"), "Legacy cowork");
  EXPECT_EQ(
      text("SELECT source FROM assistant_definitions WHERE assistant_key = 'cowork' AND deleted_at IS NULL"),
      "user");
  EXPECT_FALSE(service->is_builtin("cowork"));
  EXPECT_EQ(run(service->get("cowork"))->name, "Legacy cowork");
  // The other built-ins are untouched.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE source = 'builtin' AND deleted_at IS NULL"),
      12);
}

TEST_F(Bootstrap, ALegacyListThatIsNotJsonStopsTheStart) {
  legacy_row("broken", "not json");
  build_service();
  auto done = run(service->bootstrap_assistant_storage());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), AssistantError::Kind::Internal);
  EXPECT_TRUE(done.error().message().starts_with("decode list: ")) << done.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'broken'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'broken'"), 1);
}

TEST_F(Bootstrap, UnshippedBuiltInsOnTheRetiredListAreRetiredWithTheirRows) {
  builtin_definition("d-retired", "game-3d", false, "game-3d");
  overlay_and_preference("d-retired");
  legacy_override("game-3d", 1, 0, nullptr);
  builtin_definition("d-missing", "gone", false, std::nullopt);
  builtin_definition("d-old", "moltbook", true, "moltbook");
  overlay_and_preference("d-old");
  builtin_definition("d-cased", "Game-3D", false, "Game-3D");
  LogCapture log("mirbex_assistant::service::retirement", spdlog::level::info);
  start(registry_of(builtin_record("kept")));

  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE definition_id = 'd-retired' AND deleted_at IS "
            "NOT NULL"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overlays WHERE definition_id IN ('d-retired', 'd-old')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences WHERE definition_id IN ('d-retired', 'd-old')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'game-3d'"), 0);
  EXPECT_EQ(log.count("retired built-in assistant that is no longer shipped assistant_id=game-3d "
                      "definition_id=d-retired"),
            1)
      << log.text();
  EXPECT_EQ(log.count("removed leftover rows of a retired built-in assistant assistant_id=moltbook"), 1);
  // Not on the list (exactly): warned about and left live.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE definition_id IN ('d-missing', 'd-cased') AND "
            "deleted_at IS NULL"),
      2);
  EXPECT_EQ(
      log.count("built-in assistant is missing from the manifest but not on the retired list; leaving it "
                "untouched assistant_id=gone definition_id=d-missing"),
      1);

  // The next start finds nothing more to clean for the retired rows.
  log.clear();
  start(registry_of(builtin_record("kept")));
  EXPECT_EQ(log.count("retired built-in"), 0);
  EXPECT_EQ(log.count("removed leftover rows"), 0);
  EXPECT_EQ(log.count("leaving it untouched"), 2);
}

TEST_F(Bootstrap, ASoftDeletedBuiltInRowLeavesTheLegacyOverrideOfALiveKeyAlone) {
  builtin_definition("d-old", "story-roleplay", true, "story-roleplay");
  overlay_and_preference("d-old");
  legacy_row("story-roleplay");
  legacy_override("story-roleplay", 0, 2, nullptr);
  start(registry_of(builtin_record("kept")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overlays WHERE definition_id = 'd-old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'story-roleplay'"), 1);
}

TEST_F(Bootstrap, AnEmptyRegistryRetiresNothing) {
  builtin_definition("d-retired", "game-3d", false, "game-3d");
  legacy_row("writer");
  LogCapture log("mirbex_assistant::service::retirement", spdlog::level::info);
  start(registry_of(""));
  EXPECT_EQ(log.text(),
            "error built-in assistant registry is empty; skipping the retirement of built-in assistants\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE deleted_at IS NULL"), 2);
}

// Older versions stored ids of any length; the length rule of new ids does
// not lock such an assistant away. A file name that cannot fit is refused
// when it would be written.
TEST_F(Bootstrap, AStoredIdLongerThanNewIdsMayBeIsServedAndEdited) {
  const std::string id = "legacy-" + std::string(203, 'x');       // 210 bytes
  const std::string longest = "legacy-" + std::string(240, 'y');  // 247: "{id}.en-US.md" cannot fit
  legacy_row(id);
  legacy_row(longest);
  start();
  serve();

  const auto list = body_of(request("GET", "/api/assistants"))["data"];
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& a) { return a["id"] == id; }), 1);
  for (const std::string& target : {id, id + "?locale=en-US", longest + "?locale=en-US"}) {
    const auto detail = request("GET", "/api/assistants/" + target);
    EXPECT_EQ(detail.status, 200) << target.substr(0, 20) << " " << detail.body;
  }
  EXPECT_EQ(request("PUT", "/api/assistants/" + id, R"({"name":"Renamed"})").status, 200);
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = ?", id), "Renamed");
  EXPECT_EQ(request("PATCH", "/api/assistants/" + id + "/state", R"({"enabled":false})").status, 200);

  // Its rule file in a language is written and read back.
  auto written = run(service->write_rule(id, std::string("en-US"), "be brief"));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_file(rules() / (id + ".en-US.md")), "be brief");
  EXPECT_EQ(run(service->read_rule(id, std::string("en-US"))).value(), "be brief");
  // One whose name cannot be held is refused as the id's fault, not the server's.
  auto refused = run(service->write_rule(longest, std::string("en-US"), "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_api_error().status(), 400);
  EXPECT_EQ(refused.error().to_api_error().public_message(),
            "Invalid assistant id: too long for the name of its file");
  EXPECT_TRUE(run(service->write_rule(longest, std::nullopt, "plain")));

  // New ids keep the limit; the stored one is taken as present.
  const auto imported = body_of(request(
      "POST", "/api/assistants/import",
      R"({"assistants":[{"id":")" + id + R"(","name":"n","preset_agent_type":"codex"},)" + R"({"id":")" +
          std::string(201, 'z') + R"(","name":"n","preset_agent_type":"codex"}]})"))["data"];
  EXPECT_EQ(imported["skipped"], 1) << imported;
  ASSERT_EQ(imported["errors"].size(), 1u) << imported;
  EXPECT_EQ(imported["errors"][0]["error"],
            "Bad request: Invalid assistant id: must not be longer than 200 bytes");

  EXPECT_EQ(request("DELETE", "/api/assistants/" + id).status, 200);
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] { return count("SELECT COUNT(*) FROM assistants WHERE id = ?", id) == 0; }));
  EXPECT_FALSE(std::filesystem::exists(rules() / (id + ".en-US.md")));
}

}  // namespace
