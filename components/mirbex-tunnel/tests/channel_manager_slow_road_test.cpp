// A phone that never reads, on the real link through the relay stand-in:
// its session's outbox keeps to its budget (events beyond it are dropped,
// the loss marked), the relay's close ("slow_consumer", or "quota_bytes"
// once its byte quota for the phone is used up) ends that session alone,
// and another phone's session on the same link is served meanwhile.

#include <gtest/gtest.h>

#include <atomic>

#include "channel_rig.hpp"
#include "phone_road.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using testing::PhoneStandIn;
using testing::RelaySide;

constexpr std::size_t kFloodEvents = 4000;
constexpr std::size_t kEventBytes = 1024;
constexpr std::size_t kOutboxBudget = 2 * 1024 * 1024;

// The slow phone's session is flooded with events at its first message;
// every other session echoes.
class FloodingHandler final : public SessionHandler {
 public:
  explicit FloodingHandler(DeviceId slow) : slow_(slow) {}

  class Session final : public Conversation {
   public:
    Session(FloodingHandler& owner, Outbox outbox, bool slow)
        : owner_(owner), outbox_(std::move(outbox)), slow_(slow) {}
    std::optional<std::string> on_message(std::vector<std::uint8_t> message) override {
      if (!slow_) {
        (void)outbox_.try_send(std::move(message));
        return std::nullopt;
      }
      for (std::size_t i = 0; i < kFloodEvents; ++i) {
        const auto offered =
            outbox_.offer_event(std::vector<std::uint8_t>(kEventBytes, 'e'), EventClass::Ordinary);
        if (offered == Offered::Queued) owner_.queued.fetch_add(1);
        if (offered == Offered::Dropped) owner_.dropped.fetch_add(1);
      }
      const auto stats = outbox_.stats();
      owner_.held_bytes = stats.event_bytes;
      owner_.lost = stats.lost;
      owner_.flooded = true;
      return std::nullopt;
    }
    void on_end() override {
      if (slow_) owner_.slow_ended.fetch_add(1);
    }
    void on_revoked() override {}

   private:
    FloodingHandler& owner_;
    Outbox outbox_;
    bool slow_;
  };

  std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device&, Outbox outbox) override {
    return std::make_unique<Session>(*this, std::move(outbox), peer.device == slow_);
  }
  void device_revoked(const DeviceId&) override {}

  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<bool> lost{false};
  std::atomic<bool> flooded{false};
  std::atomic<int> slow_ended{0};

 private:
  DeviceId slow_;
};

struct SlowRoad {
  std::string reason;  // the relay's close of the slow phone's channel
  std::atomic<bool> go{false};
  std::atomic<bool> echoed{false};
  std::atomic<bool> failed{false};
  std::atomic<int> failed_at{0};
  std::atomic<std::size_t> slow_frames{0};
};

// A phone's session over the link, with the key of `phone`.
testing::PhoneSession session_of(testing::LinkReader& link, std::uint32_t channel,
                                 const PhoneStandIn& phone) {
  return testing::PhoneSession(link, channel, Buf(phone.key.bytes().begin(), phone.key.bytes().end()),
                               phone.id());
}

void slow_road(RelaySide& relay, SlowRoad& road, PhoneStandIn& slow, PhoneStandIn& quick,
               const Bytes32& desktop) {
  auto fail = [&](int at) {
    road.failed_at = at;
    road.failed = true;
  };
  auto declared = relay.recv_ctl();
  if (!declared) return fail(1);
  relay.send_ctl(RelaySide::ok(Json::parse(*declared, nullptr, false)));
  if (!common::testing::wait_until([&] { return road.go.load(); })) return fail(2);
  // Frames to the slow phone are counted and dropped: it never reads them.
  testing::LinkReader link(relay);
  link.on_other = [&](std::uint32_t channel) {
    if (channel == 51) road.slow_frames.fetch_add(1);
  };
  const Buf key(desktop.begin(), desktop.end());

  // The slow phone's session: its handshake and one message, then it reads nothing.
  auto slow_session = session_of(link, 51, slow);
  if (!slow_session.open(key, 0x51)) return fail(3);
  slow_session.send("go");

  // Another phone on the same link is served meanwhile.
  auto quick_session = session_of(link, 52, quick);
  if (!quick_session.open(key, 0x52)) return fail(4);
  quick_session.send("hi");
  if (quick_session.next() != std::string("\0hi", 3)) return fail(5);
  road.echoed = true;

  // The relay gives up on the slow phone; the quick one closes its channel.
  relay.send_ctl(testing::channel_closed(51, road.reason));
  quick_session.close();
  link.on_other = nullptr;
  link.drain();
}

class ChannelManagerSlowRoad : public ::testing::TestWithParam<std::string> {};

TEST_P(ChannelManagerSlowRoad, APhoneThatNeverReadsIsHeldToItsBudgetAndCutOffAlone) {
  PhoneStandIn slow;
  PhoneStandIn quick;
  auto handler = std::make_shared<FloodingHandler>(slow.id());
  SlowRoad road;
  road.reason = GetParam();
  std::shared_ptr<const DesktopIdentity> desktop;
  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    slow_road(relay, road, slow, quick, desktop->public_key);
  };
  testing::SupervisorOptions options;
  options.relay = script;
  options.sessions = handler;
  testing::SupervisorFixture fx(options);
  fx.enable();
  desktop = fx.desktop();
  for (const PhoneStandIn* phone : {&slow, &quick}) {
    fx.add_key(phone->public_key());
  }
  fx.start();
  road.go = true;

  ASSERT_TRUE(common::testing::wait_until([&] { return road.echoed.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at.load();
  ASSERT_TRUE(handler->flooded.load());
  // The outbox kept to its budget: what did not fit was dropped, the loss marked.
  EXPECT_GT(handler->queued.load(), 0u);
  EXPECT_GT(handler->dropped.load(), 0u);
  EXPECT_EQ(handler->queued.load() + handler->dropped.load(), kFloodEvents);
  EXPECT_LE(handler->held_bytes.load(), kOutboxBudget);
  EXPECT_TRUE(handler->lost.load());
  // The relay's close ended the slow session; every channel is gone.
  EXPECT_TRUE(common::testing::wait_until([&] { return handler->slow_ended.load() == 1; }));
  EXPECT_TRUE(common::testing::wait_until([&] { return fx.channel_manager().open_channels() == 0; }));
  EXPECT_LE(road.slow_frames.load() * kEventBytes, kOutboxBudget + 64 * 1024);
  fx.stop();
}

// The relay's two ways of giving up on a phone that does not keep up.
INSTANTIATE_TEST_SUITE_P(RelayCloses, ChannelManagerSlowRoad,
                         ::testing::Values("slow_consumer", "quota_bytes"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mirbex::tunnel
