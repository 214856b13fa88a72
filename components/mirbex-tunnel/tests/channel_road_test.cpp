// The channel manager as the supervisor's sink, through the relay
// stand-in: the relay opens a channel from a phone stand-in, carries its
// handshake and records, and the first message reaches the session.

#include <gtest/gtest.h>

#include <atomic>

#include "channel_rig.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using testing::PhoneStandIn;
using testing::RelaySide;

TEST(ChannelRoad, AKnownDeviceOpensAChannelThroughTheRelayAndItsFirstMessageReachesTheSession) {
  auto handler = std::make_shared<testing::EchoHandler>();
  auto phone = std::make_shared<PhoneStandIn>();
  std::shared_ptr<const DesktopIdentity> desktop;
  std::mutex mutex;
  std::atomic<bool> desktop_known{false};
  std::atomic<bool> echoed{false};
  std::vector<std::string> closes;  // of the roster road: none expected

  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    // The roster declaration first.
    auto answer = [&](const std::string& text) {
      auto request = Json::parse(text, nullptr, false);
      if (request.is_discarded()) return;
      if (request.value("t", "") == "channel.close") {
        std::lock_guard hold(mutex);
        closes.push_back(request.dump());
        return;
      }
      relay.send_ctl(RelaySide::ok(request));
    };
    auto declared = relay.recv_ctl();
    if (!declared) return;
    answer(*declared);
    if (!common::testing::wait_until([&] { return desktop_known.load(); })) return;
    // The phone opens a channel and makes its handshake.
    const std::uint32_t channel = 9;
    auto send = [&](const Buf& frame) {
      Buf body{0, 0, 0, static_cast<std::uint8_t>(channel)};
      relay.send_frame(3, reference::cat(body, frame));
    };
    // The next data frame of the channel; other frames' requests answered.
    auto next = [&]() -> std::optional<std::vector<std::uint8_t>> {
      for (;;) {
        auto raw = relay.recv_raw();
        if (!raw) return std::nullopt;
        if (raw->size() >= 5 && (*raw)[0] == 3 && (*raw)[4] == static_cast<char>(channel))
          return std::vector<std::uint8_t>(raw->begin() + 5, raw->end());
        if (raw->empty() || (*raw)[0] != 2) continue;
        // A control message: the stand-in's transport opens it in recv_ctl
        // only, so the rest of this road takes no further requests.
        return std::nullopt;
      }
    };
    relay.send_ctl(R"({"t":"channel.opened","channel":9,"device":")" + phone->id().text() +
                   R"(","mode":"session"})");
    send(phone->hs1(desktop->public_key));
    auto hs2 = next();
    if (!hs2 || phone->hs2(*hs2) != Buf({0, 0, 1, 0, 1, 0, 1})) return;
    send(phone->record(Buf{0, 'h', 'e', 'l', 'l', 'o'}));
    auto echo = next();
    if (!echo || phone->open(*echo) != Buf({0, 'h', 'e', 'l', 'l', 'o'})) return;
    echoed = true;
    relay.send_ctl(R"({"t":"channel.closed","channel":9,"reason":"peer_closed"})");
    relay.answer_requests([&](const Json& request) {
      if (request.value("t", "") == "channel.close") return std::string();
      return RelaySide::ok(request);
    });
  };

  testing::SupervisorOptions options;
  options.relay = script;
  options.sessions = handler;
  testing::SupervisorFixture fx(options);
  fx.enable();
  desktop = fx.desktop();
  ASSERT_TRUE(fx.run(fx.registry().add_pending(phone->public_key(), "Phone", "Phone", "ios", "1.0")));
  fx.sql("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?", phone->id().text());
  fx.start();
  desktop_known = true;
  ASSERT_TRUE(common::testing::wait_until([&] { return echoed.load(); }));
  ASSERT_EQ(handler->messages().size(), 1u);
  EXPECT_EQ(handler->messages()[0], (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(handler->peers().size(), 1u);
  EXPECT_EQ(handler->peers()[0].channel, 9u);
  // The phone closed its channel: the session ends with it.
  ASSERT_TRUE(common::testing::wait_until([&] { return fx.channel_manager().open_channels() == 0; }));
  EXPECT_FALSE(fx.channel_manager().has_session(phone->id()));
  EXPECT_TRUE(common::testing::wait_until([&] { return handler->ends() == 1; }));
  fx.stop();
  std::lock_guard hold(mutex);
  EXPECT_TRUE(closes.empty());
}

}  // namespace
}  // namespace mirbex::tunnel
