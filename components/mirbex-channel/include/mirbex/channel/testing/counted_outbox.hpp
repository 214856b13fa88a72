#pragma once
// For tests and benchmarks: the store's outbox, counting its writes (each
// one commit) and the windows of a chat's rows it read, and a seam that
// makes its reads fail while a test holds it (as a store whose read locks
// another process holds answers after its own waits).
//
//   auto store = std::make_shared<CountedOutboxStore>(database);
//   ...
//   EXPECT_EQ(store->writes->load(), 1);
//   store->fail_reads->store(CountedOutboxStore::kAllReads);  // every read fails from now on
//   wait_until([&] { return store->failed_reads->load() > 2; });
//   store->fail_reads->store(0);              // the store answers again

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
  db::DbAwaitable<std::vector<db::OutboxRow>> held_replies() const override {
    if (read_fails(kHeldReads)) co_return std::unexpected(read_failure());
    co_return co_await inner_.held_replies();
  }
  db::DbAwaitable<std::vector<db::OutboxChat>> held_chats(std::int64_t until_seq) const override {
    if (read_fails(kChatReads)) co_return std::unexpected(read_failure());
    co_return co_await inner_.held_chats(until_seq);
  }
  db::DbAwaitable<std::vector<db::OutboxRow>> held_window(db::OutboxChat chat, std::int64_t after_seq,
                                                          std::int64_t until_seq,
                                                          std::uint32_t limit) const override {
    if (read_fails(kWindowReads)) co_return std::unexpected(read_failure());
    windows->fetch_add(1);
    co_return co_await inner_.held_window(std::move(chat), after_seq, until_seq, limit);
  }
  db::DbAwaitable<std::vector<std::string>> held_files() const override {
    if (read_fails(kFileReads)) co_return std::unexpected(read_failure());
    co_return co_await inner_.held_files();
  }
  db::DbAwaitable<std::int64_t> last_outbox_seq() const override {
    if (read_fails(kLastSeqReads)) co_return std::unexpected(read_failure());
    co_return co_await inner_.last_outbox_seq();
  }
  db::DbAwaitable<void> write_outbox(std::vector<db::OutboxRow> rows,
                                     std::vector<std::int64_t> gone) const override {
    writes->fetch_add(1);
    return inner_.write_outbox(std::move(rows), std::move(gone));
  }
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  // The windows of a chat's rows read.
  std::shared_ptr<std::atomic<int>> windows = std::make_shared<std::atomic<int>>(0);
  // The reads that fail while they are set here (the writes go through);
  // each failed read is counted.
  static constexpr unsigned kHeldReads = 1;      // held_replies
  static constexpr unsigned kChatReads = 2;      // held_chats
  static constexpr unsigned kWindowReads = 4;    // held_window
  static constexpr unsigned kFileReads = 8;      // held_files
  static constexpr unsigned kLastSeqReads = 16;  // last_outbox_seq
  static constexpr unsigned kAllReads = 31;
  std::shared_ptr<std::atomic<unsigned>> fail_reads = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<std::atomic<int>> failed_reads = std::make_shared<std::atomic<int>>(0);

 private:
  bool read_fails(unsigned kind) const {
    if ((fail_reads->load() & kind) == 0) return false;
    failed_reads->fetch_add(1);
    return true;
  }
  static db::DbError read_failure() { return db::DbError::query("database is locked"); }

  db::SqliteChannelOutboxRepository inner_;
};

}  // namespace mirbex::channel::testing
