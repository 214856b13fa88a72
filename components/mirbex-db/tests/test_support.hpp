#pragma once
// Shared fixtures of the database tests: the common test support under the
// names these tests use, a capture of the database logger, and running a
// coroutine to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "database/log.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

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
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace mirbex::db::testing
