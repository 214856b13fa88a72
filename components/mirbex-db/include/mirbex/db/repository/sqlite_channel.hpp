/*
 * Stores what the chat channels need to survive a restart: plugins, users, sessions, the intake of
 * incoming messages with its platform cursors, and pairing codes. Intake rows are named by a
 * 64-bit sequence number, which the waiting, sending, crossing-off and cursor-like reads pass
 * around. A flow that spans several calls is not atomic, so other writers can act between its
 * steps and each step can fail on its own.
 */
#pragma once
// IChannelRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::db {

// True only for an error that SQLite reported whose message contains
// "UNIQUE constraint failed"; errors of the pool or the decoder, and other
// constraints, are not.
bool is_unique_violation(const DbError& error);

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// statement runs by itself on the database executor.
class SqliteChannelRepository final : public IChannelRepository {
 public:
  explicit SqliteChannelRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::vector<ChannelPluginRow>> get_all_plugins() const override;
  DbAwaitable<std::optional<ChannelPluginRow>> get_plugin(std::string id) const override;
  DbAwaitable<void> upsert_plugin(ChannelPluginRow plugin) const override;
  DbAwaitable<void> update_plugin_status(std::string id, PluginStatusUpdate update) const override;
  DbAwaitable<void> delete_plugin(std::string id) const override;

  DbAwaitable<std::vector<AssistantUserRow>> get_all_users() const override;
  DbAwaitable<std::optional<AssistantUserRow>> get_user(std::string id) const override;
  DbAwaitable<std::optional<AssistantUserRow>> get_user_by_platform(std::string platform_user_id,
                                                                    std::string platform_type) const override;
  // A lookup by get_user_by_platform before this call reserves nothing: another caller can create
  // the same user in between. An insert that then breaks a unique constraint can be told from
  // other failures with is_unique_violation.
  DbAwaitable<void> create_user(AssistantUserRow user) const override;
  DbAwaitable<void> update_user_last_active(std::string id, std::int64_t at_ms) const override;
  // Separate from delete_sessions_by_user; a caller that runs both must expect that one succeeds
  // and the other fails.
  DbAwaitable<void> delete_user(std::string id) const override;

  DbAwaitable<std::vector<AssistantSessionRow>> get_all_sessions() const override;
  DbAwaitable<std::optional<AssistantSessionRow>> get_session(std::string id) const override;
  // The caller builds a complete `new_session` before knowing whether it is needed. It must go on
  // with the returned row, since its own candidate may not be the stored one.
  DbAwaitable<AssistantSessionRow> get_or_create_session(std::string user_id, std::string chat_id,
                                                         AssistantSessionRow new_session) const override;
  DbAwaitable<void> update_session_activity(std::string id, std::int64_t at_ms) const override;
  DbAwaitable<void> update_session_conversation(std::string id, std::string conversation_id) const override;
  DbAwaitable<void> update_session_agent_type(std::string id, std::string agent_type) const override;
  DbAwaitable<void> delete_sessions_by_user(std::string user_id) const override;
  DbAwaitable<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) const override;
  // Takes no time argument, unlike update_session_activity, and reports a missing session as an
  // empty optional.
  DbAwaitable<std::optional<AssistantSessionRow>> touch_session_of_chat(std::string user_id,
                                                                        std::string chat_id) const override;
  DbAwaitable<ChatOfUser> touch_chat_of_platform_user(std::string platform_user_id, std::string platform_type,
                                                      std::string chat_id) const override;

  // An element of the result can be empty, so test it before using it as a sequence number.
  DbAwaitable<std::vector<std::optional<std::int64_t>>> keep_intake(
      std::vector<IntakeKeep> items, std::int64_t at_ms, std::int64_t seen_since_ms) const override;
  // The two arguments differ in width but convert implicitly, so a swapped call compiles: the
  // position comes first, then the row limit.
  DbAwaitable<std::vector<IntakeEntry>> waiting_intake(std::int64_t after_seq,
                                                       std::uint32_t limit) const override;
  DbAwaitable<std::vector<IntakeChatKey>> waiting_intake_chats(std::int64_t after_seq,
                                                               std::int64_t until_seq) const override;
  DbAwaitable<std::vector<IntakeEntry>> waiting_intake_rows(std::vector<std::int64_t> seqs) const override;
  // Leads from a stored key back to sequence numbers, the reverse of mark_intake_sending, which
  // takes the numbers together with the key.
  DbAwaitable<std::vector<std::int64_t>> intake_carried_by(std::string stored_key) const override;
  DbAwaitable<std::int64_t> last_intake_seq() const override;
  DbAwaitable<void> cross_off_intake(std::vector<std::int64_t> seqs, std::int64_t at_ms) const override;
  DbAwaitable<std::uint64_t> prune_intake(std::int64_t before_ms) const override;
  DbAwaitable<std::optional<std::string>> get_platform_cursor(std::string plugin_id,
                                                              std::string account) const override;
  DbAwaitable<void> set_platform_cursor(std::string plugin_id, std::string account, std::string cursor,
                                        std::int64_t at_ms) const override;
  // The first two strings name the cursor as in set_platform_cursor, but the third is an id and
  // not a cursor text; the types do not catch a mix-up.
  DbAwaitable<void> set_aside_platform_cursor(std::string plugin_id, std::string account,
                                              std::string aside_id) const override;
  DbAwaitable<void> mark_intake_sending(std::vector<std::int64_t> seqs, std::string session_id,
                                        std::string stored_key, std::int64_t at_ms) const override;

  DbAwaitable<void> create_pairing(PairingCodeRow pairing) const override;
  DbAwaitable<std::vector<PairingCodeRow>> get_pending_pairings() const override;
  DbAwaitable<std::optional<PairingCodeRow>> get_pairing_by_code(std::string code) const override;
  DbAwaitable<void> update_pairing_status(std::string code, std::string status) const override;
  // Takes the current time, whereas delete_pairings_expired_before takes a cutoff. Both are plain
  // 64-bit integers, so the compiler cannot tell one from the other.
  DbAwaitable<std::uint64_t> cleanup_expired_pairings(std::int64_t now_ms) const override;
  DbAwaitable<std::uint64_t> delete_pairings_expired_before(std::int64_t cutoff_ms) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
