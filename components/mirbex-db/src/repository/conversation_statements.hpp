#pragma once
// Statements that the plain writes of the conversation repository share with
// its settling writes, so that both write rows identically. Each returns the
// prepared statement with every value bound, ready to execute on the
// connection (pooled, or inside a transaction).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::db::repository {

// INSERT of all 13 columns of the row (no conflict clause).
std::expected<Statement, DbError> insert_conversation_query(Connection& conn, const ConversationRow& row);
// INSERT of all nine columns of the message (no conflict clause).
std::expected<Statement, DbError> insert_message_query(Connection& conn, const MessageRow& message);
// UPDATE of the message's row with what `update` gives (it must not be
// empty), executed; NotFound "Message '{}' not found" when no row changed.
std::expected<void, DbError> update_message_row(Connection& conn, const std::string& message_id,
                                                const MessageRowUpdate& update);
// Every running turn ended as "error" at `ended_at`, executed; the ids of the
// conversations changed.
std::expected<std::vector<std::string>, DbError> fail_running_turns(Connection& conn, std::int64_t ended_at);
// INSERT of the snapshot with `now` as both times; on a conflict on the
// conversation every column but `conversation_id` and `created_at` is replaced.
std::expected<Statement, DbError> upsert_snapshot_query(Connection& conn, const AssistantSnapshotInput& input,
                                                        std::int64_t now);

// The five conditions under which a paired device may see a conversation
// (alias `c`): the user's, the server's own source, an ACP or built-in engine
// conversation, `extra` a strict JSON object, and no agent team.
extern const std::string kRemoteVisibleCondition;
// Binds the condition's five values from position 1; the next free position.
std::expected<int, DbError> remote_visible_query(Statement& st, std::string_view user_id);
// "?, ?, ?, ?, ?": one per message type a paired device may see.
std::string_view remote_type_placeholders();
// Binds the five message types from `first` on; the next free position.
std::expected<int, DbError> bind_remote_types(Statement& st, int first);

}  // namespace mirbex::db::repository
