#pragma once
// The storage of everything conversational: conversation rows and their turn
// state, messages, assistant snapshots and artifacts, and the views paired
// devices may see.
//
// Identifiers and times come from the callers (only the snapshot upsert reads
// the clock). Every operation fails with DbError::Query when SQLite or the
// decoding of a row fails; the further failures are named at each operation.
// Missing rows are absent results, empty lists or false, except where NotFound
// is named.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/pagination.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/models/market.hpp"
#include "mirbex/db/repository/tunnel_idem.hpp"

namespace mirbex::db {

// The largest page of messages or search hits a read returns; a larger page
// size reads as this one (offsets are counted in pages of this size then), so
// the routes refuse a larger size before they read.
inline constexpr std::uint32_t kMaxMessagePageSize = 200;

// One stale agent row closed by start-up recovery: its id and whether it is
// hidden once closed.
struct StaleMessageClose {
  std::string id;
  bool hidden = false;
};

// The agent's rows a previous run left "work" or "pending", each kind oldest
// first: its text and thinking rows (left streaming), and its tool calls
// (their run was stopped before the call ended).
struct UnfinishedAgentRows {
  std::vector<MessageRow> stale;
  std::vector<MessageRow> tool_calls;
};

// What settle_interrupted_work changed: for each close and each tool call,
// in order, whether its row was there; the conversations whose running turn
// ended.
struct InterruptedWorkSettled {
  std::vector<bool> closed;
  std::vector<bool> tool_calls_closed;
  std::vector<std::string> failed_turns;
};

// The filters of a user's conversation list.
struct ConversationFilters {
  std::optional<std::string> cursor;  // id of the last conversation of the previous page
  std::uint32_t limit = 0;            // 0: 20
  std::optional<std::string> source;
  std::optional<std::string> cron_job_id;  // under "$.cronJobId" or "$.cron_job_id" of `extra`
  std::optional<bool> pinned;
};

// The place of one turn end in the order ends were recorded: ends of one
// backend run are ordered by `seq`; ends of different runs are not compared.
struct TurnOrder {
  std::string boot;
  std::int64_t seq = 0;
};

// A conversation's turn that a stop or a crash cut, as the start-up close
// recorded it (no turn has run there since): the last user message before it,
// when one is stored, and the visible assistant rows the turn kept (its
// text, thinking and tool-call rows, oldest first), those after the last
// row that was its input (a user message, or a teammate's message shown in
// the conversation).
struct CutTurn {
  std::string turn_id;
  std::optional<MessageRow> asked;
  std::vector<MessageRow> kept;
};

// The recorded end of a conversation's last turn.
struct LastTurn {
  std::string turn_id;
  std::string outcome;
  std::int64_t ended_at = 0;
  bool operator==(const LastTurn&) const = default;
};

// One message search hit with its conversation.
struct MessageSearchRow {
  std::string message_id;
  std::string type;
  std::string content;
  std::int64_t created_at = 0;
  std::string conversation_id;
  std::string conversation_name;
  std::string conversation_type;
  std::string conversation_extra;
  std::optional<std::string> conversation_model;
  std::optional<std::string> conversation_status;
  std::optional<std::string> conversation_source;
  std::optional<std::string> conversation_channel_chat_id;
  bool conversation_pinned = false;
  std::optional<std::int64_t> conversation_pinned_at;
  std::int64_t conversation_created_at = 0;
  std::int64_t conversation_updated_at = 0;

  static std::expected<MessageSearchRow, DbError> from_row(const Row& row);
  bool operator==(const MessageSearchRow&) const = default;
};

// The assistant snapshot written for a conversation (every column but the two times).
struct AssistantSnapshotInput {
  std::string conversation_id;
  std::string assistant_definition_id;
  std::string assistant_key;
  std::string assistant_source;
  std::string assistant_name;
  std::string assistant_avatar_type;  // "none", "emoji", "builtin_asset", "user_asset"
  std::optional<std::string> assistant_avatar_value;
  std::string agent_backend;
  std::string rules_content;
  std::string default_model_mode;  // the four modes: "auto" or "fixed"
  std::optional<std::string> resolved_model_id;
  std::string default_permission_mode;
  std::optional<std::string> resolved_permission_value;
  std::string default_skills_mode;
  std::string resolved_skill_ids;                   // JSON array
  std::string resolved_disabled_builtin_skill_ids;  // JSON array
  std::string default_mcps_mode;
  std::string resolved_mcp_ids;  // JSON array
};

// A compare-and-set of an artifact's status.
struct ArtifactStatusTransition {
  std::string from_status;
  std::string to_status;
  std::optional<std::string> payload;      // kept when absent
  std::optional<std::string> cron_job_id;  // kept when absent
};

// The last conversation of a page shown to a paired device.
struct RemoteConversationCursor {
  std::int64_t updated_at = 0;
  std::string id;
};
// The oldest message of a page shown to a paired device.
struct RemoteMessageCursor {
  std::int64_t created_at = 0;
  std::string id;
};

// One page of a paired device's view and whether more rows follow.
template <class T>
struct RemotePage {
  std::vector<T> items;
  bool has_more = false;
};

// A conversation created for a paired device, written together with the
// completion of its idempotency claim.
struct RemoteCreateRows {
  ConversationRow conversation;
  TunnelIdemSettle settle;
  std::optional<AssistantSnapshotInput> snapshot;
  std::optional<MessageRow> first_message;
  std::string running_turn_id;  // the turn started by the first message
};

enum class RemoteCreateOutcome {
  Created,           // everything written, the claim done
  NotClaimed,        // the claim is no longer this request's; nothing written
  AssistantRefused,  // the assistant's market install is revoked or mid-update; nothing written
};

// A conversation row and the open marketplace hold of that conversation. The
// hold is looked up only when the row exists; its failure is its own, so a
// caller can still act on the row first.
struct ConversationWithHold {
  std::optional<ConversationRow> row;
  std::expected<std::optional<MarketConversationHoldRow>, DbError> hold;
};

// The check of insert_message_running_checked: the running turn to store
// with the message, or nothing to store nothing.
using MessageStoreCheck = std::function<std::optional<std::string>(ConversationWithHold&)>;

class IConversationRepository {
 public:
  virtual ~IConversationRepository() = default;

  // ---- conversations ----

  virtual DbAwaitable<std::optional<ConversationRow>> get(std::string id) const = 0;
  // get, and the conversation's hold that is not acknowledged yet (the one
  // IMarketInstallRepository::open_hold gives), read in one job: one trip to
  // the database executor instead of two for a caller that needs both. Fails
  // only when the row cannot be read.
  virtual DbAwaitable<ConversationWithHold> get_with_open_hold(std::string id) const = 0;
  // A row whose id exists, or without a status, is a Query error.
  virtual DbAwaitable<void> create(ConversationRow row) const = 0;
  // Writes the present fields only (`updated_at` only when given). Nothing to
  // write: success without a statement. NotFound "Conversation '{}' not found".
  virtual DbAwaitable<void> update(std::string id, ConversationRowUpdate update) const = 0;

  // ---- turn state ----

  // Status "finished", `updated_at` = ended_at, the running turn cleared when it
  // is this one; the last turn replaced unless the stored end is of the same
  // run with an equal or larger number. One transaction. NotFound
  // "Conversation '{}' not found".
  virtual DbAwaitable<void> finish_turn(std::string conversation_id, std::string turn_id, std::string outcome,
                                        std::int64_t ended_at, TurnOrder order) const = 0;
  // The last writes of a turn's reply and the turn's end, in one
  // transaction: the rows of `notices` inserted (the turn's notices that
  // came before its end); `message` inserted, or, when `stored`, its row's
  // content, status and hidden flag updated (NotFound "Message '{}' not
  // found" when it is gone); then finish_turn of its conversation. All or
  // nothing.
  virtual DbAwaitable<void> finish_turn_with_message(MessageRow message, bool stored,
                                                     std::vector<MessageRow> notices, std::string turn_id,
                                                     std::string outcome, std::int64_t ended_at,
                                                     TurnOrder order) const = 0;
  // The recorded last turns of the given conversations (those with one).
  virtual DbAwaitable<std::map<std::string, LastTurn>> last_turns(std::vector<std::string> ids) const = 0;
  // Succeeds (writing nothing) for a conversation that does not exist.
  virtual DbAwaitable<void> mark_turn_running(std::string conversation_id, std::string turn_id) const = 0;
  // Start-up: every running turn ends as "error" at `ended_at`; the ids of the
  // conversations changed. `updated_at` is kept.
  virtual DbAwaitable<std::vector<std::string>> fail_interrupted_turns(std::int64_t ended_at) const = 0;

  virtual DbAwaitable<void> remove(std::string id) const = 0;
  // Keyset pages newest first (`updated_at`, then `id`, both descending); `total`
  // counts the whole filtered list.
  virtual DbAwaitable<common::PaginatedResult<ConversationRow>> list_paginated(
      std::string user_id, ConversationFilters filters) const = 0;
  virtual DbAwaitable<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id,
                                                                              std::string source,
                                                                              std::string channel_chat_id,
                                                                              std::string type) const = 0;
  virtual DbAwaitable<std::vector<ConversationRow>> list_by_cron_job(std::string user_id,
                                                                     std::string cron_job_id) const = 0;
  // The conversations whose `extra` names a team under "$.teamId" (those
  // naming `team_id` when given, every team's otherwise), oldest first;
  // read through an index of only such rows.
  virtual DbAwaitable<std::vector<ConversationRow>> list_team_bound(
      std::optional<std::string> team_id) const = 0;
  // The user's other conversations with the same "workspace" in `extra`.
  // NotFound "Conversation '{}' not found" when the conversation is not the user's.
  virtual DbAwaitable<std::vector<ConversationRow>> list_associated(std::string user_id,
                                                                    std::string conversation_id) const = 0;

  // ---- assistant snapshots ----

  virtual DbAwaitable<std::optional<ConversationAssistantSnapshotRow>> get_assistant_snapshot(
      std::string conversation_id) const = 0;
  // Insert or replace (keeping `created_at`), stamped with now; the row read back.
  virtual DbAwaitable<std::optional<ConversationAssistantSnapshotRow>> upsert_assistant_snapshot(
      AssistantSnapshotInput input) const = 0;
  virtual DbAwaitable<bool> delete_assistant_snapshot(std::string conversation_id) const = 0;

  // ---- messages ----

  // Pages counted from 1 (0 counts as 1); page size 0: 50, above
  // kMaxMessagePageSize: kMaxMessagePageSize. Scheduled-job and
  // skill-suggestion rows are left out; hidden rows are in.
  virtual DbAwaitable<common::PaginatedResult<MessageRow>> get_messages(std::string conversation_id,
                                                                        std::uint32_t page,
                                                                        std::uint32_t page_size,
                                                                        bool descending) const = 0;
  virtual DbAwaitable<std::optional<MessageRow>> get_message(std::string conversation_id,
                                                             std::string message_id) const = 0;
  // The visible assistant text rows of the turn that answered the user
  // message `message_id`: those of its time or later and before the time of
  // the next user message, oldest first; none when no such user message is
  // stored. Read through the page index, whatever the turn's age.
  virtual DbAwaitable<std::optional<std::vector<MessageRow>>> get_turn_reply_rows(
      std::string conversation_id, std::string message_id) const = 0;
  // get_turn_reply_rows with every visible assistant row of that turn (its
  // text, thinking and tool-call rows alike).
  virtual DbAwaitable<std::optional<std::vector<MessageRow>>> get_turn_rows(std::string conversation_id,
                                                                            std::string message_id) const = 0;
  // The conversation's cut turn, none when its last turn was not cut (it
  // ended, another runs, or none ran). Read from the conversation's turn
  // state and back through the page index from its newest row to the turn's
  // input, whatever the conversation holds before it.
  virtual DbAwaitable<std::optional<CutTurn>> get_cut_turn(std::string conversation_id) const = 0;

  // ---- paired-device views ----

  virtual DbAwaitable<RemotePage<ConversationRow>> list_remote_visible(
      std::string user_id, std::optional<RemoteConversationCursor> cursor, std::uint32_t limit) const = 0;
  virtual DbAwaitable<std::optional<ConversationRow>> get_remote_visible(
      std::string user_id, std::string conversation_id) const = 0;
  // The newest visible messages older than the cursor, oldest first.
  virtual DbAwaitable<RemotePage<MessageRow>> get_messages_before(std::string conversation_id,
                                                                  std::optional<RemoteMessageCursor> cursor,
                                                                  std::uint32_t limit) const = 0;
  virtual DbAwaitable<std::optional<MessageRow>> get_remote_message(std::string conversation_id,
                                                                    std::string message_id) const = 0;

  // The user's undecided scheduled-job confirmation cards, oldest first, at most 200.
  virtual DbAwaitable<std::vector<ConversationArtifactRow>> list_pending_cron_cards(
      std::string user_id, std::optional<std::string> conversation_id) const = 0;

  virtual DbAwaitable<void> insert_message(MessageRow message) const = 0;
  // insert_message unless the message's conversation already holds a row of
  // the same msg_id and type (a row without msg_id is always inserted): that
  // row then, with nothing written; none when the message was stored. The
  // look-up and the insert are one transaction under the write lock, so two
  // callers storing one message at once store it once.
  virtual DbAwaitable<std::optional<MessageRow>> insert_message_unless_stored(MessageRow message) const = 0;
  // The message row and the conversation's running turn in one transaction
  // (the turn's mark writes nothing for a conversation that does not exist).
  virtual DbAwaitable<void> insert_message_running(MessageRow message, std::string running_turn_id) const = 0;
  // insert_message_running behind a check, in one database job: the
  // message's conversation row (and, when `with_hold`, its open hold) is read
  // and handed to `check`, which answers the turn to record as running with
  // the message, or nothing; then the row and the turn are written in one
  // transaction. True when they were stored; false, with nothing written and
  // no write lock taken, when the check gave no turn. A read that fails is
  // the result, and `check` is not called. `check` runs on the database
  // executor: it must be short and must not wait.
  virtual DbAwaitable<bool> insert_message_running_checked(MessageRow message, bool with_hold,
                                                           MessageStoreCheck check) const = 0;
  // The message row, the conversation's running turn and the claim completion
  // in one transaction; false (nothing written) when the claim is not held.
  virtual DbAwaitable<bool> insert_message_settling(MessageRow message, std::string running_turn_id,
                                                    TunnelIdemSettle settle) const = 0;
  // The conversation, its snapshot, its first message and the claim completion
  // in one transaction. A first message of another conversation is a Query
  // error "the first message belongs to another conversation".
  virtual DbAwaitable<RemoteCreateOutcome> create_conversation_settling(RemoteCreateRows rows) const = 0;
  // Nothing to write: success without a statement. NotFound "Message '{}' not found".
  virtual DbAwaitable<void> update_message(std::string message_id, MessageRowUpdate update) const = 0;
  virtual DbAwaitable<void> delete_messages_by_conversation(std::string conversation_id) const = 0;
  // Whether the conversation holds any message row, of any type or
  // visibility; one probe of the conversation's message index.
  virtual DbAwaitable<bool> has_messages(std::string conversation_id) const = 0;
  virtual DbAwaitable<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id,
                                                                       std::string msg_id,
                                                                       std::string type) const = 0;
  // The agent's rows left "work" or "pending" in conversations that still
  // exist, both kinds in one read.
  virtual DbAwaitable<UnfinishedAgentRows> list_unfinished_agent_rows() const = 0;
  // Each row by its id set to status "finish" and its `hidden` flag, all in
  // one transaction (content untouched); for each close, in order, whether
  // its row was there. Nothing is written when the transaction fails.
  virtual DbAwaitable<std::vector<bool>> close_stale_runtime_messages(
      std::vector<StaleMessageClose> closes) const = 0;
  // Each tool-call row by its id set to status "error", and the "status" of
  // its content to "error" where the content is an object that has one, all
  // in one transaction; for each id, in order, whether its row was there.
  virtual DbAwaitable<std::vector<bool>> close_interrupted_tool_calls(std::vector<std::string> ids) const = 0;
  // Start-up: close_stale_runtime_messages of `closes`,
  // close_interrupted_tool_calls of `tool_call_ids` and
  // fail_interrupted_turns at `ended_at`, in one transaction (one commit
  // before the server serves, not one for each). All or nothing.
  virtual DbAwaitable<InterruptedWorkSettled> settle_interrupted_work(std::vector<StaleMessageClose> closes,
                                                                      std::vector<std::string> tool_call_ids,
                                                                      std::int64_t ended_at) const = 0;
  // The user's messages whose content contains `query` (ASCII letters in any
  // case; "%" and "_" in `query` are LIKE's wildcards), newest first.
  // Page size 0: 20, above kMaxMessagePageSize: kMaxMessagePageSize.
  virtual DbAwaitable<common::PaginatedResult<MessageSearchRow>> search_messages(
      std::string user_id, std::string query, std::uint32_t page, std::uint32_t page_size) const = 0;

  // ---- artifacts ----

  virtual DbAwaitable<std::vector<ConversationArtifactRow>> list_artifacts(
      std::string conversation_id) const = 0;
  virtual DbAwaitable<std::optional<ConversationArtifactRow>> get_artifact(std::string conversation_id,
                                                                           std::string artifact_id) const = 0;
  // Insert, or update keeping `created_at`; the row read back. Init "upsert
  // artifact did not produce row for id '{}'" when the read finds nothing.
  virtual DbAwaitable<ConversationArtifactRow> upsert_artifact(ConversationArtifactRow row) const = 0;
  virtual DbAwaitable<std::optional<ConversationArtifactRow>> update_artifact_status(
      std::string conversation_id, std::string artifact_id, std::string status,
      std::int64_t updated_at) const = 0;
  // Changes the row only while its status is `from_status`; none otherwise.
  virtual DbAwaitable<std::optional<ConversationArtifactRow>> transition_artifact_status(
      std::string conversation_id, std::string artifact_id, ArtifactStatusTransition transition,
      std::int64_t updated_at) const = 0;
  // How many "pending" confirmation cards ("cron_trigger" artifacts) the
  // conversations whose `extra` names scheduled job `cron_job_id` (under
  // "$.cronJobId" or "$.cron_job_id") hold together.
  virtual DbAwaitable<std::uint64_t> count_pending_cron_cards_of_job(std::string cron_job_id) const = 0;
  // "saved" confirmation cards of "create" requests without a job go back to "pending".
  virtual DbAwaitable<std::uint64_t> reopen_unfinished_cron_approvals(std::int64_t now) const = 0;
  virtual DbAwaitable<std::vector<ConversationArtifactRow>> mark_skill_suggest_artifacts_saved(
      std::string cron_job_id, std::int64_t updated_at) const = 0;
  virtual DbAwaitable<void> delete_artifacts_by_conversation(std::string conversation_id) const = 0;
  virtual DbAwaitable<std::vector<MessageRow>> list_legacy_cron_trigger_messages(
      std::string conversation_id) const = 0;

  // ---- workspaces ----

  // Whether one of the user's conversations names one of `workspaces` as the
  // "workspace" in its `extra` (compared as text).
  virtual DbAwaitable<bool> has_workspace(std::string user_id, std::vector<std::string> workspaces) const = 0;
};

}  // namespace mirbex::db
