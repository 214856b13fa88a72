/*
 * Keeps outgoing channel replies in SQLite until they are written off, ordered by a 64-bit
 * sequence number.
 */
#pragma once
// IChannelOutboxRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::db {

class SqliteChannelOutboxRepository final : public IChannelOutboxRepository {
 public:
  explicit SqliteChannelOutboxRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::vector<OutboxRow>> held_replies() const override;
  DbAwaitable<std::vector<OutboxChat>> held_chats(std::int64_t until_seq) const override;
  // Passing the `until_seq` already given to held_chats keeps both reads to the same upper bound
  // while new rows arrive.
  DbAwaitable<std::vector<OutboxRow>> held_window(OutboxChat chat, std::int64_t after_seq,
                                                  std::int64_t until_seq, std::uint32_t limit) const override;
  DbAwaitable<std::vector<std::string>> held_files() const override;
  DbAwaitable<std::int64_t> last_outbox_seq() const override;
  // Takes ownership of both lists, the rows to write and the sequence numbers that are gone.
  DbAwaitable<void> write_outbox(std::vector<OutboxRow> rows, std::vector<std::int64_t> gone) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
