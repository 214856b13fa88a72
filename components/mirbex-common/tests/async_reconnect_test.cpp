// The back-off policy, the reconnect loop on an injected clock, and the
// periodic task that awaits its tick.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::ManualClock;
using mirbex::common::testing::wait_until;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

namespace {

// A delay grows from the first by the factor and the step, is cut to the cap, and then gets the
// jitter times the random fraction on top. With a cap of 2s, a jitter of 1s and a fraction of 0.5,
// the bases 1s, 2s, 2s come out as 1500ms, 2500ms, 2500ms, so a delay may pass the cap by its
// jitter.
TEST(Backoff, EachPolicyGivesItsDelaysAndStartsOverAfterAReset) {
  struct Case {
    const char* name;
    BackoffPolicy policy;
    // The fraction handed to the policy in place of a random draw. At 0.999 a jitter of 100ms adds
    // 99.9ms, and the expected 1099ms shows that the part below a millisecond is dropped.
    double random;
    std::vector<ms> delays;
  };
  const Case cases[] = {
      {"doubling to a cap", {.first = 1s, .factor = 2.0, .cap = 30s}, 0.0, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"linear steps", {.first = 1s, .factor = 1.0, .step = 1s, .cap = 1h}, 0.0, {1s, 2s, 3s, 4s}},
      {"a constant pause", {.first = 250ms, .factor = 1.0, .cap = 1h}, 0.0, {250ms, 250ms, 250ms}},
      {"a first delay over the cap", {.first = 10s, .factor = 2.0, .cap = 3s}, 0.0, {3s, 3s}},
      {"jitter added after the cap",
       {.first = 1s, .factor = 2.0, .cap = 2s, .jitter = 1s},
       0.5,
       {1500ms, 2500ms, 2500ms}},
      {"jitter at its top",
       {.first = 1s, .factor = 3.0, .cap = 1h, .jitter = 100ms},
       0.999,
       {1099ms, 3099ms, 9099ms}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.policy, [r = c.random] { return r; });
    std::vector<ms> got;
    for (std::size_t i = 0; i < c.delays.size(); ++i) got.push_back(backoff.next());
    EXPECT_EQ(got, c.delays) << c.name;
    // Each call of next() counts as one failure, so the count equals the delays drawn so far.
    EXPECT_EQ(backoff.failures(), c.delays.size()) << c.name;
    backoff.reset();
    // The fraction is the same on every draw, so the delay after a reset equals the first one
    // exactly, jitter included.
    EXPECT_EQ(backoff.next(), c.delays.front()) << c.name;
  }
  // Without an injected source the jitter stays within its bound.
  Backoff random({.first = 1s, .factor = 1.0, .cap = 1s, .jitter = 1s});
  // First delay and cap are both 1s and the factor is 1, so the base stays at 1s and whatever lies
  // above it is jitter. The upper bound is exclusive: a full extra second must not come out.
  for (int i = 0; i < 100; ++i) {
    const auto d = random.next();
    EXPECT_GE(d, 1s);
    EXPECT_LT(d, 2s);
  }
  EXPECT_EQ(backoff_delay({.first = 1s, .factor = 2.0, .cap = 30s}, 0), 1s);
  // Two to the power of a million is more than a double can hold, so the cap has to win even when
  // the growth overflows.
  EXPECT_EQ(backoff_delay({.first = 1s, .factor = 2.0, .cap = 30s}, 1'000'000), 30s);
}

// A session that plays one outcome of a script per run; a "long" one moves
// the clock on by `lasts` first.
struct Script {
  struct Step {
    SessionEnd end;
    std::chrono::steady_clock::duration lasts{0};
    // When set, the step's `end` is not used: the session leaves by the exception.
    bool throws = false;
  };
  std::vector<Step> steps;
  // Must be the same clock the loop is given in its options, or the loop would not see the time a
  // step lasts.
  std::shared_ptr<ManualClock> clock;
  std::size_t runs = 0;

  // The returned callable keeps a pointer to this script, so the script has to outlive the loop
  // that runs it. The tests ensure this by blocking until the loop has ended.
  std::function<asio::awaitable<SessionEnd>()> session() {
    return [this]() -> asio::awaitable<SessionEnd> {
      // Past the end of the script a session reports Done, which ends the loop. An empty script
      // therefore still runs one session.
      const Step step = runs < steps.size() ? steps[runs] : Step{SessionEnd::Done};
      // Counted before the step can throw, so a throwing session is counted too and the next run
      // moves on to the next step.
      ++runs;
      clock->advance(step.lasts);
      if (step.throws) throw std::runtime_error("no route to the peer");
      co_return step.end;
    };
  }
};

TEST(Reconnect, ATableOfSessionEndsGivesItsDelaysOnTheInjectedClock) {
  using F = Script::Step;
  constexpr auto kFailed = SessionEnd::Failed;
  constexpr auto kHealthy = SessionEnd::Healthy;
  constexpr auto kLost = SessionEnd::Lost;
  struct Case {
    const char* name;
    std::vector<F> steps;
    std::vector<ms> sleeps;
    // A healthy session is reported with 0 failures and still followed by the first delay, while a
    // lost one is reported as 1: it opens a new streak instead of adding to the old one.
    std::vector<unsigned> failures;  // as on_retry saw them
  };
  const Case cases[] = {
      {"failures in a row double to the cap",
       {{kFailed}, {kFailed}, {kFailed}, {kFailed}, {kFailed}},
       {1s, 2s, 4s, 5s, 5s},
       {1, 2, 3, 4, 5}},
      {"a healthy session starts the delays over",
       {{kFailed}, {kFailed}, {kHealthy}, {kFailed}, {kFailed}},
       {1s, 2s, 1s, 1s, 2s},
       {1, 2, 0, 1, 2}},
      {"a session lost after it came up starts a streak with that loss",
       {{kFailed}, {kFailed}, {kFailed}, {kLost}, {kFailed}, {kLost}, {kLost}},
       {1s, 2s, 4s, 1s, 2s, 1s, 1s},
       {1, 2, 3, 1, 2, 1, 1}},
      {"a failed session that lasted long enough counts as healthy",
       {{kFailed}, {kFailed}, {kFailed, 10min}, {kFailed, 59s}},
       {1s, 2s, 1s, 1s},
       {1, 2, 0, 1}},
      {"a session that throws is a failure",
       {{kFailed}, {kFailed, 0s, true}, {kFailed}},
       {1s, 2s, 4s},
       {1, 2, 3}},
      {"done at once: no wait", {}, {}, {}},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    Script script{c.steps, clock};
    std::vector<unsigned> seen;
    ReconnectOptions options;
    // Doubling from 1s gives 1s, 2s, 4s, and the fourth delay of 8s is cut to 5s.
    options.policy = {.first = 1s, .factor = 2.0, .cap = 5s};
    // The limit that splits the two timed steps in the table: a failed session of 10min is
    // reported with 0 failures, the next one of 59s stays a failure and is reported as 1.
    options.healthy_after = 1min;
    options.clock = clock;
    options.stop = std::make_shared<Event>();
    options.on_retry = [&seen](ms, unsigned failures) { seen.push_back(failures); };
    rt.block_on(run_reconnecting(script.session(), std::move(options)));
    EXPECT_EQ(clock->sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(seen, c.failures) << c.name;
    // One run more than the steps, for the closing Done session.
    EXPECT_EQ(script.runs, c.steps.size() + 1) << c.name;
  }
}

TEST(Reconnect, MaxAttemptsEndsTheLoopAfterThatManySessions) {
  Runtime rt(1);
  auto clock = std::make_shared<ManualClock>();
  Script script{{{SessionEnd::Failed}, {SessionEnd::Failed}, {SessionEnd::Failed}, {SessionEnd::Failed}},
                clock};
  ReconnectOptions options;
  options.policy = {.first = 1s, .factor = 1.0, .step = 1s, .cap = 1h};
  options.max_attempts = 3;
  options.clock = clock;
  rt.block_on(run_reconnecting(script.session(), std::move(options)));
  EXPECT_EQ(script.runs, 3u);
  // Three sessions have two waits between them; the loop does not wait after the last one it may
  // run.
  EXPECT_EQ(clock->sleeps(), (std::vector<ms>{1s, 2s}));
}

TEST(Reconnect, TheOwnersStopEndsTheLoopAtOnceWhileItWaitsOrWhileASessionRuns) {
  Runtime rt(2);
  // Waiting: an hour's delay on the real clock, cut short by the stop.
  {
    auto stop = std::make_shared<Event>();
    std::atomic<int> waits{0};
    ReconnectOptions options;
    options.policy = {.first = 1h};
    options.stop = stop;
    options.on_retry = [&waits](ms, unsigned) { ++waits; };
    std::function<asio::awaitable<SessionEnd>()> fails = []() -> asio::awaitable<SessionEnd> {
      co_return SessionEnd::Failed;
    };
    auto task = spawn(rt.executor(), run_reconnecting(std::move(fails), std::move(options)), "reconnect");
    // on_retry is called ahead of the wait, so a count of 1 means that the first session has
    // failed and the loop is in its wait or about to enter it. The event stays set, so the stop is
    // noticed in either case.
    ASSERT_TRUE(wait_until([&] { return waits.load() == 1; }));
    stop->set();
    // A stop is a normal end for the loop: the task completes, it does not count as cancelled or
    // failed.
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(waits.load(), 1);
  }
  // In a session that would never end by itself: the session is cancelled.
  {
    auto stop = std::make_shared<Event>();
    auto never = std::make_shared<Event>();
    std::atomic<int> started{0};
    std::atomic<bool> cancelled{false};
    ReconnectOptions options;
    options.stop = stop;
    std::function<asio::awaitable<SessionEnd>()> hangs = [&, never]() -> asio::awaitable<SessionEnd> {
      ++started;
      try {
        // Nobody sets this event, so the wait can be left by cancellation alone.
        co_await never->wait();
      } catch (const boost::system::system_error&) {
        cancelled = true;
        // Rethrown so that the session ends as cancelled instead of returning an outcome. The loop
        // still has to complete normally, as the join below checks.
        throw;
      }
      co_return SessionEnd::Failed;
    };
    auto task = spawn(rt.executor(), run_reconnecting(std::move(hangs), std::move(options)), "reconnect");
    ASSERT_TRUE(wait_until([&] { return started.load() == 1; }));
    stop->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(started.load(), 1);
  }
  // A session that watches the signal itself: the stop does not cancel it;
  // the loop ends once the session has, and a stop ends the waits too.
  {
    auto stop = std::make_shared<Event>();
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> started{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> waits{0};
    ReconnectOptions options;
    options.policy = {.first = 1h};
    // The manual clock lets the hour's delay pass at once, which is how the second session gets to
    // start.
    options.clock = clock;
    options.stop = stop;
    options.stop_ends = StopEnds::Waits;
    options.on_retry = [&waits](ms, unsigned) { ++waits; };
    std::function<asio::awaitable<SessionEnd>()> watches = [&, stop]() -> asio::awaitable<SessionEnd> {
      // The first run fails straight away to take the loop through one wait; the second is the one
      // that watches the stop.
      if (++started == 1) co_return SessionEnd::Failed;
      try {
        co_await stop->wait();
      } catch (const boost::system::system_error&) {
        cancelled = true;
        throw;
      }
      co_return SessionEnd::Failed;  // it closed its connection and ended
    };
    auto task = spawn(rt.executor(), run_reconnecting(std::move(watches), std::move(options)), "reconnect");
    // The first wait passes on the clock; the second session ends by its own watch.
    ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
    stop->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_FALSE(cancelled.load());
    EXPECT_EQ(started.load(), 2);
    // The second session ended as Failed, which would otherwise lead to another retry, so a count
    // still at 1 shows that the loop looks at the stop before it announces a wait.
    EXPECT_EQ(waits.load(), 1);  // no wait after the stop
  }
  // The same loop stopped in its wait: it ends at once.
  {
    auto stop = std::make_shared<Event>();
    std::atomic<int> waits{0};
    ReconnectOptions options;
    options.policy = {.first = 1h};
    options.stop = stop;
    options.stop_ends = StopEnds::Waits;
    options.on_retry = [&waits](ms, unsigned) { ++waits; };
    std::function<asio::awaitable<SessionEnd>()> fails = []() -> asio::awaitable<SessionEnd> {
      co_return SessionEnd::Failed;
    };
    auto task = spawn(rt.executor(), run_reconnecting(std::move(fails), std::move(options)), "reconnect");
    ASSERT_TRUE(wait_until([&] { return waits.load() == 1; }));
    stop->set();
    EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
    EXPECT_EQ(waits.load(), 1);
  }
  // Set before the loop starts: no session at all.
  {
    auto stop = std::make_shared<Event>();
    stop->set();
    int runs = 0;
    ReconnectOptions options;
    options.stop = stop;
    std::function<asio::awaitable<SessionEnd>()> counts = [&runs]() -> asio::awaitable<SessionEnd> {
      ++runs;
      co_return SessionEnd::Failed;
    };
    rt.block_on(run_reconnecting(std::move(counts), std::move(options)));
    EXPECT_EQ(runs, 0);
  }
}

// A periodic task whose ticks hold until the test opens the gate.
class PeriodicAsync : public ::testing::Test {
 protected:
  // Returns once the first tick has begun and is held at the gate, so a test starts from a known
  // state. The first tick must not wait for a period to pass, or the test with a period of an hour
  // would fail here.
  TaskHandle start(std::chrono::steady_clock::duration period) {
    std::function<asio::awaitable<void>()> tick = [this]() -> asio::awaitable<void> {
      ++started;
      // The gate stays open once set, so later ticks pass straight through.
      co_await gate->wait();
      ++finished;
    };
    auto task = spawn(rt.executor(), run_periodic_async(period, std::move(tick), stop), "periodic");
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(wait_until([&] { return started.load() == 1; }));
    return task;
  }

  Runtime rt{2};
  std::shared_ptr<Event> stop = std::make_shared<Event>();
  std::shared_ptr<Event> gate = std::make_shared<Event>();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

TEST_F(PeriodicAsync, TheTickIsAwaitedSoTicksNeverOverlap) {
  auto task = start(1ms);
  // No second tick starts while the first awaits.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 0);
  gate->set();
  ASSERT_TRUE(wait_until([&] { return finished.load() >= 3; }));
  stop->set();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  // Equal counts after the join mean that no tick was cut off between its start and its end.
  EXPECT_EQ(started.load(), finished.load());
}

TEST_F(PeriodicAsync, TheStopSignalEndsTheWaitAndATickInProgressFinishes) {
  // With an hour between ticks, a second one cannot come by itself, and a loop that missed the
  // stop would hold up the join below.
  auto task = start(1h);
  stop->set();  // seen only after the tick under way
  // Opened after the stop, so the signal is already set while the tick is still held. In the other
  // order the tick could finish first, and the test would no longer cover a stop that arrives
  // during a tick.
  gate->set();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Completed);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 1);
}

}  // namespace
