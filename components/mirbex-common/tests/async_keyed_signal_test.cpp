// One-shot signals by key: an announcement wakes the holders of its key's
// signal alone, once, and a later waiter waits for the announcement after.

#include <gtest/gtest.h>

#include "mirbex/common/async/keyed_signal.hpp"
#include "mirbex/common/testing/run_to_end.hpp"

namespace keyed_signal_test {

namespace asio = boost::asio;
using mirbex::common::async::Event;
using mirbex::common::async::KeyedSignal;

TEST(KeyedSignal, AnAnnouncementSetsTheSignalOfItsKeyAloneAndOnce) {
  KeyedSignal back;
  auto first = back.next("telegram");
  auto same = back.next("telegram");
  auto other = back.next("slack");
  EXPECT_EQ(first, same);  // every holder of a key waits on the one signal
  EXPECT_TRUE(back.announce("telegram"));
  EXPECT_TRUE(first->is_set());
  EXPECT_FALSE(other->is_set());
  // Taken after the announcement: waits for the next one.
  auto later = back.next("telegram");
  EXPECT_NE(later, first);
  EXPECT_FALSE(later->is_set());
  EXPECT_TRUE(back.announce("telegram"));
  EXPECT_TRUE(later->is_set());
}

TEST(KeyedSignal, AnAnnouncementNobodyWaitsForIsNotKept) {
  KeyedSignal back;
  EXPECT_FALSE(back.announce("telegram"));
  auto next = back.next("telegram");
  EXPECT_FALSE(next->is_set());  // the earlier announcement left nothing behind
}

asio::awaitable<void> wait_for(std::shared_ptr<Event> signal) { co_await signal->wait(); }

TEST(KeyedSignal, AWaitTakenBeforeTheAnnouncementEnds) {
  KeyedSignal back;
  auto next = back.next("lark");
  back.announce("lark");
  mirbex::common::testing::run_to_end(wait_for(next));  // returns: the signal is set
  EXPECT_TRUE(next->is_set());
}

}  // namespace keyed_signal_test
