// The CC Switch readers on fixture files under a test home folder: the
// provider selected for Claude, its variables and model labels; missing,
// corrupt and foreign files yield nothing; the database is never changed.

#include "mirbex/ai_agent/cc_switch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace cc_switch_tests {

using namespace mirbex;
using namespace mirbex::ai_agent::cc_switch;
using common::testing::LogCapture;
using Env = std::map<std::string, std::string>;

// Runs the two readers on files written into a temporary home folder. The settings file names a
// provider id, the database row with that id and app type holds a JSON text, and the env object in
// it supplies the variables; the model reader also uses a second settings file and a label table.
// The helpers write to the places CcSwitchPaths gives, so a test sets up its files first and calls
// a reader afterwards. The two parameterised fixtures inherit these helpers and run tables of
// cases through them.
class CcSwitchHome : public ::testing::Test {
 protected:
  common::testing::TempDir home{"cc-switch-home"};
  // Must stay below home: members are initialised in declaration order, and the paths are built
  // from home.path.
  CcSwitchPaths paths = CcSwitchPaths::from_home(home.path);

  // Creates the parent folders first, because ofstream does not. An existing file is replaced,
  // which lets a test select another provider midway. The stream is a temporary, so the text is
  // flushed and closed when the statement ends, before a reader opens the file.
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void settings(std::string_view text) { write(paths.settings_file, text); }
  void claude_settings(std::string_view text) { write(paths.claude_settings_file, text); }

  // A database as the outside tool keeps it: providers of several apps and
  // model labels.
  void database(
      const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>& providers,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& labels = {},
      bool with_pricing = true) {
    std::filesystem::create_directories(paths.database_file.parent_path());
    sqlite3* db = nullptr;
    // Creates the file if it is missing. A failed ASSERT leaves only this helper, not the test
    // that called it. The tables are made with plain CREATE TABLE, so call database() once per
    // test.
    ASSERT_EQ(sqlite3_open(paths.database_file.c_str(), &db), SQLITE_OK);
    exec(
        db,
        "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT, settings_config TEXT)");
    // Without this table a test covers a database that has no labels at all; labels must then be
    // empty, since the inserts below need the table.
    if (with_pricing) exec(db, "CREATE TABLE model_pricing (model_id TEXT, display_name TEXT)");
    for (const auto& [id, app, config] : providers) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO providers (id, app_type, settings_config) VALUES (?1, ?2, ?3)", -1,
                         &st, nullptr);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and -1 makes it read up to
      // the terminating null. Parameters count from 1.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, app.c_str(), -1, SQLITE_TRANSIENT);
      // A provider without a config is stored as SQL NULL, which differs from an empty text.
      if (config)
        sqlite3_bind_text(st, 3, config->c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, 3);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    for (const auto& [model, label] : labels) {
      sqlite3_stmt* st = nullptr;
      // Names no columns, so the values follow the column order of the CREATE TABLE above: model
      // id, then label.
      sqlite3_prepare_v2(db, "INSERT INTO model_pricing VALUES (?1, ?2)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, model.c_str(), -1, SQLITE_TRANSIENT);
      if (label)
        sqlite3_bind_text(st, 2, label->c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, 2);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    // Comes after each statement has been finalised, as sqlite3_close refuses to close a
    // connection that still has open statements.
    sqlite3_close(db);
  }
  // Returns void because ASSERT_EQ can only be used in a function that does.
  static void exec(sqlite3* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // Reads in binary mode so that the bytes compare exactly; a file that cannot be opened gives an
  // empty string.
  std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Only string values with something besides white space are kept, and kept unchanged: "  m-1 "
// retains its spaces, while NUM, BLANK, NIL and ARR drop out. Unknown settings keys do no harm,
// and the p2 row is ignored although it belongs to the same app.
TEST_F(CcSwitchHome, CurrentClaudeProviderVariablesExactlyAsStored) {
  settings(R"({"currentProviderClaude":"p1","currentProviderCodex":"x","other":[1,2]})");
  database(
      {{"p1", "claude",
        R"({"env":{"ANTHROPIC_MODEL":"  m-1 ","ANTHROPIC_BASE_URL":"http://127.0.0.1:9","NUM":3,"BLANK":"  ",
                "NIL":null,"ARR":["a"]},"model":"opus"})"},
       {"p2", "claude", R"({"env":{"ANTHROPIC_MODEL":"other"}})"}});
  LogCapture log("mirbex_ai_agent");
  EXPECT_EQ(read_claude_provider_env_with_paths(paths),
            (Env{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}, {"ANTHROPIC_MODEL", "  m-1 "}}));
  // The names are logged in sorted order, with ANTHROPIC_BASE_URL first although the config stores
  // it second.
  EXPECT_TRUE(log.contains(
      "cc-switch: provider env vars loaded provider_id=p1 keys=ANTHROPIC_BASE_URL,ANTHROPIC_MODEL"))
      << log.text();
  EXPECT_FALSE(log.contains("127.0.0.1")) << "values are never logged";
}

struct NothingCase {
  const char* name;
  std::optional<std::string> settings;  // none: no file
  bool with_database;
  // Unused when with_database is false.
  const char* config;  // settings_config of p1 (claude)
  const char* logged;  // the line expected, or "" for none
};

class CcSwitchNothing : public CcSwitchHome, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(CcSwitchNothing, YieldsAnEmptyMap) {
  const auto& c = GetParam();
  if (c.settings) settings(*c.settings);
  // The p9 row belongs to another app, so a case that selects p9 shows that the lookup matches the
  // app type as well as the id.
  if (c.with_database)
    database({{"p1", "claude", std::string(c.config)}, {"p9", "codex", R"({"env":{"A":"b"}})"}});
  // Starts after the files are written and before the read, so the captured text belongs to the
  // reader.
  LogCapture log("mirbex_ai_agent");
  EXPECT_TRUE(read_claude_provider_env_with_paths(paths).empty());
  // An empty expectation is strict: nothing at all may be captured. Otherwise it is enough that
  // the expected text occurs somewhere in the log.
  if (*c.logged == '\0')
    EXPECT_EQ(log.text(), "");
  else
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
}

// The cases separate silence from a logged reason. No settings file, a null id and a blank id mean
// that nothing is selected, and stay quiet; a broken file or a selected provider that cannot be
// used is logged. A repeated key is a parse failure even though both values are "p1". A null env
// counts as no variables, while the string "A=b" is a parse failure. The case names become test
// names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CcSwitchNothing,
    ::testing::Values(
        NothingCase{"NoSettingsFile", std::nullopt, true, R"({"env":{"A":"b"}})", ""},
        NothingCase{"SettingsNotJson", "{not json", true, R"({"env":{"A":"b"}})",
                    "cc-switch: failed to parse settings.json"},
        NothingCase{"SettingsWrongType", R"({"currentProviderClaude":7})", true, R"({"env":{"A":"b"}})",
                    "cc-switch: failed to parse settings.json"},
        NothingCase{"SettingsDuplicateKey", R"({"currentProviderClaude":"p1","currentProviderClaude":"p1"})",
                    true, R"({"env":{"A":"b"}})", "cc-switch: failed to parse settings.json"},
        NothingCase{"NoCurrentProvider", R"({"currentProviderClaude":null})", true, R"({"env":{"A":"b"}})",
                    ""},
        NothingCase{"BlankCurrentProvider", R"({"currentProviderClaude":"   "})", true,
                    R"({"env":{"A":"b"}})", ""},
        NothingCase{
            "NoDatabase", R"({"currentProviderClaude":"p1"})", false, "",
            "cc-switch: settings.json references provider but database file not found provider_id=p1"},
        NothingCase{"ProviderOfAnotherApp", R"({"currentProviderClaude":"p9"})", true, R"({"env":{"A":"b"}})",
                    "cc-switch: provider not found in database provider_id=p9"},
        NothingCase{"ConfigNotJson", R"({"currentProviderClaude":"p1"})", true, "{",
                    "cc-switch: failed to parse provider settings_config"},
        NothingCase{"EnvNotAnObject", R"({"currentProviderClaude":"p1"})", true, R"({"env":"A=b"})",
                    "cc-switch: failed to parse provider settings_config"},
        NothingCase{"EnvNull", R"({"currentProviderClaude":"p1"})", true, R"({"env":null})",
                    "cc-switch: provider has no env vars configured (using native API) provider_id=p1"},
        NothingCase{"OnlyBlankOrOtherValues", R"({"currentProviderClaude":"p1"})", true,
                    R"({"env":{"A":" ","B":false}})",
                    "cc-switch: provider has no env vars configured (using native API)"}),
    [](const auto& info) { return std::string(info.param.name); });

// SQLite opens a file without checking its content and reports a foreign format when the first
// statement needs it. The failure therefore shows up as a provider that was not found, not as a
// missing database file.
TEST_F(CcSwitchHome, FileThatIsNoDatabaseFailsAtTheQuery) {
  settings(R"({"currentProviderClaude":"p1"})");
  write(paths.database_file, "this is not a database, only text that is long enough to be a header");
  LogCapture log("mirbex_ai_agent");
  EXPECT_TRUE(read_claude_provider_env_with_paths(paths).empty());
  EXPECT_TRUE(log.contains("cc-switch: provider not found in database")) << log.text();
  EXPECT_EQ(read_claude_model_info_with_paths(paths), std::nullopt);
}

TEST_F(CcSwitchHome, DatabaseIsOnlyRead) {
  settings(R"({"currentProviderClaude":"p1"})");
  database({{"p1", "claude", R"({"env":{"ANTHROPIC_MODEL":"m"}})"}}, {{"m", "Model M"}});
  // An old time stamp: a write would move it to now.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Has to follow database(), whose writes would set the time again. The second element of times
  // is the modification time, the one checked below.
  ASSERT_EQ(utimensat(AT_FDCWD, paths.database_file.c_str(), times, 0), 0);
  const auto before = file_bytes(paths.database_file);
  // Counts the folder's entries; the {} is a default directory_iterator, which marks the end.
  const auto folder =
      std::distance(std::filesystem::directory_iterator(paths.database_file.parent_path()), {});
  // Both reads must deliver something: a reader that gave up before opening the database would
  // leave the file untouched too, and the checks below would prove nothing.
  ASSERT_FALSE(read_claude_provider_env_with_paths(paths).empty());
  ASSERT_TRUE(read_claude_model_info_with_paths(paths));
  struct stat after {};
  ASSERT_EQ(stat(paths.database_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  // Compares the content as well, since the time stamp alone does not show that the bytes are the
  // same.
  EXPECT_EQ(file_bytes(paths.database_file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.database_file.parent_path()), {}), folder)
      << "no journal or other file is left beside it";

  // A missing database is never created.
  std::filesystem::remove(paths.database_file);
  // The settings still select p1, so the reader gets as far as looking for the database. A plain
  // sqlite3_open would create the file at this point.
  EXPECT_TRUE(read_claude_provider_env_with_paths(paths).empty());
  EXPECT_FALSE(std::filesystem::exists(paths.database_file));
}

struct ModelCase {
  const char* name;
  // Pasted into the config text as it stands, so it must be a valid JSON object.
  const char* env;                          // the provider's env object
  std::optional<std::string> claude_model;  // "model" of the Claude settings file
  const char* provider_model;               // "model" of the provider's settings, or ""
  // Choice id and label, compared in order: default comes before opus, and opus before haiku.
  std::vector<std::pair<std::string, std::string>> entries;
  // The id of the choice expected to be selected; it must also occur in entries.
  const char* current;
};

class CcSwitchModels : public CcSwitchHome, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(CcSwitchModels, ChoicesLabelsAndCurrent) {
  const auto& c = GetParam();
  settings(R"({"currentProviderClaude":"p1"})");
  // Joins the config without escaping, so the values in the table must hold no quotes or
  // backslashes. The env {"ANTHROPIC_MODEL":"a"} with provider model opus gives
  // {"env":{"ANTHROPIC_MODEL":"a"},"model":"opus"}.
  std::string config = std::string(R"({"env":)") + c.env;
  if (*c.provider_model != '\0') config += std::string(R"(,"model":")") + c.provider_model + "\"";
  config += "}";
  // One usable label, one blank label and one blank model id. The blank label must not be shown,
  // so opus-y appears under its own id.
  database({{"p1", "claude", config}}, {{"sonnet-x", "Sonnet X"}, {"opus-y", "  "}, {"  ", "blank id"}});
  if (c.claude_model) claude_settings(R"({"model":")" + *c.claude_model + R"(","theme":"dark"})");
  const auto info = read_claude_model_info_with_paths(paths);
  ASSERT_TRUE(info);
  // Copied into plain pairs, which can be compared with the table as a whole and printed on
  // failure.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : info->available_models) entries.emplace_back(e.id, e.label);
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(info->current_model_id, c.current);
  const auto current =
      std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == c.current; });
  // Guards the dereference below. The current label has to be the one listed for the selected
  // choice.
  ASSERT_NE(current, entries.end());
  EXPECT_EQ(info->current_model_label, current->second);
}

// The model in the claude settings file goes before the provider's own: "  SONNET " is trimmed,
// lowercased and taken as default, although the provider says opus. A selection without an entry
// falls back to the first one, so haiku2 gives opus even with a haiku entry present. When the
// sonnet and opus variables both name "m", only default is listed. A blank sonnet variable counts
// as unset and ANTHROPIC_MODEL takes its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, CcSwitchModels,
    ::testing::Values(
        ModelCase{"OnlyAnthropicModel",
                  R"({"ANTHROPIC_MODEL":"sonnet-x"})",
                  std::nullopt,
                  "",
                  {{"default", "Sonnet X"}},
                  "default"},
        ModelCase{"UnlabelledModelShowsItsId",
                  R"({"ANTHROPIC_MODEL":"plain"})",
                  std::nullopt,
                  "",
                  {{"default", "plain"}},
                  "default"},
        ModelCase{"SameModelTwiceGivesOneEntry",
                  R"({"ANTHROPIC_DEFAULT_SONNET_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"m"})",
                  std::nullopt,
                  "",
                  {{"default", "m"}},
                  "default"},
        ModelCase{"BlankSonnetFallsBackToModel",
                  R"({"ANTHROPIC_DEFAULT_SONNET_MODEL":" ","ANTHROPIC_MODEL":"a"})",
                  std::nullopt,
                  "",
                  {{"default", "a"}},
                  "default"},
        ModelCase{"SonnetInCapitalsIsDefault",
                  R"({"ANTHROPIC_MODEL":"a","ANTHROPIC_DEFAULT_OPUS_MODEL":"opus-y"})",
                  "  SONNET ",
                  "opus",
                  {{"default", "a"}, {"opus", "opus-y"}},
                  "default"},
        ModelCase{"SelectedChoiceMissingTakesTheFirst",
                  R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"opus-y","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"})",
                  "haiku2",
                  "",
                  {{"opus", "opus-y"}, {"haiku", "h"}},
                  "opus"},
        ModelCase{"ProviderModelWhenClaudeSettingsSayNothing",
                  R"({"ANTHROPIC_MODEL":"a","ANTHROPIC_DEFAULT_OPUS_MODEL":"opus-y"})",
                  std::nullopt,
                  "opus",
                  {{"default", "a"}, {"opus", "opus-y"}},
                  "opus"},
        ModelCase{"HaikuWithoutEntryTakesTheFirst",
                  R"({"ANTHROPIC_MODEL":"a"})",
                  "haiku",
                  "",
                  {{"default", "a"}},
                  "default"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways to get no model info: p1 exists but its env names no model, and p2 is not in the
// database. The second settings() call replaces the first file. The label table is left out here.
TEST_F(CcSwitchHome, NoModelInfoWithoutUsableChoices) {
  settings(R"({"currentProviderClaude":"p1"})");
  database({{"p1", "claude", R"({"env":{"OTHER":"x"}})"}}, {}, false);
  EXPECT_EQ(read_claude_model_info_with_paths(paths), std::nullopt);
  settings(R"({"currentProviderClaude":"p2"})");
  EXPECT_EQ(read_claude_model_info_with_paths(paths), std::nullopt);
}

// Upper or lower case and outer spaces do not matter, and sonnet shares the default slot. The
// whole word has to match, so "opus-4" is no slot, and neither is an empty text.
TEST(CcSwitchModelSlot, Normalisation) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" Opus ", "opus"},     {"HAIKU", "haiku"},       {"sonnet", "default"},
      {"Default", "default"}, {"opus-4", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_claude_model_slot(text), expected) << text;
}

}  // namespace cc_switch_tests
