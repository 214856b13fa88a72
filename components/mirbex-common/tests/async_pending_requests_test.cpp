// The table of requests waiting for their answers by id.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/pending_requests.hpp"

using namespace mirbex::common::async;

namespace {

// What a waiter gets: the answer, or the failure's text.
struct Outcome {
  bool ok = false;
  std::string text;
};

using Reply = std::shared_ptr<Oneshot<Outcome>::Sender>;
using Table = PendingRequests<int, Reply, std::string>;

// A request as a connection makes it: registered, then waiting on its slot.
struct Waiter {
  Oneshot<Outcome>::Receiver rx;
  std::optional<std::string> refused;  // the end's reason, when add failed
};

Waiter register_request(Table& table, int id) {
  auto [tx, rx] = Oneshot<Outcome>::make();
  Waiter waiter{std::move(rx), std::nullopt};
  auto added = table.add(id, std::make_shared<Oneshot<Outcome>::Sender>(std::move(tx)));
  if (!added.has_value()) waiter.refused = added.error();
  return waiter;
}

// The reader's part: the answer goes to the request with its id.
bool answer(Table& table, int id, Outcome outcome) {
  auto reply = table.take(id);
  if (!reply.has_value()) return false;
  (*reply)->send(std::move(outcome));
  return true;
}

TEST(PendingRequestsTest, AnAnswerOrAnErrorReachesTheRequestWithItsId) {
  Table table;
  auto first = register_request(table, 1);
  auto second = register_request(table, 2);
  EXPECT_TRUE(answer(table, 2, Outcome{false, "Method not found"}));
  EXPECT_TRUE(answer(table, 1, Outcome{true, "result"}));
  const auto got_first = first.rx.try_recv();
  const auto got_second = second.rx.try_recv();
  ASSERT_TRUE(got_first.has_value());
  ASSERT_TRUE(got_second.has_value());
  EXPECT_TRUE(got_first->ok);
  EXPECT_EQ(got_first->text, "result");
  EXPECT_FALSE(got_second->ok);
  EXPECT_EQ(got_second->text, "Method not found");
  EXPECT_EQ(table.size(), 0u);
  // A second answer under a used id finds nobody.
  EXPECT_FALSE(answer(table, 1, Outcome{true, "again"}));
}

TEST(PendingRequestsTest, AnAnswerToAnUnknownIdIsLeftToTheCallerAndDisturbsNobody) {
  Table table;
  auto waiting = register_request(table, 7);
  EXPECT_FALSE(answer(table, 8, Outcome{true, "stray"}));
  EXPECT_FALSE(waiting.rx.try_recv().has_value());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(answer(table, 7, Outcome{true, "mine"}));
  EXPECT_EQ(waiting.rx.try_recv()->text, "mine");
}

// A waiter that gives up (its deadline passed, or it was cancelled) forgets
// its entry: the late answer then finds nobody, and a request registered
// under the same id after it is not forgotten with it.
TEST(PendingRequestsTest, AWaiterThatLeavesForgetsOnlyItsOwnEntry) {
  Table table;
  auto timed_out = register_request(table, 3);
  table.forget(3);
  EXPECT_FALSE(answer(table, 3, Outcome{true, "late"}));

  auto cancelled = register_request(table, 4);
  auto [tx, rx] = Oneshot<Outcome>::make();
  auto newer = std::make_shared<Oneshot<Outcome>::Sender>(std::move(tx));
  auto displaced = table.add(4, newer);
  ASSERT_TRUE(displaced.has_value());
  ASSERT_TRUE(displaced->has_value());  // the first request under 4, handed back
  const Reply first_reply = **displaced;
  table.forget_if(4, [&](const Reply& waiting) { return waiting == first_reply; });
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(answer(table, 4, Outcome{true, "for the newer"}));
  EXPECT_EQ(rx.try_recv()->text, "for the newer");
  EXPECT_FALSE(cancelled.rx.try_recv().has_value());
}

TEST(PendingRequestsTest, TheEndFailsEveryWaitingRequestAndRefusesLaterOnesWithTheFirstReason) {
  Table table;
  std::vector<Waiter> waiters;
  for (int id = 0; id < 3; ++id) waiters.push_back(register_request(table, id));
  const auto ended = table.end("the agent closed its output");
  ASSERT_EQ(ended.size(), 3u);
  for (const auto& [id, reply] : ended) reply->send(Outcome{false, "ended"});
  for (auto& waiter : waiters) EXPECT_EQ(waiter.rx.try_recv()->text, "ended");
  EXPECT_TRUE(table.end("a later reason").empty());
  const auto late = register_request(table, 9);
  EXPECT_EQ(late.refused, std::optional<std::string>("the agent closed its output"));
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingRequestsTest, TakeAllEmptiesTheTableButLetsLaterRequestsIn) {
  Table table;
  auto before = register_request(table, 1);
  EXPECT_EQ(table.take_all().size(), 1u);
  auto after = register_request(table, 2);
  EXPECT_FALSE(after.refused.has_value());
  EXPECT_TRUE(answer(table, 2, Outcome{true, "ok"}));
}

TEST(PendingRequestsTest, ManyRequestsInFlightEachGetTheirOwnAnswer) {
  Table table;
  constexpr int kRequests = 1000;
  std::vector<Waiter> waiters;
  waiters.reserve(kRequests);
  for (int id = 0; id < kRequests; ++id) waiters.push_back(register_request(table, id));
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kRequests));
  // Answered out of order: odd ids from the top, then even ids.
  for (int id = kRequests - 1; id >= 0; id -= 2)
    ASSERT_TRUE(answer(table, id, Outcome{true, std::to_string(id)}));
  for (int id = 0; id < kRequests; id += 2) ASSERT_TRUE(answer(table, id, Outcome{true, std::to_string(id)}));
  for (int id = 0; id < kRequests; ++id) {
    const auto got = waiters[static_cast<std::size_t>(id)].rx.try_recv();
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->text, std::to_string(id));
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
