// A piece of work under a time limit (within, result_within): the result in
// time, nothing once the limit passed, also when the work answers its
// cancellation with a result; a failure before the limit as itself.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

namespace {

// A clock whose limit never passes: its sleep waits until it is cancelled,
// and notes that it was.
class HeldClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration) override {
    WaitSet never;
    try {
      co_await never.wait(never.epoch());
    } catch (const boost::system::system_error&) {
      cut = true;
      throw;
    }
  }
  std::atomic<bool> cut{false};
};

struct StoreGone : std::runtime_error {
  StoreGone() : std::runtime_error("the store is gone") {}
};

asio::awaitable<std::string> fail_at_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw StoreGone();
}

// Cancelled (the limit passed), it fails with a failure of its own instead
// of the abort.
asio::awaitable<void> fail_when_cancelled(std::shared_ptr<RaceSide> state) {
  try {
    co_await race_side(state);
  } catch (const boost::system::system_error&) {
    throw StoreGone();
  }
}

enum class Ended { Unset, InTime, TooLate, Failed, Aborted };

asio::awaitable<void> keep_how_within_ended(std::shared_ptr<Clock> clock, asio::awaitable<void> work,
                                            std::shared_ptr<Ended> out) {
  try {
    bool in_time = false;
    in_time = co_await within(std::move(clock), 1h, std::move(work));
    *out = in_time ? Ended::InTime : Ended::TooLate;
  } catch (const StoreGone&) {
    *out = Ended::Failed;
  } catch (const boost::system::system_error& e) {
    *out = e.code() == asio::error::operation_aborted ? Ended::Aborted : Ended::Unset;
  }
}

asio::awaitable<void> discard_result(asio::awaitable<std::string> work) { (void)co_await std::move(work); }

asio::awaitable<void> keep_how_result_within_ended(std::shared_ptr<Clock> clock, std::shared_ptr<Ended> out) {
  try {
    std::optional<std::string> got;
    got = co_await result_within(std::move(clock), 1h, fail_at_once());
    *out = got ? Ended::InTime : Ended::TooLate;
  } catch (const StoreGone&) {
    *out = Ended::Failed;
  }
}

}  // namespace

// A work that fails before the limit ends the wait with its own failure, at
// once: the limit (which here never passes) is cut, never waited out, and
// the failure is not read as "too late". The same through result_within.
TEST(Within, AFailureBeforeTheLimitComesOutAsItself) {
  Runtime rt(2);
  {
    auto clock = std::make_shared<HeldClock>();
    auto ended = std::make_shared<Ended>(Ended::Unset);
    auto task = spawn(rt.executor(), keep_how_within_ended(clock, discard_result(fail_at_once()), ended),
                      "within-failure");
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(*ended, Ended::Failed);
    EXPECT_TRUE(clock->cut);
  }
  {
    auto clock = std::make_shared<HeldClock>();
    auto ended = std::make_shared<Ended>(Ended::Unset);
    auto task = spawn(rt.executor(), keep_how_result_within_ended(clock, ended), "result-within-failure");
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(*ended, Ended::Failed);
    EXPECT_TRUE(clock->cut);
  }
}

// A failure the work makes of its cancellation once the limit passed is too
// late: the answer is the limit's. A cancel of the whole ends it aborted.
TEST(Within, AFailureAfterTheLimitIsTooLateAndACancelOfTheWholeAborts) {
  Runtime rt(2);
  {
    auto state = std::make_shared<RaceSide>();
    auto ended = std::make_shared<Ended>(Ended::Unset);
    auto task =
        spawn(rt.executor(),
              keep_how_within_ended(std::make_shared<ManualClock>(), fail_when_cancelled(state), ended),
              "within-late-failure");
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(*ended, Ended::TooLate);
    EXPECT_TRUE(state->cancelled);
  }
  {
    auto state = std::make_shared<RaceSide>();
    auto clock = std::make_shared<HeldClock>();
    auto ended = std::make_shared<Ended>(Ended::Unset);
    auto task =
        spawn(rt.executor(), keep_how_within_ended(clock, race_side(state), ended), "within-cancelled");
    // Cancelled once both sides wait: the work on its event, the limit on
    // its held sleep.
    while (state->go->waits().waiting() == 0) std::this_thread::yield();
    task.cancel();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(*ended, Ended::Aborted);
    EXPECT_TRUE(state->cancelled);
    EXPECT_TRUE(clock->cut);
  }
}
