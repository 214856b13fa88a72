/*
 * Serves remote agents, ACP sessions, the agent catalogue and token usage from SQLite, one final
 * class for each repository interface. Callers work through the interfaces and await each
 * operation's result. The objects keep no rows between calls, so what they share is the database
 * behind their handles. Writing members are const as well, because a write changes the database
 * and not the object; a const reference is therefore enough to modify stored data.
 */
#pragma once
// The agent-side repositories on the database pool. Each holds the pool handle
// (the catalogue also the data key) and nothing else; no operation opens a
// transaction, so a read-then-write is last-writer-wins.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/secret_fields.hpp"

namespace mirbex::db {

class SqliteRemoteAgentRepository final : public IRemoteAgentRepository {
 public:
  // The handle is taken by value and moved in, so an exception from copying it arises at the
  // caller, outside this noexcept constructor.
  explicit SqliteRemoteAgentRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::vector<RemoteAgentRow>> list() const override;
  DbAwaitable<std::optional<RemoteAgentRow>> find_by_id(std::string id) const override;
  DbAwaitable<RemoteAgentRow> create(CreateRemoteAgentParams params) const override;
  DbAwaitable<RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams params) const override;
  DbAwaitable<void> remove(std::string id) const override;
  DbAwaitable<void> update_status(std::string id, std::string status,
                                  std::optional<std::int64_t> last_connected_at) const override;

 private:
  Database db_;
};

class SqliteAcpSessionRepository final : public IAcpSessionRepository {
 public:
  explicit SqliteAcpSessionRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<AcpSessionRow>> get(std::string conversation_id) const override;
  // Gives back a row, not an optional one, so success always comes with a session to go on with.
  DbAwaitable<AcpSessionRow> create(CreateAcpSessionParams params) const override;
  DbAwaitable<bool> update_session_id(std::string conversation_id, std::string session_id) const override;
  DbAwaitable<bool> remove(std::string conversation_id) const override;
  DbAwaitable<std::optional<PersistedSessionState>> load_runtime_state(
      std::string conversation_id) const override;
  DbAwaitable<bool> save_runtime_state(std::string conversation_id,
                                       SaveRuntimeStateParams params) const override;

 private:
  Database db_;
};

class SqliteAgentMetadataRepository final : public IAgentMetadataRepository {
 public:
  // The key is copied into the member rather than moved. The initialisers follow the order in
  // which the two members are declared, which is the order they run in whatever is written here.
  SqliteAgentMetadataRepository(Database db, OptionalDataKey data_key) noexcept
      : db_(std::move(db)), data_key_(data_key) {}

  DbAwaitable<std::vector<AgentMetadataRow>> list_all() const override;
  DbAwaitable<std::optional<AgentMetadataRow>> get(std::string id) const override;
  // Both arguments are strings, so a call with source and name swapped still compiles; the source
  // comes first.
  DbAwaitable<std::optional<AgentMetadataRow>> find_by_source_and_name(std::string agent_source,
                                                                       std::string name) const override;
  DbAwaitable<std::optional<AgentMetadataRow>> find_builtin_by_backend(std::string backend) const override;
  DbAwaitable<AgentMetadataRow> upsert(UpsertAgentMetadataParams params) const override;
  DbAwaitable<std::optional<AgentMetadataRow>> apply_handshake(std::string id,
                                                               ApplyHandshakeParams params) const override;
  DbAwaitable<bool> set_enabled(std::string id, bool enabled) const override;
  DbAwaitable<bool> set_auth_failed(std::string id, bool failed) const override;
  DbAwaitable<std::optional<AgentMetadataRow>> update_launch_config(
      std::string id, UpdateLaunchConfigParams params) const override;
  DbAwaitable<bool> remove(std::string id) const override;

 private:
  // Takes a row already read and returns one without awaiting anything, so it adds no database
  // access to its caller. It works on its own copy of the row; the caller must use the returned
  // one.
  AgentMetadataRow open(AgentMetadataRow row) const;

  Database db_;
  OptionalDataKey data_key_;
};

class SqliteTokenUsageRepository final : public ITokenUsageRepository {
 public:
  explicit SqliteTokenUsageRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<void> insert(InsertTokenUsageParams params) const override;
  DbAwaitable<std::vector<TokenUsageSummaryRow>> summary(std::optional<std::int64_t> earliest,
                                                         std::optional<std::int64_t> latest) const override;
  // Limit and offset have the same type, so a swapped call compiles unnoticed: list(50, 100) asks
  // for 50 rows from offset 100, list(100, 50) for 100 rows from offset 50.
  DbAwaitable<std::pair<std::vector<TokenUsageRow>, std::int64_t>> list(std::int64_t limit,
                                                                        std::int64_t offset) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
