// A step run to its end whatever its caller's cancellation: a cancel that
// lands while the step waits does not cut it, the caller gets its result and
// its next wait is cut instead; a caller cancelled before the step never
// starts it; the step's own failure reaches the caller.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace asio = boost::asio;
using mirbex::common::async::Event;
using mirbex::common::async::to_the_end;

namespace {

struct StepBoard {
  Event release;
  bool began = false;
  bool ended = false;
  bool fail = false;
  std::optional<int> got;         // what the caller got from the step
  bool next_wait_cut = false;     // the caller's wait after the step ended with operation_aborted
  bool caller_ended = false;
  std::string caller_failure;
};

// Makes its "row", waits until released, then "records" it.
asio::awaitable<int> step(std::shared_ptr<StepBoard> board) {
  board->began = true;
  co_await board->release.wait();
  if (board->fail) throw std::runtime_error("record failed");
  board->ended = true;
  co_return 7;
}

asio::awaitable<void> caller(std::shared_ptr<StepBoard> board) {
  try {
    auto stepping = step(board);
    board->got = co_await to_the_end(std::move(stepping));
  } catch (const std::exception& e) {
    board->caller_failure = e.what();
    board->caller_ended = true;
    co_return;
  }
  try {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    board->next_wait_cut = e.code() == asio::error::operation_aborted;
  }
  board->caller_ended = true;
}

// The cancel lands while the caller waits on something else first; it goes
// on to the step with the cancel in its state.
asio::awaitable<void> cancelled_first(std::shared_ptr<StepBoard> board) {
  try {
    co_await board->release.wait();
  } catch (const boost::system::system_error&) {
  }
  try {
    auto stepping = step(board);
    board->got = co_await to_the_end(std::move(stepping));
  } catch (const boost::system::system_error& e) {
    board->next_wait_cut = e.code() == asio::error::operation_aborted;
  }
  board->caller_ended = true;
}

void run_until(asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    io.restart();
    io.poll();
  }
}

TEST(ToTheEnd, ACancelDuringTheStepLetsItEndAndCutsTheCallersNextWait) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto board = std::make_shared<StepBoard>();
  asio::co_spawn(io, caller(board), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until(io, [&] { return board->began; });
  ASSERT_TRUE(board->began);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  // Still waiting: the cancel did not reach the step.
  EXPECT_FALSE(board->ended);
  EXPECT_FALSE(board->caller_ended);
  board->release.set();
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_TRUE(board->ended);
  EXPECT_EQ(board->got, 7);
  EXPECT_TRUE(board->next_wait_cut);
}

TEST(ToTheEnd, AStepThatFailsGivesItsFailureToTheCaller) {
  asio::io_context io;
  auto board = std::make_shared<StepBoard>();
  board->fail = true;
  board->release.set();
  asio::co_spawn(io, caller(board), asio::detached);
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_EQ(board->caller_failure, "record failed");
  EXPECT_FALSE(board->got);
}

TEST(ToTheEnd, ACallerCancelledBeforeTheStepNeverStartsIt) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto board = std::make_shared<StepBoard>();
  asio::co_spawn(io, cancelled_first(board), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_TRUE(board->caller_ended);
  EXPECT_FALSE(board->began);
  EXPECT_FALSE(board->got);
}

}  // namespace
