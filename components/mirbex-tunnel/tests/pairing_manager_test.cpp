// The pairing window served on the channel manager: pair channels run in
// the manager's channel tasks and take their handshake tokens from the
// manager's one limiter, which session channels share.

#include <gtest/gtest.h>

#include "channel_rig.hpp"
#include "mirbex/tunnel/pairing/connect.hpp"
#include "pairing_support.hpp"

namespace mirbex::tunnel::testing {
namespace {

using Kind = PairingPhase::Kind;

// The channel rig with a pairing window installed as its pair handler.
class ManagedPairing {
 public:
  ManagedPairing() {
    auto wall = [] { return kPairWall; };
    identity_ = std::make_shared<IdentityStore>(rig.db().repo(), channel_rig_key(), wall);
    EXPECT_TRUE(rig.run(identity_->enable()));
    link_ = std::make_shared<FakePairingLink>(rig.relay());
    PairingDeps deps;
    deps.link = link_;
    deps.registry = rig.manager().registry();
    deps.identity = identity_;
    deps.relay_tag = {1, 2, 3, 4};
    deps.executor = executor_of(rig);
    deps.clock = pairing_clock_;
    deps.now_ms = wall;
    // No admission of its own: served on the manager, a pair channel takes
    // its token from the manager's limiter.
    pairing = Pairing::create(std::move(deps));
    EXPECT_TRUE(rig.pairs().fulfil(pairing_handler(pairing)));
  }
  ~ManagedPairing() {
    if (pairing) rig.run(pairing->shutdown(std::chrono::milliseconds(2000)));
  }

  // Opens a window; the phone reaches the desktop key the manager answers with.
  QrFields open_window() {
    auto started = rig.spawn(pairing->start());
    EXPECT_TRUE(
        rig.wait([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto got = started.get();
    EXPECT_TRUE(got);
    auto qr = read_qr(got ? got->qr_text() : std::string());
    EXPECT_TRUE(qr);
    QrFields out = qr.value_or(QrFields{});
    out.desktop_public.assign(rig.desktop_key().begin(), rig.desktop_key().end());
    return out;
  }
  void put(ChannelInputSender& tx, const reference::Buf& frame) { ChannelRig::send(tx, frame); }
  bool wait_phase(Kind kind) {
    return rig.wait([&] { return pairing->phase().kind == kind; });
  }

  ChannelRig rig;
  std::shared_ptr<Pairing> pairing;

 private:
  static boost::asio::any_io_executor executor_of(ChannelRig& rig) {
    return rig.run([]() -> boost::asio::awaitable<boost::asio::any_io_executor> {
      co_return co_await boost::asio::this_coro::executor;
    }());
  }

  std::shared_ptr<IdentityStore> identity_;
  std::shared_ptr<FakePairingLink> link_;
  std::shared_ptr<StepClock> pairing_clock_ = std::make_shared<StepClock>();
};

TEST(ManagedPairing, APhoneAsksToPairOnAChannelTheManagerOpened) {
  ManagedPairing m;
  const QrFields qr = m.open_window();
  PairingPhone phone(20);
  auto tx = m.rig.open(10, phone.device(), true);
  m.put(tx, phone.hs1(qr));
  auto hs2 = m.rig.next_data(10);
  ASSERT_TRUE(hs2);
  ASSERT_TRUE(phone.hs2(*hs2));
  m.put(tx, phone.record(request_text(1, "pair.request", pair_params())));
  auto pending = m.rig.next_data(10);
  ASSERT_TRUE(pending);
  EXPECT_EQ(answer_of(phone, *pending),
            Json::parse(R"({"id":1,"ok":true,"r":{"confirm_timeout_s":120,"state":"pending"},"t":"res"})"));
  ASSERT_TRUE(m.wait_phase(Kind::AwaitingCode));
  EXPECT_EQ(m.pairing->phase().device_name, "Pixel");
  // Pair channels keep no entry in the session table.
  EXPECT_EQ(m.rig.manager().open_channels(), 0u);
}

// Eight phones try at once: the limiter's five tokens go to five of them,
// the other three are closed before any key operation, and a session
// channel finds the same limiter empty.
TEST(ManagedPairing, ABurstOfPairingAttemptsIsHeldByTheSharedLimiter) {
  ManagedPairing m;
  const QrFields qr = m.open_window();
  std::vector<std::unique_ptr<PairingPhone>> phones;
  std::vector<ChannelInputSender> inputs;
  for (std::uint8_t i = 0; i < 8; ++i) {
    phones.push_back(std::make_unique<PairingPhone>(static_cast<std::uint8_t>(30 + i)));
    inputs.push_back(m.rig.open(100 + i, phones.back()->device(), true));
  }
  for (std::size_t i = 0; i < phones.size(); ++i) m.put(inputs[i], phones[i]->hs1(qr));
  int answered = 0;
  int refused = 0;
  ASSERT_TRUE(m.rig.wait([&] {
    answered = 0;
    refused = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
      if (m.rig.data_count(100 + i) > 0) ++answered;
      if (!m.rig.closes(100 + i).empty()) ++refused;
    }
    return answered + refused == 8;
  }));
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(refused, 3);
  for (std::uint32_t i = 0; i < 8; ++i) {
    const auto closes = m.rig.closes(100 + i);
    if (!closes.empty()) {
      EXPECT_EQ(closes, std::vector<std::string>{"handshake_failed"}) << i;
    }
  }
  EXPECT_LT(m.rig.manager().handshake_limiter()->tokens(), 1.0);

  PhoneStandIn device;
  m.rig.add_device(device);
  auto session = m.rig.open(200, device.id());
  ChannelRig::send(session, device.hs1(m.rig.desktop_key()));
  EXPECT_EQ(m.rig.close_of(200), "handshake_failed");
  EXPECT_EQ(m.rig.data_count(200), 0u);
}

// A phone that goes away after its handshake leaves the window open for
// the next one.
TEST(ManagedPairing, APhoneGoneMidHandshakeLeavesTheWindowOpen) {
  ManagedPairing m;
  const QrFields qr = m.open_window();
  PairingPhone gone(40);
  {
    auto tx = m.rig.open(10, gone.device(), true);
    m.put(tx, gone.hs1(qr));
    auto hs2 = m.rig.next_data(10);
    ASSERT_TRUE(hs2);
    ASSERT_TRUE(gone.hs2(*hs2));
    ChannelRig::peer_closed(tx, ClosedReason::PeerGone);
  }
  // The window is untouched by it.
  EXPECT_EQ(m.pairing->phase().kind, Kind::Open);
  PairingPhone next(41);
  auto tx = m.rig.open(11, next.device(), true);
  m.put(tx, next.hs1(qr));
  auto hs2 = m.rig.next_data(11);
  ASSERT_TRUE(hs2);
  ASSERT_TRUE(next.hs2(*hs2));
  m.put(tx, next.record(request_text(1, "pair.request", pair_params("Next"))));
  ASSERT_TRUE(m.rig.next_data(11));
  ASSERT_TRUE(m.wait_phase(Kind::AwaitingCode));
  EXPECT_EQ(m.pairing->phase().device_name, "Next");
}

TEST(ManagedPairing, APairChannelAfterThePairingIsGoneIsClosed) {
  ManagedPairing m;
  m.rig.run(m.pairing->shutdown(std::chrono::milliseconds(2000)));
  std::weak_ptr<Pairing> weak = m.pairing;
  m.pairing.reset();
  ASSERT_TRUE(weak.expired());
  PairingPhone phone(50);
  auto tx = m.rig.open(10, phone.device(), true);
  EXPECT_EQ(m.rig.close_of(10), "pairing_closed");
}

}  // namespace
}  // namespace mirbex::tunnel::testing
