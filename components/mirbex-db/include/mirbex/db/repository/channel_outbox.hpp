#pragma once
// The chat replies the channels hold (`channel_outbox`): a row a reply,
// written when it is held, rewritten (that row alone) when it changes, and
// deleted when it is delivered, given up or dropped. The seq of a row is
// chosen by the caller (rising, in the order the replies were held), so a
// row can be written again with its latest state whatever happened to the
// write before it.

#include <cstdint>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/row.hpp"

namespace mirbex::db {

struct OutboxRow {
  std::int64_t seq = 0;
  std::string plugin_id;
  std::string chat_id;
  std::string account_id;
  std::string message_id;
  std::string conversation_id;
  std::string turn_key;
  std::string user_id;
  std::string reply_to;
  std::string reply_context;
  bool undelivered = false;
  bool moved = false;
  std::string file;  // a name in the folder of the kept files
  bool image = false;
  std::string file_name;
  std::string caption;
  std::int64_t held_at = 0;
  // A reply kept whole as it is sent (a command's answer; empty: a turn's
  // reply, sent from its stored text).
  std::string message;

  bool operator==(const OutboxRow&) const = default;
  MIRBEX_ROW_DECL(OutboxRow);
};

// A chat with held rows: the rows of one chat are read together
// (held_window), in their seq order. `reply_context`: that of its newest row
// that has one (empty: none).
struct OutboxChat {
  std::string plugin_id;
  std::string account_id;
  std::string chat_id;
  std::string reply_context;

  bool operator==(const OutboxChat&) const = default;
};

class IChannelOutboxRepository {
 public:
  virtual ~IChannelOutboxRepository() = default;
  // Every held reply, in seq order.
  virtual DbAwaitable<std::vector<OutboxRow>> held_replies() const = 0;
  // The chats with held rows of seq at most `until_seq`, in the order of
  // their first row.
  virtual DbAwaitable<std::vector<OutboxChat>> held_chats(std::int64_t until_seq) const = 0;
  // At most `limit` held rows of `chat` with seq above `after_seq` and at
  // most `until_seq`, in seq order (by an index of the chat: the other
  // chats' rows are not read).
  virtual DbAwaitable<std::vector<OutboxRow>> held_window(OutboxChat chat, std::int64_t after_seq,
                                                          std::int64_t until_seq,
                                                          std::uint32_t limit) const = 0;
  // The names of the kept files the held rows name.
  virtual DbAwaitable<std::vector<std::string>> held_files() const = 0;
  // The highest seq ever given (0: none), so that a new one is never reused.
  virtual DbAwaitable<std::int64_t> last_outbox_seq() const = 0;
  // Writes `rows` (each replacing the row of its seq, or added) and deletes
  // the rows of `gone`, together. One grouped work: one commit for all; a
  // write of deletions alone commits without waiting for the disk (a
  // process crash keeps it; a power cut may lose it, and the rows stay).
  // TransactionMode::Redoable.
  virtual DbAwaitable<void> write_outbox(std::vector<OutboxRow> rows,
                                         std::vector<std::int64_t> gone) const = 0;
};

}  // namespace mirbex::db
