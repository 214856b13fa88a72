// One removal per device at a time: a later caller waits for the running
// one and sees its outcome, or nothing when it ended without one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "service_removal.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;

DeviceId removal_device(std::uint8_t b) {
  Bytes32 key{};
  key.fill(b);
  return device_id_of(key);
}

std::optional<RevokeAndRemove> outcome_after(asio::io_context& io, std::shared_ptr<RemovalOutcome> outcome) {
  auto waited = asio::co_spawn(io, outcome->wait(), asio::use_future);
  io.run();
  io.restart();
  return waited.get();
}

TEST(RemovalInFlight, ALaterCallerSeesTheRunningRemovalsOutcome) {
  asio::io_context io;
  auto in_flight = std::make_shared<InFlight>();
  const DeviceId a = removal_device(1);
  std::shared_ptr<RemovalOutcome> waiting;
  {
    InFlight::Taken first = in_flight->take(a);
    ASSERT_TRUE(std::holds_alternative<InFlight::Turn>(first));
    InFlight::Taken second = in_flight->take(a);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RemovalOutcome>>(second));
    waiting = std::get<std::shared_ptr<RemovalOutcome>>(second);
    // Another device is not held up.
    EXPECT_TRUE(std::holds_alternative<InFlight::Turn>(in_flight->take(removal_device(2))));
    EXPECT_EQ(in_flight->size(), 1u);
    std::get<InFlight::Turn>(first).publish(RevokeAndRemove::Notified);
  }
  EXPECT_EQ(in_flight->size(), 0u);
  EXPECT_EQ(outcome_after(io, waiting), RevokeAndRemove::Notified);
  // The next caller runs itself.
  EXPECT_TRUE(std::holds_alternative<InFlight::Turn>(in_flight->take(a)));
}

TEST(RemovalInFlight, ARemovalThatEndsWithoutAnOutcomeLeavesTheWaiterNothing) {
  asio::io_context io;
  auto in_flight = std::make_shared<InFlight>();
  const DeviceId a = removal_device(3);
  std::shared_ptr<RemovalOutcome> waiting;
  {
    InFlight::Taken first = in_flight->take(a);
    waiting = std::get<std::shared_ptr<RemovalOutcome>>(in_flight->take(a));
  }  // failed, or a force removal: nothing published
  EXPECT_EQ(outcome_after(io, waiting), std::nullopt);
  EXPECT_EQ(in_flight->size(), 0u);
}

}  // namespace
}  // namespace mirbex::tunnel
