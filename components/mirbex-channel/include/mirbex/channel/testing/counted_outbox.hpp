#pragma once
// For tests and benchmarks: the store's outbox, counting its writes (each
// one commit) and the windows of a chat's rows it read.
//
//   auto store = std::make_shared<CountedOutboxStore>(database);
//   ...
//   EXPECT_EQ(store->writes->load(), 1);

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/db/repository/sqlite_channel_outbox.hpp"

namespace mirbex::channel::testing {

// The store's outbox, counting its writes (each one commit).
class CountedOutboxStore final : public db::IChannelOutboxRepository {
 public:
  explicit CountedOutboxStore(db::Database database) : inner_(std::move(database)) {}
  db::DbAwaitable<std::vector<db::OutboxRow>> held_replies() const override { return inner_.held_replies(); }
  db::DbAwaitable<std::vector<db::OutboxChat>> held_chats(std::int64_t until_seq) const override {
    return inner_.held_chats(until_seq);
  }
  db::DbAwaitable<std::vector<db::OutboxRow>> held_window(db::OutboxChat chat, std::int64_t after_seq,
                                                          std::int64_t until_seq,
                                                          std::uint32_t limit) const override {
    windows->fetch_add(1);
    return inner_.held_window(std::move(chat), after_seq, until_seq, limit);
  }
  db::DbAwaitable<std::vector<std::string>> held_files() const override { return inner_.held_files(); }
  db::DbAwaitable<std::int64_t> last_outbox_seq() const override { return inner_.last_outbox_seq(); }
  db::DbAwaitable<void> write_outbox(std::vector<db::OutboxRow> rows,
                                     std::vector<std::int64_t> gone) const override {
    writes->fetch_add(1);
    return inner_.write_outbox(std::move(rows), std::move(gone));
  }
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  // The windows of a chat's rows read.
  std::shared_ptr<std::atomic<int>> windows = std::make_shared<std::atomic<int>>(0);

 private:
  db::SqliteChannelOutboxRepository inner_;
};

}  // namespace mirbex::channel::testing
