#pragma once
// The outbox of a test over a real database file, as the server keeps it:
//
//   auto replies = outbox_at(dir.path / "outbox.db");   // this run's
//   ...
//   snapshot_outbox(dir.path / "outbox.db", dir.path / "killed.db");  // what a kill leaves
//   auto left = left_at(dir.path / "killed.db");         // what the next run finds

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/testing/counted_outbox.hpp"
#include "mirbex/channel/testing/outbox_rows.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_channel_outbox.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::channel::testing {

// The outbox over the database file `file` (made and migrated as the
// server's when missing), its kept files in "<stem>-files" beside it.
inline std::shared_ptr<bridge::OpenReplies> outbox_at(const std::filesystem::path& file,
                                                      bridge::OutboxOptions options = {}) {
  std::filesystem::create_directories(file.parent_path());
  auto db = db::init_database_staged(file, db::StartupOptions{});
  if (!db) throw std::runtime_error("database: " + db.error().to_string());
  return std::make_shared<bridge::OpenReplies>(std::make_shared<db::SqliteChannelOutboxRepository>(*db),
                                               file.parent_path() / (file.stem().string() + "-files"),
                                               std::move(options));
}

// outbox_at, its writes counted in `writes` (and the windows of rows it
// read in `windows`, when given).
inline std::shared_ptr<bridge::OpenReplies> counted_outbox_at(
    const std::filesystem::path& file, std::shared_ptr<std::atomic<int>>& writes,
    bridge::OutboxOptions options = {}, std::shared_ptr<std::atomic<int>>* windows = nullptr) {
  std::filesystem::create_directories(file.parent_path());
  auto db = db::init_database_staged(file, db::StartupOptions{});
  if (!db) throw std::runtime_error("database: " + db.error().to_string());
  auto store = std::make_shared<CountedOutboxStore>(*db);
  writes = store->writes;
  if (windows) *windows = store->windows;
  return std::make_shared<bridge::OpenReplies>(store, file.parent_path() / (file.stem().string() + "-files"),
                                               std::move(options));
}

// What a start of `replies` finds (on a runtime of its own): the chats of
// what a run before left, their places taken.
inline bridge::LeftReplies left_chats_now(bridge::OpenReplies& replies, std::filesystem::path legacy = {}) {
  common::async::Runtime rt(1);
  return rt.block_on(replies.take_left(std::move(legacy)));
}

// Every reply the chats of `left` hold, in the order they were held (read as
// a start reads them, a window at a time).
inline std::vector<bridge::OpenReply> left_replies_now(bridge::OpenReplies& replies,
                                                       const bridge::LeftReplies& left) {
  common::async::Runtime rt(1);
  std::vector<bridge::OpenReplies::Held> all;
  for (const auto& chat : left.chats) {
    for (std::int64_t after = 0;;) {
      auto window = rt.block_on(replies.left_window(chat, after, left.until_seq, bridge::kLeftWindow));
      if (window.empty()) break;
      after = static_cast<std::int64_t>(window.back().key);
      for (auto& held : window) all.push_back(std::move(held));
    }
  }
  std::ranges::sort(all, {}, &bridge::OpenReplies::Held::key);
  std::vector<bridge::OpenReply> out;
  for (auto& held : all) out.push_back(std::move(held.reply));
  return out;
}

// What a start of `replies` reads, every reply of it (on a runtime of its
// own); the chats' places are let go.
inline std::vector<bridge::OpenReply> take_left_now(bridge::OpenReplies& replies,
                                                    std::filesystem::path legacy = {}) {
  const auto left = left_chats_now(replies, std::move(legacy));
  return left_replies_now(replies, left);
}

// What the next run over `file` finds.
inline std::vector<bridge::OpenReply> left_at(const std::filesystem::path& file) {
  auto replies = outbox_at(file);
  return take_left_now(*replies);
}

// tell_interrupted through the plan's outbox, or one of its own (a store in a
// folder of its own, a task group on the caller's executor), until every
// reply it handed over is over.
inline boost::asio::awaitable<void> tell_all(std::shared_ptr<ChannelSender> sender,
                                             std::vector<bridge::OpenReply> left,
                                             bridge::StoredTurnReply stored, bridge::RetryPlan plan = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  common::testing::TempDir dir{"mirbex-outbox-start"};
  if (!plan.replies) plan.replies = outbox_at(dir.path / "outbox.db");
  auto tasks = plan.outbox;
  if (!tasks) tasks = std::make_shared<common::async::TaskGroup>(executor, "test-outbox");
  plan.outbox = tasks;
  co_await bridge::tell_interrupted(std::move(sender), std::move(left), std::move(stored), std::move(plan));
  while (tasks->running() > 0) {
    boost::asio::steady_timer tick(executor, std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// What a crash leaves at each send a stand-in platform takes: a copy of the
// store made before the send answers, beside what was delivered before it.
//
//   StoreAtEachSend crashes(db_file, dir);
//   crashes.take(text);                 // in the stand-in's send, before it answers
//   for (const auto& point : crashes.points()) ...left_at(point.left)...
class StoreAtEachSend {
 public:
  struct Point {
    std::string sending;              // the reply on the wire
    std::set<std::string> delivered;  // those delivered before it
    std::filesystem::path left;       // the store's copy (empty: none could be made)
  };
  StoreAtEachSend(std::filesystem::path db_file, std::filesystem::path dir)
      : db_file_(std::move(db_file)), dir_(std::move(dir)) {}
  void take(const std::string& sending) {
    std::lock_guard hold(mutex_);
    Point point{sending, delivered_, dir_ / ("crash-" + std::to_string(points_.size()) + ".db")};
    if (!snapshot_outbox(db_file_, point.left)) point.left.clear();
    delivered_.insert(sending);
    points_.push_back(std::move(point));
  }
  std::vector<Point> points() const {
    std::lock_guard hold(mutex_);
    return points_;
  }

 private:
  std::filesystem::path db_file_;
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::set<std::string> delivered_;
  std::vector<Point> points_;
};

}  // namespace mirbex::channel::testing
