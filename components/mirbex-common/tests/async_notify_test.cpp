// The one-permit notification: a stored permit, collapsed notifications,
// one waiter woken per permit, and a cancelled wait that takes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace notify_test {

namespace asio = boost::asio;
using mirbex::common::async::Notify;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::wait_until;

asio::awaitable<void> wait_once(Notify& wake) { co_await wake.notified(); }

TEST(Notify, APermitGivenBeforeTheWaitIsKeptAndNotificationsCollapse) {
  Notify wake;
  wake.notify_one();
  wake.notify_one();
  run_to_end(wait_once(wake));    // returns at once: the stored permit
  EXPECT_FALSE(wake.try_take());  // the second notification collapsed into the first
}

TEST(Notify, EachPermitWakesOneWaiter) {
  mirbex::common::async::Runtime rt{2};
  Notify wake;
  std::atomic<int> woken{0};
  auto waiter = [](Notify& n, std::atomic<int>& count) -> asio::awaitable<void> {
    co_await n.notified();
    ++count;
  };
  auto first = asio::co_spawn(rt.executor(), waiter(wake, woken), asio::use_future);
  auto second = asio::co_spawn(rt.executor(), waiter(wake, woken), asio::use_future);
  wake.notify_one();
  ASSERT_TRUE(wait_until([&] { return woken.load() == 1; }));
  EXPECT_EQ(woken.load(), 1);
  wake.notify_one();
  first.get();
  second.get();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(wake.try_take());
}

TEST(Notify, ACancelledWaitTakesNoPermit) {
  asio::io_context io;
  Notify wake;
  asio::cancellation_signal cancel;
  auto waiting =
      asio::co_spawn(io, wait_once(wake), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run_one();  // the coroutine now waits
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  wake.notify_one();
  EXPECT_TRUE(wake.try_take());
}

}  // namespace notify_test
