// Pieces of work raced until the first ends: which one ended, that the
// others were cancelled and waited for, that a failure does not end the
// race, that a race where all failed gives a piece's own failure (not the
// operators' wrapping, also through the nesting of three and four), a
// cancelled caller, and a result kept in a place of the caller's.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::wait_until;

namespace {

// E ends at once, F fails at once, W waits for its signal (and then ends),
// L fails after passing through the executor's queue a number of times: on
// one thread, after the races of the pieces before it have ended.
enum class Kind { E, F, W, L };

struct Board {
  std::array<std::shared_ptr<Event>, 4> go{std::make_shared<Event>(), std::make_shared<Event>(),
                                           std::make_shared<Event>(), std::make_shared<Event>()};
  std::array<std::atomic<bool>, 4> cancelled{};
  std::array<std::atomic<bool>, 4> failed{};
};

asio::awaitable<void> piece(Kind kind, std::shared_ptr<Board> board, std::size_t i) {
  if (kind == Kind::F) {
    board->failed[i] = true;
    throw std::runtime_error("piece " + std::to_string(i));
  }
  if (kind == Kind::E) co_return;
  if (kind == Kind::L) {
    auto executor = co_await asio::this_coro::executor;
    for (int pass = 0; pass < 64; ++pass) co_await asio::post(executor, asio::use_awaitable);
    board->failed[i] = true;
    throw std::runtime_error("piece " + std::to_string(i));
  }
  try {
    co_await board->go[i]->wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) board->cancelled[i] = true;
    throw;
  }
}

asio::awaitable<std::size_t> race(std::vector<Kind> kinds, std::shared_ptr<Board> board) {
  std::vector<asio::awaitable<void>> pieces;
  for (std::size_t i = 0; i < kinds.size(); ++i) pieces.push_back(piece(kinds[i], board, i));
  std::size_t ended = 0;
  if (pieces.size() == 2) {
    ended = co_await first_to_end(std::move(pieces[0]), std::move(pieces[1]));
  } else if (pieces.size() == 3) {
    ended = co_await first_to_end(std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2]));
  } else {
    ended = co_await first_to_end(std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2]),
                                  std::move(pieces[3]));
  }
  co_return ended;
}

struct RaceCase {
  const char* what;
  std::vector<Kind> kinds;
  std::optional<std::size_t> released;  // the W set once the failures are in
  std::optional<std::size_t> ended;     // none: every piece failed
  std::vector<std::size_t> cancelled;
  const char* failure = nullptr;  // every piece failed: this one's failure (none: any)
};

}  // namespace

TEST(FirstToEnd, TellsWhichEndedFirstAndCancelsAndWaitsForTheOthers) {
  // One thread: the pieces that fail at once fail in their order.
  Runtime rt(1);
  using enum Kind;
  const std::vector<RaceCase> table = {
      {"the second ends", {W, E}, std::nullopt, 1, {0}},
      {"the first ends", {E, W}, std::nullopt, 0, {1}},
      {"a failure does not end the race", {F, W}, 1, 1, {}},
      {"both fail", {F, F}, std::nullopt, std::nullopt, {}},
      {"the first to fail gives its failure", {F, L}, std::nullopt, std::nullopt, {}, "piece 0"},
      {"the third of three ends", {W, W, E}, std::nullopt, 2, {0, 1}},
      {"three fail", {F, F, F}, std::nullopt, std::nullopt, {}},
      {"three fail, the last late", {F, F, L}, std::nullopt, std::nullopt, {}, "piece 0"},
      {"the fourth of four ends", {W, W, W, E}, std::nullopt, 3, {0, 1, 2}},
      {"the first of four ends", {E, W, W, W}, std::nullopt, 0, {1, 2, 3}},
      {"three of four fail, the last ends", {F, F, F, W}, 3, 3, {}},
      {"four fail", {F, F, F, F}, std::nullopt, std::nullopt, {}},
      {"four fail, the last late", {F, F, F, L}, std::nullopt, std::nullopt, {}, "piece 0"},
  };
  for (const auto& row : table) {
    auto board = std::make_shared<Board>();
    auto done = asio::co_spawn(rt.context(), race(row.kinds, board), asio::use_future);
    if (row.released) {
      const std::size_t w = *row.released;
      ASSERT_TRUE(wait_until([&] {
        for (std::size_t i = 0; i < row.kinds.size(); ++i) {
          if (row.kinds[i] == F && !board->failed[i]) return false;
        }
        return board->go[w]->waits().waiting() == 1;
      })) << row.what;
      board->go[w]->set();
    }
    if (row.ended) {
      EXPECT_EQ(done.get(), *row.ended) << row.what;
    } else {
      std::string failure;
      try {
        (void)done.get();
      } catch (const std::runtime_error& e) {
        failure = e.what();
      } catch (const std::exception& e) {
        failure = std::string("wrapped: ") + e.what();
      }
      if (row.failure) {
        EXPECT_EQ(failure, row.failure) << row.what;
      } else {
        EXPECT_EQ(failure.rfind("piece ", 0), 0u) << row.what << ": " << failure;
      }
    }
    // Waited for: every loser saw its cancellation before the race ended.
    for (std::size_t i = 0; i < row.kinds.size(); ++i) {
      const bool expected = std::find(row.cancelled.begin(), row.cancelled.end(), i) != row.cancelled.end();
      EXPECT_EQ(board->cancelled[i].load(), expected) << row.what << " piece " << i;
      EXPECT_EQ(board->go[i]->waits().waiting(), 0u) << row.what << " piece " << i;
    }
  }
}

namespace {

asio::awaitable<void> race_noting(std::shared_ptr<Board> board, std::shared_ptr<std::atomic<int>> came_out) {
  auto first = piece(Kind::W, board, 0);
  auto second = piece(Kind::W, board, 1);
  try {
    (void)co_await first_to_end(std::move(first), std::move(second));
  } catch (const boost::system::system_error& e) {
    came_out->store(e.code() == asio::error::operation_aborted ? 1 : 2);
    throw;
  }
}

asio::awaitable<std::string> text_once(std::shared_ptr<Event> go) {
  co_await go->wait();
  co_return std::string("kept past the small-string buffer of the standard library");
}

asio::awaitable<std::optional<std::string>> kept(std::shared_ptr<Board> board) {
  std::optional<std::string> place;
  auto go = std::make_shared<Event>();
  go->set();
  auto making = keeping(text_once(go), place);
  auto waiting = piece(Kind::W, board, 1);
  std::size_t ended = 0;
  ended = co_await first_to_end(std::move(making), std::move(waiting));
  if (ended != 0) place.reset();
  co_return place;
}

}  // namespace

TEST(FirstToEnd, ACancelledCallerCancelsEveryPieceAndEndsAborted) {
  Runtime rt(2);
  auto board = std::make_shared<Board>();
  auto came_out = std::make_shared<std::atomic<int>>(0);
  auto task = spawn(rt.executor(), race_noting(board, came_out), "first-to-end-cancelled");
  ASSERT_TRUE(wait_until(
      [&] { return board->go[0]->waits().waiting() == 1 && board->go[1]->waits().waiting() == 1; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(came_out->load(), 1);  // operation_aborted, not the operators' wrapping
  EXPECT_TRUE(board->cancelled[0]);
  EXPECT_TRUE(board->cancelled[1]);
}

TEST(FirstToEnd, KeepingPutsTheResultInThePlaceOfTheCaller) {
  Runtime rt(2);
  auto board = std::make_shared<Board>();
  const auto place = rt.block_on(kept(board));
  EXPECT_EQ(place, std::optional<std::string>("kept past the small-string buffer of the standard library"));
  EXPECT_TRUE(board->cancelled[1]);
}

namespace {

// Waits on a timer that is already due, again and again, until cancelled:
// each wait hands its piece's cancel to a new operation, the moment a cancel
// could be lost. Counts a wait that ran out of rounds (never cancelled).
asio::awaitable<void> rearming(std::shared_ptr<std::atomic<int>> never_cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0; round < 200000; ++round) {
    timer.expires_after(std::chrono::steady_clock::duration::zero());
    co_await timer.async_wait(asio::use_awaitable);
  }
  ++*never_cancelled;
}

asio::awaitable<void> ends_after_posts(int posts) {
  auto executor = co_await asio::this_coro::executor;
  for (int pass = 0; pass < posts; ++pass) co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<int> many_races(std::shared_ptr<std::atomic<int>> never_cancelled) {
  int second_won = 0;
  for (int round = 0; round < 2000; ++round) {
    std::size_t ended = co_await first_to_end(ends_after_posts(round % 7), rearming(never_cancelled));
    if (ended == 1) ++second_won;
  }
  co_return second_won;
}

}  // namespace

// The caller runs on the context itself, which two threads run (as the
// program's main task does), not on a task's strand: the loser is re-arming
// its wait on one thread while the winner ends on the other, and its cancel
// must still reach it every time.
TEST(FirstToEnd, ACallerOnAContextOfTwoThreadsCancelsALoserThatIsReArmingItsWait) {
  Runtime rt(2);
  auto never_cancelled = std::make_shared<std::atomic<int>>(0);
  const int second_won = rt.block_on(many_races(never_cancelled));
  EXPECT_EQ(second_won, 0);
  EXPECT_EQ(never_cancelled->load(), 0);
}

namespace {

asio::awaitable<void> race_once(int posts, std::shared_ptr<std::atomic<int>> never_cancelled) {
  (void)co_await first_to_end(ends_after_posts(posts), rearming(never_cancelled));
}

}  // namespace

// A task (on its strand) cancelled from another thread just as its race
// ends: the cancel meets the race before, during or after its end, and
// whichever it meets, the task ends and nothing is touched after.
TEST(FirstToEnd, ATaskCancelledAsItsRaceEndsEndsEitherWay) {
  Runtime rt(2);
  auto never_cancelled = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 1000; ++round) {
    auto task = spawn(rt.executor(), race_once(round % 5, never_cancelled), "race-cancelled");
    task.cancel();
    const auto outcome = rt.block_on(task.join());
    EXPECT_TRUE(outcome == TaskOutcome::Completed || outcome == TaskOutcome::Cancelled) << round;
  }
  EXPECT_EQ(never_cancelled->load(), 0);
}

namespace {

asio::awaitable<void> note_executor(std::shared_ptr<std::optional<bool>> on_the_context) {
  const auto executor = co_await asio::this_coro::executor;
  *on_the_context = executor.target<asio::io_context::executor_type>() != nullptr;
}

asio::awaitable<int> noted_race(std::shared_ptr<std::optional<bool>> on_the_context,
                                std::shared_ptr<std::atomic<int>> never_cancelled) {
  (void)co_await first_to_end(note_executor(on_the_context), ends_after_posts(3));
  co_return co_await many_races(never_cancelled);
}

}  // namespace

// A caller on a context itself: its race gets a strand of its own, unless
// the context is marked as run by one thread, where it runs as it is; the
// losers' cancels reach them either way.
TEST(FirstToEnd, AContextMarkedRunByOneThreadRacesWithoutAStrandOfItsOwn) {
  for (const bool marked : {false, true}) {
    asio::io_context context(1);
    if (marked) {
      mirbex::common::async::mark_run_by_one_thread(context);
      mirbex::common::async::mark_run_by_one_thread(context);  // twice is once
    }
    auto on_the_context = std::make_shared<std::optional<bool>>();
    auto never_cancelled = std::make_shared<std::atomic<int>>(0);
    auto second_won = asio::co_spawn(context, noted_race(on_the_context, never_cancelled), asio::use_future);
    context.run();
    EXPECT_EQ(second_won.get(), 0) << marked;
    EXPECT_EQ(never_cancelled->load(), 0) << marked;
    EXPECT_EQ(*on_the_context, std::optional<bool>(marked));
  }
}
