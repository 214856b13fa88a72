#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/throw_count.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using namespace std::chrono_literals;

namespace {

using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;

}  // namespace

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  Runtime rt(2);
  Broadcast<int> bus(4);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(1), 2u);
  EXPECT_EQ(bus.send(2), 2u);
  auto read_two = [](Broadcast<int>::Receiver& rx) -> asio::awaitable<std::pair<int, int>> {
    auto x = co_await rx.recv();
    auto y = co_await rx.recv();
    co_return std::pair{x.value(), y.value()};
  };
  EXPECT_EQ(rt.block_on(read_two(a)), std::pair(1, 2));
  EXPECT_EQ(rt.block_on(read_two(b)), std::pair(1, 2));
}

TEST(Broadcast, NoReceiverDropsTheValueAndLateSubscriberSeesOnlyNewValues) {
  Broadcast<std::string> bus(8);
  EXPECT_EQ(bus.send("lost"), 0u);
  auto rx = bus.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(bus.send("kept"), 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "kept");
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedAndResumesAtTheOldestKept) {
  Broadcast<int> bus(3);
  auto rx = bus.subscribe();
  for (int i = 1; i <= 7; ++i) bus.send(i);  // ring keeps 5, 6, 7
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), RecvError::lagged(4));
  for (int expected : {5, 6, 7}) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(**v, expected);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, ExactlyCapacityBehindIsNotALag) {
  Broadcast<int> bus(3);
  auto rx = bus.subscribe();
  for (int i = 1; i <= 3; ++i) bus.send(i);
  auto v = rx.try_recv();
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, 1);
}

TEST(Broadcast, ClosedAfterTheLastSenderIsGoneOnceDrained) {
  Runtime rt(2);
  std::optional<Broadcast<int>> bus(std::in_place, 4);
  auto rx = bus->subscribe();
  {
    Broadcast<int> copy = *bus;  // a second sending handle
    copy.send(1);
  }
  bus->send(2);
  bus.reset();
  auto drain = [](Broadcast<int>::Receiver& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        seen.push_back(v.error().is_closed() ? "closed" : "lagged");
        co_return seen;
      }
      seen.push_back(std::to_string(*v));
    }
  };
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"1", "2", "closed"}));
}

TEST(Broadcast, WaitingReceiverWakesForValueSentFromAnotherThreadAndForClose) {
  Runtime rt(2);
  std::optional<Broadcast<int>> bus(std::in_place, 16);
  auto rx = bus->subscribe();
  std::atomic<int> sum{0};
  std::atomic<bool> closed{false};
  auto consume = [](Broadcast<int>::Receiver r, std::atomic<int>& s,
                    std::atomic<bool>& c) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        c = v.error().is_closed();
        co_return;
      }
      s += *v;
    }
  };
  auto fut = asio::co_spawn(rt.context(), consume(std::move(rx), sum, closed), asio::use_future);
  for (int i = 1; i <= 10; ++i) {
    bus->send(i);
    ASSERT_TRUE(wait_until([&] { return sum.load() == i * (i + 1) / 2; }));
  }
  bus.reset();
  fut.get();
  EXPECT_TRUE(closed.load());
}

TEST(Broadcast, WaitingReceiverCanBeCancelled) {
  Runtime rt(2);
  Broadcast<int> bus(4);
  auto handle = spawn(
      rt.executor(),
      [](Broadcast<int>::Receiver r) -> asio::awaitable<void> { (void)co_await r.recv(); }(bus.subscribe()),
      "receiver");
  ASSERT_TRUE(wait_until([&] { return bus.receiver_count() == 1; }));
  handle.cancel();
  EXPECT_EQ(rt.block_on(handle.join()), TaskOutcome::Cancelled);
  EXPECT_TRUE(wait_until([&] { return bus.receiver_count() == 0; }));
}

TEST(Broadcast, LosslessReceiverKeepsEveryValuePastTheCapacityWhileALossyOneLags) {
  Broadcast<int> bus(3);
  auto lossless = bus.subscribe_lossless();
  auto lossy = bus.subscribe();
  for (int i = 1; i <= 10; ++i) bus.send(i);
  EXPECT_FALSE(bus.has_room());
  EXPECT_EQ(bus.held(), 10u);
  // Every value is held for the lossless receiver, the capacity is no limit.
  for (int expected = 1; expected <= 10; ++expected) {
    auto v = lossless.try_recv();
    ASSERT_TRUE(v && v->has_value()) << expected;
    EXPECT_EQ(**v, expected);
  }
  EXPECT_TRUE(bus.has_room());
  // Once the lossless receiver has read them, only the last three are held.
  EXPECT_EQ(bus.held(), 3u);
  auto first = lossy.try_recv();
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_EQ(first->error(), RecvError::lagged(7));
  auto next = lossy.try_recv();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(**next, 8);
}

TEST(Broadcast, AProducerWaitsForRoomUntilTheLosslessReceiverCatchesUpOrGoes) {
  Runtime rt(2);
  Broadcast<int> bus(4);
  auto rx = bus.subscribe_lossless();
  // 1,000 values through a capacity of 4: the producer waits whenever the
  // receiver is behind, and the receiver sees every value in order.
  auto produce = [](Broadcast<int> tx) -> asio::awaitable<std::size_t> {
    std::size_t most_held = 0;
    for (int i = 0; i < 1000; ++i) {
      tx.send(i);
      most_held = std::max(most_held, tx.held());
      if (!tx.has_room()) co_await tx.wait_for_room();
    }
    co_return most_held;
  };
  auto consume = [](Broadcast<int>::Receiver r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (seen.size() < 1000) {
      auto v = co_await r.recv();
      if (!v) break;
      seen.push_back(*v);
      if (seen.size() % 100 == 0) {  // a slow consumer now and then
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    co_return seen;
  };
  auto producer = asio::co_spawn(rt.context(), produce(bus), asio::use_future);
  auto consumer = asio::co_spawn(rt.context(), consume(std::move(rx)), asio::use_future);
  const auto seen = consumer.get();
  EXPECT_LE(producer.get(), 5u);  // never more than the capacity and the one just sent
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);

  // A producer waiting for a receiver that goes away is released.
  auto gone = bus.subscribe_lossless();
  for (int i = 0; i < 6; ++i) bus.send(i);
  ASSERT_FALSE(bus.has_room());
  auto waiting = asio::co_spawn(rt.context(), bus.wait_for_room(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto dropped = std::move(gone); }
  waiting.get();
  EXPECT_TRUE(bus.has_room());
  EXPECT_LE(bus.held(), 4u);
}

TEST(RunBlocking, ReturnsTheValueAndResumesOnTheCallersExecutor) {
  Runtime rt(2);
  auto job = [](asio::io_context& ctx) -> asio::awaitable<std::pair<int, bool>> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto work = [&] {
      worker = std::this_thread::get_id();
      return 42;
    };
    int v = co_await run_blocking(work);
    const bool back_home = ctx.get_executor().running_in_this_thread();
    co_return std::pair{v, back_home && worker != caller};
  };
  EXPECT_EQ(rt.block_on(job(rt.context())), std::pair(42, true));
}

TEST(RunBlocking, RethrowsTheJobsException) {
  Runtime rt(2);
  auto job = []() -> asio::awaitable<std::string> {
    auto burn = []() -> int { throw std::runtime_error("disk on fire"); };
    try {
      co_await run_blocking(burn);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(rt.block_on(job()), "disk on fire");
  auto void_job = []() -> asio::awaitable<int> {
    int calls = 0;
    auto count = [&] { ++calls; };
    co_await run_blocking(count);
    co_return calls;
  };
  EXPECT_EQ(rt.block_on(void_job()), 1);
}

// The form `co_await run_blocking([..] {..})` must not compile (GCC 12
// rule 1, task.hpp); a named callable must.
template <class F>
concept RunBlockingAccepts = requires(F&& f) {
  run_blocking(std::forward<F>(f));
};

namespace {
auto named_work = [s = std::string("captured")] { return s.size(); };
using Work = decltype(named_work);
}  // namespace

static_assert(RunBlockingAccepts<Work&>, "a named callable is accepted");
static_assert(!RunBlockingAccepts<Work>, "a lambda temporary is refused");
static_assert(!RunBlockingAccepts<Work&&>, "a moved callable is refused");
static_assert(!RunBlockingAccepts<const Work&>, "a const callable is refused");

// An executor over an io_context that counts every use made of it (copy,
// move, end, execute) once the test has declared its context destroyed; none
// of those uses then reaches the freed context.
struct ExecutorUses {
  std::atomic<bool> context_gone{false};
  std::atomic<int> after_gone{0};
  // Optional: on the thread `waker`, the first end of an executor copy after
  // that thread queued work runs `at_release` first (a test holds the waker
  // there).
  std::atomic<std::thread::id> waker{};
  std::atomic<bool> queued{false};
  std::atomic<bool> released{false};
  std::function<void()> at_release;
};

class WatchedExecutor {
 public:
  WatchedExecutor(asio::io_context& context, std::shared_ptr<ExecutorUses> uses)
      : context_(&context), uses_(std::move(uses)) {}
  WatchedExecutor(const WatchedExecutor& other) noexcept : context_(other.context_), uses_(other.uses_) {
    gone();
  }
  WatchedExecutor& operator=(const WatchedExecutor& other) noexcept {
    context_ = other.context_;
    uses_ = other.uses_;
    gone();
    return *this;
  }
  ~WatchedExecutor() {
    if (uses_ && uses_->at_release && uses_->queued && std::this_thread::get_id() == uses_->waker.load() &&
        !uses_->released.exchange(true))
      uses_->at_release();
    gone();
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  WatchedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (gone()) return;
    asio::require(context_->get_executor(), asio::execution::blocking.never).execute(std::forward<F>(f));
    if (std::this_thread::get_id() == uses_->waker.load()) uses_->queued = true;
  }
  bool operator==(const WatchedExecutor& other) const noexcept { return context_ == other.context_; }

 private:
  bool gone() const noexcept {
    if (!uses_->context_gone) return false;
    ++uses_->after_gone;
    return true;
  }

  asio::io_context* context_;
  std::shared_ptr<ExecutorUses> uses_;
};

// A caller whose context is destroyed while its job runs: the job still ends,
// and then neither resumes nor destroys anything of that context.
TEST(RunBlocking, AJobOutlivingItsCallersContextLeavesThatContextAlone) {
  set_blocking_idle_limit(std::chrono::milliseconds(50));
  ASSERT_TRUE(wait_until([] { return blocking_pool_threads() == 0; }));
  auto uses = std::make_shared<ExecutorUses>();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> resumed{false};
  const auto caller = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      started = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ended = true;
    };
    co_await run_blocking(work);
    resumed = true;
  };
  auto context = std::make_unique<asio::io_context>();
  asio::co_spawn(asio::any_io_executor(WatchedExecutor(*context, uses)), caller(), asio::detached);
  context->run();  // until the caller waits for its job
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  context.reset();
  uses->context_gone = true;
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_TRUE(wait_until([] { return blocking_pool_threads() == 0; })) << "the job's thread is done";
  EXPECT_FALSE(resumed);
  EXPECT_EQ(uses->after_gone.load(), 0);
  set_blocking_idle_limit(std::chrono::milliseconds(5000));
}

// A service of a test's own, made on a runtime's context after its presence
// and before its strands' service: it shuts down after the strands and
// before the presence, and there lets a held blocking job end (a child's
// end that finishes while the runtime is being destroyed), then waits until
// the pool has nothing left.
class EndsAHeldJobAtShutdown final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EndsAHeldJobAtShutdown(asio::execution_context& context) : service(context) {}
  std::function<void()> release;

 private:
  void shutdown() override {
    if (release) release();
    (void)settle_blocking_pool(std::chrono::seconds(30));
  }
};

// Lives in a caller's frame: the thread that ended the frame.
struct FrameEnd {
  explicit FrameEnd(std::shared_ptr<std::atomic<std::thread::id>> o) : on(std::move(o)) {}
  FrameEnd(const FrameEnd&) = delete;
  FrameEnd& operator=(const FrameEnd&) = delete;
  ~FrameEnd() { on->store(std::this_thread::get_id()); }
  std::shared_ptr<std::atomic<std::thread::id>> on;
};

// A caller on a strand (every task runs on one) whose runtime is destroyed
// while its job runs, the job ending once the strands have shut down but
// the presence has not: the caller's frame is not ended on the job's thread.
// (A strand that has shut down destroys what it is handed on the thread
// that hands it over: the descriptors of the frame then ended there while
// the runtime's own thread freed their state.)
TEST(RunBlocking, AJobEndingWhileItsRuntimeIsDestroyedNeverEndsTheCallerOnItsThread) {
  auto rt = std::make_unique<Runtime>(1);
  (void)presence_of(rt->executor());
  auto& hook = asio::use_service<EndsAHeldJobAtShutdown>(rt->context());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  hook.release = [&] {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  };
  std::atomic<bool> started{false};
  std::atomic<std::thread::id> job_thread{};
  const auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
  const auto caller = [&]() -> asio::awaitable<void> {
    const FrameEnd end{ended_on};
    auto work = [&] {
      job_thread = std::this_thread::get_id();
      started = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    };
    co_await run_blocking(work);
  };
  const TaskHandle task = spawn(rt->executor(), caller(), "held-caller");
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  rt.reset();
  EXPECT_TRUE(release);
  EXPECT_NE(ended_on->load(), job_thread.load()) << "the caller's frame ended on its job's thread";
}

// The same for a waiter on a strand woken from another thread (a child's end
// on the blocking pool sets what it waits for) as its runtime is destroyed:
// its frame is not ended on the waker's thread.
TEST(WaitSet, AWakeFromAnotherThreadWhileTheRuntimeIsDestroyedNeverEndsTheWaiterThere) {
  auto rt = std::make_unique<Runtime>(1);
  (void)presence_of(rt->executor());
  // A first wait lists the context's waiters, before the hook: they are
  // dropped after it.
  Event first;
  auto parked = asio::co_spawn(rt->context(), first.wait(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return first.waits().waiting() == 1; }));
  first.set();
  parked.get();
  auto& hook = asio::use_service<EndsAHeldJobAtShutdown>(rt->context());
  Event woken;
  std::thread::id waker_thread{};
  hook.release = [&] {
    std::thread waker([&] { woken.set(); });
    waker_thread = waker.get_id();
    waker.join();
  };
  const auto ended_on = std::make_shared<std::atomic<std::thread::id>>();
  const auto waiter = [&]() -> asio::awaitable<void> {
    const FrameEnd end{ended_on};
    co_await woken.wait();
  };
  const TaskHandle task = spawn(rt->executor(), waiter(), "held-waiter");
  ASSERT_TRUE(wait_until([&] { return woken.waits().waiting() == 1; }));
  rt.reset();
  EXPECT_NE(waker_thread, std::thread::id{});
  EXPECT_NE(ended_on->load(), waker_thread) << "the waiter's frame ended on its waker's thread";
}

// More jobs than the pool may run at once: threads start on demand up to the
// limit, every job still runs, and idle threads end.
TEST(BlockingPool, StartsThreadsOnDemandUpToItsLimitAndIdleOnesEnd) {
  set_blocking_idle_limit(std::chrono::milliseconds(50));
  ASSERT_TRUE(wait_until([] { return blocking_pool_threads() == 0; }));
  const unsigned limit = blocking_pool_limit();
  const unsigned jobs = limit + 3;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < jobs; ++i) {
    post_blocking([&] {
      ++started;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == limit; }));
  EXPECT_EQ(blocking_pool_threads(), limit);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return finished.load() == jobs; }));
  EXPECT_TRUE(wait_until([] { return blocking_pool_threads() == 0; }));
  set_blocking_idle_limit(std::chrono::milliseconds(5000));
}

// A value handed over to be destroyed is destroyed once, on a thread of idle
// priority: the caller's thread never pays for it, and the destruction never
// takes a CPU that other work wants. Blocking jobs keep their priority.
TEST(BlockingPool, DestroysWhatIsHandedOverOnceAtIdlePriorityApartFromBlockingJobs) {
  struct Where {
    std::thread::id thread;
    int policy = -1;
  };
  const auto here = [] { return Where{std::this_thread::get_id(), ::sched_getscheduler(0)}; };
  struct Noted {
    Noted(std::shared_ptr<std::promise<Where>> p, Where (*at)()) : gone(std::move(p)), where(at) {}
    Noted(Noted&& other) noexcept = default;
    Noted& operator=(Noted&&) = delete;
    Noted(const Noted&) = delete;
    Noted& operator=(const Noted&) = delete;
    // A second destruction of the same value would set the promise twice.
    ~Noted() {
      if (gone) gone->set_value(where());
    }
    std::shared_ptr<std::promise<Where>> gone;
    Where (*where)();
  };
  auto promise = std::make_shared<std::promise<Where>>();
  auto destroyed = promise->get_future();
  destroy_at_idle_priority(Noted(std::move(promise), +here));
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Where released = destroyed.get();
  EXPECT_NE(released.thread, std::this_thread::get_id());
  EXPECT_EQ(released.policy, SCHED_IDLE);

  std::promise<Where> ran;
  auto blocking = ran.get_future();
  post_blocking([&ran, &here] { ran.set_value(here()); });
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Where job = blocking.get();
  EXPECT_NE(job.thread, released.thread);
  EXPECT_EQ(job.policy, SCHED_OTHER);
  EXPECT_TRUE(settle_blocking_pool(std::chrono::seconds(60)));
}

// The end of a process waits for the jobs still queued or running: the wait
// ends when the last of them ended, or at its limit while one still runs.
TEST(BlockingPool, SettlingWaitsForQueuedAndRunningJobsUpToItsLimit) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<unsigned> finished{0};
  constexpr unsigned kJobs = 3;
  for (unsigned i = 0; i < kJobs; ++i) {
    post_blocking([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++finished;
    });
  }
  EXPECT_FALSE(settle_blocking_pool(std::chrono::milliseconds(30)));
  // The jobs are let go once the settling below has been called, never
  // before: its wait can only end with the last of them.
  std::atomic<bool> settling{false};
  std::thread releaser([&] {
    EXPECT_TRUE(wait_until([&] { return settling.load(); }));
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  });
  settling = true;
  EXPECT_TRUE(settle_blocking_pool(std::chrono::seconds(60)));
  EXPECT_EQ(finished.load(), kJobs);
  releaser.join();
  EXPECT_TRUE(settle_blocking_pool(std::chrono::milliseconds(0)));  // nothing left: at once
}

class TaskLogCapture : public ::testing::Test {
 protected:
  std::string logged() const { return log_.text(); }
  LogCapture log_{"mirbex_common::task"};
};

TEST_F(TaskLogCapture, FailingTaskIsLoggedWithItsNameAndOthersGoOn) {
  Runtime rt(2);
  auto failing = spawn(
      rt.executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "doomed-task");
  std::atomic<int> ticks{0};
  auto healthy = spawn(
      rt.executor(),
      [](std::atomic<int>& t) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++t;
        }
      }(ticks),
      "healthy-task");
  EXPECT_EQ(rt.block_on(failing.join()), TaskOutcome::Failed);
  EXPECT_EQ(rt.block_on(healthy.join()), TaskOutcome::Completed);
  EXPECT_EQ(ticks.load(), 3);
  const std::string log = logged();
  EXPECT_NE(log.find("task failed"), std::string::npos) << log;
  EXPECT_NE(log.find("doomed-task"), std::string::npos) << log;
  EXPECT_NE(log.find("boom"), std::string::npos) << log;
  EXPECT_EQ(log.find("healthy-task"), std::string::npos) << log;
}

TEST_F(TaskLogCapture, CancelledTaskEndsAsCancelledWithoutAFailureLine) {
  Runtime rt(2);
  auto sleeper = spawn(
      rt.executor(),
      []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }(),
      "sleeper");
  EXPECT_FALSE(sleeper.done());
  sleeper.cancel();
  EXPECT_EQ(rt.block_on(sleeper.join()), TaskOutcome::Cancelled);
  EXPECT_TRUE(sleeper.done());
  EXPECT_EQ(logged().find("sleeper"), std::string::npos);
  // Cancelling an ended task is harmless; joining it again answers at once.
  sleeper.cancel();
  EXPECT_EQ(rt.block_on(sleeper.join()), TaskOutcome::Cancelled);
}

TEST(Event, WaitersWakeWhenSetAndLaterWaitsReturnAtOnce) {
  Runtime rt(2);
  Event event;
  std::atomic<int> woken{0};
  auto waiter = [](Event& e, std::atomic<int>& w) -> asio::awaitable<void> {
    co_await e.wait();
    ++w;
  };
  auto f1 = asio::co_spawn(rt.context(), waiter(event, woken), asio::use_future);
  auto f2 = asio::co_spawn(rt.context(), waiter(event, woken), asio::use_future);
  EXPECT_EQ(woken.load(), 0);
  event.set();
  f1.get();
  f2.get();
  EXPECT_EQ(woken.load(), 2);
  rt.block_on(waiter(event, woken));
  EXPECT_EQ(woken.load(), 3);
}

TEST(Runtime, HasAtLeastTwoThreads) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 2u);
}

// block_on and run_to_end hand back what the task ended with: a value, a
// value that can only be moved, nothing, or its exception.
TEST(Runtime, BlockOnAndRunToEndGiveTheTasksValueOrRethrow) {
  auto number = []() -> asio::awaitable<int> { co_return 42; };
  auto owned = []() -> asio::awaitable<std::unique_ptr<std::string>> {
    co_return std::make_unique<std::string>("kept");
  };
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  };
  auto flagging = [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  Runtime rt(1);
  bool ran = false;
  EXPECT_EQ(rt.block_on(number()), 42);
  EXPECT_EQ(*rt.block_on(owned()), "kept");
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  rt.block_on(flagging(ran));
  EXPECT_TRUE(ran);
  ran = false;
  EXPECT_EQ(mirbex::common::testing::run_to_end(number()), 42);
  EXPECT_EQ(*mirbex::common::testing::run_to_end(owned()), "kept");
  EXPECT_THROW(mirbex::common::testing::run_to_end(failing()), std::runtime_error);
  mirbex::common::testing::run_to_end(flagging(ran));
  EXPECT_TRUE(ran);
}

// A task whose event loop stopped before it ended is a broken promise to
// the caller of run_to_end, not a wait for ever.
TEST(Runtime, RunToEndOfATaskWhoseLoopStoppedIsABrokenPromise) {
  auto stopping = []() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto& loop = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    loop.stop();
    asio::steady_timer never(executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return 1;
  };
  try {
    mirbex::common::testing::run_to_end(stopping());
    ADD_FAILURE() << "the task's result came";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// The calling thread serves as a runtime thread until the task ends: with
// one thread of its own busy in a handler that waits for the task, the task
// still moves on. The task's exception reaches the caller.
TEST(Runtime, RunMainMakesTheCallerARuntimeThreadAndRethrows) {
  struct Flags {
    std::atomic<bool> handler_waiting{false};
    std::atomic<bool> task_went_on{false};
    bool handler_saw_task = false;
  };
  Flags flags;
  Runtime rt(1);
  auto task = [](Flags& f) -> asio::awaitable<void> {
    auto ctx = co_await asio::this_coro::executor;
    asio::post(ctx, [&f] {
      f.handler_waiting = true;
      f.handler_saw_task = wait_until([&f] { return f.task_went_on.load(); });
    });
    asio::steady_timer timer(ctx);
    while (!f.handler_waiting.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    f.task_went_on = true;
  };
  rt.run_main(task(flags));
  EXPECT_TRUE(flags.handler_saw_task);
  EXPECT_EQ(rt.thread_count(), 0u);  // stopped and joined

  Runtime failing(1);
  auto boom = []() -> asio::awaitable<void> {
    throw std::runtime_error("main failed");
    co_return;
  };
  EXPECT_THROW(failing.run_main(boom()), std::runtime_error);
}

// Two coroutines wait; the older one is cancelled (its entry leaves the middle
// of the waiter list), then the younger one is woken. Taking an entry out of
// the list must not move the other waiters' handlers around.
TEST(WaitSet, CancellingTheOlderOfTwoWaitersLeavesTheYoungerWaitingAndWakeable) {
  Runtime rt(2);
  WaitSet waits;
  std::atomic<int> woken{0};
  auto waiter = [](WaitSet& w, std::atomic<int>& count) -> asio::awaitable<void> {
    co_await w.wait(w.epoch());
    ++count;
  };
  auto older = spawn(rt.executor(), waiter(waits, woken), "older");
  auto younger = spawn(rt.executor(), waiter(waits, woken), "younger");
  auto third = spawn(rt.executor(), waiter(waits, woken), "third");
  ASSERT_TRUE(wait_until([&] { return waits.waiting() == 3; }));
  older.cancel();
  EXPECT_EQ(rt.block_on(older.join()), TaskOutcome::Cancelled);
  waits.notify_all();
  EXPECT_EQ(rt.block_on(younger.join()), TaskOutcome::Completed);
  EXPECT_EQ(rt.block_on(third.join()), TaskOutcome::Completed);
  EXPECT_EQ(woken.load(), 2);
}

namespace wait_either_test {

asio::awaitable<std::size_t> race(WaitSet& first, WaitSet& second) {
  co_return co_await wait_either(first, first.epoch(), second, second.epoch());
}

}  // namespace wait_either_test

// Either side's wake tells which one moved, from another thread or before the
// wait began; the other side's waiter is gone from its set afterwards.
TEST(WaitEither, TellsWhichSideMovedAndLeavesNoWaiterBehind) {
  Runtime rt(2);
  for (const std::size_t side : {0u, 1u}) {
    WaitSet sets[2];
    auto waiting = asio::co_spawn(rt.context(), wait_either_test::race(sets[0], sets[1]), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() == 1 && sets[1].waiting() == 1; }));
    sets[side].notify_all();
    EXPECT_EQ(waiting.get(), side);
    EXPECT_EQ(sets[0].waiting() + sets[1].waiting(), 0u);

    // An epoch that moved before the wait completes it at once.
    const auto first_seen = sets[0].epoch();
    const auto second_seen = sets[1].epoch();
    sets[side].notify_all();
    auto late = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await wait_either(sets[0], first_seen, sets[1], second_seen);
    };
    EXPECT_EQ(rt.block_on(late()), side);
    EXPECT_EQ(sets[0].waiting() + sets[1].waiting(), 0u);
  }
}

// Cancelling the whole wait ends it as every wait ends (operation_aborted),
// and withdraws both waiters.
TEST(WaitEither, CancelledWaitEndsAbortedWithBothWaitersWithdrawn) {
  Runtime rt(2);
  WaitSet first;
  WaitSet second;
  auto racing = [&]() -> asio::awaitable<void> { (void)co_await wait_either_test::race(first, second); };
  auto task = spawn(rt.executor(), racing(), "either");
  ASSERT_TRUE(wait_until([&] { return first.waiting() == 1 && second.waiting() == 1; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(first.waiting() + second.waiting(), 0u);
}

// Both sides woken at once from two threads, many times over: each wait ends
// exactly once, with a side that moved, and no waiter is left in either set.
TEST(WaitEither, BothSidesWokenAtOnceEndTheWaitOnce) {
  Runtime rt(4);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    WaitSet sets[2];
    std::atomic<int> ended{0};
    auto waiter = [&]() -> asio::awaitable<void> {
      (void)co_await wait_either_test::race(sets[0], sets[1]);
      ++ended;
    };
    auto done = asio::co_spawn(rt.context(), waiter(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() == 1 && sets[1].waiting() == 1; }));
    std::thread other([&] { sets[1].notify_all(); });
    sets[0].notify_all();
    other.join();
    done.get();
    EXPECT_EQ(ended.load(), 1);
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() + sets[1].waiting() == 0; }));
  }
}

// Each of three sides ends the wait and says so, from another thread or
// before the wait began; no waiter is left in any set and nothing is thrown
// for the two that lost.
TEST(WaitAny, TellsWhichOfThreeMovedWithoutAnExceptionForTheOthers) {
  Runtime rt(2);
  for (const std::size_t side : {0u, 1u, 2u}) {
    WaitSet sets[3];
    auto race = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await wait_any(sets[0], sets[0].epoch(), sets[1], sets[1].epoch(), sets[2],
                                  sets[2].epoch());
    };
    const auto thrown_before = mirbex::common::testing::thrown_count();
    auto waiting = asio::co_spawn(rt.context(), race(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return sets[0].waiting() + sets[1].waiting() + sets[2].waiting() == 3; }));
    sets[side].notify_all();
    EXPECT_EQ(waiting.get(), side);
    EXPECT_EQ(mirbex::common::testing::thrown_count() - thrown_before, 0u);
    EXPECT_EQ(sets[0].waiting() + sets[1].waiting() + sets[2].waiting(), 0u);

    const std::uint64_t seen[3] = {sets[0].epoch(), sets[1].epoch(), sets[2].epoch()};
    sets[side].notify_all();
    auto late = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await wait_any(sets[0], seen[0], sets[1], seen[1], sets[2], seen[2]);
    };
    EXPECT_EQ(rt.block_on(late()), side);
    EXPECT_EQ(sets[0].waiting() + sets[1].waiting() + sets[2].waiting(), 0u);
  }
}

// Cancelling the wait ends it aborted and withdraws all three waiters.
TEST(WaitAny, CancelledWaitEndsAbortedWithEveryWaiterWithdrawn) {
  Runtime rt(2);
  WaitSet sets[3];
  auto racing = [&]() -> asio::awaitable<void> {
    (void)co_await wait_any(sets[0], sets[0].epoch(), sets[1], sets[1].epoch(), sets[2], sets[2].epoch());
  };
  auto task = spawn(rt.executor(), racing(), "any");
  ASSERT_TRUE(wait_until([&] { return sets[0].waiting() + sets[1].waiting() + sets[2].waiting() == 3; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(sets[0].waiting() + sets[1].waiting() + sets[2].waiting(), 0u);
}

// The broadcast's wait for a value or an event: the event alone ends it with
// false, a value with true, and a value already there wins over a set event.
TEST(Broadcast, WaitReadyOrTellsAValueFromTheEvent) {
  Runtime rt(2);
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  Event stop;
  auto wait = [&]() -> asio::awaitable<bool> { co_return co_await rx.wait_ready_or(stop); };
  auto by_value = asio::co_spawn(rt.context(), wait(), asio::use_future);
  (void)bus.send(7);
  EXPECT_TRUE(by_value.get());
  stop.set();
  EXPECT_TRUE(rt.block_on(wait()));  // the value is still there
  auto take = [&]() -> asio::awaitable<int> { co_return (co_await rx.recv()).value(); };
  EXPECT_EQ(rt.block_on(take()), 7);
  EXPECT_FALSE(rt.block_on(wait()));
  Event later;
  auto wait_later = [&]() -> asio::awaitable<bool> { co_return co_await rx.wait_ready_or(later); };
  auto by_event = asio::co_spawn(rt.context(), wait_later(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return later.waits().waiting() == 1; }));
  later.set();
  EXPECT_FALSE(by_event.get());
}

// A task that ignores cancellation: it stops waiting for nothing but `release`.
asio::awaitable<void> stubborn(Event& release) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await release.wait();
}

asio::awaitable<void> quick() { co_return; }

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(TaskLogCapture, GroupShutdownCancelsItsTasksAndNamesThoseThatDoNotStop) {
  Runtime rt(2);
  Event release;
  TaskGroup group(rt.executor(), "test-group");
  auto loop = group.spawn(sleep_for_an_hour(), "obedient-loop");
  auto holdout = group.spawn(stubborn(release), "stubborn-loop");
  EXPECT_EQ(group.running(), 2u);
  EXPECT_EQ(group.running_names(), (std::vector<std::string>{"obedient-loop", "stubborn-loop"}));
  const auto left = rt.block_on(group.shutdown(std::chrono::milliseconds(100)));
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"stubborn-loop"});
  EXPECT_EQ(left, std::vector<std::string>{"stubborn-loop"});
  EXPECT_EQ(loop.outcome(), TaskOutcome::Cancelled);
  EXPECT_FALSE(holdout.done());
  const std::string log = logged();
  EXPECT_NE(log.find("task did not stop in time group=test-group task=stubborn-loop"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("obedient-loop"), std::string::npos) << log;

  // Closed: a late task is cancelled at once.
  auto late = group.spawn(sleep_for_an_hour(), "late-loop");
  EXPECT_EQ(rt.block_on(late.join()), TaskOutcome::Cancelled);

  release.set();
  EXPECT_EQ(rt.block_on(holdout.join()), TaskOutcome::Completed);
  EXPECT_EQ(group.running(), 0u);
}

// A task whose context is destroyed while it waits never completes its
// handle; it still leaves its group, which then outlives that context without
// touching it (no cancel posted to its strand, no strand of it freed).
TEST(TaskGroup, ATaskWhoseContextIsDestroyedLeavesItsGroup) {
  auto context = std::make_unique<asio::io_context>();
  TaskGroup group(context->get_executor(), "outliving-group");
  auto sleeper = group.spawn(sleep_for_an_hour(), "sleeper");
  context->poll();  // the sleeper waits on its timer
  ASSERT_EQ(group.running_names(), std::vector<std::string>{"sleeper"});
  sleeper = TaskHandle();
  context.reset();
  ASSERT_EQ(group.running(), 0u);
  EXPECT_TRUE(group.running_names().empty());
  group.cancel_all();
}

namespace parked_test {

// What a scheduler keeps: wait sets its workers wait on, and the workers hold
// it, so it lives as long as one of them waits.
struct Parked {
  WaitSet work;
  WaitSet stop;
  std::atomic<int> resumed{0};
};

asio::awaitable<void> wait_for_work(std::shared_ptr<Parked> parked) {
  co_await parked->work.wait(parked->work.epoch());
  ++parked->resumed;
}

asio::awaitable<void> wait_for_work_or_stop(std::shared_ptr<Parked> parked) {
  (void)co_await wait_either(parked->work, parked->work.epoch(), parked->stop, parked->stop.epoch());
  ++parked->resumed;
}

}  // namespace parked_test

// Waiters parked on wait sets in a task group when their runtime is destroyed
// (a fixture or a benchmark that drops its runtime before the services that
// own the sets): the runtime's end drops them without resuming them, their
// tasks leave the group and let go of what they held, and waking the sets,
// cancelling the tasks' handles, or dropping the group and the sets after
// that touches nothing of the runtime that has gone.
TEST(WaitSet, WaitersWhoseRuntimeIsDestroyedAreDroppedNeverResumedIntoIt) {
  auto uses = std::make_shared<ExecutorUses>();
  auto parked = std::make_shared<parked_test::Parked>();
  auto rt = std::make_unique<Runtime>(2);
  auto group = std::make_shared<TaskGroup>(rt->executor(), "parked");
  const asio::any_io_executor watched(WatchedExecutor(rt->context(), uses));
  auto single = group->spawn(watched, parked_test::wait_for_work(parked), "single");
  auto race = group->spawn(watched, parked_test::wait_for_work_or_stop(parked), "race");
  ASSERT_TRUE(wait_until([&] { return parked->work.waiting() == 2 && parked->stop.waiting() == 1; }));
  rt.reset();
  uses->context_gone = true;
  EXPECT_EQ(parked->work.waiting() + parked->stop.waiting(), 0u);
  EXPECT_EQ(group->running(), 0u);
  EXPECT_EQ(parked.use_count(), 1) << "the waiters' frames are gone";
  parked->work.notify_all();
  parked->stop.notify_all();
  single.cancel();
  race.cancel();
  group.reset();
  single = TaskHandle();
  race = TaskHandle();
  parked.reset();
  EXPECT_EQ(uses->after_gone.load(), 0);
}

// A waker on another thread (a child's end on the blocking pool) wakes a
// waiter whose coroutine then ends and whose context is destroyed at once
// (a short-lived io_context run for one child): the waker lets go of every
// copy of the waiter's executor (a strand's would free its state into the
// context) before the context can end. The waker is held at its first
// release of a copy after it queued the waiter's handler, unless it holds
// the context's presence there (the context's end then waits for it), until
// the context has been destroyed.
TEST(WaitSet, AWakerLetsGoOfTheWaitersExecutorBeforeTheWokenContextCanEnd) {
  auto uses = std::make_shared<ExecutorUses>();
  auto context = std::make_unique<asio::io_context>();
  const asio::any_io_executor watched(WatchedExecutor(*context, uses));
  const auto presence = presence_of(watched);
  WaitSet waits;
  std::atomic<bool> ended{false};
  auto waiter = [](WaitSet& w, std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await w.wait(0);
    done = true;
  };
  asio::co_spawn(watched, waiter(waits, ended), asio::detached);
  context->run();  // until it waits
  ASSERT_EQ(waits.waiting(), 1u);

  std::mutex m;
  std::condition_variable cv;
  bool destroyed = false;
  std::atomic<bool> held{false};
  uses->at_release = [&] {
    // Whether another thread may take the presence now: the waker holds it
    // otherwise, and the context's end waits for the waker.
    bool presence_free = false;
    std::thread([&] {
      if (presence->mutex.try_lock()) {
        presence->mutex.unlock();
        presence_free = true;
      }
    }).join();
    if (!presence_free) return;
    held = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return destroyed; });
  };
  std::thread waker([&] {
    uses->waker = std::this_thread::get_id();
    waits.notify_all();
  });
  ASSERT_TRUE(wait_until([&] { return uses->queued.load(); }));
  context->restart();
  context->run();  // the waiter resumes and ends
  EXPECT_TRUE(ended);
  context.reset();
  uses->context_gone = true;
  {
    std::lock_guard lock(m);
    destroyed = true;
  }
  cv.notify_all();
  waker.join();
  EXPECT_FALSE(held)
      << "the waker held a copy of the waiter's executor past the wake, outside the context's presence";
  EXPECT_EQ(uses->after_gone.load(), 0);
}

// A handle kept past its task's context (a scheduler keeps its timer's):
// once the context has ended the task, cancelling or dropping the handle
// touches nothing of that context.
TEST(TaskHandle, AHandleOutlivingItsTasksContextLeavesThatContextAlone) {
  auto uses = std::make_shared<ExecutorUses>();
  auto context = std::make_unique<asio::io_context>();
  auto sleeper =
      spawn(asio::any_io_executor(WatchedExecutor(*context, uses)), sleep_for_an_hour(), "sleeper");
  context->poll();  // the sleeper waits on its timer
  context.reset();
  uses->context_gone = true;
  sleeper.cancel();
  EXPECT_FALSE(sleeper.done()) << "a task ended by its context's end never completes";
  sleeper = TaskHandle();
  EXPECT_EQ(uses->after_gone.load(), 0);
}

// Tasks that end leave the group at once, whether they complete, fail or are
// cancelled, and tasks that end before spawn() returns are not listed.
TEST(TaskGroup, EndedTasksLeaveTheGroup) {
  Runtime rt(2);
  TaskGroup group(rt.executor(), "leaving");
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(group.spawn(quick(), "quick"));
  auto sleeper = group.spawn(sleep_for_an_hour(), "sleeper");
  for (const auto& h : handles) EXPECT_EQ(rt.block_on(h.join()), TaskOutcome::Completed);
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"sleeper"});
  sleeper.cancel();
  EXPECT_EQ(rt.block_on(sleeper.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(group.running(), 0u);
}

// Tasks leave in whatever order they end: the ones still running stay
// listed in the order they were spawned, and a stop waits for each of them.
TEST(TaskGroup, TasksEndingOutOfOrderLeaveTheOthersListedInSpawnOrder) {
  Runtime rt(2);
  TaskGroup group(rt.executor(), "out-of-order");
  std::vector<std::shared_ptr<Event>> ends;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 6; ++i) {
    auto end = std::make_shared<Event>();
    ends.push_back(end);
    auto wait = [](std::shared_ptr<Event> e) -> asio::awaitable<void> { co_await e->wait(); };
    handles.push_back(group.spawn(wait(end), "t" + std::to_string(i)));
  }
  for (const int i : {4, 1, 0}) {
    ends[i]->set();
    EXPECT_EQ(rt.block_on(handles[i].join()), TaskOutcome::Completed);
  }
  EXPECT_EQ(group.running_names(), (std::vector<std::string>{"t2", "t3", "t5"}));
  EXPECT_EQ(group.running(), 3u);
  EXPECT_TRUE(rt.block_on(group.shutdown(std::chrono::seconds(30))).empty());
  EXPECT_EQ(group.running(), 0u);
  for (const int i : {2, 3, 5}) EXPECT_EQ(handles[i].outcome(), TaskOutcome::Cancelled);
}

// Runs every function at once on the calling thread: a task spawned on it
// runs its first steps before spawn() returns, as a task on a pool may run on
// another thread before its spawner has its handle.
struct InlineExecutor {
  asio::io_context* context;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  bool operator==(const InlineExecutor&) const noexcept = default;
};

// A task is listed as running from its first step, so what it calls finds it
// in its group even before spawn() has listed its handle.
TEST(TaskGroup, ATaskIsListedFromItsFirstStep) {
  asio::io_context io;
  TaskGroup group(asio::any_io_executor(InlineExecutor{&io}), "first-step");
  std::vector<std::string> seen;
  std::size_t counted = 0;
  auto look = [&]() -> asio::awaitable<void> {
    seen = group.running_names();
    counted = group.running();
    co_return;
  };
  // One listed before it, on an executor that runs it later.
  asio::io_context later;
  auto sleeper = group.spawn(later.get_executor(), sleep_for_an_hour(), "sleeper");
  auto task = group.spawn(look(), "looker");
  EXPECT_EQ(seen, (std::vector<std::string>{"sleeper", "looker"}));
  EXPECT_EQ(counted, 2u);
  // It ended before spawn() returned: not listed any more.
  EXPECT_EQ(group.running(), 1u);
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"sleeper"});
  EXPECT_EQ(task.outcome(), TaskOutcome::Completed);
  sleeper.cancel();
  later.run();
  EXPECT_EQ(group.running(), 0u);
}

namespace held_spawn {

// Where a spawn is held: its executor's first use waits until the test lets
// it go, so spawn() stays between listing its task and having its handle.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Runs functions on an io_context once its gate has been let go.
class GatedExecutor {
 public:
  GatedExecutor(asio::io_context& context, std::shared_ptr<Gate> gate)
      : context_(&context), gate_(std::move(gate)) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  GatedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    gate_->pass();
    asio::require(context_->get_executor(), asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  bool operator==(const GatedExecutor& other) const noexcept { return context_ == other.context_; }

 private:
  asio::io_context* context_;
  std::shared_ptr<Gate> gate_;
};

// What the held task went through.
struct Seen {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  Event may_end;  // once cancelled, it ends only when this is set
};

asio::awaitable<void> run_until_cancelled(std::shared_ptr<Seen> seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  seen->cancelled = ec == asio::error::operation_aborted;
  // Asked to stop once or more (the spawn and the stop both ask): from now on
  // it ends when the test says.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await seen->may_end.wait();
  seen->ended = true;
}

// A context of its own for the tasks, run on a thread of its own.
struct TaskThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~TaskThread() {
    work.reset();
    thread.join();
  }
};

// A group's stop driven by hand on the test's thread.
struct Stopper {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<std::vector<std::string>> left;
  std::shared_ptr<Seen> seen;
  bool task_ended_first = false;

  void start(TaskGroup& group, std::chrono::steady_clock::duration limit) {
    asio::co_spawn(io, group.shutdown(limit), [this](std::exception_ptr, std::vector<std::string> names) {
      task_ended_first = seen && seen->ended.load();
      left = std::move(names);
      work.reset();
    });
  }
};

}  // namespace held_spawn

// A spawn under way when the group's stop begins (its task listed as
// starting, its handle not yet made): the stop waits for that task too, which
// sees the cancellation, and does not end before it.
TEST(TaskGroup, AStopWaitsForATaskWhoseSpawnWasUnderWayWhenItBegan) {
  using namespace held_spawn;
  TaskThread tasks;
  TaskGroup group(tasks.io.get_executor(), "held-group");
  auto gate = std::make_shared<Gate>();
  auto seen = std::make_shared<Seen>();
  TaskHandle handle;
  std::thread spawner([&] {
    handle = group.spawn(asio::any_io_executor(GatedExecutor(tasks.io, gate)), run_until_cancelled(seen),
                         "held-start");
  });
  gate->wait_entered();
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"held-start"});

  Stopper stopper;
  stopper.seen = seen;
  stopper.start(group, std::chrono::seconds(60));
  EXPECT_EQ(stopper.io.poll_one(), 1U);  // the stop has begun: the group is closed

  gate->release();
  spawner.join();
  // The spawn is done and its task cancelled; the stop runs as far as it
  // can without the task ending, and must still be waiting.
  stopper.io.poll();
  EXPECT_FALSE(stopper.left) << "the stop ended while the task it should wait for still ran";

  seen->may_end.set();
  stopper.io.run();
  ASSERT_TRUE(stopper.left);
  EXPECT_TRUE(stopper.task_ended_first);
  EXPECT_EQ(*stopper.left, std::vector<std::string>{});
  EXPECT_TRUE(seen->cancelled.load());
  EXPECT_EQ(handle.outcome(), TaskOutcome::Completed);
  EXPECT_EQ(group.running(), 0U);
}

// The stop's limit runs out while a spawn is still held: the stop ends and
// names that task among those left running; the spawn finishing later gets
// a task cancelled at once, which ends on its own.
TEST_F(TaskLogCapture, AStopWhoseLimitPassesWhileASpawnIsHeldNamesThatTask) {
  using namespace held_spawn;
  TaskThread tasks;
  TaskGroup group(tasks.io.get_executor(), "held-group");
  auto gate = std::make_shared<Gate>();
  auto seen = std::make_shared<Seen>();
  seen->may_end.set();
  TaskHandle handle;
  std::thread spawner([&] {
    handle = group.spawn(asio::any_io_executor(GatedExecutor(tasks.io, gate)), run_until_cancelled(seen),
                         "held-start");
  });
  gate->wait_entered();

  Stopper stopper;
  stopper.start(group, std::chrono::steady_clock::duration::zero());
  stopper.io.run();
  ASSERT_TRUE(stopper.left);
  EXPECT_EQ(*stopper.left, std::vector<std::string>{"held-start"});
  const std::string log = logged();
  EXPECT_NE(log.find("task did not stop in time group=held-group task=held-start"), std::string::npos) << log;
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"held-start"});

  gate->release();
  spawner.join();
  auto outcome = asio::co_spawn(tasks.io, handle.join(), asio::use_future);
  EXPECT_EQ(outcome.get(), TaskOutcome::Completed);  // it ends as it does when cancelled
  EXPECT_TRUE(seen->cancelled.load());
  EXPECT_TRUE(seen->ended.load());
  EXPECT_EQ(group.running(), 0U);
}

TEST(TaskHandle, JoinForTellsNothingWhileTheTaskRunsAndTheOutcomeOnceItEnded) {
  Runtime rt(2);
  auto sleeper = spawn(rt.executor(), sleep_for_an_hour(), "sleeper");
  EXPECT_EQ(rt.block_on(sleeper.join_for(std::chrono::milliseconds(1))), std::nullopt);
  sleeper.cancel();
  EXPECT_EQ(rt.block_on(sleeper.join_for(std::chrono::seconds(60))), TaskOutcome::Cancelled);
}

namespace together_test {

// Waits for `other` to be set, then sets `own`: two of these finish only
// when they run at once.
asio::awaitable<std::expected<int, std::string>> meet(Event* own, Event* other, int value) {
  own->set();
  co_await other->wait();
  co_return value;
}

asio::awaitable<std::expected<void, std::string>> meet_and_refuse(Event* own, Event* other) {
  own->set();
  co_await other->wait();
  co_return std::unexpected(std::string("no room"));
}

asio::awaitable<int> throw_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("disk on fire");
}

asio::awaitable<int> wait_forever(bool* cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    *cancelled = true;
    throw;
  }
  co_return 0;
}

}  // namespace together_test

TEST(Together, BothRunAtOnceAndEachResultLandsInItsPlace) {
  Runtime rt(2);
  auto job = []() -> asio::awaitable<std::string> {
    Event a;
    Event b;
    std::optional<std::expected<int, std::string>> first;
    std::optional<std::expected<void, std::string>> second;
    auto meeting = together_test::meet(&a, &b, 7);
    auto refusing = together_test::meet_and_refuse(&b, &a);
    co_await together(std::move(meeting), first, std::move(refusing), second);
    co_return std::to_string(first->value()) + " " + second->error();
  };
  EXPECT_EQ(rt.block_on(job()), "7 no room");
}

TEST(Together, AThrowingCallCancelsTheOtherAndTheExceptionComesOut) {
  Runtime rt(2);
  auto job = []() -> asio::awaitable<std::string> {
    bool cancelled = false;
    std::optional<int> first;
    std::optional<int> second;
    try {
      auto waiting = together_test::wait_forever(&cancelled);
      auto throwing = together_test::throw_now();
      co_await together(std::move(waiting), first, std::move(throwing), second);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) + (cancelled ? " cancelled" : " left running") +
          (first || second ? " kept" : " empty");
    }
    co_return "no exception";
  };
  EXPECT_EQ(rt.block_on(job()), "disk on fire cancelled empty");
}
