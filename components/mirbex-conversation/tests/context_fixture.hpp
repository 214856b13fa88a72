/*
 * Puts one real database and two forwarding repositories into a single object that a test fixture
 * can own. Constructing ContextDatabase opens a database file in a temporary directory, inserts
 * the user u1 and builds both probes on that database, so rows written with raw SQL are what the
 * repositories read back. A test sets a probe's failure field to turn the matching read into an
 * error, and compares its counter before and after a call to see how often the read was asked for.
 * Conversation rows for the code under test are built in memory by conversation_row.
 */
#pragma once
// A real database for the session context tests, with repositories that
// count their reads and can be told to fail, and helpers for the rows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::conversation::testing {

// The catalogue over the real table; `find_builtin_by_backend` counted and
// failing with `failure` when one is set.
class ProbeAgentMetadata final : public db::IAgentMetadataRepository {
 public:
  explicit ProbeAgentMetadata(db::Database db) : inner_(std::move(db), std::nullopt) {}

  db::DbAwaitable<std::vector<db::AgentMetadataRow>> list_all() const override { return inner_.list_all(); }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> get(std::string id) const override {
    return inner_.get(std::move(id));
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> find_by_source_and_name(
      std::string source, std::string name) const override {
    return inner_.find_by_source_and_name(std::move(source), std::move(name));
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> find_builtin_by_backend(
      std::string backend) const override {
    // Counted before the failure check, so a lookup that is told to fail still counts. This method
    // is no coroutine itself, so the count goes up when it is called, not when the result is
    // awaited.
    ++lookups;
    // The error is copied out, so the same failure answers further lookups until the test resets
    // the field.
    if (failure) return fail<std::optional<db::AgentMetadataRow>>(*failure);
    return inner_.find_builtin_by_backend(std::move(backend));
  }
  db::DbAwaitable<db::AgentMetadataRow> upsert(db::UpsertAgentMetadataParams params) const override {
    return inner_.upsert(std::move(params));
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> apply_handshake(
      std::string id, db::ApplyHandshakeParams params) const override {
    return inner_.apply_handshake(std::move(id), std::move(params));
  }
  db::DbAwaitable<bool> set_enabled(std::string id, bool enabled) const override {
    return inner_.set_enabled(std::move(id), enabled);
  }
  db::DbAwaitable<bool> set_auth_failed(std::string id, bool failed) const override {
    return inner_.set_auth_failed(std::move(id), failed);
  }
  db::DbAwaitable<std::optional<db::AgentMetadataRow>> update_launch_config(
      std::string id, db::UpdateLaunchConfigParams params) const override {
    return inner_.update_launch_config(std::move(id), std::move(params));
  }
  db::DbAwaitable<bool> remove(std::string id) const override { return inner_.remove(std::move(id)); }

  template <class T>
  static db::DbAwaitable<T> fail(db::DbError error) {
    // The error is a by-value parameter and so lives in the coroutine frame; a reference could
    // dangle if the awaitable ran after the caller's error was gone.
    co_return std::unexpected(std::move(error));
  }

  // Mutable because the repository interface makes its reads const.
  mutable std::atomic<int> lookups{0};
  // Not guarded like the counter: set it between builds, not while one is running.
  std::optional<db::DbError> failure;

 private:
  db::SqliteAgentMetadataRepository inner_;
};

// The ACP sessions over the real table; reads counted, each read failing
// with its own failure when one is set.
class ProbeAcpSessions final : public db::IAcpSessionRepository {
 public:
  explicit ProbeAcpSessions(db::Database db) : inner_(std::move(db)) {}

  db::DbAwaitable<std::optional<db::AcpSessionRow>> get(std::string id) const override {
    ++gets;
    if (get_failure) return ProbeAgentMetadata::fail<std::optional<db::AcpSessionRow>>(*get_failure);
    return inner_.get(std::move(id));
  }
  db::DbAwaitable<db::AcpSessionRow> create(db::CreateAcpSessionParams params) const override {
    return inner_.create(std::move(params));
  }
  db::DbAwaitable<bool> update_session_id(std::string id, std::string session_id) const override {
    return inner_.update_session_id(std::move(id), std::move(session_id));
  }
  db::DbAwaitable<bool> remove(std::string id) const override { return inner_.remove(std::move(id)); }
  db::DbAwaitable<std::optional<db::PersistedSessionState>> load_runtime_state(
      std::string id) const override {
    ++loads;
    if (load_failure)
      return ProbeAgentMetadata::fail<std::optional<db::PersistedSessionState>>(*load_failure);
    return inner_.load_runtime_state(std::move(id));
  }
  db::DbAwaitable<bool> save_runtime_state(std::string id, db::SaveRuntimeStateParams params) const override {
    return inner_.save_runtime_state(std::move(id), std::move(params));
  }

  mutable std::atomic<int> gets{0};
  mutable std::atomic<int> loads{0};
  // Separate from load_failure so that a test can break the row read while the state read still
  // succeeds, or the other way round.
  std::optional<db::DbError> get_failure;
  std::optional<db::DbError> load_failure;

 private:
  db::SqliteAcpSessionRepository inner_;
};

class ContextDatabase {
 public:
  ContextDatabase() {
    auto db = db::init_database_staged(dir.path / "mirbex-backend.db");
    EXPECT_TRUE(db) << db.error().to_string();
    // The failure is already recorded above; returning here leaves database empty and both probe
    // pointers null.
    if (!db) return;
    database.emplace(std::move(*db));
    // Goes in before other rows because add_acp_session and conversation_row both name u1 as the
    // owner.
    exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', 'one', '', 1, "
        "1)");
    agent_metadata = std::make_shared<ProbeAgentMetadata>(*database);
    acp_sessions = std::make_shared<ProbeAcpSessions>(*database);
  }

  void exec(std::string_view sql) {
    // Reports a test failure instead of dereferencing an empty optional when startup did not
    // succeed.
    if (!database) {
      ADD_FAILURE() << "no database";
      return;
    }
    auto done = database->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
    EXPECT_TRUE(done) << done.error().to_string() << " in " << sql;
  }

  // A conversation row in the table (the ACP session row needs one) and an
  // ACP session row with the given session id and stored settings.
  void add_acp_session(std::string_view conversation_id, std::optional<std::string_view> session_id,
                       std::string_view session_config = "{}") {
    // Values are pasted into the SQL text, so no argument may contain a single quote. The doubled
    // braces are fmt escapes and store the extra as {}.
    exec(fmt::format(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
        "VALUES ('{}', 'u1', 'n', 'acp', '{{}}', 'pending', 1, 1)",
        conversation_id));
    // The session id brings its own quotes: s-1 becomes 's-1', while an absent id becomes a bare
    // NULL and not the text 'NULL'.
    exec(fmt::format(
        "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id, "
        "session_status, session_config) VALUES ('{}', 'claude', 'builtin', 'a1', {}, 'idle', '{}')",
        conversation_id, session_id ? fmt::format("'{}'", *session_id) : "NULL", session_config));
  }

  // Declared first and therefore destroyed last, after the probes and the database that use a file
  // inside it.
  common::testing::TempDir dir{"mirbex-conversation-context"};
  std::optional<db::Database> database;
  std::shared_ptr<ProbeAgentMetadata> agent_metadata;
  std::shared_ptr<ProbeAcpSessions> acp_sessions;
};

inline db::ConversationRow conversation_row(std::string id, std::string type, std::string extra,
                                            std::optional<std::string> model = std::nullopt) {
  // Nothing is inserted here. A test that wants a stored ACP session must also call
  // add_acp_session with the same id.
  db::ConversationRow row;
  row.id = std::move(id);
  row.user_id = "u1";
  row.name = "n";
  row.type = std::move(type);
  row.extra = std::move(extra);
  row.model = std::move(model);
  row.source = "mirbex";
  return row;
}

}  // namespace mirbex::conversation::testing
