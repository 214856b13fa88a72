// The channel manager as the supervisor's sink, through the relay
// stand-in: the relay opens a channel from a phone stand-in, carries its
// handshake and records, and a message of 1 byte, 64 KiB or 1 MiB reaches
// the session and comes back whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "channel_rig.hpp"
#include "phone_road.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using testing::PhoneStandIn;
using testing::RelaySide;

// The phone's records of one message: pieces of at most 65,518 bytes, each
// but the last flagged "more" (written here apart from the desktop's own
// splitting).
std::vector<Buf> phone_records(const Buf& message) {
  constexpr std::size_t kPiece = 65'518;
  std::vector<Buf> out;
  for (std::size_t at = 0; at < message.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, message.size() - at);
    Buf record{static_cast<std::uint8_t>(at + n < message.size() ? 1 : 0)};
    record.insert(record.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                  message.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(record));
  }
  return out;
}

class ChannelRoad : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChannelRoad, AKnownDeviceOpensAChannelThroughTheRelayAndItsMessageComesBackWhole) {
  const std::size_t size = GetParam();
  Buf message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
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
    testing::LinkReader link(relay);
    link.on_request = [&](const std::string&, const Json& request) {
      if (request.value("t", "") == "channel.close") {
        std::lock_guard hold(mutex);
        closes.push_back(request.dump());
      }
      return false;
    };
    testing::PhoneSession session(link, 9, Buf(phone->key.bytes().begin(), phone->key.bytes().end()),
                                  phone->id());
    const Buf key(desktop->public_key.begin(), desktop->public_key.end());
    if (session.open(key) != Buf({0, 0, 1, 0, 1, 0, 1})) return;
    for (const auto& record : phone_records(message)) session.send_record(record);
    // The echo, reassembled from its records.
    Buf echo;
    for (;;) {
      auto plain = session.next();
      if (!plain || plain->empty() || (*plain)[0] > 1) return;
      echo.insert(echo.end(), plain->begin() + 1, plain->end());
      if ((*plain)[0] == 0) break;
    }
    if (echo != message) return;
    echoed = true;
    session.close();
    link.drain();
  };

  testing::SupervisorOptions options;
  options.relay = script;
  options.sessions = handler;
  testing::SupervisorFixture fx(options);
  fx.enable();
  desktop = fx.desktop();
  fx.add_key(phone->public_key());
  fx.start();
  desktop_known = true;
  ASSERT_TRUE(common::testing::wait_until([&] { return echoed.load(); }));
  ASSERT_EQ(handler->messages().size(), 1u);
  EXPECT_TRUE(handler->messages()[0] == std::vector<std::uint8_t>(message.begin(), message.end()));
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

INSTANTIATE_TEST_SUITE_P(Sizes, ChannelRoad,
                         ::testing::Values(std::size_t{1}, std::size_t{65'536}, std::size_t{1'048'576}),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

}  // namespace
}  // namespace mirbex::tunnel
