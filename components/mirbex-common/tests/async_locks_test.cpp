// The fair asynchronous mutex and the keyed locks over it.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::wait_until;

namespace {

// Written from coroutines on several runtime threads, so a plain mutex guards the list; it is held
// for one call only, never across a co_await. Each add runs while its caller holds the
// asynchronous lock under test, which makes the list the order of the grants.
struct LockOrder {
  std::mutex mutex;
  std::vector<int> order;
  void add(int who) {
    std::lock_guard hold(mutex);
    order.push_back(who);
  }
  // Gives a copy made under the mutex, so the caller compares a list that no later add can change.
  std::vector<int> taken() {
    std::lock_guard hold(mutex);
    return order;
  }
};

// The guard lives in the coroutine frame until the coroutine ends, so the note is made under the
// lock and the lock passes on at the end. A waiter cancelled in the co_await leaves by exception
// before the add, and its number never appears. Lock and order are held by reference: the task has
// to be joined before they go out of scope.
asio::awaitable<void> take_mutex_and_note(Mutex& lock, LockOrder& order, int who) {
  Mutex::Guard guard;
  guard = co_await lock.lock();
  order.add(who);
}

// The key is taken by value, so the frame has its own copy however late the coroutine starts.
asio::awaitable<void> take_key_and_note(KeyedMutex<std::string>& locks, std::string key, LockOrder& order,
                                        int who) {
  KeyedMutex<std::string>::Guard guard;
  guard = co_await locks.lock(std::move(key));
  order.add(who);
}

// Holds the lock across a hop to another thread and checks that nobody else
// is inside meanwhile.
asio::awaitable<void> hammer_mutex(Mutex& lock, std::atomic<int>& inside, std::atomic<int>& overlaps,
                                   std::atomic<int>& done, int rounds) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    Mutex::Guard guard;
    guard = co_await lock.lock();
    // fetch_add gives the count from before: 0 for a lone holder, 1 or more if another coroutine
    // is between its lock and its release.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    co_await asio::post(executor, asio::use_awaitable);
    // Has to come before the guard goes at the end of the round; the next holder could otherwise
    // still read 1 and count an overlap that never was.
    inside.fetch_sub(1);
  }
  done.fetch_add(1);
}

}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  Runtime rt(4);
  Mutex lock;
  LockOrder order;
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(spawn(rt.executor(), take_mutex_and_note(lock, order, i), "waiter"));
    // Each waiter must be in line before the next is spawned: on four threads they could otherwise
    // ask in any order, and 0 to 5 would prove nothing.
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A try never overtakes a waiter.
  EXPECT_FALSE(lock.try_lock().has_value());
  held.reset();
  for (auto& waiter : waiters) EXPECT_EQ(rt.block_on(waiter.join()), TaskOutcome::Completed);
  EXPECT_EQ(order.taken(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaiterGivesUpItsPlaceAndTheLockPassesOn) {
  Runtime rt(2);
  Mutex lock;
  LockOrder order;
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  auto first = spawn(rt.executor(), take_mutex_and_note(lock, order, 1), "first");
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  auto second = spawn(rt.executor(), take_mutex_and_note(lock, order, 2), "second");
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
  auto third = spawn(rt.executor(), take_mutex_and_note(lock, order, 3), "third");
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 3; }));

  // The lock is still held here, so the second waiter cannot have been granted it and its outcome
  // is certain.
  second.cancel();
  EXPECT_EQ(rt.block_on(second.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(lock.waiting(), 2u);
  held.reset();
  EXPECT_EQ(rt.block_on(first.join()), TaskOutcome::Completed);
  EXPECT_EQ(rt.block_on(third.join()), TaskOutcome::Completed);
  EXPECT_EQ(order.taken(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncMutex, TheFirstInLineCancelledAsTheLockIsReleasedHandsItOn) {
  // The holder releases and the next waiter is cancelled at the same moment,
  // many times over: whichever comes first, the lock ends free and the last
  // waiter gets it.
  Runtime rt(4);
  for (int round = 0; round < 200; ++round) {
    Mutex lock;
    LockOrder order;
    auto held = lock.try_lock();
    auto first = spawn(rt.executor(), take_mutex_and_note(lock, order, 1), "first");
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
    auto last = spawn(rt.executor(), take_mutex_and_note(lock, order, 2), "last");
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
    // The cancelled waiter may still get the lock or may not, so its own outcome is not checked.
    // What counts is that a grant meeting the cancel is not lost, which would leave the last
    // waiter in line for good.
    first.cancel();
    held.reset();
    (void)rt.block_on(first.join());
    ASSERT_EQ(rt.block_on(last.join()), TaskOutcome::Completed);
    ASSERT_FALSE(lock.locked()) << "round " << round;
  }
}

TEST(AsyncMutex, ManyCoroutinesOnSeveralThreadsNeverOverlapAndAllFinish) {
  Runtime rt(4);
  Mutex lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(spawn(rt.executor(), hammer_mutex(lock, inside, overlaps, done, kRounds), "hammer"));
  for (auto& task : tasks) {
    // The join has a time limit, so that a waiter never woken shows as a failure and not as a
    // hang.
    auto ended = rt.block_on(task.join_for(std::chrono::seconds(60)));
    ASSERT_EQ(ended, TaskOutcome::Completed);
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncMutex, AGuardReleasesWhenMovedOverOrReleasedByHand) {
  Mutex lock;
  auto a = lock.try_lock();
  ASSERT_TRUE(a && a->owns_lock());
  // The optional still has a value after the move, a guard that owns nothing, so it can be asked
  // about its lock.
  Mutex::Guard moved = std::move(*a);
  EXPECT_FALSE(a->owns_lock());
  EXPECT_TRUE(lock.locked());
  moved = Mutex::Guard();
  EXPECT_FALSE(lock.locked());
  auto b = lock.try_lock();
  ASSERT_TRUE(b.has_value());
  b->release();
  // Releasing a guard that no longer owns the lock does nothing.
  b->release();
  EXPECT_FALSE(lock.locked());
}

TEST(KeyedMutex, OneKeyRunsInOrderWhileOtherKeysDoNotWait) {
  Runtime rt(4);
  KeyedMutex<std::string> locks;
  LockOrder order;
  auto held = rt.block_on(locks.lock("a"));
  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(spawn(rt.executor(), take_key_and_note(locks, "a", order, i), "waiter"));
    // The holder counts as a user too: with i = 0 the count is 2, the holder and one waiter, and
    // with i = 3 it is 5.
    ASSERT_TRUE(wait_until([&] { return locks.users("a") == static_cast<std::size_t>(i + 2); }));
  }
  // Another key is granted while "a" is held.
  rt.block_on(take_key_and_note(locks, "b", order, 99));
  EXPECT_EQ(order.taken(), std::vector<int>{99});
  // A key's entry goes with its last user, and a key without an entry counts 0.
  EXPECT_EQ(locks.users("b"), 0u);
  held.release();
  for (auto& waiter : waiters) EXPECT_EQ(rt.block_on(waiter.join()), TaskOutcome::Completed);
  EXPECT_EQ(order.taken(), (std::vector<int>{99, 0, 1, 2, 3}));
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutex, ACancelledWaiterLeavesNoEntryBehindAndTheKeyPassesOn) {
  Runtime rt(2);
  KeyedMutex<std::string> locks;
  LockOrder order;
  auto held = rt.block_on(locks.lock("conv"));
  auto cancelled = spawn(rt.executor(), take_key_and_note(locks, "conv", order, 1), "cancelled");
  ASSERT_TRUE(wait_until([&] { return locks.users("conv") == 2; }));
  auto next = spawn(rt.executor(), take_key_and_note(locks, "conv", order, 2), "next");
  ASSERT_TRUE(wait_until([&] { return locks.users("conv") == 3; }));
  cancelled.cancel();
  EXPECT_EQ(rt.block_on(cancelled.join()), TaskOutcome::Cancelled);
  // Three users less the cancelled one: the holder and the next waiter.
  EXPECT_EQ(locks.users("conv"), 2u);
  // Assigning an empty guard releases the key, as release() does.
  held = {};
  EXPECT_EQ(rt.block_on(next.join()), TaskOutcome::Completed);
  EXPECT_EQ(order.taken(), std::vector<int>{2});
  EXPECT_EQ(locks.size(), 0u);

  // A lone waiter cancelled while the key is held takes its entry with it.
  auto again = rt.block_on(locks.lock("conv"));
  auto lone = spawn(rt.executor(), take_key_and_note(locks, "conv", order, 3), "lone");
  ASSERT_TRUE(wait_until([&] { return locks.users("conv") == 2; }));
  lone.cancel();
  EXPECT_EQ(rt.block_on(lone.join()), TaskOutcome::Cancelled);
  again.release();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutex, AGuardMayOutliveTheLocksAndMovesReleaseWhatTheyOverwrite) {
  Runtime rt(2);
  // Declared outside the block so that it is still holding a key when the locks are destroyed.
  KeyedMutex<std::string>::Guard kept;
  {
    KeyedMutex<std::string> locks;
    kept = rt.block_on(locks.lock("x"));
    auto y = rt.block_on(locks.lock("y"));
    EXPECT_EQ(locks.size(), 2u);
    kept = std::move(y);  // "x" is released by the overwrite
    EXPECT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks.users("x"), 0u);
  }
  EXPECT_TRUE(kept.owns_lock());
  // The release of "y" comes after its KeyedMutex is gone, and must not need it.
  kept.release();
  EXPECT_FALSE(kept.owns_lock());
}
