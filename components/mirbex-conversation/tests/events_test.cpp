// The conversation event bus and the live text buffers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/conversation/live_text.hpp"
#include "mirbex/conversation/runtime_state.hpp"

namespace mirbex::conversation {
namespace {

std::vector<Published> drain_published(ConversationEvents::Receiver& rx) {
  std::vector<Published> out;
  while (auto next = rx.try_recv()) {
    if (!next->has_value()) break;
    out.push_back(std::move(**next));
  }
  return out;
}

TEST(ConversationEventBus, NoSubscriberDropsAndLateSubscriberSeesOnlyLaterItems) {
  ConversationEvents bus;
  bus.publish("c1", event::Changed{});
  auto rx = bus.subscribe();
  bus.publish("c1", event::Deleted{});
  const auto got = drain_published(rx);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0], (Published{"c1", event::Deleted{}}));
}

TEST(ConversationEventBus, StalledSubscriberGetsItsLagCountAndPublishingNeverWaits) {
  ConversationEvents bus;
  auto stalled = bus.subscribe();
  // The stalled receiver reads nothing while 1025 items go out; every
  // publish returns at once.
  for (std::uint64_t i = 0; i < ConversationEvents::kCapacity + 1; ++i) {
    bus.publish("c1", event::LiveTextDelta{"m", "x", i});
  }
  auto first = stalled.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().is_lagged());
  EXPECT_EQ(first->error().skipped, 1U);
  const auto rest = drain_published(stalled);
  ASSERT_EQ(rest.size(), ConversationEvents::kCapacity);
  EXPECT_EQ(std::get<event::LiveTextDelta>(rest.front().event).offset, 1U);
  EXPECT_EQ(std::get<event::LiveTextDelta>(rest.back().event).offset, ConversationEvents::kCapacity);
}

TEST(ConversationEventBus, ReceiversSeeTheEndWhenTheRuntimeStateIsGone) {
  auto state = ConversationRuntimeStateService::create();
  auto rx = state->events().subscribe();
  state.reset();
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->has_value());
  EXPECT_TRUE(next->error().is_closed());
}

TEST(ConversationEventBus, DecidedByEquality) {
  EXPECT_EQ(DecidedBy::desktop(), DecidedBy::desktop());
  EXPECT_NE(DecidedBy::device("d1"), DecidedBy::device("d2"));
  EXPECT_EQ(DecidedBy::device("d1"), DecidedBy::device("d1"));
  EXPECT_EQ(DecidedBy::device("d1").text(), "device");
}

TEST(LiveTextBuffers, DeltasCarryByteOffsetsAndSnapshotsSplitThem) {
  ConversationEvents bus;
  auto rx = bus.subscribe();
  LiveText live(bus);
  live.open("c1", "m1", 7, event::MessageHidden{"opening"});
  live.append("c1", "m1", "\xC3\xA9");  // one two-byte character
  live.append("c1", "m1", "");          // empty pieces publish nothing
  const auto snap = live.snapshot("c1");
  live.append("c1", "m1", "a");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(*snap, (LiveSegment{"m1", "\xC3\xA9", 7}));
  const auto got = drain_published(rx);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(std::get<event::LiveTextDelta>(got[1].event), (event::LiveTextDelta{"m1", "\xC3\xA9", 0}));
  EXPECT_EQ(std::get<event::LiveTextDelta>(got[2].event), (event::LiveTextDelta{"m1", "a", 2}));
  EXPECT_GE(std::get<event::LiveTextDelta>(got[2].event).offset, snap->text.size());
}

// Text appended while nobody listens is kept all the same; a subscriber
// that comes later gets the deltas after it, at their true offsets.
TEST(LiveTextBuffers, TextAppendedWithoutSubscribersIsKeptAndLaterDeltasCountIt) {
  ConversationEvents bus;
  LiveText live(bus);
  live.open("c1", "m1", 7, event::MessageHidden{"opening"});
  live.append("c1", "m1", "abc");
  live.append("c1", "m1", "de");
  EXPECT_EQ(live.snapshot("c1")->text, "abcde");
  auto rx = bus.subscribe();
  live.append("c1", "m1", "f");
  const auto got = drain_published(rx);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(std::get<event::LiveTextDelta>(got[0].event), (event::LiveTextDelta{"m1", "f", 5}));
  EXPECT_EQ(live.snapshot("c1")->text, "abcdef");
}

TEST(LiveTextBuffers, ReplacedClosedAndClearedSegments) {
  ConversationEvents bus;
  auto rx = bus.subscribe();
  LiveText live(bus);
  live.open("c1", "m1", 1, [] {});
  live.open("c1", "m2", 2, [] {});
  live.append("c1", "m1", "lost");  // the first segment was replaced
  live.append("c9", "m1", "none");  // no segment at all
  EXPECT_TRUE(drain_published(rx).empty());
  EXPECT_EQ(live.snapshot("c1")->msg_id, "m2");
  live.close("c1", "m1");
  EXPECT_TRUE(live.snapshot("c1").has_value());
  live.close_then("c1", "m1", event::Changed{});  // nothing closed, the step still runs
  EXPECT_EQ(drain_published(rx).size(), 1U);
  EXPECT_TRUE(live.snapshot("c1").has_value());
  live.open("c2", "n1", 3, [] {});
  live.close_then("c1", "m2", [] {});
  EXPECT_FALSE(live.snapshot("c1").has_value());
  EXPECT_TRUE(live.snapshot("c2").has_value());
  live.clear("c2");
  EXPECT_FALSE(live.snapshot("c2").has_value());
}

}  // namespace
}  // namespace mirbex::conversation
