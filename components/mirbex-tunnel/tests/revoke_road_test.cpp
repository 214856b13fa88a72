// A phone's whole road through the real supervisor, the TLS relay stand-in,
// the channel manager and the pairing window served on it: it pairs by the
// typed code, opens a session, is revoked from the desktop and told so in
// its session, and its acknowledgement takes it out of the roster. And
// every device revoked while a phone waits in the pairing prompt.

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/tunnel/pairing/connect.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/revoke.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "pairing_support.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using testing::PairingPhone;
using testing::QrFields;
using testing::RelaySide;

// Keeps what each session is told.
class KeepingHandler final : public SessionHandler {
 public:
  class Kept final : public Conversation {
   public:
    explicit Kept(KeepingHandler& owner) : owner_(owner) {}
    std::optional<std::string> on_message(std::vector<std::uint8_t>) override {
      owner_.messages.fetch_add(1);
      return std::nullopt;
    }
    void on_end() override { owner_.ends.fetch_add(1); }
    void on_revoked() override { owner_.revoked.fetch_add(1); }

   private:
    KeepingHandler& owner_;
  };
  std::unique_ptr<Conversation> open(const SessionPeer&, const Device&, Outbox) override {
    return std::make_unique<Kept>(*this);
  }
  void device_revoked(const DeviceId&) override { told.fetch_add(1); }
  std::atomic<int> messages{0};
  std::atomic<int> ends{0};
  std::atomic<int> revoked{0};
  std::atomic<int> told{0};
};

// The manager's observer, handed on to the revoker once it is there.
class LateObserver final : public NoticeObserver {
 public:
  void set(std::shared_ptr<NoticeObserver> target) {
    std::lock_guard hold(mutex_);
    target_ = std::move(target);
  }
  void close_sent(const DeviceId& device) override {
    if (auto t = get()) t->close_sent(device);
  }
  void acknowledged(const DeviceId& device) override {
    if (auto t = get()) t->acknowledged(device);
  }

 private:
  std::shared_ptr<NoticeObserver> get() {
    std::lock_guard hold(mutex_);
    return target_;
  }
  std::mutex mutex_;
  std::shared_ptr<NoticeObserver> target_;
};

// The manager's session handler, the dispatcher once it is there.
class LateSessions final : public SessionHandler {
 public:
  void set(std::shared_ptr<SessionHandler> target) {
    std::lock_guard hold(mutex_);
    target_ = std::move(target);
  }
  std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device& device, Outbox outbox) override {
    return get()->open(peer, device, std::move(outbox));
  }
  void device_revoked(const DeviceId& device) override {
    if (auto t = get()) t->device_revoked(device);
  }

 private:
  std::shared_ptr<SessionHandler> get() {
    std::lock_guard hold(mutex_);
    return target_;
  }
  std::mutex mutex_;
  std::shared_ptr<SessionHandler> target_;
};

// What the relay saw and what the test hands the relay's script.
struct Road {
  std::mutex mutex;
  std::vector<std::string> declarations;  // "devices.set" texts
  std::optional<QrFields> qr;
  std::string code;
  std::string pair_answer;
  std::string notice;
  std::string ping_answer;
  std::string push_answer;
  std::string push_declared;            // the "devices.set" carrying the push token
  std::atomic<bool> registered{false};  // the phone has its push answer
  std::atomic<bool> qr_ready{false};
  std::atomic<bool> code_ready{false};
  std::atomic<bool> in_session{false};
  std::atomic<bool> told{false};
  std::atomic<bool> failed{false};
  int failed_at = 0;  // which step of the phone's road failed
  std::atomic<bool> done{false};

  std::size_t declared() {
    std::lock_guard hold(mutex);
    return declarations.size();
  }
};

std::string channel_opened(std::uint32_t channel, const DeviceId& device, std::string_view mode) {
  return R"({"t":"channel.opened","channel":)" + std::to_string(channel) + R"(,"device":")" + device.text() +
         R"(","mode":")" + std::string(mode) + R"("})";
}

void send_data(RelaySide& relay, std::uint32_t channel, const Buf& frame) {
  Buf body{static_cast<std::uint8_t>(channel >> 24), static_cast<std::uint8_t>(channel >> 16),
           static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel)};
  relay.send_frame(3, reference::cat(body, frame));
}

// The next data frame to `channel`; control requests on the way are
// answered "ok" (closes are not answered) and declarations kept.
std::optional<std::vector<std::uint8_t>> next_data(RelaySide& relay, Road& road, std::uint32_t channel) {
  for (;;) {
    auto raw = relay.recv_raw();
    if (!raw) return std::nullopt;
    if (raw->size() >= 5 && (*raw)[0] == 3) {
      const std::uint32_t to = (std::uint32_t{static_cast<std::uint8_t>((*raw)[1])} << 24) |
                               (std::uint32_t{static_cast<std::uint8_t>((*raw)[2])} << 16) |
                               (std::uint32_t{static_cast<std::uint8_t>((*raw)[3])} << 8) |
                               std::uint32_t{static_cast<std::uint8_t>((*raw)[4])};
      if (to == channel) return std::vector<std::uint8_t>(raw->begin() + 5, raw->end());
      continue;
    }
    auto text = relay.open_ctl(*raw);
    if (!text) continue;
    auto request = Json::parse(*text, nullptr, false);
    if (request.is_discarded()) {
      std::lock_guard hold(road.mutex);
      road.notice = "unreadable: " + *text;
      return std::nullopt;
    }
    const std::string type = request.value("t", "");
    if (type == "devices.set") {
      std::lock_guard hold(road.mutex);
      road.declarations.push_back(*text);
    }
    if (type == "channel.close") continue;
    relay.send_ctl(RelaySide::ok(request));
    if (type == "pairing.open") return std::vector<std::uint8_t>{};
  }
}

void phone_road(RelaySide& relay, Road& road, PairingPhone& phone) {
  auto fail = [&](int at) {
    std::lock_guard hold(road.mutex);
    road.failed_at = at;
    road.failed = true;
  };
  // The first declaration, then the window's announcement.
  for (;;) {
    auto got = next_data(relay, road, 0);
    if (!got) return fail(1);
    if (got->empty()) break;
  }
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return fail(2);
  const QrFields qr = *road.qr;

  // Pairing on channel 21.
  relay.send_ctl(channel_opened(21, phone.device(), "pair"));
  send_data(relay, 21, phone.hs1(qr));
  auto hs2 = next_data(relay, road, 21);
  if (!hs2 || !phone.hs2(*hs2)) return fail(3);
  send_data(relay, 21, phone.record(testing::request_text(1, "pair.request", testing::pair_params())));
  auto pending = next_data(relay, road, 21);
  if (!pending ||
      testing::answer_of(phone, *pending).value("r", Json::object()).value("state", "") != "pending")
    return fail(4);
  send_data(relay, 21, phone.record(testing::request_text(2, "pair.await", Json::object())));
  {
    std::lock_guard hold(road.mutex);
    road.code = phone.code_text();
  }
  road.code_ready = true;
  auto accepted = next_data(relay, road, 21);
  if (!accepted) return fail(5);
  {
    std::lock_guard hold(road.mutex);
    road.pair_answer = phone.open(*accepted).value_or("");
  }
  relay.send_ctl(R"({"t":"channel.closed","channel":21,"reason":"peer_closed"})");

  // A session on channel 22, with the key it paired with.
  Buf prologue = reference::bytes_of(labels::kChannelPrologue);
  prologue.push_back(1);
  Buf ephemeral(32, 0x77);
  reference::IkInitiator session(false, prologue, phone.priv, ephemeral, qr.desktop_public);
  relay.send_ctl(channel_opened(22, phone.device(), "session"));
  send_data(relay, 22, reference::cat(Buf{1, 0, 1}, session.write1(reference::hex("00010001"))));
  auto shs2 = next_data(relay, road, 22);
  if (!shs2 || shs2->size() != 56) return fail(6);
  auto read = session.read2(Buf(shs2->begin() + 1, shs2->end()));
  if (!read) return fail(7);
  auto transport = read->second;
  send_data(relay, 22, reference::cat(Buf{3}, transport.seal(Buf{0, 'h', 'i'})));
  road.in_session = true;

  // Revoked from the desktop: the session tells it.
  auto notice = next_data(relay, road, 22);
  if (!notice || notice->empty() || (*notice)[0] != 3) return fail(8);
  auto plain = transport.open(Buf(notice->begin() + 1, notice->end()));
  if (!plain) return fail(9);
  {
    std::lock_guard hold(road.mutex);
    road.notice = std::string(plain->begin(), plain->end());
  }
  road.told = true;
  // The phone closes the channel itself: its acknowledgement.
  relay.send_ctl(R"({"t":"channel.closed","channel":22,"reason":"peer_closed"})");
  while (next_data(relay, road, 0)) {
  }
}

// The desktop wired as the tunnel service wires it: the revoker is the
// channel manager's observer and bound to the supervisor, the pairing
// window is the manager's pair handler on the manager's limiter.
class Desktop {
 public:
  Desktop(testing::RelayScript script, std::shared_ptr<SessionHandler> handler)
      : observer_(std::make_shared<LateObserver>()), fx_(options(std::move(script), handler, observer_)) {
    fx_.enable();
  }
  ~Desktop() {
    hold_.reset();
    if (pairing_) fx_.run(pairing_->shutdown(std::chrono::milliseconds(2000)));
    fx_.stop();
    fx_.run(tasks_.shutdown(std::chrono::seconds(60)));
  }

  // Starts the supervisor and wires the rest to it.
  void start() {
    auto manager = fx_.channel_manager().shared_from_this();
    revoker_ = Revoker::create(
        fx_.registry_ptr(), [this] { changes_.fetch_add(1); }, tasks_);
    observer_->set(revoker_);
    PairingDeps deps;
    deps.registry = fx_.registry_ptr();
    deps.identity = fx_.identity_store();
    deps.relay_tag = {1, 2, 3, 4};
    deps.admit_handshake = shared_handshake_admission(*manager);
    deps.executor = fx_.executor();
    deps.clock = pairing_clock_;
    deps.now_ms = [] { return testing::kWallStart; };
    fx_.start();
    deps.link = supervisor_pairing_link(fx_.supervisor());
    pairing_ = Pairing::create(std::move(deps));
    serve_pairing_on(*manager, pairing_);
    revoker_->bind(supervisor_roster(fx_.supervisor()), manager);
    hold_.emplace(fx_.supervisor().hold());
  }

  // Opens a window and hands its QR text to the road.
  void open_window(Road& road) {
    auto started = fx_.run(pairing_->start());
    ASSERT_TRUE(started) << started.error().display();
    {
      std::lock_guard guard(road.mutex);
      road.qr = testing::read_qr(started->qr_text());
      ASSERT_TRUE(road.qr);
    }
    road.qr_ready = true;
  }
  bool wait_phase(PairingPhase::Kind kind) {
    return common::testing::wait_until([&] { return pairing_->phase().kind == kind; });
  }

  testing::SupervisorFixture& fx() { return fx_; }
  Revoker& revoker() { return *revoker_; }
  const std::shared_ptr<Revoker>& revoker_ptr() { return revoker_; }
  const std::shared_ptr<Pairing>& pairing() { return pairing_; }

 private:
  static testing::SupervisorOptions options(testing::RelayScript script,
                                            std::shared_ptr<SessionHandler> handler,
                                            std::shared_ptr<NoticeObserver> observer) {
    testing::SupervisorOptions out;
    out.relay = std::move(script);
    out.sessions = std::move(handler);
    out.observer = std::move(observer);
    return out;
  }

  std::shared_ptr<LateObserver> observer_;
  testing::SupervisorFixture fx_;
  common::async::TaskGroup tasks_{fx_.executor(), "revoke-road"};
  std::shared_ptr<testing::StepClock> pairing_clock_ = std::make_shared<testing::StepClock>();
  std::shared_ptr<Revoker> revoker_;
  std::shared_ptr<Pairing> pairing_;
  std::optional<LinkHold> hold_;
  std::atomic<int> changes_{0};
};

TEST(RevokeRoad, APairedPhoneIsRevokedInItsSessionAndItsAcknowledgementLeavesTheRoster) {
  auto handler = std::make_shared<KeepingHandler>();
  PairingPhone phone(5);
  Road road;
  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    phone_road(relay, road, phone);
    road.done = true;
  };
  Desktop desktop(script, handler);
  auto& fx = desktop.fx();
  desktop.start();

  // The user opens the window; the phone scans it and shows its code.
  desktop.open_window(road);
  ASSERT_TRUE(common::testing::wait_until([&] { return road.code_ready.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  std::string code;
  {
    std::lock_guard guard(road.mutex);
    code = road.code;
  }
  ASSERT_TRUE(desktop.wait_phase(PairingPhase::Kind::AwaitingCode));
  auto check = fx.run(desktop.pairing()->submit_code(code));
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(check->kind, CodeCheck::Kind::Accepted);

  // It opens a session; the desktop revokes it.
  ASSERT_TRUE(common::testing::wait_until([&] { return road.in_session.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at << road.notice;
  ASSERT_TRUE(common::testing::wait_until([&] { return fx.channel_manager().has_session(phone.device()); }));
  // The session is established before its first message is handed on.
  EXPECT_TRUE(common::testing::wait_until([&] { return handler->messages.load() == 1; }));
  const std::size_t declared_before = road.declared();
  auto revoked = fx.run(desktop.revoker().revoke_watching(phone.device()));
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_EQ(revoked->first, Retired::ChannelEnded);
  ASSERT_TRUE(common::testing::wait_until([&] { return road.told.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  {
    std::lock_guard guard(road.mutex);
    EXPECT_EQ(road.notice, std::string("\x02revoked"));
  }
  EXPECT_EQ(handler->revoked.load(), 1);
  EXPECT_EQ(handler->told.load(), 1);

  // Its acknowledgement: its channels are gone, it is out of the roster,
  // and the roster is declared again without it.
  EXPECT_TRUE(fx.run(revoked->second.within(std::chrono::seconds(60))));
  fx.run(desktop.revoker().acknowledgements_recorded());
  EXPECT_TRUE(common::testing::wait_until([&] { return fx.channel_manager().open_channels() == 0; }));
  EXPECT_FALSE(fx.channel_manager().has_session(phone.device()));
  auto devices = fx.run(fx.registry().list());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().state, DeviceState::Revoked);
  EXPECT_FALSE(devices->front().in_roster);
  int advanced = 0;
  const bool redeclared = common::testing::wait_until([&] {
    // The next declaration comes no sooner than 2 s after the last began.
    if (advanced < 4) {
      fx.clock().advance(std::chrono::seconds(1));
      ++advanced;
    }
    std::lock_guard guard(road.mutex);
    return road.declarations.size() > declared_before &&
           road.declarations.back().find(phone.device().text()) == std::string::npos;
  });
  EXPECT_TRUE(redeclared);
  {
    std::lock_guard guard(road.mutex);
    EXPECT_NE(road.pair_answer.find("\"accepted\""), std::string::npos) << road.pair_answer;
  }
}

// A phone that waits in the pairing prompt while every device is revoked:
// its pairing is cancelled, it is told it was denied, and nothing of it is
// stored.
void asking_road(RelaySide& relay, Road& road, PairingPhone& phone) {
  auto fail = [&](int at) {
    std::lock_guard hold(road.mutex);
    road.failed_at = at;
    road.failed = true;
  };
  for (;;) {
    auto got = next_data(relay, road, 0);
    if (!got) return fail(1);
    if (got->empty()) break;
  }
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return fail(2);
  const QrFields qr = *road.qr;
  relay.send_ctl(channel_opened(31, phone.device(), "pair"));
  send_data(relay, 31, phone.hs1(qr));
  auto hs2 = next_data(relay, road, 31);
  if (!hs2 || !phone.hs2(*hs2)) return fail(3);
  send_data(relay, 31, phone.record(testing::request_text(1, "pair.request", testing::pair_params())));
  auto pending = next_data(relay, road, 31);
  if (!pending ||
      testing::answer_of(phone, *pending).value("r", Json::object()).value("state", "") != "pending")
    return fail(4);
  send_data(relay, 31, phone.record(testing::request_text(2, "pair.await", Json::object())));
  road.code_ready = true;
  auto answer = next_data(relay, road, 31);
  if (!answer) return fail(5);
  {
    std::lock_guard hold(road.mutex);
    road.pair_answer = phone.open(*answer).value_or("");
  }
  road.told = true;
  relay.send_ctl(R"({"t":"channel.closed","channel":31,"reason":"peer_closed"})");
  while (next_data(relay, road, 0)) {
  }
}

TEST(RevokeRoad, RevokingEveryDeviceDuringAPairingCancelsItAndTellsTheAskingPhone) {
  auto handler = std::make_shared<KeepingHandler>();
  PairingPhone paired(6);
  PairingPhone asking(7);
  Road road;
  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    asking_road(relay, road, asking);
    road.done = true;
  };
  Desktop desktop(script, handler);
  auto& fx = desktop.fx();
  Bytes32 key{};
  std::copy(paired.pub.begin(), paired.pub.end(), key.begin());
  ASSERT_TRUE(fx.run(fx.registry().add_pending(key, "Paired", "Paired", "ios", "1.0")));
  fx.sql("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?", paired.device().text());
  desktop.start();

  desktop.open_window(road);
  ASSERT_TRUE(common::testing::wait_until([&] { return road.code_ready.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  ASSERT_TRUE(desktop.wait_phase(PairingPhase::Kind::AwaitingCode));

  auto all = fx.run(desktop.revoker().revoke_all(desktop.pairing()));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->revoked, std::vector<DeviceId>{paired.device()});
  EXPECT_TRUE(all->ended.empty());
  EXPECT_TRUE(all->failed.empty());
  EXPECT_EQ(all->discarded, 0u);
  const auto phase = desktop.pairing()->phase();
  EXPECT_EQ(phase.kind, PairingPhase::Kind::Finished);
  EXPECT_EQ(phase.outcome, PairingOutcome::of(PairingOutcome::Kind::Cancelled));

  ASSERT_TRUE(common::testing::wait_until([&] { return road.told.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  {
    std::lock_guard guard(road.mutex);
    EXPECT_EQ(
        road.pair_answer,
        std::string(1, '\0') + R"({"id":2,"ok":true,"r":{"reason":"denied","result":"rejected"},"t":"res"})");
  }
  auto code = fx.run(desktop.pairing()->submit_code(asking.code_text()));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), TunnelError::Kind::NoPairing);
  auto devices = fx.run(fx.registry().list());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().id, paired.device());
  EXPECT_EQ(devices->front().state, DeviceState::Revoked);
  // The window gate was released: a new window opens.
  Road next;
  desktop.open_window(next);
}

// A paired phone that unpairs itself in its session: "tunnel.forget" is
// answered first, then the session tells it "revoked", and it closes.
void forgetting_road(RelaySide& relay, Road& road, PairingPhone& phone) {
  auto fail = [&](int at) {
    std::lock_guard hold(road.mutex);
    road.failed_at = at;
    road.failed = true;
  };
  auto declared = relay.recv_ctl();
  if (!declared) return fail(1);
  {
    auto request = Json::parse(*declared, nullptr, false);
    std::lock_guard hold(road.mutex);
    road.declarations.push_back(*declared);
    relay.send_ctl(RelaySide::ok(request));
  }
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return fail(2);
  const QrFields desktop = *road.qr;
  Buf prologue = reference::bytes_of(labels::kChannelPrologue);
  prologue.push_back(1);
  Buf ephemeral(32, 0x78);
  reference::IkInitiator session(false, prologue, phone.priv, ephemeral, desktop.desktop_public);
  relay.send_ctl(channel_opened(41, phone.device(), "session"));
  send_data(relay, 41, reference::cat(Buf{1, 0, 1}, session.write1(reference::hex("00010001"))));
  auto hs2 = next_data(relay, road, 41);
  if (!hs2 || hs2->size() != 56) return fail(3);
  auto read = session.read2(Buf(hs2->begin() + 1, hs2->end()));
  if (!read) return fail(4);
  auto transport = read->second;
  auto request = [&](std::string_view text) {
    Buf plain{0};
    plain.insert(plain.end(), text.begin(), text.end());
    send_data(relay, 41, reference::cat(Buf{3}, transport.seal(plain)));
  };
  auto next_text = [&]() -> std::optional<std::string> {
    auto frame = next_data(relay, road, 41);
    if (!frame || frame->empty() || (*frame)[0] != 3) return std::nullopt;
    auto plain = transport.open(Buf(frame->begin() + 1, frame->end()));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  };
  request(
      R"({"id":1,"m":"tunnel.hello","p":{"app_version":"2.0","lang":"en-US","platform":"ios"},"t":"req"})");
  if (!next_text()) return fail(5);
  request(R"({"id":3,"m":"tunnel.ping","t":"req"})");
  auto pong = next_text();
  if (!pong) return fail(8);
  request(
      R"({"id":4,"m":"push.register","p":{"env":"prod","provider":"apns","token":"tok-road"},"t":"req"})");
  auto registered = next_text();
  if (!registered) return fail(9);
  {
    std::lock_guard hold(road.mutex);
    road.ping_answer = *pong;
    road.push_answer = *registered;
  }
  // Declarations are two seconds apart on the supervisor's clock, which the
  // test moves once the phone has its answer: the next one carries the token.
  road.registered = true;
  for (;;) {
    auto raw = relay.recv_raw();
    if (!raw) return fail(10);
    auto text = relay.open_ctl(*raw);
    if (!text) continue;
    auto ctl = Json::parse(*text, nullptr, false);
    if (ctl.is_discarded()) return fail(11);
    relay.send_ctl(RelaySide::ok(ctl));
    if (ctl.value("t", "") == "devices.set" && text->find("tok-road") != std::string::npos) {
      std::lock_guard hold(road.mutex);
      road.push_declared = *text;
      break;
    }
  }
  request(R"({"id":2,"m":"tunnel.forget","t":"req"})");
  auto answer = next_text();
  if (!answer) return fail(6);
  auto notice = next_text();
  if (!notice) return fail(7);
  {
    std::lock_guard hold(road.mutex);
    road.pair_answer = *answer;
    road.notice = *notice;
  }
  road.told = true;
  relay.send_ctl(R"({"t":"channel.closed","channel":41,"reason":"peer_closed"})");
  while (next_data(relay, road, 0)) {
  }
}

// The phone greets, pings and registers for push (the registration declared
// to the relay), then forgets itself.
TEST(RevokeRoad, APhonePingsRegistersForPushAndForgetsItselfAnsweredThenClosedThenSettled) {
  auto sessions = std::make_shared<LateSessions>();
  PairingPhone phone(8);
  Road road;
  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    forgetting_road(relay, road, phone);
    road.done = true;
  };
  Desktop desktop(script, sessions);
  auto& fx = desktop.fx();
  Bytes32 key{};
  std::copy(phone.pub.begin(), phone.pub.end(), key.begin());
  ASSERT_TRUE(fx.run(fx.registry().add_pending(key, "Phone", "Phone", "ios", "1.0")));
  fx.sql("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?", phone.device().text());
  desktop.start();

  // The production method table, its forget settled by the revoker.
  auto tasks = std::make_shared<common::async::TaskGroup>(fx.executor(), "forget-road");
  std::atomic<int> changes{0};
  auto deps = std::make_shared<rpc::TunnelMethodDeps>();
  deps->desktop_version = "9.1.0";
  deps->registry = fx.registry_ptr();
  deps->identity = fx.identity_store();
  deps->declare_roster = rpc::declare_through([&]() -> std::optional<Supervisor> { return fx.supervisor(); });
  deps->on_change = [&] { changes.fetch_add(1); };
  deps->executor = fx.executor();
  deps->tasks = tasks;
  deps->settle_forgotten = forget_settler(desktop.revoker_ptr());
  deps->streams = remote::DeviceStreams::make({fx.executor(), tasks, nullptr});
  sessions->set(dispatcher_session_handler(rpc::production_dispatcher(fx.executor(), deps, std::nullopt)));
  {
    std::lock_guard guard(road.mutex);
    road.qr = QrFields{Buf(fx.desktop()->public_key.begin(), fx.desktop()->public_key.end()), Buf{}};
  }
  road.qr_ready = true;
  ASSERT_TRUE(common::testing::wait_until([&] { return road.registered.load() || road.failed.load(); }));
  fx.clock().advance(std::chrono::seconds(2));

  ASSERT_TRUE(common::testing::wait_until([&] { return road.told.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  {
    std::lock_guard guard(road.mutex);
    EXPECT_EQ(road.pair_answer, std::string(1, '\0') + R"({"id":2,"ok":true,"r":{},"t":"res"})");
    EXPECT_EQ(road.notice, std::string("\x02revoked"));
    // The ping answers the desktop's time; the registration is answered and
    // reaches the relay in the roster with the phone's token.
    const auto pong = Json::parse(road.ping_answer.substr(1), nullptr, false);
    ASSERT_FALSE(pong.is_discarded()) << road.ping_answer;
    EXPECT_EQ(pong.value("id", 0), 3);
    EXPECT_TRUE(pong.value("ok", false));
    EXPECT_TRUE(pong["r"].contains("time") && pong["r"]["time"].is_number_integer());
    EXPECT_EQ(road.push_answer, std::string(1, '\0') + R"({"id":4,"ok":true,"r":{},"t":"res"})");
    const auto roster = Json::parse(road.push_declared, nullptr, false);
    ASSERT_FALSE(roster.is_discarded());
    ASSERT_EQ(roster["devices"].size(), 1u);
    EXPECT_EQ(roster["devices"][0]["id"], phone.device().text());
    EXPECT_EQ(roster["devices"][0]["push"],
              Json::parse(R"({"env":"prod","provider":"apns","token":"tok-road"})"));
  }
  // Settled: out of the roster, marked as removed by the device itself.
  auto settled = [&] {
    auto devices = fx.run(fx.registry().list());
    return devices && devices->size() == 1 && !devices->front().in_roster;
  };
  ASSERT_TRUE(common::testing::wait_until(settled));
  auto devices = fx.run(fx.registry().list());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->front().state, DeviceState::Revoked);
  EXPECT_EQ(devices->front().removed_by, RemovedBy::Device);
  EXPECT_TRUE(common::testing::wait_until([&] { return fx.channel_manager().open_channels() == 0; }));
  EXPECT_GE(changes.load(), 1);
  EXPECT_EQ(desktop.revoker().close_waiters(), 0u);
  fx.run(tasks->shutdown(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace mirbex::tunnel
