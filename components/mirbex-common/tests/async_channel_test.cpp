// The bounded channel and the one-shot.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace asio = boost::asio;
using namespace mirbex::common::async;
using mirbex::common::testing::wait_until;

namespace {

using IntChannel = Channel<int>;

// Stores 1 for a value sent and 0 for a closed channel; the tests start `result` at -1, which
// therefore means the send has not returned.
asio::awaitable<void> send_into_channel(IntChannel::Sender tx, int value,
                                        std::shared_ptr<std::atomic<int>> result) {
  bool sent = false;
  sent = co_await tx.send(value);
  result->store(sent ? 1 : 0);
}

// Sends from, from + 1 and so on, `count` values in all, and stops at the first send that fails.
asio::awaitable<void> send_range(IntChannel::Sender tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    bool sent = false;
    sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

// Ends only when recv gives nothing, so every sender must be gone or this waits forever. The
// receiver is taken by reference: it must outlive the coroutine, and the test can still question
// it afterwards.
asio::awaitable<std::vector<int>> receive_all(IntChannel::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    std::optional<int> value;
    value = co_await rx.recv();
    if (!value) break;
    got.push_back(*value);
  }
  co_return got;
}

asio::awaitable<void> wait_for_one(IntChannel::Receiver& rx, std::shared_ptr<std::atomic<int>> got) {
  std::optional<int> value;
  value = co_await rx.recv();
  // -2 tells an ended channel from the -1 of a receive that never finished.
  got->store(value ? *value : -2);
}

asio::awaitable<std::optional<std::string>> receive_once(Oneshot<std::string>::Receiver rx) {
  std::optional<std::string> value;
  value = co_await rx.recv();
  co_return value;
}

}  // namespace

TEST(Channel, ValuesArriveInOrderAndTheEndComesAfterTheLastSenderDrained) {
  Runtime rt(2);
  auto [tx, rx] = IntChannel::make(4);
  auto copy = tx;
  EXPECT_EQ(tx.try_send(1), IntChannel::Sender::TrySend::Sent);
  EXPECT_EQ(copy.try_send(2), IntChannel::Sender::TrySend::Sent);
  // Dropping one sender must not end the channel while its copy lives.
  tx.reset();
  EXPECT_FALSE(rx.ended());  // a copy still sends
  EXPECT_EQ(copy.try_send(3), IntChannel::Sender::TrySend::Sent);
  copy.reset();
  EXPECT_EQ(rt.block_on(receive_all(rx)), (std::vector<int>{1, 2, 3}));
  // Ended means no sender left and nothing queued; the three values had to be received first.
  EXPECT_TRUE(rx.ended());
}

TEST(Channel, ASenderWaitsWhileFullAndGoesOnOnceAValueIsTaken) {
  Runtime rt(2);
  auto [tx, rx] = IntChannel::make(2);
  EXPECT_EQ(tx.try_send(1), IntChannel::Sender::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), IntChannel::Sender::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), IntChannel::Sender::TrySend::Full);
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto sender = spawn(rt.executor(), send_into_channel(tx, 3, result), "sender");
  // An empty result means the task is still running after 50 ms, so the send waits for room
  // instead of failing. The handle can still be joined below.
  EXPECT_FALSE(rt.block_on(sender.join_for(std::chrono::milliseconds(50))).has_value());
  // Taking 1 frees one of the two places, which lets the waiting 3 in behind 2.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rt.block_on(sender.join()), TaskOutcome::Completed);
  EXPECT_EQ(result->load(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, TheReceiverGoingFailsWaitingAndLaterSendsAndRunsTheHookOnce) {
  Runtime rt(2);
  auto [tx, rx] = IntChannel::make(1);
  std::atomic<int> hook_runs{0};
  tx.on_receiver_gone([&] { ++hook_runs; });
  EXPECT_EQ(tx.try_send(1), IntChannel::Sender::TrySend::Sent);
  auto result = std::make_shared<std::atomic<int>>(-1);
  // The single place is taken by 1, so this send has to wait; the receiver then goes while it
  // does.
  auto waiting = spawn(rt.executor(), send_into_channel(tx, 2, result), "waiting-sender");
  EXPECT_FALSE(rt.block_on(waiting.join_for(std::chrono::milliseconds(20))).has_value());
  { auto gone = std::move(rx); }
  EXPECT_EQ(rt.block_on(waiting.join()), TaskOutcome::Completed);
  // The waiting send returns false and the task completes normally: a closed channel is a result,
  // not an exception.
  EXPECT_EQ(result->load(), 0);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), IntChannel::Sender::TrySend::Closed);
  EXPECT_EQ(hook_runs.load(), 1);
  // A hook set after the receiver went runs at once.
  tx.on_receiver_gone([&] { ++hook_runs; });
  EXPECT_EQ(hook_runs.load(), 2);
}

TEST(Channel, ARemovedHookIsNeverCalled) {
  auto [tx, rx] = IntChannel::make(1);
  std::atomic<int> hook_runs{0};
  tx.on_receiver_gone([&] { ++hook_runs; });
  // A null hook replaces the one set before, so closing the receiver finds nothing to call.
  tx.on_receiver_gone(nullptr);
  rx.close();
  EXPECT_EQ(hook_runs.load(), 0);
}

TEST(Channel, ACancelledReceiveLosesNoValue) {
  Runtime rt(2);
  auto [tx, rx] = IntChannel::make(4);
  auto got = std::make_shared<std::atomic<int>>(-1);
  auto waiting = spawn(rt.executor(), wait_for_one(rx, got), "receiver");
  // The cancel may come before the task has begun to receive or while it waits; the outcome must
  // be the same in both cases.
  waiting.cancel();
  EXPECT_EQ(rt.block_on(waiting.join()), TaskOutcome::Cancelled);
  EXPECT_EQ(got->load(), -1);
  EXPECT_EQ(tx.try_send(7), IntChannel::Sender::TrySend::Sent);
  // The cancelled wait must leave no claim on the channel: a value sent afterwards goes to the
  // next receive.
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Channel, SeveralProducersOnSeveralThreadsLoseNoValueAndNoWakeUp) {
  Runtime rt(4);
  // Three places for six producers keep the senders waiting again and again, so a lost wake-up
  // would show as a test that hangs.
  auto [tx, rx] = IntChannel::make(3);
  constexpr int kProducers = 6;
  constexpr int kEach = 2000;
  std::vector<TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(spawn(rt.executor(), send_range(tx, p * kEach, kEach), "producer"));
  // The producers hold their own copies. Without this reset the test's sender would keep the
  // channel open and receive_all would never end.
  tx.reset();
  auto received = rt.block_on(receive_all(rx));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
  // Each producer's values arrive in its own order.
  std::vector<int> last(kProducers, -1);
  // The ranges do not overlap, so a value names its producer: 4001 / 2000 gives producer 2, whose
  // earlier values must all be smaller. Order between producers is left open.
  for (int v : received) {
    const int p = v / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
  for (auto& producer : producers) EXPECT_EQ(rt.block_on(producer.join()), TaskOutcome::Completed);
}

TEST(Oneshot, DeliversTheValueOrNothingWhenTheSenderGoesWithoutSending) {
  Runtime rt(2);
  {
    auto [tx, rx] = Oneshot<std::string>::make();
    // The receiver may start before or after the send below; the value has to arrive either way.
    auto receiver = asio::co_spawn(rt.context(), receive_once(std::move(rx)), asio::use_future);
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_EQ(receiver.get(), "answer");
    EXPECT_FALSE(tx.send("again"));  // spent
  }
  {
    auto [tx, rx] = Oneshot<std::string>::make();
    auto receiver = asio::co_spawn(rt.context(), receive_once(std::move(rx)), asio::use_future);
    { auto dropped = std::move(tx); }
    // A sender destroyed unsent wakes the receiver with nothing, so the future cannot hang.
    EXPECT_EQ(receiver.get(), std::nullopt);
  }
  {
    auto [tx, rx] = Oneshot<std::string>::make();
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    // Once the receiver has closed, the send reports that the value was not delivered.
    EXPECT_FALSE(tx.send("late"));
  }
}

TEST(Oneshot, AValueSentFromAnotherThreadWakesTheWaitingReceiver) {
  Runtime rt(4);
  // Each round races the send against the start of the receive, and repeating it gives both orders
  // a chance.
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = Oneshot<std::string>::make();
    auto receiver = asio::co_spawn(rt.context(), receive_once(std::move(rx)), asio::use_future);
    // The thread owns the sender, which goes with the closure after sending; the value must
    // survive that.
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("v"); });
    ASSERT_EQ(receiver.get(), "v");
    sender.join();
  }
}
