#pragma once
// Shared fixtures of the database tests: the common test support under the
// names these tests use, a capture of the database logger, and running a
// coroutine to its end.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <utility>

#include "database/log.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::db::testing {

using common::testing::TempDir;

// Captures what the database logger writes (at info level and above).
class LogCapture : public common::testing::LogCapture {
 public:
  LogCapture() : common::testing::LogCapture(detail::logger.name()) {}
};

// Polls `cond` until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond) {
  return common::testing::wait_until(std::move(cond));
}

// A data key of 32 equal bytes.
inline common::DataKey key_of(std::uint8_t fill) {
  common::DataKey key;
  key.fill(fill);
  return key;
}

// Runs `task` on a fresh single-threaded io_context driven by the calling
// thread, as a caller's executor, and returns its result (or rethrows).
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  return mirbex::common::testing::run_to_end(std::move(task));
}

// A callers' executor on a thread of its own, so that the test thread can
// wait on what the callers leave while their calls are under way.
class Callers {
 public:
  Callers() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Callers() {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(io_, std::move(call), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A grouped work (Database::grouped) that writes nothing and holds its
// group open until released: the grouped works submitted meanwhile wait
// together for the next group.
struct HeldGroup {
  // Let go at the latest when the test ends, so that a failed test never
  // leaves a database thread waiting.
  ~HeldGroup() { let_go(); }
  void let_go() {
    if (!let_go_.exchange(true)) release.set_value();
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go_{false};

  boost::asio::awaitable<std::expected<int, DbError>> run(Database db) {
    auto work = [this](Connection&) -> std::expected<int, DbError> {
      holding = true;
      released.wait();
      return 0;
    };
    co_return co_await db.grouped(work);
  }
};

}  // namespace mirbex::db::testing
