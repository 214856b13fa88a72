// A step run to its end whatever its caller's cancellation: a cancel that
// lands while the step waits does not cut it, the caller gets its result and
// its next wait is cut instead; a caller cancelled before the step never
// starts it; the step's own failure reaches the caller. Under a write gate:
// a drain waits for a step whose caller was cancelled, and a caller cut while
// it waits behind a drain never starts its step. A making cut short is
// taken back whole after the cancel has landed; the caller's next wait is
// still cut.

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
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/write_gate.hpp"

namespace asio = boost::asio;
using mirbex::common::async::Event;
using mirbex::common::async::or_taken_back;
using mirbex::common::async::to_the_end;
using mirbex::common::async::WriteGate;

namespace {

struct StepBoard {
  Event release;
  bool began = false;
  bool ended = false;
  bool fail = false;
  std::optional<int> got;      // what the caller got from the step
  bool next_wait_cut = false;  // the caller's wait after the step ended with operation_aborted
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

// The step run to its end (under `gate`'s shared hold when there is one),
// then a wait of the caller's.
asio::awaitable<void> caller(std::shared_ptr<StepBoard> board, std::shared_ptr<WriteGate> gate = nullptr) {
  try {
    auto stepping = step(board);
    if (gate) {
      board->got = co_await to_the_end(gate, std::move(stepping));
    } else {
      board->got = co_await to_the_end(std::move(stepping));
    }
  } catch (const boost::system::system_error& e) {
    // Cut before the step began (a gate's wait).
    board->next_wait_cut = e.code() == asio::error::operation_aborted;
    board->caller_ended = true;
    co_return;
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

asio::awaitable<void> undo_step(std::shared_ptr<StepBoard> undo) {
  auto stepping = step(undo);
  undo->got = co_await std::move(stepping);
}

// The making (a step before the store, which a stop may cut) and, when it
// is cut (or, with `seven_failed`, when it ends with 7), its undoing; then a
// wait of the caller's.
asio::awaitable<void> made_or_taken_back(std::shared_ptr<StepBoard> board, std::shared_ptr<StepBoard> undo,
                                         bool seven_failed = false) {
  try {
    auto making = step(board);
    auto undoing = undo_step(undo);
    const auto failed = [seven_failed](int got) { return seven_failed && got == 7; };
    board->got = co_await or_taken_back(std::move(making), std::move(undoing), failed);
  } catch (const boost::system::system_error& e) {
    board->caller_failure = e.code() == asio::error::operation_aborted ? "cut" : e.what();
  }
  try {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    board->next_wait_cut = e.code() == asio::error::operation_aborted;
  }
  board->caller_ended = true;
}

// A stop's drain of the gate, with a limit no test reaches.
asio::awaitable<void> draining(std::shared_ptr<WriteGate> gate,
                               std::shared_ptr<std::optional<bool>> drained) {
  bool ended = false;
  ended = co_await gate->drain_within(std::chrono::minutes(10));
  *drained = ended;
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

// The caller goes (a request the server stopped waiting for); a stop's
// drain of the gate still waits for the step, which ends whole.
TEST(ToTheEnd, ADrainOfTheGateWaitsForAStepWhoseCallerWasCancelled) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto gate = std::make_shared<WriteGate>();
  auto board = std::make_shared<StepBoard>();
  asio::co_spawn(io, caller(board, gate), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until(io, [&] { return board->began; });
  ASSERT_TRUE(board->began);
  EXPECT_EQ(gate->shared_holders(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  auto drained = std::make_shared<std::optional<bool>>();
  asio::co_spawn(io, draining(gate, drained), asio::detached);
  run_until(io, [&] { return gate->exclusive_waiters() == 1; });
  ASSERT_EQ(gate->exclusive_waiters(), 1u);
  EXPECT_FALSE(drained->has_value());
  EXPECT_FALSE(board->ended);
  board->release.set();
  run_until(io, [&] { return drained->has_value() && board->caller_ended; });
  EXPECT_EQ(*drained, std::optional<bool>(true));
  EXPECT_TRUE(board->ended);
  EXPECT_EQ(board->got, 7);
  EXPECT_TRUE(board->next_wait_cut);
  EXPECT_EQ(gate->shared_holders(), 0u);
}

// A step asked for once a drain waits begins after it; a caller cut while it
// waits there never starts it, and holds nothing of the gate.
TEST(ToTheEnd, ACallerCutWhileItWaitsBehindADrainNeverStartsItsStep) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto gate = std::make_shared<WriteGate>();
  auto first = std::make_shared<StepBoard>();
  auto second = std::make_shared<StepBoard>();
  asio::co_spawn(io, caller(first, gate), asio::detached);
  run_until(io, [&] { return first->began; });
  ASSERT_TRUE(first->began);
  auto drained = std::make_shared<std::optional<bool>>();
  asio::co_spawn(io, draining(gate, drained), asio::detached);
  run_until(io, [&] { return gate->exclusive_waiters() == 1; });
  ASSERT_EQ(gate->exclusive_waiters(), 1u);
  asio::co_spawn(io, caller(second, gate), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart();
  io.poll();
  EXPECT_FALSE(second->began);
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return second->caller_ended; });
  EXPECT_TRUE(second->next_wait_cut);
  EXPECT_FALSE(second->began);
  first->release.set();
  run_until(io, [&] { return drained->has_value() && first->caller_ended; });
  EXPECT_EQ(*drained, std::optional<bool>(true));
  EXPECT_FALSE(second->began);
  EXPECT_EQ(gate->shared_holders(), 0u);
}

// The making cut by the cancel: its undoing runs whole though the cancel
// has landed (its own wait is not cut), then the cut reaches the caller and
// the caller's next wait is cut too.
TEST(ToTheEnd, AMakingCutShortIsTakenBackWholeAfterTheCancel) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto board = std::make_shared<StepBoard>();
  auto undo = std::make_shared<StepBoard>();
  asio::co_spawn(io, made_or_taken_back(board, undo),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until(io, [&] { return board->began; });
  ASSERT_TRUE(board->began);
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return undo->began; });
  ASSERT_TRUE(undo->began);
  io.restart();
  io.poll();
  EXPECT_FALSE(undo->ended);
  EXPECT_FALSE(board->caller_ended);
  undo->release.set();
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_FALSE(board->ended);
  EXPECT_TRUE(undo->ended);
  EXPECT_EQ(undo->got, 7);
  EXPECT_EQ(board->caller_failure, "cut");
  EXPECT_FALSE(board->got);
  EXPECT_TRUE(board->next_wait_cut);
}

// A making whose result is called failed (an error it returned): undone,
// and its result goes on.
TEST(ToTheEnd, AMakingThatEndsWithAFailureIsTakenBackAndItsResultGoesOn) {
  asio::io_context io;
  auto board = std::make_shared<StepBoard>();
  auto undo = std::make_shared<StepBoard>();
  board->release.set();
  undo->release.set();
  asio::co_spawn(io, made_or_taken_back(board, undo, true), asio::detached);
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_EQ(board->got, 7);
  EXPECT_TRUE(undo->ended);
  EXPECT_FALSE(board->next_wait_cut);
}

// A making that ends: its result, and no undoing.
TEST(ToTheEnd, AMakingThatEndsIsNotTakenBack) {
  asio::io_context io;
  auto board = std::make_shared<StepBoard>();
  auto undo = std::make_shared<StepBoard>();
  board->release.set();
  asio::co_spawn(io, made_or_taken_back(board, undo), asio::detached);
  run_until(io, [&] { return board->caller_ended; });
  EXPECT_EQ(board->got, 7);
  EXPECT_FALSE(undo->began);
  EXPECT_FALSE(board->next_wait_cut);
}

}  // namespace
