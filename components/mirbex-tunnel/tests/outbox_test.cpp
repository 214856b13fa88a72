// The session outbox: answers before events, the event lane's limits and its
// lost/gap rule, must-send events without room, revocation after the queued
// answers, the budgets and reserved places, a reader that never reads, and
// the end of the session. Waits are driven by polling an io_context until
// the waiter is parked, never by time.

#include "mirbex/tunnel/channel/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mirbex/common/testing/run_to_end.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using ItemKind = OutgoingItem::Kind;

Bytes bytes_of(std::size_t n, std::uint8_t fill = 0x61) { return Bytes(n, fill); }

// The message an item carries, or a marker for the two ends.
std::string what(const std::optional<OutgoingItem>& item) {
  if (!item) return "none";
  if (item->kind == ItemKind::Revoked) return "revoked";
  if (item->kind == ItemKind::Overflowed) return "overflowed";
  return std::string(item->held->bytes.begin(), item->held->bytes.end());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Outbox, AnswersGoBeforeEventsInOrder) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  EXPECT_EQ(outbox.offer_event(text("e1"), EventClass::Ordinary), Offered::Queued);
  ASSERT_TRUE(outbox.try_send(text("a1")));
  EXPECT_EQ(outbox.offer_event(text("e2"), EventClass::Ordinary), Offered::Queued);
  ASSERT_TRUE(outbox.try_send_small(text("a2")));
  EXPECT_EQ(what(out.take_ready()), "a1");
  EXPECT_EQ(what(out.take_ready()), "a2");
  EXPECT_EQ(what(out.take_ready()), "e1");
  EXPECT_EQ(what(out.take_ready()), "e2");
  EXPECT_EQ(what(out.take_ready()), "none");
}

TEST(Outbox, The513thEventEmptiesTheLaneAndOrdinaryEventsWaitForAGap) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  for (std::size_t i = 0; i < kLaneEvents; ++i)
    ASSERT_EQ(outbox.offer_event(bytes_of(10), EventClass::Ordinary), Offered::Queued) << i;
  EXPECT_EQ(outbox.offer_event(bytes_of(10), EventClass::Ordinary), Offered::Dropped);
  auto stats = outbox.stats();
  EXPECT_EQ(stats.events, 0u);
  EXPECT_EQ(stats.event_bytes, 0u);
  EXPECT_TRUE(stats.lost);
  // Every permit came back with the dropped events.
  EXPECT_EQ(stats.bytes_available, kOutboxByteBudget);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(outbox.offer_event(text("x"), EventClass::Ordinary), Offered::Dropped);
  EXPECT_EQ(what(out.take_ready()), "none");
  EXPECT_EQ(outbox.offer_event(text("gap"), EventClass::Gap), Offered::Queued);
  EXPECT_FALSE(outbox.stats().lost);
  EXPECT_EQ(outbox.offer_event(text("after"), EventClass::Ordinary), Offered::Queued);
  EXPECT_EQ(what(out.take_ready()), "gap");
  EXPECT_EQ(what(out.take_ready()), "after");
}

TEST(Outbox, AMustSendEventWithoutRoomEndsTheSessionAfterTheAnswers) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  ASSERT_TRUE(outbox.try_send(text("a1")));
  ASSERT_TRUE(outbox.try_send(text("a2")));
  ASSERT_EQ(outbox.offer_event(bytes_of(kLaneBytes), EventClass::Ordinary), Offered::Queued);
  EXPECT_EQ(outbox.offer_event(text("must"), EventClass::MustSend), Offered::Ending);
  EXPECT_EQ(outbox.stats().events, 0u);
  // Nothing more gets in, of any class.
  EXPECT_EQ(outbox.offer_event(text("gap"), EventClass::Gap), Offered::Ending);
  EXPECT_EQ(outbox.offer_event(text("must"), EventClass::MustSend), Offered::Ending);
  EXPECT_EQ(what(out.take_ready()), "a1");
  EXPECT_EQ(what(out.take_ready()), "a2");
  EXPECT_EQ(what(out.take_ready()), "overflowed");
  EXPECT_EQ(what(out.take_ready()), "overflowed");
  // A must-send event that fits is queued like any other, lost or not.
  auto [outbox2, out2] = Outbox::make(1);
  for (std::size_t i = 0; i <= kLaneEvents; ++i) outbox2.offer_event(text("e"), EventClass::Ordinary);
  ASSERT_TRUE(outbox2.stats().lost);
  EXPECT_EQ(outbox2.offer_event(text("must"), EventClass::MustSend), Offered::Queued);
  EXPECT_TRUE(outbox2.stats().lost);
  EXPECT_EQ(what(out2.take_ready()), "must");
}

TEST(Outbox, AnEventOfExactlyOneMiBFitsAnEmptyLaneAndOneByteMoreNever) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  EXPECT_EQ(outbox.offer_event(bytes_of(kLaneBytes), EventClass::Ordinary), Offered::Queued);
  EXPECT_EQ(outbox.offer_event(text("1"), EventClass::Gap), Offered::Dropped);
  EXPECT_EQ(outbox.stats().events, 0u);
  EXPECT_EQ(outbox.offer_event(bytes_of(kLaneBytes + 1), EventClass::Gap), Offered::Dropped);
  EXPECT_EQ(outbox.offer_event(bytes_of(kLaneBytes), EventClass::Gap), Offered::Queued);
  EXPECT_EQ(out.take_ready()->held->bytes.size(), kLaneBytes);
  EXPECT_EQ(outbox.stats().event_bytes, 0u);
  // The lane's bytes count against the session's byte budget too.
  ASSERT_TRUE(outbox.try_send(bytes_of(kOutboxByteBudget - 10)));
  EXPECT_EQ(outbox.offer_event(bytes_of(11), EventClass::Ordinary), Offered::Dropped);
}

TEST(Outbox, SmallAnswersHaveTheirOwnSixteenPlaces) {
  auto [outbox, out] = Outbox::make(64);
  EXPECT_FALSE(outbox.try_send_small(bytes_of(513)));
  // The whole byte budget is held by one answer.
  ASSERT_TRUE(outbox.try_send(bytes_of(3'000'000)));
  EXPECT_EQ(outbox.stats().bytes_available, 0u);
  EXPECT_FALSE(outbox.try_send(bytes_of(1)));
  for (std::size_t i = 0; i < kOutboxSmallPlaces; ++i) EXPECT_TRUE(outbox.try_send_small(bytes_of(512))) << i;
  EXPECT_FALSE(outbox.try_send_small(bytes_of(1)));
  // Sent and dropped, an answer gives its permits back.
  auto big = out.take_ready();
  ASSERT_EQ(big->held->bytes.size(), 3'000'000u);
  EXPECT_EQ(big->held->permit.count(), kOutboxByteBudget);
  EXPECT_FALSE(outbox.try_send(bytes_of(1)));
  big.reset();
  EXPECT_TRUE(outbox.try_send(bytes_of(1)));
  auto small = out.take_ready();
  EXPECT_FALSE(outbox.try_send_small(bytes_of(1)));
  small.reset();
  EXPECT_TRUE(outbox.try_send_small(bytes_of(1)));
}

TEST(Outbox, AFullAnswerQueueRefusesWithoutWaiting) {
  auto [outbox, out] = Outbox::make(2);
  EXPECT_TRUE(outbox.try_send(text("a")));
  EXPECT_TRUE(outbox.try_send_small(text("b")));
  EXPECT_FALSE(outbox.try_send(text("c")));
  EXPECT_FALSE(outbox.try_send_small(text("c")));
  // The refused answers took no budget with them.
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget - 1);
  EXPECT_EQ(outbox.stats().small_available, kOutboxSmallPlaces - 1);
  out.take_ready();
  EXPECT_TRUE(outbox.try_send(text("c")));
}

TEST(Outbox, CloseRevokedComesAfterTheQueuedAnswersAndDropsEvents) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  ASSERT_TRUE(outbox.try_send(text("a1")));
  ASSERT_TRUE(outbox.try_send(text("a2")));
  ASSERT_EQ(outbox.offer_event(text("e1"), EventClass::Ordinary), Offered::Queued);
  outbox.close_revoked();
  EXPECT_EQ(what(out.take_ready()), "a1");
  EXPECT_EQ(what(out.take_ready()), "a2");
  EXPECT_EQ(what(out.take_ready()), "revoked");
  EXPECT_EQ(outbox.stats().events, 0u);
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget);
  // An answer queued later still goes first.
  ASSERT_TRUE(outbox.try_send(text("a3")));
  EXPECT_EQ(what(out.take_ready()), "a3");
  EXPECT_EQ(what(out.take_ready()), "revoked");
}

TEST(Outbox, AfterTheSessionEndedNothingIsAccepted) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  ASSERT_TRUE(outbox.try_send(text("queued")));
  ASSERT_EQ(outbox.offer_event(text("e"), EventClass::Ordinary), Offered::Queued);
  { auto gone = std::move(out); }
  EXPECT_FALSE(outbox.try_send(text("a")));
  EXPECT_FALSE(outbox.try_send_small(text("a")));
  EXPECT_EQ(outbox.offer_event(text("e"), EventClass::MustSend), Offered::Closed);
  outbox.close_revoked();
  EXPECT_FALSE(outbox.stats().revoked);
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget);
  EXPECT_FALSE(common::testing::run_to_end(outbox.reserve(10)));
  EXPECT_FALSE(common::testing::run_to_end(outbox.reserve_small()));
}

// Runs `work` on `io` as far as it gets without waiting.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> work) {
  auto result = std::make_shared<std::optional<T>>();
  auto body = [](asio::awaitable<T> w, std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
    into->emplace(co_await std::move(w));
  };
  asio::co_spawn(io, body(std::move(work), result), asio::detached);
  io.poll();
  io.restart();
  return result;
}

TEST(Outbox, AReservationWaitsForAPlaceAndItsSlotNeverWaits) {
  asio::io_context io;
  auto [outbox, out] = Outbox::make(1);
  ASSERT_TRUE(outbox.try_send(text("first")));
  auto slot = start(io, outbox.reserve(100));
  EXPECT_FALSE(slot->has_value());
  EXPECT_EQ(what(out.take_ready()), "first");
  io.poll();
  ASSERT_TRUE(slot->has_value());
  ASSERT_TRUE(slot->value().has_value());
  // The place is the slot's: a try finds the queue full.
  EXPECT_FALSE(outbox.try_send(text("x")));
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget - 100);
  auto extra_budget = Budget::make(3);
  auto extra = extra_budget->try_acquire(2);
  std::move(slot->value().value()).send(text("reserved"), std::move(extra));
  EXPECT_EQ(extra_budget->available(), 1u);
  auto item = out.take_ready();
  EXPECT_EQ(what(item), "reserved");
  item.reset();
  // Both the byte permits (100 reserved for a shorter answer) and the extra come back.
  EXPECT_EQ(extra_budget->available(), 3u);
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget);
}

TEST(Outbox, AnUnsentSlotGivesItsPlaceAndBudgetBack) {
  asio::io_context io;
  auto [outbox, out] = Outbox::make(1);
  {
    auto slot = common::testing::run_to_end(outbox.reserve(5000));
    ASSERT_TRUE(slot);
    EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget - 5000);
    EXPECT_FALSE(outbox.try_send(text("x")));
  }
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget);
  EXPECT_TRUE(outbox.try_send(text("x")));
}

TEST(Outbox, AWaitingReservationEndsWithNothingWhenTheSessionEnds) {
  asio::io_context io;
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  ASSERT_TRUE(outbox.try_send(bytes_of(kOutboxByteBudget)));
  auto waiting_bytes = start(io, outbox.reserve(10));
  for (std::size_t i = 0; i < kOutboxSmallPlaces; ++i) ASSERT_TRUE(outbox.try_send_small(text("s")));
  auto waiting_small = start(io, outbox.reserve_small());
  EXPECT_FALSE(waiting_bytes->has_value());
  EXPECT_FALSE(waiting_small->has_value());
  { auto gone = std::move(out); }
  io.poll();
  ASSERT_TRUE(waiting_bytes->has_value());
  EXPECT_FALSE(waiting_bytes->value().has_value());
  ASSERT_TRUE(waiting_small->has_value());
  EXPECT_FALSE(waiting_small->value().has_value());
}

TEST(Outbox, NextWaitsForAnItemAndEndsWhenNoProducerIsLeft) {
  asio::io_context io;
  auto made = Outbox::make(kSessionAnswers);
  auto outbox = std::make_optional(std::move(made.first));
  Outgoing out = std::move(made.second);
  auto got = start(io, out.next());
  EXPECT_FALSE(got->has_value());
  outbox->offer_event(text("ev"), EventClass::Ordinary);
  io.poll();
  io.restart();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(what(**got), "ev");
  auto second = start(io, out.next());
  ASSERT_TRUE(outbox->try_send(text("ans")));
  io.poll();
  io.restart();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(what(**second), "ans");
  // An answer left behind by the last producer is still read, then nothing.
  ASSERT_TRUE(outbox->try_send(text("last")));
  auto third = start(io, out.next());
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ(what(**third), "last");
  auto fourth = start(io, out.next());
  EXPECT_FALSE(fourth->has_value());
  outbox.reset();
  io.poll();
  ASSERT_TRUE(fourth->has_value());
  EXPECT_FALSE(fourth->value().has_value());
}

TEST(Outbox, NextWakesForTheEndsToo) {
  for (const bool revoke : {false, true}) {
    asio::io_context io;
    auto [outbox, out] = Outbox::make(kSessionAnswers);
    auto got = start(io, out.next());
    EXPECT_FALSE(got->has_value());
    if (revoke) {
      outbox.close_revoked();
    } else {
      outbox.offer_event(bytes_of(kLaneBytes + 1), EventClass::MustSend);
    }
    io.poll();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(what(**got), revoke ? "revoked" : "overflowed");
  }
}

// A phone that never reads: its answers are kept, its events are dropped
// once the lane is full, and what it ties up stays within the budgets.
TEST(Outbox, AReaderThatNeverReads) {
  auto [outbox, out] = Outbox::make(kSessionAnswers);
  for (std::size_t i = 0; i < kSessionAnswers; ++i) ASSERT_TRUE(outbox.try_send(bytes_of(20'000, 'A')));
  std::size_t queued = 0;
  std::size_t dropped = 0;
  std::size_t gaps = 0;
  for (int i = 0; i < 20'000; ++i) {
    // The event sink tells of a loss with one gap event once it sees a drop.
    const bool lost = outbox.stats().lost;
    const auto offered = lost ? outbox.offer_event(text("gap"), EventClass::Gap)
                              : outbox.offer_event(bytes_of(4'000, 'e'), EventClass::Ordinary);
    if (lost && offered == Offered::Queued) ++gaps;
    if (offered == Offered::Queued && !lost) ++queued;
    if (offered == Offered::Dropped) ++dropped;
    const auto stats = outbox.stats();
    ASSERT_LE(stats.events, kLaneEvents);
    ASSERT_LE(stats.event_bytes, kLaneBytes);
    ASSERT_EQ(stats.answers, kSessionAnswers);
  }
  EXPECT_GT(queued, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(gaps, 0u);
  // The last drop is followed by exactly one gap before ordinary events
  // queue again; the answers were never touched.
  std::vector<std::string> seen;
  while (auto item = out.take_ready())
    seen.push_back(item->held->bytes.size() == 3 ? "gap" : std::to_string(item->held->bytes.size()));
  ASSERT_GE(seen.size(), kSessionAnswers);
  for (std::size_t i = 0; i < kSessionAnswers; ++i) EXPECT_EQ(seen[i], "20000");
  std::size_t gap_count = 0;
  for (std::size_t i = kSessionAnswers; i < seen.size(); ++i) gap_count += seen[i] == "gap";
  EXPECT_EQ(gap_count, 1u);
  EXPECT_EQ(outbox.stats().bytes_available, kOutboxByteBudget);
}

TEST(Budget, ServesWaitersInTheOrderTheyAsked) {
  asio::io_context io;
  auto budget = Budget::make(10);
  auto held = budget->try_acquire(10);
  auto big = start(io, budget->acquire(8));
  auto small = start(io, budget->acquire(1));
  EXPECT_EQ(budget->waiting(), 2u);
  // Nobody overtakes the line, not even a try that would fit.
  held->release();
  EXPECT_FALSE(budget->try_acquire(1));
  io.poll();
  io.restart();
  ASSERT_TRUE(big->has_value());
  ASSERT_TRUE(small->has_value());
  EXPECT_EQ(budget->available(), 1u);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_FALSE(budget->try_acquire(11));
  EXPECT_FALSE(common::testing::run_to_end(budget->acquire(11)));
  budget->close();
  EXPECT_FALSE(budget->try_acquire(1));
}

}  // namespace
}  // namespace mirbex::tunnel
