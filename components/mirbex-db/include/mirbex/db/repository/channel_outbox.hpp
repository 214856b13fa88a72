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

  bool operator==(const OutboxRow&) const = default;
  MIRBEX_ROW_DECL(OutboxRow);
};

class IChannelOutboxRepository {
 public:
  virtual ~IChannelOutboxRepository() = default;
  // Every held reply, in seq order.
  virtual DbAwaitable<std::vector<OutboxRow>> held_replies() const = 0;
  // The highest seq ever given (0: none), so that a new one is never reused.
  virtual DbAwaitable<std::int64_t> last_outbox_seq() const = 0;
  // Writes `rows` (each replacing the row of its seq, or added) and deletes
  // the rows of `gone`, together. One grouped work: one commit for all.
  virtual DbAwaitable<void> write_outbox(std::vector<OutboxRow> rows, std::vector<std::int64_t> gone) const = 0;
};

}  // namespace mirbex::db
