// Two sides of one session, of which the first to end ends both
// (first_to_end), and a piece of work with a result under a time limit
// (result_within): what comes out, which side is cancelled, and what a
// failure or a cancellation of the whole gives.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using namespace std::chrono_literals;
using mirbex::common::testing::ManualClock;
using mirbex::common::testing::wait_until;

namespace {

// One side: waits for its event, then notes that it ended; a side that is
// cancelled notes that instead.
struct RaceSide {
  std::shared_ptr<Event> go = std::make_shared<Event>();
  std::atomic<bool> ended{false};
  std::atomic<bool> cancelled{false};
};

asio::awaitable<void> race_side(std::shared_ptr<RaceSide> state) {
  try {
    co_await state->go->wait();
  } catch (const boost::system::system_error&) {
    state->cancelled = true;
    throw;
  }
  state->ended = true;
}

// Fails with `text` once its event is set (noted as ended first).
asio::awaitable<void> side_fails(std::shared_ptr<RaceSide> state, std::string text) {
  co_await race_side(state);
  throw std::runtime_error(text);
}

// first_to_end's answer, or the text of what came out of it.
struct PairOutcome {
  std::optional<std::size_t> first;
  std::string failure;
};

asio::awaitable<void> run_first_to_end(asio::awaitable<void> a, asio::awaitable<void> b,
                                       std::shared_ptr<PairOutcome> out) {
  try {
    std::size_t first = 0;
    first = co_await first_to_end(std::move(a), std::move(b));
    out->first = first;
  } catch (const boost::system::system_error& e) {
    out->failure = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    out->failure = e.what();
  }
}

struct FirstToEndCase {
  const char* what;
  int ends;  // the side whose event is set (0 or 1)
};

}  // namespace

// Either side's end ends the pair and says which; the other side is
// cancelled and waited for, its wait withdrawn.
TEST(FirstToEnd, TheSideThatEndsFirstIsToldAndTheOtherIsCancelled) {
  Runtime rt(2);
  const std::vector<FirstToEndCase> table = {{"the first ends", 0}, {"the second ends", 1}};
  for (const auto& row : table) {
    auto sides = std::vector{std::make_shared<RaceSide>(), std::make_shared<RaceSide>()};
    auto out = std::make_shared<PairOutcome>();
    auto task =
        spawn(rt.executor(), run_first_to_end(race_side(sides[0]), race_side(sides[1]), out), "first-to-end");
    ASSERT_TRUE(wait_until([&] {
      return sides[0]->go->waits().waiting() == 1 && sides[1]->go->waits().waiting() == 1;
    })) << row.what;
    sides[static_cast<std::size_t>(row.ends)]->go->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed) << row.what;
    ASSERT_TRUE(out->first.has_value()) << row.what << ": " << out->failure;
    EXPECT_EQ(*out->first, static_cast<std::size_t>(row.ends)) << row.what;
    const auto& winner = *sides[static_cast<std::size_t>(row.ends)];
    const auto& loser = *sides[static_cast<std::size_t>(1 - row.ends)];
    EXPECT_TRUE(winner.ended) << row.what;
    EXPECT_FALSE(loser.ended) << row.what;
    EXPECT_TRUE(loser.cancelled) << row.what;
    EXPECT_EQ(loser.go->waits().waiting(), 0u) << row.what;
  }
}

// A side that fails leaves the other running, which then ends the pair;
// when both fail, the first failure comes out (not a bundle of both); the
// pair cancelled as a whole ends with operation_aborted, both sides
// cancelled.
TEST(FirstToEnd, AFailureWaitsForTheOtherSideAndACancelledPairEndsAborted) {
  Runtime rt(2);
  {
    auto failing = std::make_shared<RaceSide>();
    auto other = std::make_shared<RaceSide>();
    auto out = std::make_shared<PairOutcome>();
    std::string text = "the first side failed";
    auto task =
        spawn(rt.executor(), run_first_to_end(side_fails(failing, std::move(text)), race_side(other), out),
              "first-to-end-one-failed");
    ASSERT_TRUE(
        wait_until([&] { return failing->go->waits().waiting() == 1 && other->go->waits().waiting() == 1; }));
    failing->go->set();
    ASSERT_TRUE(wait_until([&] { return failing->ended.load(); }));
    EXPECT_FALSE(task.done());
    EXPECT_FALSE(other->cancelled);
    EXPECT_EQ(other->go->waits().waiting(), 1u);
    other->go->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(out->first, std::optional<std::size_t>(1)) << out->failure;
    EXPECT_TRUE(other->ended);
  }
  {
    auto sides = std::vector{std::make_shared<RaceSide>(), std::make_shared<RaceSide>()};
    auto out = std::make_shared<PairOutcome>();
    std::string first_text = "the second side failed first";
    std::string second_text = "the first side failed second";
    auto task = spawn(rt.executor(),
                      run_first_to_end(side_fails(sides[0], std::move(second_text)),
                                       side_fails(sides[1], std::move(first_text)), out),
                      "first-to-end-both-failed");
    ASSERT_TRUE(wait_until(
        [&] { return sides[0]->go->waits().waiting() == 1 && sides[1]->go->waits().waiting() == 1; }));
    sides[1]->go->set();
    ASSERT_TRUE(wait_until([&] { return sides[1]->ended.load(); }));
    sides[0]->go->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_FALSE(out->first.has_value());
    EXPECT_EQ(out->failure, "the second side failed first");
  }
  {
    auto sides = std::vector{std::make_shared<RaceSide>(), std::make_shared<RaceSide>()};
    auto out = std::make_shared<PairOutcome>();
    auto task = spawn(rt.executor(), run_first_to_end(race_side(sides[0]), race_side(sides[1]), out),
                      "first-to-end-cancelled");
    ASSERT_TRUE(wait_until(
        [&] { return sides[0]->go->waits().waiting() == 1 && sides[1]->go->waits().waiting() == 1; }));
    task.cancel();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_FALSE(out->first.has_value());
    EXPECT_EQ(out->failure, "aborted");
    EXPECT_TRUE(sides[0]->cancelled);
    EXPECT_TRUE(sides[1]->cancelled);
  }
}

namespace {

asio::awaitable<std::string> answer_once_go(std::shared_ptr<RaceSide> state, std::string answer) {
  co_await race_side(state);
  co_return answer;
}

// Answers its cancellation with a result instead of the exception, as a
// request that reports the abort as its failure does.
asio::awaitable<std::string> answer_even_when_cancelled(std::shared_ptr<RaceSide> state, std::string answer) {
  try {
    co_await race_side(state);
  } catch (const boost::system::system_error&) {
  }
  co_return answer;
}

// result_within's answer, kept for the test (a task of its own runs it, on
// a strand, as every task does).
asio::awaitable<void> keep_result_within(std::shared_ptr<Clock> clock, std::chrono::seconds limit,
                                         std::shared_ptr<RaceSide> state, std::string answer,
                                         std::shared_ptr<std::optional<std::string>> out,
                                         bool answers_cancellation) {
  auto answering = answers_cancellation ? answer_even_when_cancelled(std::move(state), std::move(answer))
                                        : answer_once_go(std::move(state), std::move(answer));
  *out = co_await result_within(std::move(clock), limit, std::move(answering));
}

struct ResultCase {
  const char* what;
  bool in_time;               // the work's event is set before it starts
  bool answers_cancellation;  // the work gives a result when it is cancelled
  std::optional<std::string> expected;
};

}  // namespace

// result_within gives the work's result when it ends in time, and nothing
// once the limit passed first (the injected clock's sleep passes at once),
// the work cancelled; a result the work gave for its cancellation is as
// late as the work.
TEST(ResultWithin, TheResultInTimeAndNothingOnceTheLimitPassed) {
  Runtime rt(2);
  const std::vector<ResultCase> table = {
      {"in time", true, false, "answer"},
      {"too late", false, false, std::nullopt},
      {"too late, answering its cancellation", false, true, std::nullopt},
  };
  for (const auto& row : table) {
    auto state = std::make_shared<RaceSide>();
    if (row.in_time) state->go->set();
    std::shared_ptr<Clock> clock;
    auto manual = std::make_shared<ManualClock>();
    if (!row.in_time) clock = manual;
    std::string answer = "answer";
    auto got = std::make_shared<std::optional<std::string>>("unset");
    auto task = spawn(rt.executor(),
                      keep_result_within(clock, row.in_time ? 1h : 5s, state, std::move(answer), got,
                                         row.answers_cancellation),
                      "result-within");
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed) << row.what;
    EXPECT_EQ(*got, row.expected) << row.what;
    if (!row.in_time) {
      EXPECT_TRUE(state->cancelled) << row.what;
      EXPECT_EQ(state->go->waits().waiting(), 0u) << row.what;
      EXPECT_EQ(manual->sleeps(), std::vector<std::chrono::milliseconds>{5s}) << row.what;
    }
  }
}
