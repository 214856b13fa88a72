// The embedded migrations replayed on real SQLite files: the final schema
// (every column and index), the built-in agent rows, the rewrite of data left
// by older programs, and databases migrated in several steps.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/connection.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/row.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {

namespace fs = std::filesystem;

// Wall-clock time in milliseconds since the Unix epoch, the unit of the created_at and updated_at
// columns. Tests read it before a migration run, and one reads it again afterwards, so that times
// written by the run can be checked against a range. A steady clock would not do, because its
// starting point has no relation to the times stored in the database.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A database file in a fresh temporary folder, removed at the end.
class TempDb {
 public:
  // The folder comes first, in the initializer list, since the database file is opened inside it.
  // A failed open throws instead of using ASSERT_TRUE: the ASSERT macros of GoogleTest return from
  // the enclosing function with an expression, which a constructor does not allow. The exception
  // ends the test, so no test body runs with db_ empty.
  TempDb() : dir_("mirbex-migrations") {
    auto db = Database::open(dir_.path / "mirbex-backend.db");
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().to_string());
    // The handle moves out of the result of the open into the optional member. From here on db_
    // holds a value for the whole life of the object, which is what lets db() and the helpers
    // below dereference it without a test.
    db_.emplace(std::move(*db));
  }
  // The body of a destructor runs before the members are destroyed, so the database is closed
  // while its folder still exists. On Windows a file that is still open could not be deleted, and
  // the removal of the folder would fail.
  ~TempDb() {
    if (db_) db_->close();
  }
  // Two copies would refer to one folder, and the first to go would delete it under the other.
  // With the copy operations deleted and a destructor declared, the class has no move operations
  // either, so helpers take a TempDb by const reference.
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  // Needs db_ to be set, which the constructor guarantees by throwing otherwise. Tests use it to
  // acquire connections of their own when they need two at once or must run several statements on
  // the same one.
  const Database& db() const { return *db_; }

  // Applies the first `count` embedded migrations (all when count is absent).
  void migrate(std::optional<std::size_t> count = std::nullopt) const {
    // The count is a number of entries from the front of the list, not a version number. It must
    // not be larger than the list, since taking a longer prefix of a span is undefined. A test
    // that knows only a version has to work out the position first, as the ones for versions 36
    // and 38 do.
    auto all = embedded_migrations();
    auto list = count ? all.first(*count) : all;
    // The list handed over always begins at the first migration, also when some have been applied
    // before. Tests build on that by calling migrate(2), editing rows, and then calling migrate()
    // to go through the rest, so a second call must skip what the bookkeeping table already
    // records.
    auto r = run_migrations_staged(*db_, list, NewDatabase::EachMigration);
    // ASSERT_TRUE leaves this helper, not the test that called it. After a failed migration the
    // test is marked as failed but goes on, so later failures in the same test may be mere
    // consequences; the first message is the one to read.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Runs a script on a pooled connection (fixture rows, legacy tables).
  void exec(std::string_view sql) const {
    auto conn = detail::acquire(*db_);
    // The check comes before the dereference in the next statement. As in migrate(), a failure
    // returns from the helper alone and the calling test continues without its fixture rows.
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    auto r = (*conn)->execute_script(sql);
    // The script is printed with the error because fixtures hold many statements in one string,
    // and the SQLite message by itself may not tell which of them was at fault.
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
  }

  // Runs one statement and returns its error, or none when it succeeded.
  std::optional<DbError> try_exec(std::string_view sql) const {
    auto conn = detail::acquire(*db_);
    // A failure to get a connection is returned in the same way as a refused statement. A test
    // that expects a refusal therefore does better to look at the error code as well, since the
    // mere presence of an error does not prove that a constraint caused it.
    if (!conn) return conn.error();
    auto r = (*conn)->execute_script(sql);
    if (!r) return r.error();
    // An empty optional means success here, the reverse of the usual reading. EXPECT_FALSE on the
    // result thus says that the statement went through.
    return std::nullopt;
  }

  std::optional<std::string> text(std::string_view sql) const {
    // Two layers are unwrapped here: the outer result tells whether the query ran, the inner
    // optional whether the value was NULL. Asking for a plain string would leave no room for a
    // NULL, which several columns legitimately hold.
    auto v = db_->query_scalar<std::optional<std::string>>(sql);
    EXPECT_TRUE(v.has_value()) << v.error().to_string() << "\n" << sql;
    // A failed query and a NULL both come back as nullopt, but the failed query has already been
    // recorded by the EXPECT above. The outer test has to stand first, because *v may be read only
    // when the query succeeded.
    if (!v || !*v) return std::nullopt;
    return **v;
  }

  // The result can be compared directly with a number: an empty optional is unequal to any value,
  // so a NULL or a failed query makes EXPECT_EQ(t.integer(...), 0) fail instead of passing as
  // zero.
  std::optional<std::int64_t> integer(std::string_view sql) const {
    auto v = db_->query_scalar<std::optional<std::int64_t>>(sql);
    EXPECT_TRUE(v.has_value()) << v.error().to_string() << "\n" << sql;
    if (!v || !*v) return std::nullopt;
    return **v;
  }

  // Every row of a query as text cells ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(std::string_view sql) const {
    std::vector<std::vector<std::string>> out;
    auto conn = detail::acquire(*db_);
    // EXPECT and an early return take the place of ASSERT, which works only in functions that
    // return void. The caller gets an empty list together with a recorded failure.
    EXPECT_TRUE(conn.has_value());
    if (!conn) return out;
    auto r = (*conn)->for_each(sql, [&](const Row& row) {
      std::vector<std::string> cells;
      for (int i = 0; i < row.column_count(); ++i) {
        auto* st = row.raw();
        // The type is read before the text. sqlite3_column_text gives a null pointer for NULL,
        // from which a std::string must not be built, and a conversion to text may change what
        // sqlite3_column_type reports afterwards. A column holding the text "NULL" looks the same
        // as a real NULL in the result.
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          cells.emplace_back("NULL");
        } else {
          // SQLite converts numbers to text here, so an integer 1 arrives as "1" and expected
          // cells are written as strings throughout. The bytes are copied at once, as the pointer
          // is valid only until the next step or conversion. Copying stops at the first zero byte,
          // which is why queries on blobs wrap the column in hex().
          cells.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      out.push_back(std::move(cells));
    });
    // If the query breaks off midway, the rows read so far are still returned along with the
    // failure. Tests that index into the result therefore check its size with ASSERT_EQ first.
    EXPECT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    return out;
  }

 private:
  // Declared before db_ on purpose: members are destroyed in reverse order, so the database handle
  // goes first and the folder with the file last.
  common::testing::TempDir dir_;
  // An optional, so that the constructor can open the database in its body, look at the outcome
  // and fill the member only after success.
  std::optional<Database> db_;
};

// ---------------------------------------------------------------------------
// Expected final schema.

struct Col {
  const char* name;
  // The declared type as it stands in the CREATE TABLE text, which is what SQLite reports. It says
  // nothing about the values stored: a column declared INTEGER can still hold a fractional number,
  // as the test of migration 5 shows.
  const char* type;
  // True only for a NOT NULL that is written out in the table definition. SQLite does not derive
  // it from the primary key, so system_settings.id is a key with false here while users.id is a
  // key with true.
  bool not_null;
  // SQLite hands back the source text of the default, so strings keep their quotes: the language
  // default is "'en-US'", an empty string is "''" and the number one is "1".
  const char* dflt;  // the default as SQLite reports it, nullptr for none
  // Counts from 1 in the order of the key. In tunnel_idem device_id has 1 and idem_key has 2; the
  // single-column keys have 1.
  int pk;            // position in the primary key, 0 when not part of it
};

// Columns are listed in the order in which SQLite numbers them, and the test compares them
// position by position. A column added with ALTER TABLE lands at the end of its table, so a new
// one is appended to the list even when it would read better elsewhere; a rebuilt table can place
// it freely.
struct TableSpec {
  const char* name;
  std::vector<Col> cols;
};

// Stands for "no default" in a Col and for "no condition" in an IndexSpec. The tests turn it into
// the text "NULL" or into a check that the index is not partial, and must not pass it to a
// std::string.
constexpr const char* kNone = nullptr;

const std::vector<TableSpec>& expected_tables() {
  // Built once, at the first call, and shared by the tests that need it. A local static is not
  // constructed before main, so the order of static initialization plays no part. The order of the
  // tables is free, as they are compared by name; the order of columns inside a table is not.
  static const std::vector<TableSpec> tables = {
      {"users",
       {{"id", "TEXT", true, kNone, 1},
        {"username", "TEXT", true, kNone, 0},
        {"email", "TEXT", false, kNone, 0},
        {"password_hash", "TEXT", true, kNone, 0},
        {"avatar_path", "TEXT", false, kNone, 0},
        {"jwt_secret", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"last_login", "INTEGER", false, kNone, 0}}},
      {"system_settings",
       {{"id", "INTEGER", false, kNone, 1},
        {"language", "TEXT", true, "'en-US'", 0},
        {"notification_enabled", "INTEGER", true, "1", 0},
        {"cron_notification_enabled", "INTEGER", true, "0", 0},
        {"command_queue_enabled", "INTEGER", true, "0", 0},
        {"save_upload_to_workspace", "INTEGER", true, "0", 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"client_preferences",
       {{"key", "TEXT", true, kNone, 1},
        {"value", "TEXT", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"providers",
       {{"id", "TEXT", true, kNone, 1},
        {"platform", "TEXT", true, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"base_url", "TEXT", true, kNone, 0},
        {"api_key_encrypted", "TEXT", true, kNone, 0},
        {"models", "TEXT", true, "'[]'", 0},
        {"enabled", "INTEGER", true, "1", 0},
        {"capabilities", "TEXT", true, "'[]'", 0},
        {"context_limit", "INTEGER", false, kNone, 0},
        {"model_protocols", "TEXT", false, kNone, 0},
        {"model_enabled", "TEXT", false, kNone, 0},
        {"model_health", "TEXT", false, kNone, 0},
        {"bedrock_config", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"is_full_url", "INTEGER", true, "0", 0}}},
      {"conversations",
       {{"id", "TEXT", true, kNone, 1},
        {"user_id", "TEXT", true, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"type", "TEXT", true, kNone, 0},
        {"extra", "TEXT", true, "'{}'", 0},
        {"model", "TEXT", false, kNone, 0},
        {"status", "TEXT", true, "'pending'", 0},
        {"source", "TEXT", false, kNone, 0},
        {"channel_chat_id", "TEXT", false, kNone, 0},
        {"pinned", "INTEGER", true, "0", 0},
        {"pinned_at", "INTEGER", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"last_turn_id", "TEXT", false, kNone, 0},
        {"last_turn_outcome", "TEXT", false, kNone, 0},
        {"last_turn_ended_at", "INTEGER", false, kNone, 0},
        {"last_turn_boot", "TEXT", false, kNone, 0},
        {"last_turn_seq", "INTEGER", false, kNone, 0},
        {"running_turn_id", "TEXT", false, kNone, 0}}},
      {"messages",
       {{"id", "TEXT", true, kNone, 1},
        {"conversation_id", "TEXT", true, kNone, 0},
        {"msg_id", "TEXT", false, kNone, 0},
        {"type", "TEXT", true, kNone, 0},
        {"content", "TEXT", true, "'{}'", 0},
        {"position", "TEXT", false, kNone, 0},
        {"status", "TEXT", false, kNone, 0},
        {"hidden", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, kNone, 0}}},
      {"conversation_artifacts",
       {{"id", "TEXT", true, kNone, 1},
        {"conversation_id", "TEXT", true, kNone, 0},
        {"cron_job_id", "TEXT", false, kNone, 0},
        {"kind", "TEXT", true, kNone, 0},
        {"status", "TEXT", true, "'active'", 0},
        {"payload", "TEXT", true, "'{}'", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"conversation_assistant_snapshots",
       {{"conversation_id", "TEXT", false, kNone, 1},
        {"assistant_definition_id", "TEXT", true, kNone, 0},
        {"assistant_key", "TEXT", true, kNone, 0},
        {"assistant_source", "TEXT", true, kNone, 0},
        {"assistant_name", "TEXT", true, kNone, 0},
        {"assistant_avatar_type", "TEXT", true, "'none'", 0},
        {"assistant_avatar_value", "TEXT", false, kNone, 0},
        {"agent_backend", "TEXT", true, kNone, 0},
        {"rules_content", "TEXT", true, "''", 0},
        {"default_model_mode", "TEXT", true, kNone, 0},
        {"resolved_model_id", "TEXT", false, kNone, 0},
        {"default_permission_mode", "TEXT", true, kNone, 0},
        {"resolved_permission_value", "TEXT", false, kNone, 0},
        {"default_skills_mode", "TEXT", true, kNone, 0},
        {"resolved_skill_ids", "TEXT", true, "'[]'", 0},
        {"resolved_disabled_builtin_skill_ids", "TEXT", true, "'[]'", 0},
        {"default_mcps_mode", "TEXT", true, kNone, 0},
        {"resolved_mcp_ids", "TEXT", true, "'[]'", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"mcp_servers",
       {{"id", "TEXT", true, kNone, 1},
        {"name", "TEXT", true, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"enabled", "INTEGER", true, "0", 0},
        {"transport_type", "TEXT", true, kNone, 0},
        {"transport_config", "TEXT", true, kNone, 0},
        {"tools", "TEXT", false, kNone, 0},
        {"last_test_status", "TEXT", true, "'disconnected'", 0},
        {"last_connected", "INTEGER", false, kNone, 0},
        {"original_json", "TEXT", false, kNone, 0},
        {"builtin", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"deleted_at", "INTEGER", false, kNone, 0}}},
      {"oauth_tokens",
       {{"server_url", "TEXT", true, kNone, 1},
        {"access_token", "TEXT", true, kNone, 0},
        {"refresh_token", "TEXT", false, kNone, 0},
        {"token_type", "TEXT", true, "'bearer'", 0},
        {"expires_at", "INTEGER", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"agent_metadata",
       {{"id", "TEXT", true, kNone, 1},
        {"icon", "TEXT", false, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"name_i18n", "TEXT", false, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"description_i18n", "TEXT", false, kNone, 0},
        {"backend", "TEXT", false, kNone, 0},
        {"agent_type", "TEXT", true, kNone, 0},
        {"agent_source", "TEXT", true, kNone, 0},
        {"agent_source_info", "TEXT", false, kNone, 0},
        {"enabled", "INTEGER", true, "1", 0},
        {"command", "TEXT", false, kNone, 0},
        {"args", "TEXT", false, kNone, 0},
        {"env", "TEXT", false, kNone, 0},
        {"native_skills_dirs", "TEXT", false, kNone, 0},
        {"behavior_policy", "TEXT", false, kNone, 0},
        {"yolo_id", "TEXT", false, kNone, 0},
        {"agent_capabilities", "TEXT", false, kNone, 0},
        {"auth_methods", "TEXT", false, kNone, 0},
        {"config_options", "TEXT", false, kNone, 0},
        {"available_modes", "TEXT", false, kNone, 0},
        {"available_models", "TEXT", false, kNone, 0},
        {"available_commands", "TEXT", false, kNone, 0},
        {"sort_order", "INTEGER", true, "1000", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"auth_failed_at", "INTEGER", false, kNone, 0}}},
      {"acp_session",
       {{"conversation_id", "TEXT", false, kNone, 1},
        {"agent_backend", "TEXT", true, kNone, 0},
        {"agent_source", "TEXT", true, kNone, 0},
        {"agent_id", "TEXT", true, kNone, 0},
        {"session_id", "TEXT", false, kNone, 0},
        {"session_status", "TEXT", true, "'idle'", 0},
        {"session_config", "TEXT", true, "'{}'", 0},
        {"last_active_at", "INTEGER", false, kNone, 0},
        {"suspended_at", "INTEGER", false, kNone, 0}}},
      {"remote_agents",
       {{"id", "TEXT", true, kNone, 1},
        {"name", "TEXT", true, kNone, 0},
        {"protocol", "TEXT", true, kNone, 0},
        {"url", "TEXT", true, kNone, 0},
        {"auth_type", "TEXT", true, kNone, 0},
        {"auth_token", "TEXT", false, kNone, 0},
        {"allow_insecure", "INTEGER", true, "0", 0},
        {"avatar", "TEXT", false, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"device_id", "TEXT", false, kNone, 0},
        {"device_public_key", "TEXT", false, kNone, 0},
        {"device_private_key", "TEXT", false, kNone, 0},
        {"device_token", "TEXT", false, kNone, 0},
        {"status", "TEXT", true, "'unknown'", 0},
        {"last_connected_at", "INTEGER", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"token_usage",
       {{"id", "INTEGER", false, kNone, 1},
        {"conversation_id", "TEXT", true, kNone, 0},
        {"provider_id", "TEXT", true, kNone, 0},
        {"provider_name", "TEXT", true, kNone, 0},
        {"model", "TEXT", true, kNone, 0},
        {"input_tokens", "INTEGER", true, "0", 0},
        {"output_tokens", "INTEGER", true, "0", 0},
        {"cache_creation_tokens", "INTEGER", true, "0", 0},
        {"cache_read_tokens", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, kNone, 0}}},
      {"assistant_definitions",
       {{"definition_id", "TEXT", false, kNone, 1},
        {"assistant_key", "TEXT", true, kNone, 0},
        {"source", "TEXT", true, kNone, 0},
        {"owner_type", "TEXT", true, kNone, 0},
        {"source_ref", "TEXT", false, kNone, 0},
        {"source_version", "TEXT", false, kNone, 0},
        {"source_hash", "TEXT", false, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"name_i18n", "TEXT", true, "'{}'", 0},
        {"description", "TEXT", false, kNone, 0},
        {"description_i18n", "TEXT", true, "'{}'", 0},
        {"avatar_type", "TEXT", true, "'none'", 0},
        {"avatar_value", "TEXT", false, kNone, 0},
        {"agent_backend", "TEXT", true, kNone, 0},
        {"rule_resource_type", "TEXT", true, kNone, 0},
        {"rule_resource_ref", "TEXT", false, kNone, 0},
        {"rule_inline_content", "TEXT", false, kNone, 0},
        {"recommended_prompts", "TEXT", true, "'[]'", 0},
        {"recommended_prompts_i18n", "TEXT", true, "'{}'", 0},
        {"default_model_mode", "TEXT", true, kNone, 0},
        {"default_model_value", "TEXT", false, kNone, 0},
        {"default_permission_mode", "TEXT", true, kNone, 0},
        {"default_permission_value", "TEXT", false, kNone, 0},
        {"default_skills_mode", "TEXT", true, kNone, 0},
        {"default_skill_ids", "TEXT", true, "'[]'", 0},
        {"custom_skill_names", "TEXT", true, "'[]'", 0},
        {"default_disabled_builtin_skill_ids", "TEXT", true, "'[]'", 0},
        {"default_mcps_mode", "TEXT", true, kNone, 0},
        {"default_mcp_ids", "TEXT", true, "'[]'", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"deleted_at", "INTEGER", false, kNone, 0}}},
      {"assistant_overlays",
       {{"definition_id", "TEXT", false, kNone, 1},
        {"enabled", "INTEGER", true, "1", 0},
        {"sort_order", "INTEGER", true, "0", 0},
        {"agent_backend_override", "TEXT", false, kNone, 0},
        {"last_used_at", "INTEGER", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"assistant_preferences",
       {{"definition_id", "TEXT", false, kNone, 1},
        {"last_model_id", "TEXT", false, kNone, 0},
        {"last_permission_value", "TEXT", false, kNone, 0},
        {"last_skill_ids", "TEXT", true, "'[]'", 0},
        {"last_disabled_builtin_skill_ids", "TEXT", true, "'[]'", 0},
        {"last_mcp_ids", "TEXT", true, "'[]'", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"assistants",
       {{"id", "TEXT", false, kNone, 1},
        {"name", "TEXT", true, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"avatar", "TEXT", false, kNone, 0},
        {"preset_agent_type", "TEXT", true, "'gemini'", 0},
        {"enabled_skills", "TEXT", false, kNone, 0},
        {"custom_skill_names", "TEXT", false, kNone, 0},
        {"disabled_builtin_skills", "TEXT", false, kNone, 0},
        {"prompts", "TEXT", false, kNone, 0},
        {"models", "TEXT", false, kNone, 0},
        {"name_i18n", "TEXT", false, kNone, 0},
        {"description_i18n", "TEXT", false, kNone, 0},
        {"prompts_i18n", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"assistant_overrides",
       {{"assistant_id", "TEXT", false, kNone, 1},
        {"enabled", "INTEGER", true, "1", 0},
        {"sort_order", "INTEGER", true, "0", 0},
        {"preset_agent_type", "TEXT", false, kNone, 0},
        {"last_used_at", "INTEGER", false, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"cron_jobs",
       {{"id", "TEXT", true, kNone, 1},
        {"name", "TEXT", true, kNone, 0},
        {"enabled", "INTEGER", true, "1", 0},
        {"schedule_kind", "TEXT", true, kNone, 0},
        {"schedule_value", "TEXT", true, kNone, 0},
        {"schedule_tz", "TEXT", false, kNone, 0},
        {"schedule_description", "TEXT", false, kNone, 0},
        {"payload_message", "TEXT", true, kNone, 0},
        {"execution_mode", "TEXT", true, "'existing'", 0},
        {"agent_config", "TEXT", false, kNone, 0},
        {"conversation_id", "TEXT", true, kNone, 0},
        {"conversation_title", "TEXT", false, kNone, 0},
        {"agent_type", "TEXT", true, kNone, 0},
        {"created_by", "TEXT", true, kNone, 0},
        {"skill_content", "TEXT", false, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"next_run_at", "INTEGER", false, kNone, 0},
        {"last_run_at", "INTEGER", false, kNone, 0},
        {"last_status", "TEXT", false, kNone, 0},
        {"last_error", "TEXT", false, kNone, 0},
        {"run_count", "INTEGER", true, "0", 0},
        {"retry_count", "INTEGER", true, "0", 0},
        {"max_retries", "INTEGER", true, "3", 0},
        {"notify_target", "TEXT", false, kNone, 0},
        {"approved_by_device", "TEXT", false, kNone, 0}}},
      {"assistant_plugins",
       {{"id", "TEXT", true, kNone, 1},
        {"type", "TEXT", true, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"enabled", "INTEGER", true, "0", 0},
        {"config", "TEXT", true, kNone, 0},
        {"status", "TEXT", false, kNone, 0},
        {"last_connected", "INTEGER", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"assistant_users",
       {{"id", "TEXT", true, kNone, 1},
        {"platform_user_id", "TEXT", true, kNone, 0},
        {"platform_type", "TEXT", true, kNone, 0},
        {"display_name", "TEXT", false, kNone, 0},
        {"authorized_at", "INTEGER", true, kNone, 0},
        {"last_active", "INTEGER", false, kNone, 0},
        {"session_id", "TEXT", false, kNone, 0}}},
      {"assistant_sessions",
       {{"id", "TEXT", true, kNone, 1},
        {"user_id", "TEXT", true, kNone, 0},
        {"agent_type", "TEXT", true, kNone, 0},
        {"conversation_id", "TEXT", false, kNone, 0},
        {"workspace", "TEXT", false, kNone, 0},
        {"chat_id", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"last_activity", "INTEGER", true, kNone, 0}}},
      {"assistant_pairing_codes",
       {{"code", "TEXT", true, kNone, 1},
        {"platform_user_id", "TEXT", true, kNone, 0},
        {"platform_type", "TEXT", true, kNone, 0},
        {"display_name", "TEXT", false, kNone, 0},
        {"requested_at", "INTEGER", true, kNone, 0},
        {"expires_at", "INTEGER", true, kNone, 0},
        {"status", "TEXT", true, "'pending'", 0}}},
      {"teams",
       {{"id", "TEXT", true, kNone, 1},
        {"user_id", "TEXT", true, "'system_default_user'", 0},
        {"name", "TEXT", true, kNone, 0},
        {"workspace", "TEXT", true, "''", 0},
        {"workspace_mode", "TEXT", true, "'shared'", 0},
        {"agents", "TEXT", true, "'[]'", 0},
        {"lead_agent_id", "TEXT", false, kNone, 0},
        {"session_mode", "TEXT", false, kNone, 0},
        {"agents_version", "TEXT", true, "'1.0.0'", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"team_tasks",
       {{"id", "TEXT", true, kNone, 1},
        {"team_id", "TEXT", true, kNone, 0},
        {"subject", "TEXT", true, kNone, 0},
        {"description", "TEXT", false, kNone, 0},
        {"status", "TEXT", true, "'pending'", 0},
        {"owner", "TEXT", false, kNone, 0},
        {"blocked_by", "TEXT", true, "'[]'", 0},
        {"blocks", "TEXT", true, "'[]'", 0},
        {"metadata", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"mailbox",
       {{"id", "TEXT", true, kNone, 1},
        {"team_id", "TEXT", true, kNone, 0},
        {"to_agent_id", "TEXT", true, kNone, 0},
        {"from_agent_id", "TEXT", true, kNone, 0},
        {"type", "TEXT", true, kNone, 0},
        {"content", "TEXT", true, kNone, 0},
        {"summary", "TEXT", false, kNone, 0},
        {"files", "TEXT", false, kNone, 0},
        {"read", "INTEGER", true, "0", 0},
        {"created_at", "INTEGER", true, kNone, 0}}},
      {"tunnel_endpoint",
       {{"id", "INTEGER", false, kNone, 1},
        {"enabled", "INTEGER", true, "0", 0},
        {"static_key_enc", "TEXT", true, kNone, 0},
        {"desktop_name", "TEXT", true, "''", 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0}}},
      {"tunnel_devices",
       {{"device_id", "TEXT", false, kNone, 1},
        {"public_key", "TEXT", true, kNone, 0},
        {"name", "TEXT", true, kNone, 0},
        {"platform", "TEXT", true, kNone, 0},
        {"app_version", "TEXT", true, "''", 0},
        {"status", "TEXT", true, kNone, 0},
        {"in_roster", "INTEGER", true, "1", 0},
        {"push_provider", "TEXT", false, kNone, 0},
        {"push_token", "TEXT", false, kNone, 0},
        {"push_env", "TEXT", false, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0},
        {"last_active_at", "INTEGER", false, kNone, 0},
        {"status_changed_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"lang", "TEXT", false, kNone, 0},
        {"removed_by", "TEXT", false, kNone, 0},
        {"removed_at", "INTEGER", false, kNone, 0}}},
      {"tunnel_idem",
       {{"device_id", "TEXT", true, kNone, 1},
        {"idem_key", "BLOB", true, kNone, 2},
        {"digest", "BLOB", true, kNone, 0},
        {"claim_id", "INTEGER", true, kNone, 0},
        {"state", "TEXT", true, kNone, 0},
        {"outcome", "TEXT", false, kNone, 0},
        {"claimed_at", "INTEGER", true, kNone, 0},
        {"completed_at", "INTEGER", false, kNone, 0}}},
      {"tunnel_audit",
       {{"id", "INTEGER", false, kNone, 1},
        {"at_ms", "INTEGER", true, kNone, 0},
        {"device_ref", "TEXT", true, kNone, 0},
        {"method", "TEXT", true, kNone, 0},
        {"access", "TEXT", true, kNone, 0},
        {"outcome", "TEXT", true, kNone, 0},
        {"session_id", "TEXT", false, kNone, 0},
        {"object_id", "TEXT", false, kNone, 0},
        {"flag", "TEXT", false, kNone, 0},
        {"path", "TEXT", false, kNone, 0},
        {"create_assistant_id", "TEXT", false, kNone, 0},
        {"create_workspace_id", "TEXT", false, kNone, 0},
        {"create_model_id", "TEXT", false, kNone, 0},
        {"always_scope", "TEXT", false, kNone, 0}}},
      {"tunnel_workspaces",
       {{"id", "TEXT", false, kNone, 1},
        {"real_path", "TEXT", true, kNone, 0},
        {"position", "INTEGER", true, kNone, 0},
        {"created_at", "INTEGER", true, kNone, 0}}},
      {"market_catalog_state",
       {{"brand", "TEXT", false, kNone, 1},
        {"cert_serial", "INTEGER", true, kNone, 0},
        {"sequence", "INTEGER", true, kNone, 0},
        {"payload_sha256", "TEXT", true, kNone, 0},
        {"envelope", "BLOB", true, kNone, 0},
        {"accepted_at", "INTEGER", true, kNone, 0}}},
      {"market_installs",
       {{"kind", "TEXT", true, kNone, 1},
        {"item_id", "TEXT", true, kNone, 2},
        {"assistant_key", "TEXT", false, kNone, 0},
        {"version", "TEXT", true, kNone, 0},
        {"package_sha256", "TEXT", true, kNone, 0},
        {"package_size", "INTEGER", true, kNone, 0},
        {"tier", "TEXT", true, kNone, 0},
        {"author_id", "TEXT", true, kNone, 0},
        {"author_name", "TEXT", true, kNone, 0},
        {"catalog_cert_serial", "INTEGER", true, kNone, 0},
        {"catalog_sequence", "INTEGER", true, kNone, 0},
        {"catalog_issued_at", "INTEGER", true, kNone, 0},
        {"installed_at", "INTEGER", true, kNone, 0},
        {"updated_at", "INTEGER", true, kNone, 0},
        {"status", "TEXT", true, "'active'", 0},
        {"revocation_reason", "TEXT", false, kNone, 0},
        {"revoked_at", "INTEGER", false, kNone, 0},
        {"revocation_applied_at", "INTEGER", false, kNone, 0},
        {"pending_update", "INTEGER", true, "0", 0},
        {"rule_locales", "TEXT", true, "''", 0}}},
      {"market_conversation_holds",
       {{"conversation_id", "TEXT", false, kNone, 1},
        {"assistant_key", "TEXT", true, kNone, 0},
        {"item_id", "TEXT", true, kNone, 0},
        {"version", "TEXT", true, kNone, 0},
        {"reason", "TEXT", true, kNone, 0},
        {"held_at", "INTEGER", true, kNone, 0},
        {"acknowledged_at", "INTEGER", false, kNone, 0},
        {"assistant_uninstalled_at", "INTEGER", false, kNone, 0}}},
  };
  return tables;
}

// What a named index must look like after the last migration. Indexes that SQLite creates itself
// for a UNIQUE or PRIMARY KEY clause have no place here: they have no SQL text and generated
// names.
struct IndexSpec {
  const char* name;
  const char* table;
  // Tells whether the index itself was created as UNIQUE. A column can be unique through its table
  // instead: idx_users_username is false here, yet a second user called admin is refused, because
  // a constraint of the table sees to it.
  bool unique;
  // Key columns in order; "col DESC" for a descending one, "<expr>" for an expression.
  std::vector<std::string> keys;
  // Compared as text with the end of the stored CREATE INDEX statement, so spacing, quoting and
  // the order of terms have to match the migration exactly. An equivalent condition written
  // differently fails the test.
  const char* where;  // condition of a partial index, nullptr for none
};

const std::vector<IndexSpec>& expected_indexes() {
  // The order of the entries does not matter, since the test looks each index up by name. Within
  // an entry the keys do have an order: an index on (source, updated_at DESC) serves other queries
  // than the reverse would.
  static const std::vector<IndexSpec> indexes = {
      {"idx_users_username", "users", false, {"username"}, kNone},
      {"idx_users_email", "users", false, {"email"}, kNone},
      {"idx_providers_platform", "providers", false, {"platform"}, kNone},
      {"idx_conversations_user_id", "conversations", false, {"user_id"}, kNone},
      {"idx_conversations_updated_at", "conversations", false, {"updated_at"}, kNone},
      {"idx_conversations_type", "conversations", false, {"type"}, kNone},
      {"idx_conversations_user_updated", "conversations", false, {"user_id", "updated_at DESC"}, kNone},
      {"idx_conversations_source", "conversations", false, {"source"}, kNone},
      {"idx_conversations_source_updated", "conversations", false, {"source", "updated_at DESC"}, kNone},
      {"idx_conversations_source_chat",
       "conversations",
       false,
       {"source", "channel_chat_id", "updated_at DESC"},
       kNone},
      {"idx_conversations_cron_job_id", "conversations", false, {"<expr>"}, kNone},
      {"idx_messages_conversation_id", "messages", false, {"conversation_id"}, kNone},
      {"idx_messages_created_at", "messages", false, {"created_at"}, kNone},
      {"idx_messages_type", "messages", false, {"type"}, kNone},
      {"idx_messages_msg_id", "messages", false, {"msg_id"}, kNone},
      {"idx_messages_conv_created", "messages", false, {"conversation_id", "created_at"}, kNone},
      {"idx_messages_conv_created_desc", "messages", false, {"conversation_id", "created_at DESC"}, kNone},
      {"idx_messages_type_created", "messages", false, {"type", "created_at DESC"}, kNone},
      {"idx_messages_conv_written",
       "messages",
       false,
       {"conversation_id", "created_at"},
       "type NOT IN ('cron_trigger', 'skill_suggest')"},
      {"idx_messages_open_agent_rows",
       "messages",
       false,
       {"created_at"},
       "position = 'left' AND (status = 'work' OR status = 'pending') AND "
       "(type = 'text' OR type = 'thinking' OR type = 'tool_call')"},
      {"idx_conversations_running_turn",
       "conversations",
       false,
       {"running_turn_id"},
       "running_turn_id IS NOT NULL"},
      {"idx_conversations_team_id",
       "conversations",
       false,
       {"<expr>"},
       "CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END IS NOT NULL"},
      {"idx_conversation_artifacts_conversation_id",
       "conversation_artifacts",
       false,
       {"conversation_id"},
       kNone},
      {"idx_conversation_artifacts_created_at", "conversation_artifacts", false, {"created_at"}, kNone},
      {"idx_conversation_artifacts_conversation_created",
       "conversation_artifacts",
       false,
       {"conversation_id", "created_at"},
       kNone},
      {"idx_conversation_artifacts_cron_job", "conversation_artifacts", false, {"cron_job_id"}, kNone},
      {"idx_conversation_artifacts_kind_status", "conversation_artifacts", false, {"kind", "status"}, kNone},
      {"idx_acp_session_status", "acp_session", false, {"session_status"}, kNone},
      {"idx_acp_session_suspended",
       "acp_session",
       false,
       {"session_status", "suspended_at"},
       "session_status = 'suspended'"},
      {"idx_acp_session_agent_id", "acp_session", false, {"agent_id"}, kNone},
      {"idx_agent_metadata_backend", "agent_metadata", false, {"backend"}, kNone},
      {"idx_agent_metadata_agent_type", "agent_metadata", false, {"agent_type"}, kNone},
      {"idx_agent_metadata_sort_order", "agent_metadata", false, {"sort_order"}, kNone},
      {"idx_remote_agents_status", "remote_agents", false, {"status"}, kNone},
      {"idx_mcp_servers_name", "mcp_servers", false, {"name"}, kNone},
      {"idx_mcp_servers_enabled", "mcp_servers", false, {"enabled"}, kNone},
      {"idx_mcp_servers_deleted_at", "mcp_servers", false, {"deleted_at"}, kNone},
      {"idx_assistants_updated_at", "assistants", false, {"updated_at DESC"}, kNone},
      {"idx_assistant_sessions_user_id", "assistant_sessions", false, {"user_id"}, kNone},
      {"idx_assistant_sessions_user_chat", "assistant_sessions", false, {"user_id", "chat_id"}, kNone},
      {"idx_pairing_codes_status", "assistant_pairing_codes", false, {"status"}, kNone},
      {"idx_teams_user_id", "teams", false, {"user_id"}, kNone},
      {"idx_teams_updated_at", "teams", false, {"updated_at"}, kNone},
      {"idx_mailbox_team_to_read", "mailbox", false, {"team_id", "to_agent_id", "read"}, kNone},
      {"idx_mailbox_team_id", "mailbox", false, {"team_id"}, kNone},
      {"idx_team_tasks_team_id", "team_tasks", false, {"team_id"}, kNone},
      {"idx_cron_jobs_conversation", "cron_jobs", false, {"conversation_id"}, kNone},
      {"idx_cron_jobs_next_run", "cron_jobs", false, {"next_run_at"}, "enabled = 1"},
      {"idx_cron_jobs_agent_type", "cron_jobs", false, {"agent_type"}, kNone},
      {"idx_assistant_definitions_source_ref",
       "assistant_definitions",
       true,
       {"source", "source_ref"},
       "source_ref IS NOT NULL AND deleted_at IS NULL"},
      {"idx_assistant_definitions_assistant_key",
       "assistant_definitions",
       true,
       {"assistant_key"},
       "deleted_at IS NULL"},
      {"idx_assistant_definitions_source", "assistant_definitions", false, {"source"}, kNone},
      {"idx_assistant_definitions_agent_backend", "assistant_definitions", false, {"agent_backend"}, kNone},
      {"idx_assistant_overlays_enabled", "assistant_overlays", false, {"enabled"}, kNone},
      {"idx_assistant_overlays_sort_order", "assistant_overlays", false, {"sort_order"}, kNone},
      {"idx_conversation_assistant_snapshots_assistant_definition_id",
       "conversation_assistant_snapshots",
       false,
       {"assistant_definition_id"},
       kNone},
      {"idx_token_usage_model", "token_usage", false, {"model"}, kNone},
      {"idx_token_usage_created_at", "token_usage", false, {"created_at"}, kNone},
      {"idx_tunnel_devices_roster", "tunnel_devices", false, {"in_roster", "status"}, kNone},
      {"idx_market_installs_assistant_key",
       "market_installs",
       true,
       {"assistant_key"},
       "assistant_key IS NOT NULL"},
      {"idx_tunnel_idem_completed", "tunnel_idem", false, {"completed_at"}, kNone},
      {"idx_tunnel_audit_at", "tunnel_audit", false, {"at_ms"}, kNone},
  };
  return indexes;
}

using Rows = std::vector<std::vector<std::string>>;

// Flattens a row into one printable line, for example {"c1", "acp"} into "c1 | acp". The separator
// is put in front of a cell once there is text before it, so the line has none at its end.
std::string join(const std::vector<std::string>& row) {
  std::string out;
  for (const auto& c : row) out += (out.empty() ? "" : " | ") + c;
  return out;
}

// Compares two row sets and names the rows that differ.
void expect_same_rows(const Rows& got, const Rows& want) {
  // Counts the reported differences, not the rows visited. Rows are matched by position, so one
  // extra row near the top shifts all that follow, and without the limit of ten a single cause
  // could fill the log.
  std::size_t shown = 0;
  // Runs to the longer of the two lists, so rows missing at the end are noticed as well. With
  // three rows found and two wanted, the third index prints the found row against "(none)".
  for (std::size_t i = 0; i < std::max(got.size(), want.size()) && shown < 10; ++i) {
    const std::string g = i < got.size() ? join(got[i]) : "(none)";
    const std::string w = i < want.size() ? join(want[i]) : "(none)";
    if (g != w) {
      // ADD_FAILURE records the difference and carries on, so that several differing rows can be
      // seen in one run. Comparing the vectors with EXPECT_EQ would print both complete schemas
      // instead.
      ADD_FAILURE() << "row " << i << "\n  got:  " << g << "\n  want: " << w;
      ++shown;
    }
  }
}

// The schema as SQLite stores it: (type, name, table, sql), ordered by name.
std::vector<std::vector<std::string>> schema_dump(const TempDb& t) {
  // The generated autoindex entries are left out, and coalesce covers other entries without SQL
  // text. Since the stored text itself is part of the dump, two databases match only when their
  // tables were created with the same wording, which is stricter than having the same columns.
  // Type and name together give a fixed order, so dumps can be compared row by row.
  return t.rows(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
}

// ---------------------------------------------------------------------------
// Final schema.

TEST(MigrationsSchema, FreshDatabaseHasEveryTableWithItsColumns) {
  TempDb t;
  t.migrate();

  std::set<std::string> want;
  for (const auto& table : expected_tables()) want.insert(table.name);
  // Guards the list itself: a set drops duplicates, so an entry pasted twice or removed by mistake
  // changes the number. Whoever adds a table to the list has to raise the number too.
  ASSERT_EQ(want.size(), 35u);
  // SQLite creates this table by itself as soon as a table with AUTOINCREMENT is created.
  // Expecting it checks in passing that the schema still has such a table.
  want.insert("sqlite_sequence");
  // Every table of the schema above, by name; a table of a later
  // migration may come beside them.
  std::set<std::string> got;
  for (const auto& r : t.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    // The bookkeeping table of the migration runner belongs to no migration, so it is kept out of
    // the set of schema tables.
    if (r[0] != kMigrationsTable) got.insert(r[0]);
  }
  // Looks in one direction only: a missing table fails, an additional one does not. One EXPECT per
  // name lists all the missing tables in a single run.
  for (const auto& name : want) EXPECT_TRUE(got.contains(name)) << name;

  for (const auto& table : expected_tables()) {
    SCOPED_TRACE(table.name);
    // "notnull" is a keyword of SQLite and has to be quoted to be read as a column name. The sort
    // by cid gives the columns in table order, which the comparison by index below depends on.
    auto cols =
        t.rows(std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
               table.name + "') ORDER BY cid");
    // Stops before the loop when the numbers differ, because the loop indexes both lists with the
    // same i and would otherwise read past the end of the shorter one.
    ASSERT_EQ(cols.size(), table.cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto& c = table.cols[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(cols[i][0], c.name);
      EXPECT_EQ(cols[i][1], c.type);
      EXPECT_EQ(cols[i][2], c.not_null ? "1" : "0");
      // rows() shows a missing default as the text "NULL", so kNone is translated to the same
      // word. Streaming the null pointer into the comparison directly would not work.
      EXPECT_EQ(cols[i][3], c.dflt ? c.dflt : "NULL");
      EXPECT_EQ(cols[i][4], std::to_string(c.pk));
    }
  }
}

TEST(MigrationsSchema, FreshDatabaseHasEveryNamedIndex) {
  TempDb t;
  t.migrate();

  const auto& indexes = expected_indexes();
  // As with the tables, the fixed number protects the list against an entry lost or pasted in by
  // accident. The comparison of the names further down would not show by itself that a list entry
  // is doubled.
  ASSERT_EQ(indexes.size(), 62u);
  std::set<std::string> want;
  for (const auto& ix : indexes) want.insert(ix.name);
  // Every listed index by name, and no other on the listed tables; a table
  // of a later migration may bring indexes of its own.
  std::set<std::string> listed_tables;
  for (const auto& table : expected_tables()) listed_tables.insert(table.name);
  std::set<std::string> got;
  // The condition on sql drops the indexes that SQLite made for UNIQUE and PRIMARY KEY clauses,
  // because only those have no SQL text. What remains are the indexes created by a CREATE INDEX
  // statement.
  for (const auto& r :
       t.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    if (listed_tables.contains(r[1])) got.insert(r[0]);
  }
  // Unlike the check of the tables this is a full comparison: an index that is no longer wanted
  // but was left behind on a listed table fails here just as a missing one does.
  EXPECT_EQ(got, want);

  for (const auto& ix : indexes) {
    SCOPED_TRACE(ix.name);
    auto table = t.text(std::string("SELECT tbl_name FROM sqlite_master WHERE name = '") + ix.name + "'");
    EXPECT_EQ(table, ix.table);
    auto list = t.rows(std::string("SELECT \"unique\", partial FROM pragma_index_list('") + ix.table +
                       "') WHERE name = '" + ix.name + "'");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0][0], ix.unique ? "1" : "0");
    EXPECT_EQ(list[0][1], ix.where ? "1" : "0");

    std::vector<std::string> keys;
    for (const auto& k :
         t.rows(std::string("SELECT cid, coalesce(name, ''), \"desc\" FROM pragma_index_xinfo('") + ix.name +
                "') WHERE key = 1 ORDER BY seqno")) {
      // SQLite reports -2 as the column number of an expression and NULL as its name, hence the
      // coalesce in the query. The descending mark is added afterwards, so that it applies to
      // named columns and expressions alike.
      std::string key = k[0] == "-2" ? "<expr>" : k[1];
      if (k[2] == "1") key += " DESC";
      keys.push_back(key);
    }
    EXPECT_EQ(keys, ix.keys);

    auto sql =
        t.text(std::string("SELECT sql FROM sqlite_master WHERE name = '") + ix.name + "'").value_or("");
    if (ix.where) {
      // The condition has to be the very end of the statement: idx_cron_jobs_next_run must end in
      // " WHERE enabled = 1". A further term added behind it in a migration is therefore noticed.
      const std::string tail = std::string(" WHERE ") + ix.where;
      EXPECT_TRUE(sql.size() >= tail.size() && sql.ends_with(tail)) << sql;
    } else {
      EXPECT_EQ(sql.find(" WHERE "), std::string::npos) << sql;
    }
  }
  // "<expr>" in the key list says only that there is an expression, not which one. For the cron
  // job index the stored text is searched for the JSON path, because a query can use such an index
  // only if it is written with the same expression.
  auto expr =
      t.text("SELECT sql FROM sqlite_master WHERE name = 'idx_conversations_cron_job_id'").value_or("");
  EXPECT_NE(expr.find("json_extract(extra, '$.cronJobId')"), std::string::npos) << expr;
}

TEST(MigrationsSchema, ForeignKeysReferenceTheirParents) {
  TempDb t;
  t.migrate();
  // (table, from, parent, to, on delete), ordered by table and column.
  const std::vector<std::vector<std::string>> want = {
      {"assistant_overlays", "definition_id", "assistant_definitions", "definition_id", "CASCADE"},
      {"assistant_preferences", "definition_id", "assistant_definitions", "definition_id", "CASCADE"},
      {"assistant_sessions", "conversation_id", "conversations", "id", "SET NULL"},
      {"assistant_sessions", "user_id", "assistant_users", "id", "CASCADE"},
      {"conversation_artifacts", "conversation_id", "conversations", "id", "CASCADE"},
      {"conversation_assistant_snapshots", "assistant_definition_id", "assistant_definitions",
       "definition_id", "CASCADE"},
      {"conversation_assistant_snapshots", "conversation_id", "conversations", "id", "CASCADE"},
      {"conversations", "user_id", "users", "id", "CASCADE"},
      {"market_conversation_holds", "conversation_id", "conversations", "id", "CASCADE"},
      {"messages", "conversation_id", "conversations", "id", "CASCADE"},
  };
  // The listed tables' keys (a table of a later migration may add its own).
  std::set<std::string> listed_tables;
  for (const auto& table : expected_tables()) listed_tables.insert(table.name);
  auto got = t.rows(
      "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete "
      "FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
      "WHERE m.type = 'table' ORDER BY m.name, f.\"from\"");
  // Filtering afterwards keeps the order of the rows. The comparison then covers the listed tables
  // completely, in both directions: cron_jobs, for example, has a conversation_id but no foreign
  // key, and adding one would fail here.
  std::erase_if(got, [&](const std::vector<std::string>& row) { return !listed_tables.contains(row[0]); });
  EXPECT_EQ(got, want);
}

// Each constraint of the final schema, shown by a write it refuses next to one
// it accepts.
TEST(MigrationsSchema, ConstraintsRefuseWhatTheyShould) {
  TempDb t;
  t.migrate();
  // The parent rows for what follows: the conversation needs the user, the messages and artifacts
  // need the conversation. The UPDATE cases need an existing row as well, since a CHECK is
  // evaluated only for rows that are written and an UPDATE that matches nothing succeeds whatever
  // its value.
  t.exec(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, "
      "1);"
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c', 'u', 'n', "
      "'acp', 1, "
      "1);");
  // The tunnel_devices cases use ids and keys of exactly 43 characters. One such value is accepted
  // below, while the id 'short' is refused with the rest of the row in order.
  const std::string key43(43, 'k');
  // A second value of the right length but with other characters. The refused device rows use it,
  // so that they cannot fail merely because the first device already holds the same id or public
  // key.
  const std::string other43(43, 'p');
  struct Case {
    const char* what;
    // Executed first and left in the database. Later cases count on it: the cron status case
    // updates job j1, the removed_by cases update the device of the push case, and the second
    // market case clashes with the key 'store-a' of the first.
    std::string ok;
    // Differs from the accepted statement in the point under test, and takes a fresh id or random
    // key where a clash with the row just stored would hide the real reason. Both statements leave
    // other constraints satisfied, as the check of the error sees a constraint failure but not
    // which one.
    std::string refused;
  };
  // Some pairs sit right at a limit. The audit path takes 4096 one-byte characters but not 4095 of
  // them followed by a two-byte one: that is again 4096 characters, yet 4097 bytes, so the limit
  // counts bytes. A model id passes with 120 characters and fails with 121, an idempotency key
  // passes with 16 bytes and fails with 15. For mcp_servers the accepted row carries a deleted_at,
  // which shows that a deleted server goes on holding its name.
  const std::vector<Case> cases = {
      {"conversation status", "UPDATE conversations SET status = 'finished'",
       "UPDATE conversations SET status = 'done'"},
      {"turn outcome", "UPDATE conversations SET last_turn_outcome = 'cancelled'",
       "UPDATE conversations SET last_turn_outcome = 'aborted'"},
      {"message position",
       "INSERT INTO messages (id, conversation_id, type, position, created_at) VALUES ('m1', 'c', 't', "
       "'pop', 1)",
       "INSERT INTO messages (id, conversation_id, type, position, created_at) VALUES ('m2', 'c', 't', 'up', "
       "1)"},
      {"message status",
       "INSERT INTO messages (id, conversation_id, type, status, created_at) VALUES ('m3', 'c', 't', 'work', "
       "1)",
       "INSERT INTO messages (id, conversation_id, type, status, created_at) VALUES ('m4', 'c', 't', 'done', "
       "1)"},
      {"message without conversation",
       "INSERT INTO messages (id, conversation_id, type, created_at) VALUES ('m5', 'c', 't', 1)",
       "INSERT INTO messages (id, conversation_id, type, created_at) VALUES ('m6', 'nope', 't', 1)"},
      {"artifact kind",
       "INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at) VALUES ('a1', "
       "'c', "
       "'skill_suggest', 1, 1)",
       "INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at) VALUES ('a2', "
       "'c', "
       "'card', 1, 1)"},
      {"user name unique",
       "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u2', 'bob', '', 1, "
       "1)",
       "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u3', 'admin', '', "
       "1, 1)"},
      {"one settings row", "INSERT INTO system_settings (id, updated_at) VALUES (1, 1)",
       "INSERT INTO system_settings (id, updated_at) VALUES (2, 1)"},
      {"cron schedule kind",
       "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, "
       "agent_type, created_by, created_at, updated_at) VALUES ('j1', 'j', 'every', '1000', 'p', 'c', 'acp', "
       "'agent', 1, 1)",
       "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, "
       "agent_type, created_by, created_at, updated_at) VALUES ('j2', 'j', 'weekly', '1000', 'p', 'c', "
       "'acp', "
       "'agent', 1, 1)"},
      {"cron last status", "UPDATE cron_jobs SET last_status = 'missed' WHERE id = 'j1'",
       "UPDATE cron_jobs SET last_status = 'running' WHERE id = 'j1'"},
      {"mailbox type",
       "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) VALUES "
       "('x1', 't', "
       "'a', 'b', 'shutdown_request', 'c', 1)",
       "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) VALUES "
       "('x2', 't', "
       "'a', 'b', 'note', 'c', 1)"},
      {"pairing code status",
       "INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, requested_at, "
       "expires_at, status) "
       "VALUES ('000042', 'p', 'telegram', 1, 2, 'expired')",
       "INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, requested_at, "
       "expires_at, status) "
       "VALUES ('000043', 'p', 'telegram', 1, 2, 'used')"},
      {"authorised once per platform",
       "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('au1', 'p', "
       "'lark', "
       "1)",
       "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('au2', 'p', "
       "'lark', "
       "1)"},
      {"tunnel endpoint id",
       "INSERT INTO tunnel_endpoint (id, enabled, static_key_enc, created_at, updated_at) VALUES (1, 1, 'k', "
       "1, 1)",
       "INSERT INTO tunnel_endpoint (id, enabled, static_key_enc, created_at, updated_at) VALUES (2, 0, 'k', "
       "1, 1)"},
      {"tunnel endpoint enabled flag", "UPDATE tunnel_endpoint SET enabled = 0",
       "UPDATE tunnel_endpoint SET enabled = 2"},
      {"device push pair",
       "INSERT INTO tunnel_devices (device_id, public_key, name, platform, status, push_provider, "
       "push_token, "
       "created_at, status_changed_at, updated_at) VALUES ('" +
           key43 + "', '" + key43 + "', 'n', 'ios', 'active', 'apns', 'tok', 1, 1, 1)",
       "INSERT INTO tunnel_devices (device_id, public_key, name, platform, status, push_provider, "
       "created_at, "
       "status_changed_at, updated_at) VALUES ('" +
           other43 + "', '" + other43 + "', 'n', 'ios', 'active', 'apns', 1, 1, 1)"},
      {"device id length", "UPDATE tunnel_devices SET removed_by = 'device'",
       "INSERT INTO tunnel_devices (device_id, public_key, name, platform, status, created_at, "
       "status_changed_at, "
       "updated_at) VALUES ('short', '" +
           other43 + "', 'n', 'ios', 'active', 1, 1, 1)"},
      {"device removed by", "UPDATE tunnel_devices SET removed_by = 'user'",
       "UPDATE tunnel_devices SET removed_by = 'admin'"},
      {"idempotency done row",
       "INSERT INTO tunnel_idem VALUES ('" + key43 +
           "', zeroblob(16), zeroblob(32), 1, 'done', '{\"r\":1}', 1, 2)",
       "INSERT INTO tunnel_idem VALUES ('" + key43 +
           "', randomblob(16), zeroblob(32), 1, 'done', NULL, 1, 2)"},
      {"idempotency key length",
       "INSERT INTO tunnel_idem VALUES ('" + key43 +
           "', randomblob(16), zeroblob(32), 2, 'claimed', NULL, 1, NULL)",
       "INSERT INTO tunnel_idem VALUES ('" + key43 +
           "', randomblob(15), zeroblob(32), 3, 'claimed', NULL, 1, NULL)"},
      {"audit path bytes",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, path) VALUES (1, 'abcdefgh', "
       "'file.read', 'read', 'ok', '" +
           std::string(4096, 'x') + "')",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, path) VALUES (1, 'abcdefgh', "
       "'file.read', 'read', 'ok', '" +
           std::string(4095, 'x') + "\xC3\xA9')"},
      {"audit always scope",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, always_scope) VALUES (1, 'a', "
       "'approval.decide', 'write', 'ok', 'mcp')",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, always_scope) VALUES (1, 'a', "
       "'approval.decide', 'write', 'ok', 'all')"},
      {"audit model id length",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, create_model_id) VALUES (1, "
       "'a', "
       "'session.create', 'write', 'ok', '" +
           std::string(120, 'm') + "')",
       "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, create_model_id) VALUES (1, "
       "'a', "
       "'session.create', 'write', 'ok', '" +
           std::string(121, 'm') + "')"},
      {"workspace id length",
       "INSERT INTO tunnel_workspaces VALUES ('" + std::string(120, 'w') + "', '/a', 1, 1)",
       "INSERT INTO tunnel_workspaces VALUES ('', '/b', 2, 1)"},
      {"workspace path unique", "INSERT INTO tunnel_workspaces VALUES ('w2', '/c', 3, 1)",
       "INSERT INTO tunnel_workspaces VALUES ('w3', '/c', 4, 1)"},
      {"market install tier",
       "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
       "tier, "
       "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
       "updated_at) "
       "VALUES ('assistant', 'i1', 'store-a', '1', 'h', 1, 'official', 'a', 'A', 1, 1, 1, 1, 1)",
       "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
       "tier, "
       "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
       "updated_at) "
       "VALUES ('assistant', 'i2', NULL, '1', 'h', 1, 'partner', 'a', 'A', 1, 1, 1, 1, 1)"},
      {"market assistant key unique",
       "INSERT INTO market_installs (kind, item_id, version, package_sha256, package_size, tier, author_id, "
       "author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, updated_at) "
       "VALUES "
       "('skill', 's1', '1', 'h', 1, 'community', 'a', 'A', 1, 1, 1, 1, 1)",
       "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
       "tier, "
       "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
       "updated_at) "
       "VALUES ('assistant', 'i3', 'store-a', '1', 'h', 1, 'official', 'a', 'A', 1, 1, 1, 1, 1)"},
      {"mcp server name unique",
       "INSERT INTO mcp_servers (id, name, transport_type, transport_config, created_at, updated_at, "
       "deleted_at) "
       "VALUES ('m1', 'fs', 'stdio', '{}', 1, 1, 5)",
       "INSERT INTO mcp_servers (id, name, transport_type, transport_config, created_at, updated_at) VALUES "
       "('m2', "
       "'fs', 'stdio', '{}', 1, 1)"},
  };
  // The cases share one database and depend on their order, so a new one that writes to the same
  // tables belongs after those whose rows it needs and must not take an id they use.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ok = t.try_exec(c.ok);
    // The message after << is evaluated only when the expectation fails, so ok is dereferenced
    // only when it holds an error.
    EXPECT_FALSE(ok.has_value()) << ok->to_string();
    auto refused = t.try_exec(c.refused);
    // An ASSERT, because the next line dereferences the error. If the statement was accepted, the
    // loop stops here, and the remaining cases would anyway run on a database that holds a row it
    // should not.
    ASSERT_TRUE(refused.has_value());
    // An extended SQLite code keeps the primary code in its lowest byte. A failed CHECK is 275 and
    // a failed UNIQUE is 2067; masked with 0xff both give 19, SQLITE_CONSTRAINT. So any kind of
    // constraint is accepted, while a syntax error or a missing column in the test statement is
    // not.
    EXPECT_EQ(refused->sqlite_extended_code() & 0xff, SQLITE_CONSTRAINT) << refused->to_string();
  }
  // The accepted insert of the last case left this column out, so the value comes from the default
  // of the column and shows that it takes effect.
  EXPECT_EQ(t.text("SELECT last_test_status FROM mcp_servers WHERE id = 'm1'"), "disconnected");
}

// The writes of every turn (a message stored, its status set, the
// conversation's status and outcome) test their values by comparisons: a list
// of more than two constants makes SQLite build and drop a temporary index at
// every row written. Before the migration that spells the checks out the
// writes do so; after it neither the connection that migrated nor one that
// had read the schema before does, and the stored rows are as they were.
TEST(MigrationsSchema, TurnWritesBuildNoTemporaryIndex) {
  TempDb t;
  const auto all = embedded_migrations();
  // Looks for the entry by its version, since migrate() wants a count. The distance from the
  // beginning to that entry is the number of migrations before it, so the call below stops just
  // short of version 36.
  const auto at = std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.version == 36; });
  ASSERT_NE(at, all.end());
  t.migrate(static_cast<std::size_t>(at - all.begin()));
  // Rows written under the old checks. The columns whose rules get rewritten carry allowed values
  // here, so that the comparison after the migration can show that both tables were carried over
  // unchanged.
  t.exec(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, 1);"
      "INSERT INTO conversations (id, user_id, name, type, status, last_turn_outcome, created_at, updated_at) "
      "VALUES ('c', 'u', 'n', 'acp', 'running', 'error', 1, 1);"
      "INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
      "VALUES ('m', 'c', 'text', '{\"content\":\"hi\"}', 'right', 'finish', 1);");
  // The insert is built from the column list of MessageRow, so it names the columns the program
  // really writes and follows when a column is added. The placeholders stay unbound: EXPLAIN lists
  // the compiled program without running it and needs no values.
  const std::vector<std::string> writes = {
      MessageRow::columns().insert_into("messages"),
      "UPDATE messages SET status = ?, content = ? WHERE id = ?",
      "UPDATE conversations SET status = ?, updated_at = ? WHERE id = ?",
      "UPDATE conversations SET last_turn_outcome = ?, last_turn_id = ? WHERE id = ?",
  };
  // Each listing is a statement text of its own: a connection keeps its
  // statements, and a listing kept from before the schema moved is not
  // compiled again.
  int listings = 0;
  // Counts the OpenEphemeral instructions in the bytecode SQLite would run for the statement. That
  // instruction opens a temporary table or index, which is how SQLite stores the constants of a
  // longer IN list. The listing depends on the schema the connection holds, so the connection is a
  // parameter.
  auto temporary_indexes = [&listings](Connection& c, const std::string& sql) {
    int found = 0;
    // The running number sits in an SQL comment, which changes the statement text but not the
    // compiled program. EXPLAIN has to stay in front of it, or the write itself would be executed.
    const std::string listing = fmt::format("EXPLAIN /* {} */ {}", ++listings, sql);
    auto r = c.for_each(listing, [&](const Row& row) {
      auto op = row.get<std::string>("opcode");
      if (op && *op == "OpenEphemeral") ++found;
    });
    EXPECT_TRUE(r.has_value()) << sql;
    return found;
  };
  {
    // Two connections, both holding the schema as it was.
    auto a = detail::acquire(t.db());
    // Acquired while the first handle is still held, so the two are different connections. The
    // surrounding block lets both go before the migration runs.
    auto b = detail::acquire(t.db());
    ASSERT_TRUE(a && b);
    for (const auto& sql : writes) {
      // Proves that the probe works. Without a count above zero before the migration, the zero
      // expected afterwards would also come from an opcode name that is misspelt or no longer in
      // use.
      EXPECT_GT(temporary_indexes(**a, sql), 0) << sql;
      EXPECT_GT(temporary_indexes(**b, sql), 0) << sql;
    }
  }
  // Applies version 36 and whatever follows it. The expectations below therefore hold for the
  // final schema, so a later migration that rebuilds one of these tables with long IN lists fails
  // here too.
  t.migrate();
  {
    auto a = detail::acquire(t.db());
    auto b = detail::acquire(t.db());
    ASSERT_TRUE(a && b);
    // A connection reads the schema again at its next statement, once it
    // finds the schema's version moved.
    EXPECT_TRUE((*a)->query_scalar<std::int64_t>("SELECT count(*) FROM messages").has_value());
    EXPECT_TRUE((*b)->query_scalar<std::int64_t>("SELECT count(*) FROM messages").has_value());
    for (const auto& sql : writes) {
      // The same four statements as before the migration. A failure on one connection alone points
      // to an outdated schema held by it rather than to the definition of the table.
      EXPECT_EQ(temporary_indexes(**a, sql), 0) << sql;
      EXPECT_EQ(temporary_indexes(**b, sql), 0) << sql;
    }
  }
  EXPECT_EQ(t.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(t.rows("SELECT id, content, position, status FROM messages"),
            (std::vector<std::vector<std::string>>{{"m", "{\"content\":\"hi\"}", "right", "finish"}}));
  EXPECT_EQ(t.rows("SELECT status, last_turn_outcome FROM conversations"),
            (std::vector<std::vector<std::string>>{{"running", "error"}}));
  // The rules themselves: each allowed value passes, NULL passes where it
  // did, anything else is refused.
  struct Case {
    std::string sql;
    bool ok;
  };
  // 'Left' shows that the comparison minds upper and lower case, the empty string that it is not
  // taken for a missing value. NULL passes a chain of comparisons, because their result is then
  // NULL and a CHECK fails only when it is false; conversations.status refuses NULL through its
  // NOT NULL. 'finished' belongs to conversations and 'finish' to messages, and each is refused on
  // the other table.
  const std::vector<Case> cases = {
      {"UPDATE messages SET position = 'left'", true},   {"UPDATE messages SET position = 'center'", true},
      {"UPDATE messages SET position = 'pop'", true},    {"UPDATE messages SET position = NULL", true},
      {"UPDATE messages SET position = 'Left'", false},  {"UPDATE messages SET position = ''", false},
      {"UPDATE messages SET status = 'pending'", true},  {"UPDATE messages SET status = 'error'", true},
      {"UPDATE messages SET status = 'work'", true},     {"UPDATE messages SET status = NULL", true},
      {"UPDATE messages SET status = 'finished'", false}, {"UPDATE conversations SET status = 'pending'", true},
      {"UPDATE conversations SET status = 'finished'", true}, {"UPDATE conversations SET status = NULL", false},
      {"UPDATE conversations SET status = 'finish'", false},
      {"UPDATE conversations SET last_turn_outcome = 'ok'", true},
      {"UPDATE conversations SET last_turn_outcome = 'cancelled'", true},
      {"UPDATE conversations SET last_turn_outcome = NULL", true},
      {"UPDATE conversations SET last_turn_outcome = 'canceled'", false},
  };
  for (const auto& c : cases) {
    // Without a WHERE clause the updates hit the single row of the table, so its rule is really
    // evaluated. An accepted value stays stored, but as the cases set their column outright, their
    // order makes no difference.
    EXPECT_EQ(!t.try_exec(c.sql).has_value(), c.ok) << c.sql;
  }
}

TEST(MigrationsSchema, LiveAssistantKeysAreUniqueAndDeletedOnesMayRepeat) {
  TempDb t;
  t.migrate();
  // The id, key and source are put in quotes by the lambda, while ref and deleted go into the
  // statement as they are. The caller can thus pass NULL, a number or a quoted text such as
  // "'ref'". The result is an error when the insert was refused and empty when it worked.
  auto insert = [&](const std::string& id, const std::string& key, const std::string& source,
                    const std::string& ref, const std::string& deleted) {
    return t.try_exec(
        "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, source_ref, "
        "name, "
        "agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
        "default_skills_mode, "
        "default_mcps_mode, created_at, updated_at, deleted_at) VALUES ('" +
        id + "', '" + key + "', '" + source + "', 'user', " + ref +
        ", 'n', 'claude', 'none', 'auto', 'auto', " + "'auto', 'auto', 1, 1, " + deleted + ")");
  };
  // Two deleted rows and one live row may share the key "k", because the unique index leaves out
  // rows with a deleted_at. Only the fourth insert, a second live row, collides. The reference is
  // NULL in all four, which keeps them out of the index on source and source_ref.
  EXPECT_FALSE(insert("d1", "k", "user", "NULL", "10"));
  EXPECT_FALSE(insert("d2", "k", "user", "NULL", "11"));
  EXPECT_FALSE(insert("d3", "k", "user", "NULL", "NULL"));
  auto second_live = insert("d4", "k", "user", "NULL", "NULL");
  ASSERT_TRUE(second_live);
  // The complete extended code is compared here, not just the lowest byte, so a failed CHECK or a
  // doubled primary key would not be mistaken for the unique index doing its work.
  EXPECT_EQ(second_live->sqlite_extended_code(), SQLITE_CONSTRAINT_UNIQUE);

  // The same game for the pair of source and source_ref. r2 has another source and r3 is deleted,
  // so both may repeat 'ref'; r4 is live with the source and reference of r1 and is refused. The
  // keys k1 to k4 differ, so the index on assistant_key cannot be what stops it.
  EXPECT_FALSE(insert("r1", "k1", "user", "'ref'", "NULL"));
  EXPECT_FALSE(insert("r2", "k2", "builtin", "'ref'", "NULL"));
  EXPECT_FALSE(insert("r3", "k3", "user", "'ref'", "7"));
  auto same_ref = insert("r4", "k4", "user", "'ref'", "NULL");
  ASSERT_TRUE(same_ref);
  EXPECT_EQ(same_ref->sqlite_extended_code(), SQLITE_CONSTRAINT_UNIQUE);
}

TEST(MigrationsSchema, AppliesAllAndASecondRunChangesNothing) {
  // Taken from the embedded list instead of a fixed number, so the test needs no change when a
  // migration is added.
  const auto migrations = static_cast<std::int64_t>(embedded_migrations().size());
  TempDb t;
  t.migrate();
  EXPECT_EQ(t.integer("SELECT count(*) FROM _sqlx_migrations WHERE success = 1"), migrations);
  auto before = schema_dump(t);
  // Selects all columns, the times included. A second run that merely wrote the same agent rows
  // again would show in updated_at.
  auto rows_before = t.rows("SELECT * FROM agent_metadata ORDER BY id");
  t.migrate();
  // Counts without the filter on success this time, so an additional row of any kind, such as one
  // left by a failed attempt, makes the number differ.
  EXPECT_EQ(t.integer("SELECT count(*) FROM _sqlx_migrations"), migrations);
  EXPECT_EQ(schema_dump(t), before);
  EXPECT_EQ(t.rows("SELECT * FROM agent_metadata ORDER BY id"), rows_before);
}

// The data rewrites replayed on an up-to-date database find nothing left to change.
TEST(MigrationsSchema, DataRewritesReplayedChangeNothing) {
  TempDb t;
  t.migrate();
  // One conversation in the form the finished migrations leave behind: current type and source
  // names, and a server transport with neither env nor headers. A rewrite whose WHERE clause is
  // too wide would touch it.
  t.exec(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, "
      "1);"
      "INSERT INTO conversations (id, user_id, name, type, extra, source, created_at, updated_at) VALUES "
      "('c', 'u', "
      "'n', 'mirbex', '{\"session_mcp_servers\":[{\"transport\":{\"command\":\"x\"}}]}', 'mirbex', 1, 1);");
  // One connection is kept for the whole loop, since the counter of changed rows belongs to a
  // connection. Running the scripts through exec() might use another one, and the difference would
  // then mean nothing.
  auto conn = detail::acquire(t.db());
  ASSERT_TRUE(conn.has_value());
  for (const auto& m : embedded_migrations()) {
    // The seeding and rebuilding at the start cannot be run twice, nor can statements that create
    // or alter tables or indexes. They are recognized by a plain search for upper-case words, so a
    // new migration that only rewrites data is replayed here without being listed, as long as
    // these words do not occur in its text.
    if (m.version <= 2 || m.sql.find("ALTER TABLE") != std::string::npos ||
        m.sql.find("CREATE TABLE") != std::string::npos || m.sql.find("INDEX") != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(m.version);
    // SQLite adds up inserted, changed and deleted rows over the life of the connection, so the
    // difference belongs to this script. An UPDATE counts every row its WHERE clause matches, even
    // when the new value equals the old one; a rewrite passes only if its condition excludes rows
    // that are already converted.
    const auto before = sqlite3_total_changes64((*conn)->raw());
    auto r = (*conn)->execute_script(m.sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(sqlite3_total_changes64((*conn)->raw()) - before, 0);
  }
}

// ---------------------------------------------------------------------------
// Built-in agent rows.

struct AgentRow {
  // The fixed key of the row. Migrations and tests address a built-in agent by it and not by name
  // or backend, and the name OpenClaw does in fact occur twice, under f9f61666 and b7e8a9c4.
  const char* id;
  const char* name;
  const char* icon;  // nullptr for NULL
  // May be nullptr, as may the icon, the command, the skills folders, the yolo_id and the
  // capabilities; the test passes these through cell(). The remaining text fields up to
  // behavior_policy go straight into a std::string and must not be null.
  const char* backend;
  const char* agent_type;
  const char* agent_source;
  const char* agent_source_info;
  const char* command;
  const char* args;
  const char* native_skills_dirs;
  const char* behavior_policy;
  const char* yolo_id;
  // Not unique: many rows share 3130, so the number alone does not fix an order among them.
  std::int64_t sort_order;
  const char* agent_capabilities;
  // The ids of the login methods joined with commas, not the stored JSON. nullptr means that the
  // column is NULL, while "" means a list without entries, as for Auggie and Vibe. The test keeps
  // the two apart.
  const char* auth_methods;
};

// Gives a null pointer the same spelling that rows() uses for an SQL NULL, so expected and found
// cells can be compared as strings.
std::string cell(const char* v) { return v ? v : "NULL"; }

// The state after the last migration, with the later corrections to commands, arguments and icons
// included, not the values first inserted. JSON is compared as text, so the order of keys and the
// absence of spaces count. A migration that changes a built-in row needs the matching change here.
const std::vector<AgentRow>& expected_agents() {
  static const std::vector<AgentRow> agents = {
      {"2d23ff1c", "Claude Code", "/api/assets/logos/ai-major/claude.svg", "claude", "acp", "builtin",
       R"({"binary_name":"claude"})", nullptr, "[]", R"([".claude/skills"])",
       R"({"supports_side_question":true,"self_identity_sticky":true,"session_load_via_meta_field":true,"supports_team":true})",
       "bypassPermissions", 3100, nullptr, nullptr},
      {"8e1acf31", "Codex CLI", "/api/assets/logos/tools/coding/codex.svg", "codex", "acp", "builtin",
       R"({"binary_name":"codex"})", nullptr, "[]", R"([".codex/skills"])",
       R"({"supports_side_question":false,"supports_team":true})", "agent-full-access", 3110, nullptr,
       nullptr},
      {"cc126dd5", "Gemini CLI", "/api/assets/logos/ai-major/gemini.svg", "gemini", "acp", "builtin",
       R"({"binary_name":"gemini"})", "gemini", R"(["--acp"])", R"([".gemini/skills"])",
       R"({"supports_side_question":false,"supports_team":true})", "yolo", 3120, nullptr, nullptr},
      {"26a946ed", "Qwen", "/api/assets/logos/ai-china/qwen.svg", "qwen", "acp", "builtin",
       R"({"binary_name":"qwen"})", "qwen", R"(["--acp"])", R"([".qwen/skills"])",
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"session_capabilities":{"list":{},"resume":{}},"mcp_capabilities":{"sse":true,"http":true}})",
       "openai,qwen-oauth"},
      {"8b20fd41", "CodeBuddy", "/api/assets/logos/tools/coding/codebuddy.svg", "codebuddy", "acp", "builtin",
       R"({"binary_name":"codebuddy","bridge_binary":"npx"})", "npx",
       R"(["-y","--package","@tencent-ai/codebuddy-code@2.161.4","codebuddy","--acp"])",
       R"([".codebuddy/skills"])", R"({"supports_side_question":false,"supports_team":true})",
       "bypassPermissions", 3130,
       R"({"prompt_capabilities":{"image":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"load_session":true,"delegate_tools_support":true})",
       "iOA,external,internal,selfhosted"},
      {"da386544", "Droid", "/api/assets/logos/brand/droid.svg", "droid", "acp", "builtin",
       R"({"binary_name":"droid"})", "droid", R"(["exec","--output-format","acp"])", R"([".factory/skills"])",
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"session_capabilities":{"list":{},"resume":{}},"prompt_capabilities":{"image":true,"embedded_context":true},"_meta":{"terminal_output":true,"terminal-auth":true}})",
       "device-pairing,factory-api-key"},
      {"600c6601", "Goose", "/api/assets/logos/tools/goose.svg", "goose", "acp", "builtin",
       R"({"binary_name":"goose"})", "goose", R"(["acp"])", R"([".goose/skills"])",
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":{},"close":{}},"auth":{}})",
       "goose-provider"},
      {"eb895030", "Auggie", "/api/assets/logos/brand/auggie.svg", "auggie", "acp", "builtin",
       R"({"binary_name":"auggie"})", "auggie", R"(["--acp"])", nullptr,
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"prompt_capabilities":{"image":true},"session_capabilities":{"list":{}}})",
       ""},
      {"e241c49c", "Kimi", "/api/assets/logos/ai-china/kimi.svg", "kimi", "acp", "builtin",
       R"({"binary_name":"kimi"})", "kimi", R"(["acp"])", R"([".kimi/skills"])",
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"mcp_capabilities":{"http":true,"sse":false},"prompt_capabilities":{"audio":false,"embedded_context":true,"image":true},"session_capabilities":{"list":{},"resume":{}}})",
       "login"},
      {"53861a53", "OpenCode", "/api/assets/logos/tools/coding/opencode-light.svg", "opencode", "acp",
       "builtin", R"({"binary_name":"opencode"})", "opencode", R"(["acp"])", R"([".opencode/skills"])",
       R"({"supports_side_question":false})", "build", 3130, nullptr, nullptr},
      {"3cd9d436", "Copilot", "/api/assets/logos/tools/github.svg", "copilot", "acp", "builtin",
       R"({"binary_name":"copilot"})", "copilot", R"(["--acp","--stdio"])", nullptr,
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"mcp_capabilities":{"http":true,"sse":true},"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"session_capabilities":{"list":{}}})",
       "copilot-login"},
      {"1e4afc51", "Qoder", "/api/assets/logos/tools/coding/qoder.png", "qoder", "acp", "builtin",
       R"({"binary_name":"qodercli"})", "qodercli", R"(["--acp"])", nullptr,
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"session_capabilities":{"list":{}},"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true}})",
       "qodercli-login,qoder-personal-access-token"},
      {"65d0f5b2", "Vibe", "/api/assets/logos/ai-major/mistral.svg", "vibe", "acp", "builtin",
       R"({"binary_name":"vibe-acp"})", "vibe-acp", "[]", R"([".vibe/skills"])",
       R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"prompt_capabilities":{"audio":false,"embedded_context":true,"image":false},"session_capabilities":{"close":{},"fork":{},"list":{}}})",
       ""},
      {"a0dfb1ec", "Cursor", "/api/assets/logos/tools/coding/cursor.png", "cursor", "acp", "builtin",
       R"({"binary_name":"cursor-agent"})", "cursor-agent", R"(["acp"])", R"([".cursor/skills"])",
       R"({"supports_side_question":false})", "agent", 3130, nullptr, nullptr},
      {"e044000d", "Kiro", nullptr, "kiro", "acp", "builtin", R"({"binary_name":"kiro-cli-chat"})",
       "kiro-cli-chat", R"(["acp"])", nullptr, R"({"supports_side_question":false})", "yolo", 3130,
       R"({"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{}})",
       "kiro-login"},
      {"55f3ed1c", "Hermes", "/api/assets/logos/brand/hermes.svg", "hermes", "acp", "builtin",
       R"({"binary_name":"hermes"})", "hermes", R"(["acp"])", nullptr, R"({"supports_side_question":false})",
       nullptr, 3130, nullptr, nullptr},
      {"346b0041", "Snow", "/api/assets/logos/tools/coding/snow.png", "snow", "acp", "builtin",
       R"({"binary_name":"snow"})", "snow", R"(["--acp"])", nullptr, R"({"supports_side_question":false})",
       "yolo", 3130, nullptr, nullptr},
      {"fb1083a5", "Nanobot", "/api/assets/logos/tools/nanobot.svg", nullptr, "nanobot", "builtin",
       R"({"binary_name":"nanobot"})", "nanobot", R"(["--experimental-acp"])", nullptr, "{}", "yolo", 3990,
       nullptr, nullptr},
      {"f9f61666", "OpenClaw", "/api/assets/logos/tools/openclaw.svg", nullptr, "openclaw-gateway", "builtin",
       R"({"binary_name":"openclaw"})", "openclaw", "[]", nullptr, "{}", "yolo", 3900, nullptr, nullptr},
      {"632f31d2", "Built-in CLI", "/api/assets/logos/brand/mirbex.svg", nullptr, "mirbex", "internal", "{}",
       nullptr, "[]", R"([".mirbex-cli/skills"])", R"({"supports_team":true})", "yolo", 100, nullptr,
       nullptr},
      {"b7e8a9c4", "OpenClaw", "/api/assets/logos/tools/openclaw.svg", "openclaw", "acp", "builtin",
       R"({"binary_name":"openclaw"})", "openclaw", R"(["acp"])", nullptr,
       R"({"supports_side_question":false})", nullptr, 3140, nullptr, nullptr},
  };
  return agents;
}

TEST(MigrationsAgents, TheTwentyOneBuiltInRowsHoldTheirFinalValues) {
  // Read before the database exists, so that no time written by the migrations can lie before it.
  const std::int64_t t0 = now_ms();
  TempDb t;
  t.migrate();
  // Closes the range that starts at t0. Times written in whole seconds are rounded down and can
  // fall just below t0, so the lower limit for updated_at is t0 cut to the second: 1700000000123 /
  // 1000 * 1000 gives 1700000000000. For created_at the exact t0 is used.
  const std::int64_t t1 = now_ms();

  const auto& want = expected_agents();
  ASSERT_EQ(want.size(), 21u);
  // Together with the lookup of each id below, the total rules out additional rows without a query
  // of its own for them.
  EXPECT_EQ(t.integer("SELECT count(*) FROM agent_metadata"), 21);

  for (const auto& a : want) {
    SCOPED_TRACE(a.id);
    // The login methods are unfolded with json_each and their ids joined again. The result is NULL
    // for an empty list as well as for a NULL column, so the last column of the query tells which
    // of the two it was.
    auto got = t.rows(
        std::string(
            "SELECT name, icon, backend, agent_type, agent_source, agent_source_info, command, args, "
            "native_skills_dirs, behavior_policy, yolo_id, sort_order, agent_capabilities, enabled, env, "
            "name_i18n, description, description_i18n, config_options, available_modes, available_models, "
            "available_commands, auth_failed_at, "
            "(SELECT group_concat(json_extract(m.value, '$.id'), ',') FROM json_each(auth_methods) AS m), "
            "auth_methods IS NULL FROM agent_metadata WHERE id = '") +
        a.id + "'");
    ASSERT_EQ(got.size(), 1u);
    // Has to follow the SELECT list above cell by cell, as the comparison goes by position. The
    // last two cells belong together: Auggie, with "", expects "NULL" and "0"; Claude Code, with
    // nullptr, expects "NULL" and "1"; Kimi expects "login" and "0".
    const std::vector<std::string> expect = {
        a.name,
        cell(a.icon),
        cell(a.backend),
        a.agent_type,
        a.agent_source,
        a.agent_source_info,
        cell(a.command),
        a.args,
        cell(a.native_skills_dirs),
        a.behavior_policy,
        cell(a.yolo_id),
        std::to_string(a.sort_order),
        cell(a.agent_capabilities),
        "1",
        "[]",
        "NULL",
        "NULL",
        "NULL",
        "NULL",
        "NULL",
        "NULL",
        "NULL",
        "NULL",
        a.auth_methods && *a.auth_methods ? a.auth_methods : "NULL",
        a.auth_methods ? "0" : "1",
    };
    EXPECT_EQ(got[0], expect);
  }

  // Creation times: now, in milliseconds with sub-second precision. Rows last
  // written by migrations 3, 4, 8 or 9 carry whole seconds.
  EXPECT_EQ(t.integer("SELECT count(*) FROM agent_metadata WHERE created_at < " + std::to_string(t0) +
                      " OR created_at > " + std::to_string(t1) + " OR updated_at < " +
                      std::to_string(t0 / 1000 * 1000) + " OR updated_at > " + std::to_string(t1)),
            0);
  // The insert writes one time into both columns, so a difference of zero means that no later
  // migration has touched this row. It guards against an update whose condition matches more rows
  // than it is meant for.
  EXPECT_EQ(t.integer("SELECT updated_at - created_at FROM agent_metadata WHERE id = '346b0041'"), 0);
  // Zero milliseconds show that the last write to this row came from one of the migrations that
  // store whole seconds.
  EXPECT_EQ(t.integer("SELECT updated_at % 1000 FROM agent_metadata WHERE id = '26a946ed'"), 0);

  // Login methods: id, name and description first, extra keys after them.
  EXPECT_EQ(
      t.text("SELECT auth_methods FROM agent_metadata WHERE id = '8b20fd41'"),
      R"([{"id":"iOA","name":"Login with iOA","description":null},{"id":"external","name":"Login with Google/Github","description":null},{"id":"internal","name":"Login with WeChat","description":null},{"id":"selfhosted","name":"Login with Enterprise Domain","description":null}])");
  // The wording of the description is removed before the comparison, so the test pins the
  // structure and the order of keys without fixing a sentence of prose. The last check of this
  // test makes sure that a description is there.
  EXPECT_EQ(
      t.text(
          "SELECT json_remove(auth_methods, '$[0].description') FROM agent_metadata WHERE id = 'e241c49c'"),
      R"([{"id":"login","name":"Login with Kimi account","_meta":{"terminal-auth":{"command":"kimi","args":["login"],"label":"Kimi Code Login","env":{},"type":"terminal"}}}])");
  // Takes the second login method out of the list after removing its description. Comparing this
  // element alone is enough, since the ids of both methods have already been compared in the loop.
  EXPECT_EQ(
      t.text("SELECT json_extract(json_remove(auth_methods, '$[1].description'), '$[1]') FROM agent_metadata "
             "WHERE id = '1e4afc51'"),
      R"({"id":"qoder-personal-access-token","name":"Use QODER_PERSONAL_ACCESS_TOKEN","type":"env_var","vars":[{"name":"QODER_PERSONAL_ACCESS_TOKEN"}]})");
  EXPECT_EQ(
      t.text("SELECT json_remove(auth_methods, '$[0].description', '$[1].description') FROM agent_metadata "
             "WHERE id = '26a946ed'"),
      R"([{"id":"openai","name":"Use OpenAI API key","_meta":{"type":"terminal","args":["--auth-type=openai"]}},{"id":"qwen-oauth","name":"Qwen OAuth","_meta":{"type":"terminal","args":["--auth-type=qwen-oauth"]}}])");
  EXPECT_EQ(
      t.text(
          "SELECT json_remove(auth_methods, '$[0].description') FROM agent_metadata WHERE id = '3cd9d436'"),
      R"([{"id":"copilot-login","name":"Log in with Copilot CLI","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot Login"}}}])");
  // A missing description gives NULL from json_type, and IS NOT treats that as different from
  // 'text', whereas <> would yield NULL and let the row slip through. The row 8b20fd41 is excluded
  // because its descriptions are JSON nulls, as the exact comparison further up shows. Rows
  // without login methods add nothing to the join.
  EXPECT_EQ(
      t.integer("SELECT count(*) FROM agent_metadata, json_each(auth_methods) AS m WHERE "
                "json_type(m.value, '$.description') IS NOT 'text' AND agent_metadata.id <> '8b20fd41'"),
      0);
}

// User edits of a built-in row survive every guarded update; the unguarded
// ones (9, 10, 11, 23 step 2) overwrite.
TEST(MigrationsAgents, GuardedUpdatesKeepUserEdits) {
  TempDb t;
  // After two migrations the tables and the first built-in rows exist, but none of the later
  // corrections has run. Edits made at this point stand for those of a user whose program is then
  // brought up to date.
  t.migrate(2);
  // Each edit changes a column that a later migration looks at or writes. The added row uses the
  // times 5 and 6, which no migration would write, so it can be told afterwards whether created_at
  // was kept and updated_at moved.
  t.exec(
      "UPDATE agent_metadata SET args = '[\"--my-flag\"]' WHERE id = 'cc126dd5';"
      "UPDATE agent_metadata SET name = 'My CLI', icon = '/my.svg' WHERE id = '632f31d2';"
      "UPDATE agent_metadata SET command = 'my-qoder' WHERE id = '1e4afc51';"
      "UPDATE agent_metadata SET command = '/opt/cursor' WHERE id = 'a0dfb1ec';"
      "UPDATE agent_metadata SET command = 'bunx' WHERE id = '8b20fd41';"
      "UPDATE agent_metadata SET yolo_id = 'my-mode', command = 'my-claude' WHERE id = '2d23ff1c';"
      "UPDATE agent_metadata SET yolo_id = 'custom', config_options = '[1]', agent_capabilities = "
      "'{\"x\":1}' "
      "WHERE id = '8e1acf31';"
      "UPDATE agent_metadata SET agent_capabilities = '{\"mine\":true}' WHERE id = '26a946ed';"
      "UPDATE agent_metadata SET auth_methods = '[]' WHERE id = 'e241c49c';"
      "UPDATE agent_metadata SET yolo_id = 'mine' WHERE id = '55f3ed1c';"
      // A row that already holds the id migration 11 adds.
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, sort_order, "
      "agent_capabilities, "
      "description, created_at, updated_at) VALUES ('b7e8a9c4', 'Mine', 'custom', 'custom', 'x', 1, "
      "'{\"k\":1}', "
      "'kept', 5, 6);");
  t.migrate();

  // A missing row gives an empty vector, so the comparison fails with a readable message instead
  // of reading r[0] of an empty list.
  auto row = [&](const char* id, const char* cols) {
    auto r = t.rows(std::string("SELECT ") + cols + " FROM agent_metadata WHERE id = '" + id + "'");
    return r.empty() ? std::vector<std::string>{} : r[0];
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(row("cc126dd5", "args"), V{R"(["--my-flag"])"});
  // Changing the name and icon keeps the skills folder at its old value too, whereas an untouched
  // row ends with another folder. The agent type is renamed regardless, as that rename looks only
  // at the type itself. The parentheses around V{...} are needed: the preprocessor would otherwise
  // split the macro argument at the commas inside the braces.
  EXPECT_EQ(row("632f31d2", "name, icon, native_skills_dirs, agent_type"),
            (V{"My CLI", "/my.svg", R"([".tolvrs/skills"])", "mirbex"}));
  // With the command changed, the recorded binary name stays at "qoder" as well, although an
  // untouched row ends with "qodercli". The update treats the columns as a unit, so a user's
  // command is not combined with a new binary name.
  EXPECT_EQ(row("1e4afc51", "command, agent_source_info"), (V{"my-qoder", R"({"binary_name":"qoder"})"}));
  // Same pattern for Cursor: the edited path stays and the binary name remains "cursor", where an
  // untouched row ends with "cursor-agent".
  EXPECT_EQ(row("a0dfb1ec", "command, agent_source_info"), (V{"/opt/cursor", R"({"binary_name":"cursor"})"}));
  // The command was edited, so the arguments and the bridge binary keep their first values. An
  // untouched row goes over to npx with a newer package and other flags, and those arguments would
  // not suit the command bunx.
  EXPECT_EQ(row("8b20fd41", "command, args, agent_source_info"),
            (V{"bunx", R"(["x","--bun","@tencent-ai/codebuddy-code@2.73.0","--acp"])",
               R"({"binary_name":"codebuddy","bridge_binary":"bun"})"}));
  // Migration 9 ignores the command; the yolo mode is the user's.
  EXPECT_EQ(row("2d23ff1c", "command, args, agent_source_info, yolo_id"),
            (V{"NULL", "[]", R"({"binary_name":"claude"})", "my-mode"}));
  // Migration 23 keeps a changed yolo mode but clears the cached handshake data.
  EXPECT_EQ(row("8e1acf31", "yolo_id, config_options, agent_capabilities"),
            (V{"custom", "NULL", R"({"x":1})"}));
  // Migration 3 fills only rows without handshake data.
  EXPECT_EQ(row("26a946ed", "agent_capabilities, auth_methods"), (V{R"({"mine":true})", "NULL"}));
  // The mirror image of the row before: here the login methods were filled, with an empty list,
  // and the capabilities stay NULL. Either column being set is enough to keep both from being
  // filled, and an empty list counts as set.
  EXPECT_EQ(row("e241c49c", "agent_capabilities, auth_methods"), (V{"NULL", "[]"}));
  // One of the unguarded updates: the value 'mine' is replaced by NULL, the same as in an
  // untouched row.
  EXPECT_EQ(row("55f3ed1c", "yolo_id"), V{"NULL"});
  // Migration 11 resets the shipped columns and keeps the others.
  EXPECT_EQ(
      row("b7e8a9c4",
          "name, agent_type, agent_source, command, args, sort_order, agent_capabilities, "
          "description, created_at, updated_at > 6"),
      (V{"OpenClaw", "acp", "builtin", "openclaw", R"(["acp"])", "3140", R"({"k":1})", "kept", "5", "1"}));
}

// ---------------------------------------------------------------------------
// A legacy desktop database: older table definitions, camelCase JSON, NULLs
// where the current tables have defaults.

constexpr std::string_view kLegacySchema = R"sql(
CREATE TABLE users (id TEXT PRIMARY KEY NOT NULL, username TEXT NOT NULL UNIQUE, email TEXT UNIQUE, password_hash TEXT NOT NULL,
    avatar_path TEXT, jwt_secret TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_login INTEGER);
CREATE TABLE conversations (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL, type TEXT NOT NULL, extra TEXT, model TEXT, status TEXT, source TEXT, channel_chat_id TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    msg_id TEXT, type TEXT NOT NULL, content TEXT, position TEXT, status TEXT, hidden INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE teams (id TEXT PRIMARY KEY, user_id TEXT, name TEXT NOT NULL, workspace TEXT, workspace_mode TEXT,
    agents TEXT, lead_agent_id TEXT, session_mode TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE mailbox (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, to_agent_id TEXT NOT NULL, from_agent_id TEXT NOT NULL,
    type TEXT, content TEXT NOT NULL, summary TEXT, files TEXT, read INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE team_tasks (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, subject TEXT NOT NULL, description TEXT,
    status TEXT, owner TEXT, blocked_by TEXT, blocks TEXT, metadata TEXT, created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL);
CREATE TABLE assistant_plugins (id TEXT PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL, enabled INTEGER,
    config TEXT NOT NULL, status TEXT CHECK (status IN ('running', 'stopped')), last_connected INTEGER,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE assistant_users (id TEXT PRIMARY KEY NOT NULL, platform_user_id TEXT NOT NULL, platform_type TEXT NOT NULL,
    display_name TEXT, authorized_at INTEGER NOT NULL, last_active INTEGER, session_id TEXT,
    UNIQUE (platform_user_id, platform_type));
CREATE TABLE assistant_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES assistant_users(id) ON DELETE CASCADE,
    agent_type TEXT NOT NULL CHECK (agent_type IN ('gemini', 'acp', 'tolvrs')),
    conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL, workspace TEXT, chat_id TEXT,
    created_at INTEGER NOT NULL, last_activity INTEGER NOT NULL);
CREATE TABLE remote_agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL, url TEXT NOT NULL,
    auth_type TEXT NOT NULL, auth_token TEXT, allow_insecure INTEGER, avatar TEXT, description TEXT, device_id TEXT,
    device_public_key TEXT, device_private_key TEXT, device_token TEXT, status TEXT, last_connected_at INTEGER,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE cron_jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER, schedule_kind TEXT NOT NULL,
    schedule_value TEXT NOT NULL, schedule_tz TEXT, schedule_description TEXT, payload_message TEXT NOT NULL,
    execution_mode TEXT, agent_config TEXT, conversation_id TEXT NOT NULL, conversation_title TEXT,
    agent_type TEXT NOT NULL, created_by TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    next_run_at INTEGER, last_run_at INTEGER, last_status TEXT, last_error TEXT, run_count INTEGER,
    retry_count INTEGER, max_retries INTEGER);
CREATE TABLE mcp_servers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, description TEXT,
    enabled INTEGER NOT NULL DEFAULT 0, transport_type TEXT NOT NULL, transport_config TEXT NOT NULL, tools TEXT,
    status TEXT NOT NULL DEFAULT 'disconnected', last_connected INTEGER, original_json TEXT,
    builtin INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE acp_session (conversation_id TEXT PRIMARY KEY, agent_backend TEXT NOT NULL, agent_source TEXT NOT NULL,
    agent_id TEXT NOT NULL, session_id TEXT, session_status TEXT NOT NULL DEFAULT 'idle',
    session_config TEXT NOT NULL DEFAULT '{}', last_active_at INTEGER, suspended_at INTEGER);
CREATE TABLE agent_metadata (id TEXT PRIMARY KEY NOT NULL, icon TEXT, name TEXT NOT NULL, name_i18n TEXT, description TEXT,
    description_i18n TEXT, backend TEXT, agent_type TEXT NOT NULL, agent_source TEXT NOT NULL, agent_source_info TEXT,
    enabled INTEGER NOT NULL DEFAULT 1, command TEXT, args TEXT, env TEXT, native_skills_dirs TEXT,
    behavior_policy TEXT, yolo_id TEXT, agent_capabilities TEXT, auth_methods TEXT, config_options TEXT,
    available_modes TEXT, available_models TEXT, available_commands TEXT, sort_order INTEGER NOT NULL DEFAULT 1000,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
)sql";

TEST(MigrationsLegacy, ALegacyDatabaseReachesTheFinalSchemaAndShapes) {
  // A second database that goes through all migrations from nothing. It supplies the expected
  // tables, columns and indexes, so they need not be written out again for the legacy case.
  TempDb reference;
  reference.migrate();

  TempDb t;
  // The old tables are created before any migration has run, so the first migrations meet existing
  // tables without a bookkeeping table. The differing definitions, such as nullable columns and
  // narrower CHECK lists, are what the rebuilds have to replace.
  t.exec(kLegacySchema);
  // The rows collect the odd cases. Conversation c1 has both acpSessionId and acp_session_id, and
  // the camelCase value wins; its agent_name is null and gives way to agentName. The first team
  // slot has a leader and no status, the second a member with a status of its own. The inserts
  // without a column list depend on the column order of the legacy definitions.
  t.exec(R"sql(
INSERT INTO users VALUES ('u1', 'admin', NULL, '', NULL, NULL, 1, 1, NULL);
INSERT INTO conversations VALUES ('c1', 'u1', 'legacy', 'acp',
  '{"agentName":"Claude","agent_name":null,"cliPath":"/bin/claude","teamId":"t1","acpSessionId":"S-new","acp_session_id":"S-old","backend":"claude","customAgentId":"ca","teamMcpStdioConfig":{"cmd":["a"]},"loadedSkills":["s"],"cachedConfigOptions":{"a":1},"lastContextLimit":9,"lastTokenUsage":{"in":1},"flag":true,"ratio":2.5}',
  '{"id":"prov-1","name":"P","model":["m1","m2"],"useModel":"m2"}',
  NULL, 'zaredo', NULL, 1700000000000.75, 1700000000001);
INSERT INTO conversations VALUES ('c2', 'u1', 'new shape', 'tolvrs', NULL,
  '{"provider_id":"p","model":"m","use_model":null}', 'running', 'telegram', 'chat', 5, 6.5);
INSERT INTO conversations VALUES ('c3', 'u1', 'only usage', 'acp', '{"lastTokenUsage":1,"acp_session_id":"S3"}',
  NULL, 'weird', NULL, NULL, 7, 8);
INSERT INTO conversations VALUES ('c4', 'u1', 'has session', 'acp', '{"acp_session_id":"S4"}', NULL, 'finished',
  NULL, NULL, 9, 10);
INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id, session_status)
  VALUES ('c4', 'codex', 'custom', 'agent-x', 'S4-own', 'idle');
INSERT INTO messages VALUES ('m1', 'c1', NULL, 'text', NULL, 'sideways', 'finish', NULL, 1);
INSERT INTO teams VALUES ('t1', NULL, 'Team', NULL, NULL,
  '[{"slotId":"s1","agentName":"Lead","role":"leader","conversationId":"c1","agentType":"claude","cliPath":"/x","customAgentId":"ca"},{"slotId":"s2","name":"Mate","role":"member","status":"idle","model":"m","conversation_type":"acp"}]',
  '', NULL, 1, 1);
INSERT INTO teams VALUES ('t2', 'u1', 'Empty', '', 'shared', '[]', 'L', NULL, 1, 1);
INSERT INTO mailbox VALUES ('x1', 't1', 'a', 'b', 'chat', 'hi', NULL, NULL, NULL, 1);
INSERT INTO team_tasks VALUES ('k1', 't1', 'do', NULL, 'blocked', NULL, NULL, NULL, '{}', 1, 1);
INSERT INTO team_tasks VALUES ('k2', 't1', 'do', NULL, 'completed', NULL, '[]', '[]', '{"a":1}', 1, 1);
INSERT INTO assistant_plugins VALUES ('telegram', 'telegram', 'Telegram', NULL, '', NULL, NULL, 1, 1);
INSERT INTO assistant_users VALUES ('au1', 'p1', 'telegram', NULL, 1, NULL, NULL);
INSERT INTO assistant_sessions VALUES ('as1', 'au1', 'tolvrs', 'c1', NULL, 'chat', 1, 1);
INSERT INTO remote_agents VALUES ('r1', 'R', 'acp', 'ws://h', 'none', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, 1, 1);
INSERT INTO cron_jobs VALUES ('j1', 'job', NULL, 'cron', '* * * * *', NULL, NULL, 'p', NULL, NULL, 'c1', NULL,
  'tolvrs', 'user', 1, 1, NULL, NULL, 'running', NULL, NULL, NULL, NULL);
INSERT INTO mcp_servers (id, name, transport_type, transport_config, status, created_at, updated_at)
  VALUES ('mcp1', 'fs', 'stdio', '{}', 'connected', 1, 1);
INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, created_at, updated_at)
  VALUES ('cc126dd5', 'Gemini (mine)', 'acp', 'builtin', 'gemini', '["--experimental-acp","--debug"]', 1, 2);
)sql");
  // One run takes the old file to the end. For ACP sessions the outcome depends on what was there:
  // c1 and c3 get a row made from the id in their JSON, c4 keeps its own row with 'S4-own'
  // although its JSON says S4, and c2, which names no session, gets none.
  t.migrate();

  // Same tables, columns and indexes as a fresh database; only the SQL text of
  // tables that migration 1 left in their legacy form may differ.
  auto columns = [](const TempDb& db) {
    return db.rows(
        "SELECT m.name, c.cid, c.name, c.type, c.\"notnull\", coalesce(c.dflt_value, 'NULL'), c.pk "
        "FROM sqlite_master AS m, pragma_table_info(m.name) AS c WHERE m.type = 'table' ORDER BY m.name, "
        "c.cid");
  };
  expect_same_rows(columns(t), columns(reference));
  auto indexes = [](const TempDb& db) {
    return db.rows("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
  };
  // The SQL text may be compared here, as indexes are created by the migrations in both databases.
  // The automatic ones appear with a NULL text and thus have to agree in name and table.
  expect_same_rows(indexes(t), indexes(reference));
  // The rebuilt tables carry the current definitions (the legacy constraints are gone).
  for (const char* table : {"messages", "assistant_sessions", "conversations", "teams", "mailbox",
                            "team_tasks", "assistant_plugins", "remote_agents", "cron_jobs"}) {
    SCOPED_TRACE(table);
    const std::string q = std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'";
    // For these tables the complete text must match, which also covers CHECK lists and foreign
    // keys that the comparison of columns cannot see.
    EXPECT_EQ(t.text(q), reference.text(q));
  }
  EXPECT_EQ(t.rows("PRAGMA foreign_key_check"), (std::vector<std::vector<std::string>>{}));
  EXPECT_EQ(t.text("PRAGMA integrity_check"), "ok");

  using R = std::vector<std::vector<std::string>>;
  // (a) key renames, (b) provider form, times of migration 5, source and type renames.
  EXPECT_EQ(
      t.rows("SELECT extra, model, status, source, pinned, created_at, typeof(updated_at) FROM conversations "
             "WHERE id "
             "= 'c1'"),
      (R{{R"({"agent_name":"Claude","teamId":"t1","acp_session_id":"S-new","backend":"claude","flag":true,"ratio":2.5,"cli_path":"/bin/claude","team_id":"t1","custom_agent_id":"ca","legacy_team_mcp_stdio_config":{"cmd":["a"]}})",
          R"({"provider_id":"prov-1","model":"m2","use_model":null})", "pending", "mirbex", "0",
          "1700000000000", "integer"}}));
  // Already in the newer provider form, so the model stays as it was. The old type name is
  // replaced, the NULL in extra becomes "{}", and the time 6.5 is cut to 6.
  EXPECT_EQ(t.rows("SELECT type, extra, model, status, updated_at FROM conversations WHERE id = 'c2'"),
            (R{{"mirbex", "{}", R"({"provider_id":"p","model":"m","use_model":null})", "running", "6"}}));
  // lastTokenUsage disappears from c1, which carries many of the old keys, but stays in c3, which
  // has no other: this JSON comes through as written. The unknown status 'weird' falls back to
  // "pending".
  EXPECT_EQ(t.rows("SELECT extra, status FROM conversations WHERE id = 'c3'"),
            (R{{R"({"lastTokenUsage":1,"acp_session_id":"S3"})", "pending"}}));
  // (c) team slots.
  EXPECT_EQ(
      t.rows("SELECT user_id, workspace, workspace_mode, agents, lead_agent_id, agents_version FROM teams "
             "WHERE id = "
             "'t1'"),
      (R{{"system_default_user", "", "shared",
          R"([{"slot_id":"s1","name":"Lead","role":"lead","conversation_id":"c1","backend":"claude","model":"","status":"pending","conversation_type":"","cli_path":"/x","custom_agent_id":"ca"},{"slot_id":"s2","name":"Mate","role":"teammate","conversation_id":"","backend":"","model":"m","status":"idle","conversation_type":"acp","cli_path":null,"custom_agent_id":null}])",
          "NULL", "1.0.1"}}));
  // The counterpart to the first team: an existing lead 'L' is kept, while the empty string of t1
  // becomes NULL. The version rises to 1.0.1 even though the list of agents is empty and had
  // nothing to convert.
  EXPECT_EQ(t.rows("SELECT agents, lead_agent_id, agents_version FROM teams WHERE id = 't2'"),
            (R{{"[]", "L", "1.0.1"}}));
  // (d) mappings of the rebuilt tables.
  EXPECT_EQ(t.rows("SELECT content, position, status, hidden FROM messages"),
            (R{{"{}", "NULL", "finish", "0"}}));
  // The type 'chat' is not on the list of the new table and is mapped to "message" instead of
  // losing the row. The missing read flag becomes 0, that is, unread.
  EXPECT_EQ(t.rows("SELECT type, read FROM mailbox"), (R{{"message", "0"}}));
  // k1 has the values that need mapping: a status 'blocked' turns into "pending", missing lists
  // become "[]" and an empty metadata object becomes NULL. k2 holds valid values throughout and
  // must come out as it went in.
  EXPECT_EQ(t.rows("SELECT id, status, blocked_by, blocks, metadata FROM team_tasks ORDER BY id"),
            (R{{"k1", "pending", "[]", "[]", "NULL"}, {"k2", "completed", "[]", "[]", R"({"a":1})"}}));
  // A plugin without an enabled flag ends up switched off, not on. A cron job without one is
  // switched on, as the check of cron_jobs shows, so the two tables must not be given a common
  // rule.
  EXPECT_EQ(t.rows("SELECT enabled, status FROM assistant_plugins"), (R{{"0", "NULL"}}));
  // The legacy CHECK allowed 'tolvrs' but not the new name, so the rename works only after the
  // table has been rebuilt. The link to c1 shows that rebuilding conversations did not trigger the
  // SET NULL of this column.
  EXPECT_EQ(t.rows("SELECT agent_type, conversation_id FROM assistant_sessions"), (R{{"mirbex", "c1"}}));
  // Missing values take the defaults of the current table. An explicit NULL in a copied column
  // would not do so by itself, since a default applies only to columns that an insert leaves out.
  EXPECT_EQ(t.rows("SELECT allow_insecure, status FROM remote_agents"), (R{{"0", "unknown"}}));
  // The job held NULL in most optional columns. Flags and counters receive their defaults, with 3
  // for max_retries, and the last status 'running', which the new table refuses, becomes NULL. The
  // two columns that the old table did not have are NULL.
  EXPECT_EQ(
      t.rows("SELECT enabled, execution_mode, agent_type, last_status, run_count, retry_count, max_retries, "
             "skill_content, description FROM cron_jobs"),
      (R{{"1", "existing", "mirbex", "NULL", "0", "0", "3", "NULL", "NULL"}}));
  // The schema repair added pinned and agents_version before the rebuild put
  // them in place; mcp_servers.status was renamed by migration 7 itself.
  EXPECT_EQ(t.rows("SELECT last_test_status, deleted_at FROM mcp_servers"), (R{{"connected", "NULL"}}));
  // (e) ACP session backfill.
  EXPECT_EQ(
      t.rows("SELECT conversation_id, agent_backend, agent_source, agent_id, session_id, session_status, "
             "session_config, last_active_at, suspended_at FROM acp_session ORDER BY conversation_id"),
      (R{{"c1", "claude", "builtin", "", "S-new", "idle", "{}", "NULL", "NULL"},
         {"c3", "", "builtin", "", "S3", "idle", "{}", "NULL", "NULL"},
         {"c4", "codex", "custom", "agent-x", "S4-own", "idle", "{}", "NULL", "NULL"}}));
  // The legacy catalogue row keeps its values; the missing built-in rows are seeded.
  EXPECT_EQ(t.rows("SELECT name, args FROM agent_metadata WHERE id = 'cc126dd5'"),
            (R{{"Gemini (mine)", R"(["--experimental-acp","--debug"])"}}));
  // The same total as in a fresh database: the row that was already there counts as one of the 21,
  // so seeding neither doubled it nor left others out.
  EXPECT_EQ(t.integer("SELECT count(*) FROM agent_metadata"), 21);
  // The cascades of the rebuilt tables still point at the table names.
  t.exec("PRAGMA foreign_keys = ON; DELETE FROM conversations WHERE id = 'c1';");
  // The one message belonged to c1 and goes with it. This would not happen if the foreign key
  // still named a temporary table from the rebuild.
  EXPECT_EQ(t.integer("SELECT count(*) FROM messages"), 0);
  // The session remains and loses only its link, as its foreign key says SET NULL and not CASCADE.
  EXPECT_EQ(t.rows("SELECT conversation_id FROM assistant_sessions"), (R{{"NULL"}}));
}

// Rows that the rebuilds of migration 2 cannot copy (a NULL id, a schedule kind
// or creator outside its list) are left behind; each table that lost rows is
// named in a warning with the count, and tables that lost none are not.
TEST(MigrationsLegacy, RowsLeftBehindByTheRebuildsAreCountedPerTable) {
  TempDb t;
  t.exec(kLegacySchema);
  // The NULL ids are possible because the legacy tables declare their text keys without NOT NULL,
  // and SQLite then lets NULL into a primary key. Of the three jobs j2 has a schedule kind that is
  // no longer allowed and j3 a creator that is not; j1 is in order. One message and the only team
  // lack an id.
  t.exec(R"sql(
INSERT INTO users VALUES ('u1', 'admin', NULL, '', NULL, NULL, 1, 1, NULL);
INSERT INTO conversations VALUES ('c1', 'u1', 'kept', 'acp', '{}', NULL, 'running', NULL, NULL, 1, 1);
INSERT INTO messages VALUES ('m1', 'c1', NULL, 'text', '{}', 'left', 'finish', 0, 1);
INSERT INTO messages VALUES (NULL, 'c1', NULL, 'text', '{}', 'left', 'finish', 0, 2);
INSERT INTO teams VALUES (NULL, 'u1', 'No id', '', 'shared', '[]', NULL, NULL, 1, 1);
INSERT INTO cron_jobs VALUES ('j1', 'job', 1, 'cron', '* * * * *', NULL, NULL, 'p', 'existing', NULL, 'c1', NULL,
  'acp', 'user', 1, 1, NULL, NULL, NULL, NULL, 0, 0, 3);
INSERT INTO cron_jobs VALUES ('j2', 'job', 1, 'weekly', 'mon', NULL, NULL, 'p', 'existing', NULL, 'c1', NULL,
  'acp', 'user', 1, 1, NULL, NULL, NULL, NULL, 0, 0, 3);
INSERT INTO cron_jobs VALUES ('j3', 'job', 1, 'every', '1000', NULL, NULL, 'p', 'existing', NULL, 'c1', NULL,
  'acp', 'system', 1, 1, NULL, NULL, NULL, NULL, 0, 0, 3);
)sql");
  // Set up after the fixture and before the migration, so that the captured text covers the run
  // under test and nothing from the preparation.
  testing::LogCapture log;
  t.migrate();

  const std::string line =
      "Migration left rows behind that could not be copied into the rebuilt table version=2";
  // Three warnings in all, one each for cron_jobs, messages and teams. The total rules out
  // warnings for tables without losses, such as conversations, which the three exact lines below
  // could not do.
  EXPECT_EQ(log.count(line), 3) << log.text();
  // Two of three jobs were lost, hence dropped=2 kept=1. The counts are part of the text searched
  // for, so a warning with other numbers fails, and the complete log is printed to show what was
  // written instead.
  EXPECT_EQ(log.count(line + " table=cron_jobs dropped=2 kept=1"), 1) << log.text();
  EXPECT_EQ(log.count(line + " table=messages dropped=1 kept=1"), 1) << log.text();
  EXPECT_EQ(log.count(line + " table=teams dropped=1 kept=0"), 1) << log.text();
  // Compares the number in the warning with the table itself: kept=1 has to be the row that is
  // really there.
  EXPECT_EQ(t.integer("SELECT count(*) FROM cron_jobs"), 1);
  EXPECT_EQ(t.integer("SELECT count(*) FROM conversations"), 1);

  // A database without such rows migrates without the warning.
  TempDb clean;
  testing::LogCapture quiet;
  clean.migrate();
  // Searches for the beginning of the message without version or table, so that a warning from any
  // rebuild would be found.
  EXPECT_EQ(quiet.count("Migration left rows behind"), 0) << quiet.text();
}

// Migration 20: environment values and headers leave the conversation copies
// of MCP transports; nothing else changes and untouched rows are not written.
TEST(MigrationsLegacy, SessionMcpSecretsAreScrubbed) {
  TempDb t;
  // Stops right before the scrubbing, so the rows can be stored with their secrets in otherwise
  // current tables.
  t.migrate(19);
  // In 'both' the first two servers lose env and headers, and the third shows that the keys go
  // even when they hold null or an empty list. The entries of the list that are no objects must
  // survive in place. The other rows have nothing to remove: no such keys, an env outside the
  // transports, a server list that is an object, an array at the top, an empty list.
  t.exec(R"sql(
INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, 1);
INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) VALUES
 ('both', 'u', 'n', 'acp', '{"workspace":"/w","session_mcp_servers":[{"name":"fs","transport":{"type":"stdio","command":"npx","args":["-y","fs"],"env":{"TOKEN":"s3cret"}}},{"name":"web","transport":{"type":"http","url":"https://h/mcp","headers":{"Authorization":"Bearer z"}}},{"name":"nul","transport":{"type":"sse","url":"u","headers":null,"env":[]}},"text",7,true,null,[1,2]],"after":{"x":1}}', 1, 1),
 ('clean', 'u', 'n', 'acp', '{ "session_mcp_servers" : [ {"name":"fs","transport":{"command":"npx"}} ] }', 1, 1),
 ('top', 'u', 'n', 'acp', '{"env":{"A":"b"},"session_mcp_servers":{"transport":{"env":{}}}}', 1, 1),
 ('arr', 'u', 'n', 'acp', '[{"session_mcp_servers":[]}]', 1, 1),
 ('empty', 'u', 'n', 'acp', '{"session_mcp_servers":[]}', 1, 1);
)sql");
  // The unusual spaces in 'clean' serve as a marker. The JSON functions of SQLite write their
  // result without spaces, so a row that was rewritten without need would lose them and fail the
  // comparison below.
  t.migrate();
  using R = std::vector<std::vector<std::string>>;
  EXPECT_EQ(
      t.rows("SELECT extra FROM conversations WHERE id = 'both'"),
      (R{{R"({"workspace":"/w","session_mcp_servers":[{"name":"fs","transport":{"type":"stdio","command":"npx","args":["-y","fs"]}},{"name":"web","transport":{"type":"http","url":"https://h/mcp"}},{"name":"nul","transport":{"type":"sse","url":"u"}},"text",7,true,null,[1,2]],"after":{"x":1}})"}}));
  // Written byte for byte as before: these rows had nothing to scrub.
  EXPECT_EQ(t.rows("SELECT id, extra FROM conversations WHERE id <> 'both' ORDER BY id"),
            (R{{"arr", R"([{"session_mcp_servers":[]}])"},
               {"clean", R"({ "session_mcp_servers" : [ {"name":"fs","transport":{"command":"npx"}} ] })"},
               {"empty", R"({"session_mcp_servers":[]})"},
               {"top", R"({"env":{"A":"b"},"session_mcp_servers":{"transport":{"env":{}}}})"}}));
}

// Migrations 17 and 18: the old agent type and source names, only where they are held.
TEST(MigrationsLegacy, OldAgentTypeAndSourceNamesAreRenamed) {
  TempDb t;
  // Stops before the first of the two renames, while the tables still accept the old names.
  t.migrate(16);
  // Old names are spread over all the tables that hold an agent type, next to other values that
  // must stay. The type 'tolvrs-x' begins with the old name without being equal to it and shows
  // that whole values are compared, not beginnings.
  t.exec(R"sql(
INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, 1);
INSERT INTO conversations (id, user_id, name, type, source, created_at, updated_at) VALUES
 ('c1', 'u', 'n', 'tolvrs', 'zaredo', 1, 1), ('c2', 'u', 'n', 'acp', 'telegram', 1, 1),
 ('c3', 'u', 'n', 'tolvrs-x', NULL, 1, 1);
INSERT INTO agent_metadata (id, name, agent_type, agent_source, created_at, updated_at) VALUES
 ('custom1', 'Mine', 'tolvrs', 'custom', 1, 1);
INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, agent_type,
  created_by, created_at, updated_at) VALUES ('j1', 'j', 'every', '1', 'p', 'c1', 'tolvrs', 'user', 1, 1),
  ('j2', 'j', 'every', '1', 'p', 'c2', 'gemini', 'user', 1, 1);
INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('au', 'p', 'lark', 1);
INSERT INTO assistant_sessions (id, user_id, agent_type, created_at, last_activity) VALUES ('s1', 'au', 'tolvrs', 1, 1);
INSERT INTO assistants (id, name, preset_agent_type, created_at, updated_at) VALUES ('a1', 'A', 'tolvrs', 1, 1),
  ('a2', 'B', 'claude', 1, 1);
INSERT INTO assistant_overrides (assistant_id, preset_agent_type, updated_at) VALUES ('a1', 'tolvrs', 1),
  ('a2', NULL, 1);
)sql");
  // Taken after the fixture and right before the second run. The custom agent was stored with
  // updated_at 1, so a value of at least t0 can come only from the migrations.
  const std::int64_t t0 = now_ms();
  t.migrate();
  using R = std::vector<std::vector<std::string>>;
  // The missing source is written as '-' by the query, to make it plain that c3 still has none and
  // did not receive a default.
  EXPECT_EQ(t.rows("SELECT id, type, coalesce(source, '-') FROM conversations ORDER BY id"),
            (R{{"c1", "mirbex", "mirbex"}, {"c2", "acp", "telegram"}, {"c3", "tolvrs-x", "-"}}));
  // A custom agent and a built-in one are both renamed. The comparison with t0 is done in SQL and
  // arrives as "1" or "0", because the time itself differs from run to run.
  EXPECT_EQ(t.rows("SELECT agent_type, updated_at >= " + std::to_string(t0) +
                   " FROM agent_metadata WHERE id IN ('custom1', '632f31d2') ORDER BY id"),
            (R{{"mirbex", "1"}, {"mirbex", "1"}}));
  EXPECT_EQ(t.rows("SELECT agent_type FROM cron_jobs ORDER BY id"), (R{{"mirbex"}, {"gemini"}}));
  EXPECT_EQ(t.rows("SELECT agent_type FROM assistant_sessions"), (R{{"mirbex"}}));
  EXPECT_EQ(t.rows("SELECT preset_agent_type FROM assistants ORDER BY id"), (R{{"mirbex"}, {"claude"}}));
  // An override without a type keeps its NULL, shown as '-': the rename must not turn "no
  // override" into a concrete type.
  EXPECT_EQ(t.rows("SELECT coalesce(preset_agent_type, '-') FROM assistant_overrides ORDER BY assistant_id"),
            (R{{"mirbex"}, {"-"}}));
  // Covers the whole table, including built-in rows that the checks above do not name.
  EXPECT_EQ(t.integer("SELECT count(*) FROM agent_metadata WHERE agent_type = 'tolvrs'"), 0);
}

// A database written at any earlier level ends with the same schema and
// bookkeeping as one migrated in a single run.
TEST(MigrationsLevels, EveryEarlierLevelReachesTheSameFinalSchema) {
  // Migrated in a single run and used as the yardstick. Comparing with it instead of a fixed text
  // keeps the test valid when migrations are added.
  TempDb reference;
  reference.migrate();
  const auto want = schema_dump(reference);
  // The times are left out, as two databases are not created in the same millisecond. All other
  // values of a built-in row must not depend on how many steps the migration took.
  const auto agents_want = reference.rows(
      "SELECT id, name, icon, backend, agent_type, agent_source, agent_source_info, command, args, env, "
      "native_skills_dirs, behavior_policy, yolo_id, agent_capabilities, auth_methods, sort_order "
      "FROM agent_metadata ORDER BY id");
  // The checksum is a blob and may contain zero bytes, at which rows() would cut it off; hex()
  // turns it into plain text. The columns that record when and how long a migration ran are not
  // selected, since they vary between runs.
  const auto bookkeeping_want = reference.rows(
      "SELECT version, description, success, hex(checksum) FROM _sqlx_migrations ORDER BY version");
  // Every embedded migration: the 33 pinned ones and any added later.
  ASSERT_EQ(bookkeeping_want.size(), mirbex::db::embedded_migrations().size());
  ASSERT_GE(bookkeeping_want.size(), 33u);

  // A selection of stopping points, given as counts of migrations. All of them are below 33, so
  // there is at least one migration left for the second run. SCOPED_TRACE names the level in the
  // messages of a failure.
  for (std::size_t k : {1u, 2u, 3u, 6u, 7u, 11u, 12u, 19u, 20u, 23u, 24u, 26u, 29u, 31u, 32u}) {
    SCOPED_TRACE(k);
    TempDb t;
    t.migrate(k);
    // Confirms that the first run really stopped at this level. If it had applied everything, the
    // comparisons below would hold trivially.
    EXPECT_EQ(t.integer("SELECT count(*) FROM _sqlx_migrations"), static_cast<std::int64_t>(k));
    t.migrate();
    // Reports single rows that differ, which is easier to read than two complete dumps. It
    // compares the stored SQL text, so a later migration has to leave the same wording whether or
    // not the database was closed to it in between steps.
    expect_same_rows(schema_dump(t), want);
    EXPECT_EQ(
        t.rows(
            "SELECT id, name, icon, backend, agent_type, agent_source, agent_source_info, command, args, "
            "env, native_skills_dirs, behavior_policy, yolo_id, agent_capabilities, auth_methods, sort_order "
            "FROM agent_metadata ORDER BY id"),
        agents_want);
    EXPECT_EQ(
        t.rows("SELECT version, description, success, hex(checksum) FROM _sqlx_migrations ORDER BY version"),
        bookkeeping_want);
  }
}

// Migration 5 on its own: fractional times keep their integer part.
TEST(MigrationsLevels, FractionalConversationTimesBecomeIntegers) {
  TempDb t;
  // Stops one step before the conversion, when fractional numbers can still be stored in these
  // columns. INTEGER is only a preference to SQLite: a value with a fraction stays a
  // floating-point number.
  t.migrate(4);
  // Each row has one fractional and one whole time, in different columns, so both columns are
  // tested for converting and for leaving alone.
  t.exec(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'admin', '', 1, "
      "1);"
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES "
      "('a', 'u', 'n', 'acp', 1700000000123.75, 1700000000456), ('b', 'u', 'n', 'acp', 42, "
      "1700000000999.5);");
  // Fractions are cut off, not rounded: 1700000000123.75 becomes 1700000000123 and 1700000000999.5
  // stays below the next second. typeof() is selected as well, because the printed number alone
  // would not prove that it is stored as an integer.
  t.migrate();
  using R = std::vector<std::vector<std::string>>;
  EXPECT_EQ(
      t.rows("SELECT id, created_at, typeof(created_at), updated_at, typeof(updated_at) FROM conversations "
             "ORDER BY id"),
      (R{{"a", "1700000000123", "integer", "1700000000456", "integer"},
         {"b", "42", "integer", "1700000000999", "integer"}}));
}

// The platform positions kept one a plugin become one an account: a
// position recorded with its account is kept under it, and any other (a
// bare text kept before accounts were recorded, or a value that cannot be
// read) under the empty account, unchanged.
TEST(MigrationsLevels, PlatformPositionsAreKeptPerAccount) {
  TempDb t;
  std::size_t through_38 = 0;
  // Counts the migrations up to version 38, because migrate() takes a number of entries. This
  // relies on the list being sorted by version, so that the first entries are exactly those
  // counted.
  for (const auto& m : embedded_migrations()) through_38 += m.version <= 38 ? 1 : 0;
  t.migrate(through_38);
  // One row records its account inside the JSON. The others are the forms without a usable
  // account: a bare text, a blob, an account that is a number instead of a text, and JSON that
  // breaks off. None of them may stop the migration or get lost.
  t.exec(
      "INSERT INTO channel_platform_cursors (plugin_id, cursor, updated_at) VALUES "
      "('w-own', '{\"version\":1,\"account\":\"acc-1\",\"cursor\":\"c5\"}', 1), "
      "('w-bare', 'c7', 2), ('w-blob', X'00FF', 3), ('w-odd', '{\"account\":7}', 4), ('w-cut', '[1', 5);");
  t.migrate();
  using R = std::vector<std::vector<std::string>>;
  // typeof() and hex() together show that the value is the same down to its bytes and that a blob
  // has not become text; "6337" is the text c7. For w-own the entire JSON is kept as the cursor,
  // with the account copied out beside it and not removed.
  EXPECT_EQ(t.rows("SELECT plugin_id, account, typeof(cursor), hex(cursor), updated_at FROM "
                   "channel_platform_cursors ORDER BY plugin_id"),
            (R{{"w-bare", "", "text", "6337", "2"},
               {"w-blob", "", "blob", "00FF", "3"},
               {"w-cut", "", "text", "5B31", "5"},
               {"w-odd", "", "text", "7B226163636F756E74223A377D", "4"},
               {"w-own", "acc-1", "text",
                "7B2276657273696F6E223A312C226163636F756E74223A226163632D31222C22637572736F72223A226335227D",
                "1"}}));
  // One position an account: a second account of a plugin has its own row.
  t.exec(
      "INSERT INTO channel_platform_cursors (plugin_id, account, cursor, updated_at) VALUES "
      "('w-own', 'acc-2', 'b', 6);");
  // Both rows exist side by side, so plugin_id alone is no longer unique. With the old key the
  // insert above would have failed.
  EXPECT_EQ(t.integer("SELECT count(*) FROM channel_platform_cursors WHERE plugin_id = 'w-own'"), 2);
}

}  // namespace
}  // namespace mirbex::db
