// Per-device standing: seats, work, revocation and the answer budget.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/rpc/standing.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using testing::device_n;

boost::asio::awaitable<void> wait_revoked(std::shared_ptr<Standing> s, SessionKey key, std::uint32_t id,
                                          std::shared_ptr<bool> done) {
  co_await s->revoked_for(key, id);
  *done = true;
}

boost::asio::awaitable<void> take_permits(std::shared_ptr<Budget> b, std::size_t n,
                                          std::optional<Permit>* out) {
  *out = co_await b->acquire(n);
}

TEST(RpcStanding, FourSeatsAndSixtyFourWorks) {
  auto devices = std::make_shared<Devices>();
  const DeviceId d = device_n(1);
  std::vector<Devices::Taken> seats;
  for (int i = 0; i < 4; ++i) {
    auto t = devices->take_seat(d);
    ASSERT_TRUE(t);
    seats.push_back(std::move(*t));
  }
  EXPECT_EQ(devices->take_seat(d).error(), Devices::NoSeat::Full);
  seats.pop_back();
  auto again = devices->take_seat(d);
  ASSERT_TRUE(again);
  std::vector<std::shared_ptr<Work>> works;
  for (int i = 0; i < 64; ++i) {
    works.push_back(devices->work(d));
    ASSERT_NE(works.back(), nullptr);
  }
  EXPECT_EQ(devices->work(d), nullptr);
  works.pop_back();
  EXPECT_NE(devices->work(d), nullptr);
  EXPECT_EQ(devices->work(device_n(2)), nullptr);  // no presence
}

TEST(RpcStanding, RevokedPresenceStaysWhileABudgetIsHeldThenStartsAfresh) {
  auto devices = std::make_shared<Devices>();
  const DeviceId d = device_n(3);
  auto taken = devices->take_seat(d);
  ASSERT_TRUE(taken);
  auto work = devices->work(d);
  auto budget = work->answer_budget();
  ASSERT_NE(budget, nullptr);
  boost::asio::io_context io;
  std::optional<Permit> permits;
  boost::asio::co_spawn(io, take_permits(budget, 513, &permits), boost::asio::detached);
  io.run();
  ASSERT_TRUE(permits);
  EXPECT_EQ(permits->count(), 513u);
  EXPECT_EQ(budget->available(), kAnswerBudget - 513);
  budget.reset();
  EXPECT_TRUE(devices->revoke(d));
  *taken = Devices::Taken{};
  work.reset();
  EXPECT_TRUE(devices->counts(d).has_value());  // the permits still hold the budget
  EXPECT_EQ(devices->take_seat(d).error(), Devices::NoSeat::Revoked);
  permits.reset();
  auto fresh = devices->take_seat(d);  // the sweep removed the old presence
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->standing->value().is_active());
}

TEST(RpcStanding, ForgettingCallIsNotCoveredOthersAre) {
  auto s = std::make_shared<Standing>();
  const SessionKey key{77};
  boost::asio::io_context io;
  auto own = std::make_shared<bool>(false);
  auto other_id = std::make_shared<bool>(false);
  auto other_key = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, wait_revoked(s, key, 5, own), boost::asio::detached);
  boost::asio::co_spawn(io, wait_revoked(s, key, 6, other_id), boost::asio::detached);
  boost::asio::co_spawn(io, wait_revoked(s, SessionKey{78}, 5, other_key), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(*own || *other_id || *other_key);
  EXPECT_TRUE(s->forget_if_active(key, 5));
  EXPECT_FALSE(s->forget_if_active(key, 6));
  io.poll();
  EXPECT_FALSE(*own);
  EXPECT_TRUE(*other_id);
  EXPECT_TRUE(*other_key);
  s->set(Revocation::revoked());
  io.poll();
  EXPECT_TRUE(*own);
}

TEST(RpcStanding, SessionKeysRise) {
  const auto a = SessionKey::fresh();
  const auto b = SessionKey::fresh();
  EXPECT_GE(a.value, 1u);
  EXPECT_EQ(b.value, a.value + 1);
}

TEST(RpcStanding, ReportFullWarnsOncePerMinute) {
  common::testing::LogCapture log("mirbex_tunnel::rpc", spdlog::level::debug);
  const DeviceId d = device_n(9);
  const auto t0 = std::chrono::steady_clock::now();
  report_full(d, t0);
  report_full(d, t0 + std::chrono::seconds(59));
  report_full(d, t0 + std::chrono::seconds(60));
  const std::string msg = "a device has as much work under way as it may have; refusing more";
  EXPECT_EQ(log.count("warning " + msg), 2);
  EXPECT_EQ(log.count("debug " + msg), 1);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
