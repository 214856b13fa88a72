// The assistant repositories on a real database file: definitions with their
// three identities and soft deletion, overlays and preferences, the legacy
// tables and the mirror that rewrites them from a definition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::error_of;
using testing::run_to_end;
using testing::value_of;
using namespace std::string_literals;

UpsertAssistantDefinitionParams definition(std::string id, std::string key,
                                           std::optional<std::string> source_ref = std::nullopt,
                                           std::string source = "user") {
  return {
      .definition_id = std::move(id),
      .assistant_key = std::move(key),
      .source = std::move(source),
      .owner_type = "user",
      .source_ref = std::move(source_ref),
      .source_version = "1",
      .source_hash = "h",
      .name = "Helper",
      .name_i18n = R"({"de":"Helfer"})",
      .description = "helps",
      .description_i18n = "{}",
      .avatar_type = "emoji",
      .avatar_value = "*",
      .agent_backend = "gemini",
      .rule_resource_type = "inline",
      .rule_resource_ref = std::nullopt,
      .rule_inline_content = "be kind",
      .recommended_prompts = R"(["hi"])",
      .recommended_prompts_i18n = "{}",
      .default_model_mode = "fixed",
      .default_model_value = "model-1",
      .default_permission_mode = "auto",
      .default_permission_value = std::nullopt,
      .default_skills_mode = "auto",
      .default_skill_ids = R"(["s1"])",
      .custom_skill_names = "[]",
      .default_disabled_builtin_skill_ids = "  ",
      .default_mcps_mode = "auto",
      .default_mcp_ids = "[]",
  };
}

class AssistantRepositories : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    definitions_.emplace(*db_);
    overlays_.emplace(*db_);
    preferences_.emplace(*db_);
    assistants_.emplace(*db_);
    overrides_.emplace(*db_);
  }

  AssistantDefinitionRow upserted(UpsertAssistantDefinitionParams params) {
    auto row = run_to_end(definitions_->upsert(std::move(params)));
    EXPECT_TRUE(row) << row.error().to_string();
    return row.value_or(AssistantDefinitionRow{});
  }
  std::int64_t rows(const char* table) { return count(std::string("SELECT count(*) FROM ") + table); }

  std::optional<SqliteAssistantDefinitionRepository> definitions_;
  std::optional<SqliteAssistantOverlayRepository> overlays_;
  std::optional<SqliteAssistantPreferenceRepository> preferences_;
  std::optional<SqliteAssistantRepository> assistants_;
  std::optional<SqliteAssistantOverrideRepository> overrides_;
};

// ---- definitions ----

TEST_F(AssistantRepositories, DefinitionIsStoredAsGivenAndFoundByEachIdentity) {
  EXPECT_TRUE(value_of(definitions_->list()).empty());
  const auto row = upserted(definition("d1", "k1", "ref-1"));
  EXPECT_EQ(row.default_disabled_builtin_skill_ids, "  ");  // stored unchanged
  EXPECT_EQ(row.rule_inline_content, "be kind");
  EXPECT_GT(row.created_at, 0);
  EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_EQ(row.deleted_at, std::nullopt);
  EXPECT_EQ(run_to_end(definitions_->get_by_key("k1")).value(), row);
  EXPECT_EQ(run_to_end(definitions_->get_by_definition_id("d1")).value(), row);
  EXPECT_EQ(run_to_end(definitions_->get_by_source_ref("user", "ref-1")).value(), row);
  EXPECT_EQ(run_to_end(definitions_->get_by_source_ref("builtin", "ref-1")).value(), std::nullopt);
}

TEST_F(AssistantRepositories, SoftDeletedDefinitionIsSeenOnlyByTheListOfItsSource) {
  upserted(definition("d1", "k1", "ref-1"));
  upserted(definition("d2", "k2"));
  ASSERT_TRUE(run_to_end(definitions_->soft_delete("d1", 555)).value());
  EXPECT_FALSE(run_to_end(definitions_->soft_delete("d1", 666)).value());
  EXPECT_FALSE(run_to_end(definitions_->soft_delete("none", 1)).value());

  EXPECT_EQ(value_of(definitions_->list()).size(), 1u);
  EXPECT_EQ(value_of(definitions_->list_keys()), std::vector<std::string>{"k2"});
  EXPECT_EQ(run_to_end(definitions_->get_by_key("k1")).value(), std::nullopt);
  EXPECT_EQ(run_to_end(definitions_->get_by_definition_id("d1")).value(), std::nullopt);
  EXPECT_EQ(run_to_end(definitions_->get_by_source_ref("user", "ref-1")).value(), std::nullopt);
  const auto all = value_of(definitions_->list_by_source_with_deleted("user"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].definition_id, "d1");
  EXPECT_EQ(all[0].deleted_at, 555);  // the first deletion stays
  EXPECT_TRUE(value_of(definitions_->list_by_source_with_deleted("builtin")).empty());

  // The key and the origin are free again for a new live definition.
  const auto successor = upserted(definition("d3", "k1", "ref-1"));
  EXPECT_EQ(run_to_end(definitions_->get_by_key("k1")).value(), successor);
  EXPECT_EQ(rows("assistant_definitions"), 3);
}

TEST_F(AssistantRepositories, LiveIdentityClashesAreRefusedAndChangeNothing) {
  upserted(definition("d1", "k1", "ref-1"));
  struct Case {
    const char* name;
    UpsertAssistantDefinitionParams params;
  };
  auto bad_mode = definition("d9", "k9");
  bad_mode.default_mcps_mode = "Fixed";
  const Case cases[] = {
      {"a new definition with a live key", definition("d2", "k1")},
      {"a new definition with a live origin", definition("d2", "k2", "ref-1")},
      {"a source outside the three", definition("d2", "k2", std::nullopt, "imported")},
      {"a mode outside auto and fixed", bad_mode},
  };
  const auto before = value_of(definitions_->list_by_source_with_deleted("user"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = error_of(run_to_end(definitions_->upsert(c.params)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_query()) << error->to_string();
  }
  EXPECT_EQ(value_of(definitions_->list_by_source_with_deleted("user")), before);

  // The same reference under another source, and several live rows without one, are fine.
  upserted(definition("d3", "k3", "ref-1", "builtin"));
  upserted(definition("d4", "k4"));
  upserted(definition("d5", "k5"));
}

TEST_F(AssistantRepositories, UpsertOfAStoredIdRevivesItKeepingItsCreationTime) {
  upserted(definition("d1", "k1"));
  exec("UPDATE assistant_definitions SET created_at = 7, updated_at = 7");
  ASSERT_TRUE(run_to_end(definitions_->soft_delete("d1", 100)).value());
  auto changed = definition("d1", "k1-renamed");
  changed.description = std::nullopt;
  const auto revived = upserted(changed);
  EXPECT_EQ(revived.created_at, 7);
  EXPECT_GT(revived.updated_at, 7);
  EXPECT_EQ(revived.deleted_at, std::nullopt);
  EXPECT_EQ(revived.assistant_key, "k1-renamed");
  EXPECT_EQ(revived.description, std::nullopt);

  // Reviving a row whose key a live row has taken since is refused.
  ASSERT_TRUE(run_to_end(definitions_->soft_delete("d1", 200)).value());
  upserted(definition("d2", "k1-renamed"));
  EXPECT_TRUE(run_to_end(definitions_->upsert(changed)).error().is_query());
}

TEST_F(AssistantRepositories, DefinitionsAreListedMostRecentlyUpdatedFirst) {
  for (const char* id : {"a", "b", "c"}) upserted(definition(id, std::string("k") + id));
  exec(
      "UPDATE assistant_definitions SET updated_at = CASE definition_id WHEN 'a' THEN 2 WHEN 'b' THEN 3 ELSE "
      "1 END");
  std::vector<std::string> ids;
  for (const auto& row : value_of(definitions_->list())) ids.push_back(row.definition_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

// ---- overlays and preferences ----

TEST_F(AssistantRepositories, OverlayUpsertReplacesTheWholeState) {
  upserted(definition("d1", "k1"));
  auto first = run_to_end(overlays_->upsert({"d1", false, 4, "codex", 50}));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first.value(),
            (AssistantOverlayRow{"d1", false, 4, "codex", 50, first->created_at, first->created_at}));
  exec("UPDATE assistant_overlays SET created_at = 3, updated_at = 3");

  const auto second = run_to_end(overlays_->upsert({"d1", true, 4, std::nullopt, std::nullopt})).value();
  EXPECT_EQ(second.agent_backend_override, std::nullopt);  // absent clears
  EXPECT_EQ(second.last_used_at, std::nullopt);
  EXPECT_EQ(second.created_at, 3);
  EXPECT_GT(second.updated_at, 3);
  EXPECT_EQ(run_to_end(overlays_->get("d1")).value(), second);

  // An overlay needs its definition; a soft-deleted definition keeps it.
  EXPECT_TRUE(
      run_to_end(overlays_->upsert({"none", true, 0, std::nullopt, std::nullopt})).error().is_query());
  ASSERT_TRUE(run_to_end(definitions_->soft_delete("d1", 9)).value());
  EXPECT_TRUE(run_to_end(overlays_->get("d1")).value());
  EXPECT_TRUE(run_to_end(overlays_->remove("d1")).value());
  EXPECT_FALSE(run_to_end(overlays_->remove("d1")).value());
}

TEST_F(AssistantRepositories, OverlaysAreListedBySortOrderThenLeastRecentlyChanged) {
  for (const char* id : {"a", "b", "c", "d"}) {
    upserted(definition(id, std::string("k") + id));
    ASSERT_TRUE(run_to_end(overlays_->upsert({id, true, id[0] == 'c' ? 0 : 1, std::nullopt, std::nullopt})));
  }
  exec(
      "UPDATE assistant_overlays SET updated_at = CASE definition_id WHEN 'a' THEN 9 WHEN 'b' THEN 5 ELSE 7 "
      "END");
  std::vector<std::string> ids;
  for (const auto& row : value_of(overlays_->list())) ids.push_back(row.definition_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST_F(AssistantRepositories, PreferencesAreStoredUnchangedAndReplacedWhole) {
  upserted(definition("d1", "k1"));
  const auto first = run_to_end(preferences_->upsert({"d1", "m1", "yolo", "", "[]", R"(["x"])"})).value();
  EXPECT_EQ(first.last_skill_ids, "");  // no "[]" put in its place
  EXPECT_EQ(first.last_mcp_ids, R"(["x"])");
  exec("UPDATE assistant_preferences SET created_at = 3");
  const auto second =
      run_to_end(preferences_->upsert({"d1", std::nullopt, std::nullopt, "[1]", "[]", "[]"})).value();
  EXPECT_EQ(second.last_model_id, std::nullopt);
  EXPECT_EQ(second.last_skill_ids, "[1]");
  EXPECT_EQ(second.created_at, 3);
  EXPECT_EQ(run_to_end(preferences_->get("d1")).value(), second);
  EXPECT_TRUE(run_to_end(preferences_->remove("d1")).value());
  EXPECT_FALSE(run_to_end(preferences_->remove("d1")).value());
  EXPECT_EQ(run_to_end(preferences_->get("d1")).value(), std::nullopt);
}

// ---- legacy tables ----

CreateAssistantParams legacy(std::string id) {
  return {std::move(id), "Old", "claude", "d", "a", "[]", "[]", "[]", "[]", "[]", "{}", "{}", "{}"};
}

TEST_F(AssistantRepositories, LegacyAssistantIsCreatedOnceAndUpdatedByItsChanges) {
  const auto created = run_to_end(assistants_->create(legacy("a1"))).value();
  EXPECT_GT(created.created_at, 0);
  EXPECT_EQ(created.updated_at, created.created_at);
  EXPECT_EQ(run_to_end(assistants_->get("a1")).value(), created);
  auto again = error_of(run_to_end(assistants_->create(legacy("a1"))));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_conflict());
  EXPECT_EQ(again->to_string(), "Duplicate record: Assistant with id 'a1' already exists");

  exec("UPDATE assistants SET created_at = 1, updated_at = 1");
  auto renamed = run_to_end(assistants_->update("a1", {.name = "New"})).value().value();
  auto expected = created;
  expected.name = "New";
  expected.created_at = 1;
  expected.updated_at = renamed.updated_at;
  EXPECT_GT(renamed.updated_at, 1);
  EXPECT_EQ(renamed, expected);
  EXPECT_EQ(run_to_end(assistants_->get("a1")).value(), expected);

  const auto cleared =
      run_to_end(
          assistants_->update("a1", {.description = UpdateAssistantParams::Nullable<std::string>::null(),
                                     .models = R"(["m"])"s}))
          .value()
          .value();
  EXPECT_EQ(cleared.description, std::nullopt);
  EXPECT_EQ(cleared.models, R"(["m"])");
  EXPECT_EQ(cleared.avatar, "a");
  EXPECT_EQ(run_to_end(assistants_->update("none", {.name = "x"})).value(), std::nullopt);
  EXPECT_EQ(rows("assistants"), 1);
  EXPECT_EQ(value_of(assistants_->list_ids()), std::vector<std::string>{"a1"});
}

TEST_F(AssistantRepositories, LegacyUpsertKeepsCreationTimeAndListsNewestFirst) {
  ASSERT_TRUE(run_to_end(assistants_->create(legacy("a1"))));
  exec("UPDATE assistants SET created_at = 1, updated_at = 1");
  auto params = legacy("a1");
  params.description = std::nullopt;
  const auto stored = run_to_end(assistants_->upsert(params)).value();
  EXPECT_EQ(stored.created_at, 1);
  EXPECT_GT(stored.updated_at, 1);
  EXPECT_EQ(stored.description, std::nullopt);
  ASSERT_TRUE(run_to_end(assistants_->upsert(legacy("a2"))));
  exec("UPDATE assistants SET updated_at = 0 WHERE id = 'a1'");
  const auto all = value_of(assistants_->list());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a2");
  EXPECT_TRUE(run_to_end(assistants_->remove("a1")).value());
  EXPECT_FALSE(run_to_end(assistants_->remove("a1")).value());
}

TEST_F(AssistantRepositories, OverrideUpsertKeepsWhatTheChangeLeavesOut) {
  using Type = common::record::TriState<std::string>;
  const auto first = run_to_end(overrides_->upsert({"k", false, 2, std::nullopt, Type()})).value();
  EXPECT_EQ(first, (AssistantOverrideRow{"k", false, 2, std::nullopt, std::nullopt, first.updated_at}));

  struct Case {
    const char* name;
    UpsertAssistantOverrideParams change;
    std::optional<std::int64_t> last_used_at;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"last use and type set", {"k", true, 1, 40, Type("codex"s)}, 40, "codex"},
      {"both left out: kept", {"k", true, 1, std::nullopt, Type()}, 40, "codex"},
      {"type given empty: cleared", {"k", true, 3, 50, Type::null()}, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = run_to_end(overrides_->upsert(c.change)).value();
    EXPECT_EQ(row.enabled, c.change.enabled);
    EXPECT_EQ(row.sort_order, c.change.sort_order);
    EXPECT_EQ(row.last_used_at, c.last_used_at);
    EXPECT_EQ(row.preset_agent_type, c.type);
    EXPECT_EQ(run_to_end(overrides_->get("k")).value(), row);
  }
  EXPECT_TRUE(run_to_end(overrides_->remove("k")).value());
  EXPECT_FALSE(run_to_end(overrides_->remove("k")).value());
}

TEST_F(AssistantRepositories, OrphanOverridesAreDeletedAllButTheKeptOnes) {
  auto fill = [&] {
    exec("DELETE FROM assistant_overrides");
    for (const char* id : {"a", "b", "c", "d"})
      ASSERT_TRUE(run_to_end(overrides_->upsert({id, true, 0, std::nullopt, {}})));
  };
  fill();
  EXPECT_EQ(run_to_end(overrides_->delete_orphans({"a", "b", "zz"})).value(), 2u);
  std::vector<std::string> left;
  for (const auto& row : value_of(overrides_->get_all())) left.push_back(row.assistant_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
  fill();
  EXPECT_EQ(run_to_end(overrides_->delete_orphans({})).value(), 4u);
  EXPECT_EQ(rows("assistant_overrides"), 0);
}

// ---- mirror ----

TEST(NormalizeJsonArray, BlankOrMissingListsBecomeEmptyArrays) {
  EXPECT_EQ(normalize_json_array(std::nullopt), "[]");
  EXPECT_EQ(normalize_json_array(""), "[]");
  EXPECT_EQ(normalize_json_array(" \t\n"), "[]");
  EXPECT_EQ(normalize_json_array("\u3000\u00a0"), "[]");  // Unicode white space
  EXPECT_EQ(normalize_json_array(" [\"a\"] "), " [\"a\"] ");
  EXPECT_EQ(normalize_json_array("not json"), "not json");
}

TEST_F(AssistantRepositories, MirrorWritesTheLegacyRowsOfAUserAssistant) {
  auto params = definition("d1", "k1");
  params.recommended_prompts = "   ";
  const auto def = upserted(params);
  ASSERT_TRUE(run_to_end(rebuild_legacy_assistant_mirror(*db_, def, std::nullopt)));

  const AssistantRow expected{"k1",
                              "Helper",
                              "helps",
                              "*",
                              "gemini",
                              R"(["s1"])",
                              "[]",
                              "[]",
                              "[]",
                              R"(["model-1"])",
                              R"({"de":"Helfer"})",
                              "{}",
                              "{}",
                              def.created_at,
                              def.updated_at};
  EXPECT_EQ(run_to_end(assistants_->get("k1")).value(), expected);
  EXPECT_EQ(run_to_end(overrides_->get("k1")).value(),
            (AssistantOverrideRow{"k1", true, 0, std::nullopt, std::nullopt, def.updated_at}));

  // Mirroring again with an overlay replaces the override row whole and changes nothing else.
  ASSERT_TRUE(run_to_end(overrides_->upsert({"k1", true, 0, 99, "other"s})));
  const auto overlay = run_to_end(overlays_->upsert({"d1", false, 6, "codex", std::nullopt})).value();
  ASSERT_TRUE(run_to_end(rebuild_legacy_assistant_mirror(*db_, def, overlay)));
  ASSERT_TRUE(run_to_end(rebuild_legacy_assistant_mirror(*db_, def, overlay)));
  EXPECT_EQ(run_to_end(overrides_->get("k1")).value(),
            (AssistantOverrideRow{"k1", false, 6, std::nullopt, "codex", overlay.updated_at}));
  EXPECT_EQ(run_to_end(assistants_->get("k1")).value(), expected);
  EXPECT_EQ(rows("assistants"), 1);
}

TEST_F(AssistantRepositories, MirrorOfAnotherSourceRemovesItsLegacyAssistant) {
  ASSERT_TRUE(run_to_end(assistants_->create(legacy("k1"))));
  const auto def = upserted(definition("d1", "k1", std::nullopt, "builtin"));
  ASSERT_TRUE(run_to_end(rebuild_legacy_assistant_mirror(*db_, def, std::nullopt)));
  EXPECT_EQ(run_to_end(assistants_->get("k1")).value(), std::nullopt);
  EXPECT_TRUE(run_to_end(overrides_->get("k1")).value());
}

TEST_F(AssistantRepositories, MirroredModelsListOnlyAFixedModel) {
  struct Case {
    const char* mode;
    std::optional<std::string> value;
    const char* models;
  };
  const Case cases[] = {
      {"fixed", "m\"1", R"(["m\"1"])"}, {"fixed", "", R"([""])"}, {"auto", "m1", "[]"},
      {"fixed", std::nullopt, "[]"},    {"Fixed", "m1", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.value.value_or("(none)"));
    AssistantDefinitionRow def;
    def.assistant_key = "k";
    def.source = "user";
    def.name = "n";
    def.agent_backend = "gemini";
    def.default_model_mode = c.mode;
    def.default_model_value = c.value;
    ASSERT_TRUE(run_to_end(rebuild_legacy_assistant_mirror(*db_, def, std::nullopt)));
    EXPECT_EQ(run_to_end(assistants_->get("k")).value()->models, c.models);
  }
}

TEST_F(AssistantRepositories, MirrorStopsAtTheFirstFailingStatement) {
  ASSERT_TRUE(run_to_end(overrides_->upsert({"k1", false, 5, std::nullopt, {}})));
  const auto before = run_to_end(overrides_->get("k1")).value();
  const auto def = upserted(definition("d1", "k1"));
  exec(
      "CREATE TRIGGER refuse_assistant BEFORE INSERT ON assistants BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  auto failed = run_to_end(rebuild_legacy_assistant_mirror(*db_, def, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_query());
  EXPECT_EQ(run_to_end(overrides_->get("k1")).value(), before);
}

}  // namespace
}  // namespace mirbex::db
