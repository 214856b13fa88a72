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

// A receiver of one conversation gets its items, in order, and is not
// woken by another conversation's; the bus's receivers still get them all.
TEST(ConversationEventBus, AReceiverOfOneConversationGetsItsItemsOnly) {
  ConversationEvents bus;
  auto all = bus.subscribe();
  auto first = bus.subscribe_to("c1");
  auto also_first = bus.subscribe_to("c1");
  auto second = bus.subscribe_to("c2");
  bus.publish("c1", event::Changed{});
  bus.publish("c2", event::Deleted{});
  bus.publish("c1", event::MessageHidden{"m1"});
  bus.publish("c3", event::Changed{});
  EXPECT_EQ(drain_published(all).size(), 4U);
  for (auto* rx : {&first, &also_first}) {
    const auto got = drain_published(*rx);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], (Published{"c1", event::Changed{}}));
    EXPECT_EQ(got[1], (Published{"c1", event::MessageHidden{"m1"}}));
  }
  const auto got = drain_published(second);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0], (Published{"c2", event::Deleted{}}));
  bus.publish("c3", event::Changed{});
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(second.ready());
}

// Without a receiver on the whole bus a conversation's receivers still get
// its items, live text deltas included; a conversation whose receivers went
// builds no delta again, and a later receiver gets what comes after it.
TEST(ConversationEventBus, AConversationsReceiversAloneStillGetItsItems) {
  ConversationEvents bus;
  EXPECT_FALSE(bus.has_subscribers("c1"));
  LiveText live(bus);
  live.open("c1", "m1", 1, [] {});
  {
    auto rx = bus.subscribe_to("c1");
    EXPECT_TRUE(bus.has_subscribers("c1"));
    EXPECT_FALSE(bus.has_subscribers("c2"));
    live.append("c1", "m1", "ab");
    const auto got = drain_published(rx);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(std::get<event::LiveTextDelta>(got[0].event), (event::LiveTextDelta{"m1", "ab", 0}));
  }
  EXPECT_FALSE(bus.has_subscribers("c1"));
  live.append("c1", "m1", "c");
  auto later = bus.subscribe_to("c1");
  live.append("c1", "m1", "d");
  const auto got = drain_published(later);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(std::get<event::LiveTextDelta>(got[0].event), (event::LiveTextDelta{"m1", "d", 3}));
}

// A conversation's receiver that falls behind is told how many it lost, as
// one of the whole bus is; the end of the bus reaches it too.
TEST(ConversationEventBus, AConversationsStalledReceiverLagsAndSeesTheEnd) {
  auto state = ConversationRuntimeStateService::create();
  auto stalled = state->events().subscribe_to("c1");
  for (std::uint64_t i = 0; i < ConversationEvents::kConversationCapacity + 2; ++i)
    state->events().publish("c1", event::LiveTextDelta{"m", "x", i});
  auto first = stalled.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().is_lagged());
  EXPECT_EQ(first->error().skipped, 2U);
  EXPECT_EQ(drain_published(stalled).size(), ConversationEvents::kConversationCapacity);
  state.reset();
  auto next = stalled.try_recv();
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->has_value());
  EXPECT_TRUE(next->error().is_closed());
}

// Channels of conversations whose receivers went are let go: many turns'
// watchers one after another leave no channel behind for each.
TEST(ConversationEventBus, ManyConversationsWatchedOneAfterAnotherKeepNoChannelEach) {
  ConversationEvents bus;
  auto kept = bus.subscribe_to("kept");
  for (int i = 0; i < 1000; ++i) {
    auto rx = bus.subscribe_to("c" + std::to_string(i));
  }
  bus.publish("kept", event::Changed{});
  EXPECT_EQ(drain_published(kept).size(), 1U);
  EXPECT_LE(bus.conversation_channels(), 32U);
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
