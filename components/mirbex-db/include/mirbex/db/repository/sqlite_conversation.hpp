/*
 * Stores conversations with their messages, turns, assistant snapshots and artifacts. A turn is
 * marked running, gathers messages and is then finished with an outcome; turns and tool calls that
 * a stop left open are listed and closed by separate operations. Reads come in two styles, by page
 * number and by cursor, the latter for remote clients. Several inserts also record the running
 * turn or settle a request in the same call, so that callers need not combine separate writes that
 * could fail halfway.
 */
#pragma once
// IConversationRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else. Each operation is one statement (or
// two reads one after the other) on the database executor, except the turn
// end and the two settling writes, which are one transaction each.
class SqliteConversationRepository final : public IConversationRepository {
 public:
  explicit SqliteConversationRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<ConversationRow>> get(std::string id) const override;
  DbAwaitable<ConversationWithHold> get_with_open_hold(std::string id) const override;
  DbAwaitable<void> create(ConversationRow row) const override;
  DbAwaitable<void> update(std::string id, ConversationRowUpdate update) const override;
  DbAwaitable<void> finish_turn(std::string conversation_id, std::string turn_id, std::string outcome,
                                std::int64_t ended_at, TurnOrder order) const override;
  // The result is keyed by conversation id, so it does not keep the order of `ids` and duplicates
  // collapse into one entry. Look ids up with find, since one may be absent.
  DbAwaitable<std::map<std::string, LastTurn>> last_turns(std::vector<std::string> ids) const override;
  // Finishes a turn as finish_turn does but takes its message and notices along. There is no
  // separate conversation id; the message has to supply it.
  DbAwaitable<void> finish_turn_with_message(MessageRow message, bool stored, std::vector<MessageRow> notices,
                                             std::string turn_id, std::string outcome, std::int64_t ended_at,
                                             TurnOrder order) const override;
  DbAwaitable<void> mark_turn_running(std::string conversation_id, std::string turn_id) const override;
  DbAwaitable<std::vector<std::string>> fail_interrupted_turns(std::int64_t ended_at) const override;
  DbAwaitable<void> remove(std::string id) const override;
  DbAwaitable<common::PaginatedResult<ConversationRow>> list_paginated(
      std::string user_id, ConversationFilters filters) const override;
  // Four strings in a row, so the order matters and the compiler does not check it: user, source,
  // channel chat, type.
  DbAwaitable<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id, std::string source,
                                                                      std::string channel_chat_id,
                                                                      std::string type) const override;
  DbAwaitable<std::vector<ConversationRow>> list_by_cron_job(std::string user_id,
                                                             std::string cron_job_id) const override;
  // The team is optional, so a call without one is valid and not an error.
  DbAwaitable<std::vector<ConversationRow>> list_team_bound(
      std::optional<std::string> team_id) const override;
  DbAwaitable<std::vector<ConversationRow>> list_associated(std::string user_id,
                                                            std::string conversation_id) const override;
  // One answer for the whole list: a true result does not say which workspace matched.
  DbAwaitable<bool> has_workspace(std::string user_id, std::vector<std::string> workspaces) const override;
  DbAwaitable<std::optional<ConversationAssistantSnapshotRow>> get_assistant_snapshot(
      std::string conversation_id) const override;
  DbAwaitable<std::optional<ConversationAssistantSnapshotRow>> upsert_assistant_snapshot(
      AssistantSnapshotInput input) const override;
  DbAwaitable<bool> delete_assistant_snapshot(std::string conversation_id) const override;
  // Page numbers count from the current rows. With a page size of 20, newest first, a message
  // added between two calls pushes the twentieth row to place 21, and the next page shows it
  // again. get_messages_before takes a cursor instead.
  DbAwaitable<common::PaginatedResult<MessageRow>> get_messages(std::string conversation_id,
                                                                std::uint32_t page, std::uint32_t page_size,
                                                                bool descending) const override;
  DbAwaitable<std::optional<MessageRow>> get_message(std::string conversation_id,
                                                     std::string message_id) const override;
  // An empty optional and an empty list are different answers, so check the optional before
  // reading the rows. The same holds for get_turn_rows.
  DbAwaitable<std::optional<std::vector<MessageRow>>> get_turn_reply_rows(
      std::string conversation_id, std::string message_id) const override;
  DbAwaitable<std::optional<std::vector<MessageRow>>> get_turn_rows(std::string conversation_id,
                                                                    std::string message_id) const override;
  DbAwaitable<std::optional<CutTurn>> get_cut_turn(std::string conversation_id) const override;
  DbAwaitable<RemotePage<ConversationRow>> list_remote_visible(std::string user_id,
                                                               std::optional<RemoteConversationCursor> cursor,
                                                               std::uint32_t limit) const override;
  DbAwaitable<std::optional<ConversationRow>> get_remote_visible(std::string user_id,
                                                                 std::string conversation_id) const override;
  // Continue with a cursor from the previous page; without one the read has no earlier position to
  // start from.
  DbAwaitable<RemotePage<MessageRow>> get_messages_before(std::string conversation_id,
                                                          std::optional<RemoteMessageCursor> cursor,
                                                          std::uint32_t limit) const override;
  DbAwaitable<std::optional<MessageRow>> get_remote_message(std::string conversation_id,
                                                            std::string message_id) const override;
  DbAwaitable<std::vector<ConversationArtifactRow>> list_pending_cron_cards(
      std::string user_id, std::optional<std::string> conversation_id) const override;
  DbAwaitable<void> insert_message(MessageRow message) const override;
  // Unlike insert_message, this reports through an optional row, so success alone does not tell
  // the caller what happened to its message.
  DbAwaitable<std::optional<MessageRow>> insert_message_unless_stored(MessageRow message) const override;
  DbAwaitable<void> insert_message_running(MessageRow message, std::string running_turn_id) const override;
  // Takes no turn id, unlike insert_message_running. Its bool is separate from a database failure
  // and has to be looked at even when the call succeeds.
  DbAwaitable<bool> insert_message_running_checked(MessageRow message, bool with_hold,
                                                   MessageStoreCheck check) const override;
  // Stores the message, names the running turn and settles the request in one call; splitting it
  // would let a crash leave a stored message whose request is still unsettled.
  DbAwaitable<bool> insert_message_settling(MessageRow message, std::string running_turn_id,
                                            TunnelIdemSettle settle) const override;
  DbAwaitable<RemoteCreateOutcome> create_conversation_settling(RemoteCreateRows rows) const override;
  // Takes no conversation id, unlike get_message, so the caller must already know that the message
  // belongs to the conversation it means.
  DbAwaitable<void> update_message(std::string message_id, MessageRowUpdate update) const override;
  DbAwaitable<void> delete_messages_by_conversation(std::string conversation_id) const override;
  DbAwaitable<bool> has_messages(std::string conversation_id) const override;
  // `msg_id` is a different argument from the `message_id` of get_message, and the type is needed
  // beside it to pick the row.
  DbAwaitable<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id,
                                                               std::string msg_id,
                                                               std::string type) const override;
  DbAwaitable<UnfinishedAgentRows> list_unfinished_agent_rows() const override;
  DbAwaitable<std::vector<bool>> close_interrupted_tool_calls(std::vector<std::string> ids) const override;
  DbAwaitable<std::vector<bool>> close_stale_runtime_messages(
      std::vector<StaleMessageClose> closes) const override;
  // Combines the inputs of close_stale_runtime_messages, close_interrupted_tool_calls and
  // fail_interrupted_turns in one call.
  DbAwaitable<InterruptedWorkSettled> settle_interrupted_work(std::vector<StaleMessageClose> closes,
                                                              std::vector<std::string> tool_call_ids,
                                                              std::int64_t ended_at) const override;
  DbAwaitable<common::PaginatedResult<MessageSearchRow>> search_messages(
      std::string user_id, std::string query, std::uint32_t page, std::uint32_t page_size) const override;
  DbAwaitable<std::vector<ConversationArtifactRow>> list_artifacts(
      std::string conversation_id) const override;
  DbAwaitable<std::optional<ConversationArtifactRow>> get_artifact(std::string conversation_id,
                                                                   std::string artifact_id) const override;
  DbAwaitable<ConversationArtifactRow> upsert_artifact(ConversationArtifactRow row) const override;
  // Sets the status it is given. A status read beforehand with get_artifact may be outdated by the
  // time this runs, as nothing holds the row between the two calls.
  DbAwaitable<std::optional<ConversationArtifactRow>> update_artifact_status(
      std::string conversation_id, std::string artifact_id, std::string status,
      std::int64_t updated_at) const override;
  // Takes a transition instead of a bare target status. An empty result is not a database failure
  // and needs its own handling.
  DbAwaitable<std::optional<ConversationArtifactRow>> transition_artifact_status(
      std::string conversation_id, std::string artifact_id, ArtifactStatusTransition transition,
      std::int64_t updated_at) const override;
  DbAwaitable<std::uint64_t> count_pending_cron_cards_of_job(std::string cron_job_id) const override;
  DbAwaitable<std::uint64_t> reopen_unfinished_cron_approvals(std::int64_t now) const override;
  // Returns the rows, not a count as reopen_unfinished_cron_approvals does, so callers can use
  // them without a second read.
  DbAwaitable<std::vector<ConversationArtifactRow>> mark_skill_suggest_artifacts_saved(
      std::string cron_job_id, std::int64_t updated_at) const override;
  DbAwaitable<void> delete_artifacts_by_conversation(std::string conversation_id) const override;
  DbAwaitable<std::vector<MessageRow>> list_legacy_cron_trigger_messages(
      std::string conversation_id) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
