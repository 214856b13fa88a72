// A piece of work with a result under a time limit (result_within): the
// result in time, nothing once the limit passed, also when the work answers
// its cancellation with a result.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/manual_clock.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using namespace std::chrono_literals;
using mirbex::common::testing::ManualClock;

namespace {

// The work's state: it waits for its event, then notes that it ended; when
// it is cancelled it notes that instead.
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

// unless_stopped's answer for a stop that is a wait of its own (a wait
// set's next change), kept for the test.
asio::awaitable<void> keep_unless_stopped(std::shared_ptr<RaceSide> state, std::shared_ptr<WaitSet> stop,
                                          std::uint64_t seen, std::shared_ptr<std::optional<bool>> out) {
  auto working = race_side(std::move(state));
  auto stopping = stop->wait(seen);
  bool ended = false;
  ended = co_await unless_stopped(std::move(working), std::move(stopping));
  *out = ended;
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

// Work raced against a stop that is a wait of its own: true when the work
// ends first (the stop's wait is withdrawn), false when the stop comes
// first (the work is cancelled).
TEST(UnlessStopped, AStopThatIsAWaitOfItsOwnEndsTheWorkOnlyWhenItComesFirst) {
  Runtime rt(2);
  for (const bool work_first : {true, false}) {
    auto state = std::make_shared<RaceSide>();
    auto stop = std::make_shared<WaitSet>();
    const auto seen = stop->epoch();
    if (work_first) {
      state->go->set();
    } else {
      stop->notify_all();
    }
    auto out = std::make_shared<std::optional<bool>>();
    auto task = spawn(rt.executor(), keep_unless_stopped(state, stop, seen, out), "unless-stopped");
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed) << work_first;
    EXPECT_EQ(*out, std::optional(work_first));
    EXPECT_EQ(state->cancelled.load(), !work_first);
    EXPECT_EQ(state->ended.load(), work_first);
    EXPECT_EQ(stop->waiting(), 0u);
  }
}
