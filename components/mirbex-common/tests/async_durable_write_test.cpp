// A durable write's writer: one that ends while the write is pending
// settles it failed with its text (a cancelled task, an early return), and
// one that settled it leaves its outcome alone.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace durable_write_test {

namespace asio = boost::asio;
using mirbex::common::async::DurableWrite;
using mirbex::common::async::DurableWriter;
using mirbex::common::async::Event;

enum class Ends { Succeeds, Fails, ReturnsEarly };

asio::awaitable<void> write(std::shared_ptr<DurableWrite> saved, Ends end) {
  const DurableWriter writing(saved, "stopped before the write");
  if (end == Ends::Succeeds) saved->succeed();
  if (end == Ends::Fails) saved->fail("disk full");
  co_return;
}

// Waits until released, holding its write pending.
asio::awaitable<void> write_when_released(std::shared_ptr<DurableWrite> saved, std::shared_ptr<Event> entered,
                                          std::shared_ptr<Event> release) {
  const DurableWriter writing(saved, "stopped before the write");
  entered->set();
  co_await release->wait();
  saved->succeed();
}

asio::awaitable<void> wait_for(std::shared_ptr<DurableWrite> saved) { (void)co_await saved->wait(); }

TEST(DurableWriter, AWriterThatEndsSettlesItsWriteByWhatItDid) {
  struct Case {
    Ends end;
    bool done;
    std::string error;
  };
  for (const Case& c : {Case{Ends::Succeeds, true, ""}, Case{Ends::Fails, false, "disk full"},
                        Case{Ends::ReturnsEarly, false, "stopped before the write"}}) {
    auto saved = std::make_shared<DurableWrite>();
    mirbex::common::testing::run_to_end(write(saved, c.end));
    auto outcome = saved->outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), c.done);
    if (!c.done) {
      EXPECT_EQ(outcome->error(), c.error);
    }
  }
}

// A writer cancelled while it writes settles its write failed, and the
// coroutine waiting for the write is woken with that failure.
TEST(DurableWriter, ACancelledWriterWakesItsWaiterWithTheFailure) {
  mirbex::common::async::Runtime rt{2};
  auto saved = std::make_shared<DurableWrite>();
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto writing = mirbex::common::async::spawn(rt.executor(), write_when_released(saved, entered, release),
                                              "durable-write");
  auto waiting = mirbex::common::async::spawn(rt.executor(), wait_for(saved), "durable-wait");
  ASSERT_TRUE(
      mirbex::common::testing::wait_until([&] { return entered->is_set() && saved->waiting() == 1; }));
  writing.cancel();
  rt.block_on(writing.join());
  rt.block_on(waiting.join());
  auto outcome = saved->outcome();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "stopped before the write");
  EXPECT_EQ(saved->waiting(), 0U);
}

}  // namespace durable_write_test
