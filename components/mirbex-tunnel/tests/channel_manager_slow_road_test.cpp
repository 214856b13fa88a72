// A phone that never reads, on the real link through the relay stand-in:
// its session's outbox keeps to its budget (events beyond it are dropped,
// the loss marked), the relay's "slow_consumer" close ends that session
// alone, and another phone's session on the same link is served meanwhile.

#include <gtest/gtest.h>

#include <atomic>

#include "channel_rig.hpp"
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

std::string opened_text(std::uint32_t channel, const DeviceId& device) {
  return R"({"t":"channel.opened","channel":)" + std::to_string(channel) + R"(,"device":")" + device.text() +
         R"(","mode":"session"})";
}

void to_channel(RelaySide& relay, std::uint32_t channel, const Buf& frame) {
  Buf body{0, 0, 0, static_cast<std::uint8_t>(channel)};
  relay.send_frame(3, reference::cat(body, frame));
}

struct SlowRoad {
  std::atomic<bool> go{false};
  std::atomic<bool> echoed{false};
  std::atomic<bool> failed{false};
  std::atomic<int> failed_at{0};
  std::atomic<std::size_t> slow_frames{0};
};

// The next data frame to `channel`; frames to the slow phone are counted
// and dropped (it never reads them), control requests answered.
std::optional<std::vector<std::uint8_t>> frame_to(RelaySide& relay, SlowRoad& road, std::uint32_t channel,
                                                  std::uint32_t slow) {
  for (;;) {
    auto raw = relay.recv_raw();
    if (!raw) return std::nullopt;
    if (raw->size() >= 5 && (*raw)[0] == 3) {
      const auto to = static_cast<std::uint8_t>((*raw)[4]);
      if (to == channel) return std::vector<std::uint8_t>(raw->begin() + 5, raw->end());
      if (to == slow) road.slow_frames.fetch_add(1);
      continue;
    }
    auto text = relay.open_ctl(*raw);
    if (!text) continue;
    auto request = Json::parse(*text, nullptr, false);
    if (request.is_discarded()) return std::nullopt;
    if (request.value("t", "") == "channel.close") continue;
    relay.send_ctl(RelaySide::ok(request));
  }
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

  // The slow phone's session: its handshake and one message, then it reads nothing.
  relay.send_ctl(opened_text(51, slow.id()));
  to_channel(relay, 51, slow.hs1(desktop));
  auto hs2 = frame_to(relay, road, 51, 0);
  if (!hs2 || !slow.hs2(*hs2)) return fail(3);
  to_channel(relay, 51, slow.record(Buf{0, 'g', 'o'}));

  // Another phone on the same link is served meanwhile.
  relay.send_ctl(opened_text(52, quick.id()));
  to_channel(relay, 52, quick.hs1(desktop));
  auto qhs2 = frame_to(relay, road, 52, 51);
  if (!qhs2 || !quick.hs2(*qhs2)) return fail(4);
  to_channel(relay, 52, quick.record(Buf{0, 'h', 'i'}));
  auto echo = frame_to(relay, road, 52, 51);
  if (!echo || quick.open(*echo) != Buf({0, 'h', 'i'})) return fail(5);
  road.echoed = true;

  // The relay gives up on the slow phone; the quick one closes its channel.
  relay.send_ctl(R"({"t":"channel.closed","channel":51,"reason":"slow_consumer"})");
  relay.send_ctl(R"({"t":"channel.closed","channel":52,"reason":"peer_closed"})");
  relay.answer_requests([&](const Json& request) {
    if (request.value("t", "") == "channel.close") return std::string();
    return RelaySide::ok(request);
  });
}

TEST(ChannelManagerSlowRoad, APhoneThatNeverReadsIsHeldToItsBudgetAndCutOffAlone) {
  PhoneStandIn slow;
  PhoneStandIn quick;
  auto handler = std::make_shared<FloodingHandler>(slow.id());
  SlowRoad road;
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
    ASSERT_TRUE(fx.run(fx.registry().add_pending(phone->public_key(), "Phone", "Phone", "ios", "1.0")));
    fx.sql("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?", phone->id().text());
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

}  // namespace
}  // namespace mirbex::tunnel
