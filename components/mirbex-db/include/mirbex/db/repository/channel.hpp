#pragma once
// The storage of the chat channels: the configured chat plugins
// (`assistant_plugins`), the chat users authorised to talk to the assistant
// (`assistant_users`), the chat sessions binding a user's chat to an agent
// type, a workspace and a conversation (`assistant_sessions`), and the
// pairing codes with which a chat user asks to be authorised
// (`assistant_pairing_codes`), and the chat messages taken in and not yet
// carried by a stored turn, with the platform ids seen lately
// (`channel_intake`).
//
// The values are the channel services'; the clock is read here only for the
// `updated_at` of a plugin status update and the `last_activity` that the
// session operations stamp. Every failure of the database or of decoding a
// row is DbError::Query; NotFound and Conflict are named at their operations.
// Each operation runs its statements one by one, without a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/channel.hpp"

namespace mirbex::db {

// A partial status update of a plugin; an absent member keeps its column.
struct PluginStatusUpdate {
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<bool> enabled;
};

// A message of `channel_intake` that waits for the turn that carries it.
struct IntakeEntry {
  std::int64_t seq = 0;
  std::string platform;
  std::string payload;
  // When a turn carrying it was being sent, for which chat session.
  std::optional<std::int64_t> sending_at;
  std::optional<std::string> session_id;
  // The id of the stored user message that carries it (none: the mark came
  // before these ids were noted).
  std::optional<std::string> stored_key;

  bool operator==(const IntakeEntry&) const = default;
};

// Where a waiting message of `channel_intake` belongs: its chat.
struct IntakeChatKey {
  std::int64_t seq = 0;
  std::string platform;
  std::string chat_id;

  bool operator==(const IntakeChatKey&) const = default;
};

// A message taken in, to be stored as waiting.
struct IntakeKeep {
  std::string platform;
  std::string chat_id;
  // The platform's id by which a redelivery is known (none: not checked).
  std::optional<std::string> message_id;
  std::string payload;
};

class IChannelRepository {
 public:
  virtual ~IChannelRepository() = default;

  // ---- plugins ----

  // Oldest first (by `created_at`).
  virtual DbAwaitable<std::vector<ChannelPluginRow>> get_all_plugins() const = 0;
  virtual DbAwaitable<std::optional<ChannelPluginRow>> get_plugin(std::string id) const = 0;
  // Inserts the plugin or replaces every column of an existing one but its `created_at`.
  virtual DbAwaitable<void> upsert_plugin(ChannelPluginRow plugin) const = 0;
  // Writes the given members and `updated_at`; with none given it succeeds
  // without a statement. NotFound "Plugin '{}' not found".
  virtual DbAwaitable<void> update_plugin_status(std::string id, PluginStatusUpdate update) const = 0;
  // NotFound "Plugin '{}' not found".
  virtual DbAwaitable<void> delete_plugin(std::string id) const = 0;

  // ---- authorised users ----

  // The most recently authorised first.
  virtual DbAwaitable<std::vector<AssistantUserRow>> get_all_users() const = 0;
  // The user of record id `id` (none: no such user), by its key.
  virtual DbAwaitable<std::optional<AssistantUserRow>> get_user(std::string id) const = 0;
  virtual DbAwaitable<std::optional<AssistantUserRow>> get_user_by_platform(
      std::string platform_user_id, std::string platform_type) const = 0;
  // Conflict "User '{}' on platform '{}' already exists" for a taken platform user (or id).
  virtual DbAwaitable<void> create_user(AssistantUserRow user) const = 0;
  // NotFound "User '{}' not found".
  virtual DbAwaitable<void> update_user_last_active(std::string id, std::int64_t at_ms) const = 0;
  // Deletes the user with its sessions. NotFound "User '{}' not found".
  virtual DbAwaitable<void> delete_user(std::string id) const = 0;

  // ---- sessions ----

  // The most recently active first.
  virtual DbAwaitable<std::vector<AssistantSessionRow>> get_all_sessions() const = 0;
  virtual DbAwaitable<std::optional<AssistantSessionRow>> get_session(std::string id) const = 0;
  // The session of the user's chat with its `last_activity` set to now, or,
  // when there is none, `new_session` stored and returned. The look-up and
  // the write are one grouped work (Database::grouped): calls that come
  // together share one commit, and two concurrent first calls make one row.
  virtual DbAwaitable<AssistantSessionRow> get_or_create_session(std::string user_id, std::string chat_id,
                                                                 AssistantSessionRow new_session) const = 0;
  // These three: NotFound "Session '{}' not found". The last two stamp `last_activity`.
  virtual DbAwaitable<void> update_session_activity(std::string id, std::int64_t at_ms) const = 0;
  virtual DbAwaitable<void> update_session_conversation(std::string id,
                                                        std::string conversation_id) const = 0;
  virtual DbAwaitable<void> update_session_agent_type(std::string id, std::string agent_type) const = 0;
  virtual DbAwaitable<void> delete_sessions_by_user(std::string user_id) const = 0;
  virtual DbAwaitable<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) const = 0;
  // The session of the user's chat with its `last_activity` set to now, or
  // none (nothing is created). One grouped work.
  virtual DbAwaitable<std::optional<AssistantSessionRow>> touch_session_of_chat(
      std::string user_id, std::string chat_id) const = 0;
  // The authorised user of the platform user and, for one, the session of
  // their chat with its `last_activity` set to now (touch_session_of_chat):
  // a message's two look-ups in one grouped work.
  virtual DbAwaitable<ChatOfUser> touch_chat_of_platform_user(std::string platform_user_id,
                                                              std::string platform_type,
                                                              std::string chat_id) const = 0;

  // ---- intake ----

  // Stores the messages as waiting, in their order: for each its `seq`
  // (rising), or none, storing nothing, when the platform's chat has a
  // message of its id still waiting or received after `seen_since_ms`
  // (a redelivery; an older done row of that id is replaced). One grouped
  // work: one commit for them all.
  virtual DbAwaitable<std::vector<std::optional<std::int64_t>>> keep_intake(
      std::vector<IntakeKeep> items, std::int64_t at_ms, std::int64_t seen_since_ms) const = 0;
  // The waiting messages after `after_seq`, in the order they were stored,
  // at most `limit` (a page).
  virtual DbAwaitable<std::vector<IntakeEntry>> waiting_intake(std::int64_t after_seq,
                                                               std::uint32_t limit) const = 0;
  // The chats of the waiting messages after `after_seq` up to `until_seq`,
  // in the order they were stored (no payloads: a start groups them by chat
  // before it reads them).
  virtual DbAwaitable<std::vector<IntakeChatKey>> waiting_intake_chats(std::int64_t after_seq,
                                                                       std::int64_t until_seq) const = 0;
  // The waiting messages among `seqs`, in the order they were stored (one
  // done meanwhile or unknown is left out).
  virtual DbAwaitable<std::vector<IntakeEntry>> waiting_intake_rows(std::vector<std::int64_t> seqs) const = 0;
  // The newest message's `seq` (0: none).
  virtual DbAwaitable<std::int64_t> last_intake_seq() const = 0;
  // The waiting messages whose turn was sent as the stored user message
  // `stored_key`, in their order.
  virtual DbAwaitable<std::vector<std::int64_t>> intake_carried_by(std::string stored_key) const = 0;
  // Marks the messages done at `at_ms` and drops their payloads (their ids
  // stay as seen). Unknown or done ones are skipped. One grouped work.
  virtual DbAwaitable<void> cross_off_intake(std::vector<std::int64_t> seqs, std::int64_t at_ms) const = 0;
  // Notes that a turn carrying the waiting messages is being sent for chat
  // session `session_id`, as the user message of id `stored_key`. One
  // grouped work.
  virtual DbAwaitable<void> mark_intake_sending(std::vector<std::int64_t> seqs, std::string session_id,
                                                std::string stored_key, std::int64_t at_ms) const = 0;
  // Deletes the done rows received before `before_ms`; the number deleted.
  virtual DbAwaitable<std::uint64_t> prune_intake(std::int64_t before_ms) const = 0;

  // ---- platform cursors (`channel_platform_cursors`) ----

  // A position is one account's (the bot account that polled it): another
  // account of the same plugin has its own. A position kept before accounts
  // were recorded is kept under the empty account and taken as the first
  // account's that asks (its first write replaces it).

  // The position of `account` kept last (none: nothing kept yet).
  virtual DbAwaitable<std::optional<std::string>> get_platform_cursor(std::string plugin_id,
                                                                      std::string account) const = 0;
  // Replaces the account's position. One grouped work.
  virtual DbAwaitable<void> set_platform_cursor(std::string plugin_id, std::string account,
                                                std::string cursor, std::int64_t at_ms) const = 0;
  // Moves the position get_platform_cursor reads for `account` out of its
  // way, kept under the plugin id `aside_id` (a position that cannot be
  // read); nothing when it has none.
  virtual DbAwaitable<void> set_aside_platform_cursor(std::string plugin_id, std::string account,
                                                      std::string aside_id) const = 0;

  // ---- pairing codes ----

  // Stores the code with the status it carries. Conflict "Pairing code '{}' already exists".
  virtual DbAwaitable<void> create_pairing(PairingCodeRow pairing) const = 0;
  // The pending codes, the most recent request first (an expired one too, until a sweep ran).
  virtual DbAwaitable<std::vector<PairingCodeRow>> get_pending_pairings() const = 0;
  virtual DbAwaitable<std::optional<PairingCodeRow>> get_pairing_by_code(std::string code) const = 0;
  // Any status the table allows, from any status. NotFound "Pairing code '{}' not found".
  virtual DbAwaitable<void> update_pairing_status(std::string code, std::string status) const = 0;
  // Expires every pending code whose `expires_at` is at or before `now_ms`; the number expired.
  virtual DbAwaitable<std::uint64_t> cleanup_expired_pairings(std::int64_t now_ms) const = 0;
  // Deletes every code, whatever its status, whose `expires_at` is at or
  // before `cutoff_ms`; the number deleted.
  virtual DbAwaitable<std::uint64_t> delete_pairings_expired_before(std::int64_t cutoff_ms) const = 0;
};

}  // namespace mirbex::db
