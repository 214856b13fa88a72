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
#include "phone_road.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using testing::LinkReader;
using testing::PairingPhone;
using testing::PhoneSession;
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
    opened.fetch_add(1);
    return std::make_unique<Kept>(*this);
  }
  void device_revoked(const DeviceId&) override { told.fetch_add(1); }
  std::atomic<int> opened{0};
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
  reference::Buf answered;              // the payload of the desktop's handshake answer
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
  void fail(int at) {
    std::lock_guard hold(mutex);
    failed_at = at;
    failed = true;
  }
};

// The desktop's side of the link on the road: control requests answered
// "ok" and declarations kept; "pairing.open" ends a read with an empty frame.
LinkReader road_link(RelaySide& relay, Road& road) {
  LinkReader link(relay);
  link.on_request = [&road](const std::string& text, const Json& request) {
    const std::string type = request.value("t", "");
    if (type == "devices.set") {
      std::lock_guard hold(road.mutex);
      road.declarations.push_back(text);
    }
    return type == "pairing.open";
  };
  return link;
}

// The first declaration and the window's announcement, then the window's
// QR text once the test has opened it.
std::optional<QrFields> window_of(LinkReader& link, Road& road) {
  for (;;) {
    auto got = link.next_data(0);
    if (!got) return std::nullopt;
    if (got->empty()) break;
  }
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return std::nullopt;
  std::lock_guard hold(road.mutex);
  return road.qr;
}

// The phone pairs on `channel`: handshake, "pair.request" answered pending,
// then "pair.await", whose answer the road keeps (its code shown
// meanwhile); false at the step `at` names.
bool pair_until_answer(LinkReader& link, Road& road, PairingPhone& phone, std::uint32_t channel,
                       const QrFields& qr, int& at) {
  RelaySide& relay = link.relay();
  relay.send_ctl(testing::channel_opened(channel, phone.device(), "pair"));
  testing::send_data(relay, channel, phone.hs1(qr));
  auto hs2 = link.next_data(channel);
  if (!hs2 || !phone.hs2(*hs2)) return false;
  ++at;
  testing::send_data(relay, channel,
                     phone.record(testing::request_text(1, "pair.request", testing::pair_params())));
  auto pending = link.next_data(channel);
  if (!pending ||
      testing::answer_of(phone, *pending).value("r", Json::object()).value("state", "") != "pending")
    return false;
  ++at;
  testing::send_data(relay, channel, phone.record(testing::request_text(2, "pair.await", Json::object())));
  {
    std::lock_guard hold(road.mutex);
    road.code = phone.code_text();
  }
  road.code_ready = true;
  auto answer = link.next_data(channel);
  if (!answer) return false;
  std::lock_guard hold(road.mutex);
  road.pair_answer = phone.open(*answer).value_or("");
  return true;
}

// The window's QR text, then the pairing on `channel` with the answer
// kept; none when a step failed (the road marked with it).
std::optional<QrFields> paired_on(LinkReader& link, Road& road, PairingPhone& phone, std::uint32_t channel) {
  auto qr = window_of(link, road);
  if (!qr) {
    road.fail(1);
    return std::nullopt;
  }
  int at = 3;
  if (!pair_until_answer(link, road, phone, channel, *qr, at)) {
    road.fail(at);
    return std::nullopt;
  }
  return qr;
}

void phone_road(RelaySide& relay, Road& road, PairingPhone& phone) {
  LinkReader link = road_link(relay, road);
  // Pairing on channel 21.
  const auto qr = paired_on(link, road, phone, 21);
  if (!qr) return;
  relay.send_ctl(testing::channel_closed(21));

  // A session on channel 22, with the key it paired with.
  PhoneSession session(link, 22, phone.priv, phone.device());
  if (!session.open(qr->desktop_public)) return road.fail(6);
  session.send_record(Buf{0, 'h', 'i'});
  road.in_session = true;

  // Revoked from the desktop: the session tells it.
  auto notice = session.next();
  if (!notice) return road.fail(8);
  {
    std::lock_guard hold(road.mutex);
    road.notice = *notice;
  }
  road.told = true;
  // The phone closes the channel itself: its acknowledgement.
  session.close();
  link.drain();
}

// The desktop wired as the tunnel service wires it: the revoker is the
// channel manager's observer and its promised link is kept with the
// supervisor's roster, the pairing window keeps the manager's promised pair
// handler and takes the manager's limiter.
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
        fx_.registry_ptr(), [this] { changes_.fetch_add(1); }, link_, tasks_);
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
    EXPECT_TRUE(fx_.pair_handler().fulfil(pairing_handler(pairing_)));
    EXPECT_TRUE(link_->fulfil(std::make_shared<RevokerLink>(supervisor_roster(fx_.supervisor()), manager)));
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
  std::shared_ptr<common::Late<RevokerLink>> link_ = std::make_shared<common::Late<RevokerLink>>();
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
  LinkReader link = road_link(relay, road);
  if (!paired_on(link, road, phone, 31)) return;
  road.told = true;
  relay.send_ctl(testing::channel_closed(31));
  link.drain();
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
  fx.add_key(paired.key());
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
  LinkReader link = road_link(relay, road);
  auto declared = relay.recv_ctl();
  if (!declared) return road.fail(1);
  {
    auto request = Json::parse(*declared, nullptr, false);
    std::lock_guard hold(road.mutex);
    road.declarations.push_back(*declared);
    relay.send_ctl(RelaySide::ok(request));
  }
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return road.fail(2);
  const QrFields desktop = *road.qr;
  PhoneSession session(link, 41, phone.priv, phone.device());
  if (!session.open(desktop.desktop_public, 0x78)) return road.fail(3);
  session.send(
      R"({"id":1,"m":"tunnel.hello","p":{"app_version":"2.0","lang":"en-US","platform":"ios"},"t":"req"})");
  if (!session.next()) return road.fail(5);
  session.send(R"({"id":3,"m":"tunnel.ping","t":"req"})");
  auto pong = session.next();
  if (!pong) return road.fail(8);
  session.send(
      R"({"id":4,"m":"push.register","p":{"env":"prod","provider":"apns","token":"tok-road"},"t":"req"})");
  auto registered = session.next();
  if (!registered) return road.fail(9);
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
    if (!raw) return road.fail(10);
    auto text = relay.open_ctl(*raw);
    if (!text) continue;
    auto ctl = Json::parse(*text, nullptr, false);
    if (ctl.is_discarded()) return road.fail(11);
    relay.send_ctl(RelaySide::ok(ctl));
    if (ctl.value("t", "") == "devices.set" && text->find("tok-road") != std::string::npos) {
      std::lock_guard hold(road.mutex);
      road.push_declared = *text;
      break;
    }
  }
  session.send(R"({"id":2,"m":"tunnel.forget","t":"req"})");
  auto answer = session.next();
  if (!answer) return road.fail(6);
  auto notice = session.next();
  if (!notice) return road.fail(7);
  {
    std::lock_guard hold(road.mutex);
    road.pair_answer = *answer;
    road.notice = *notice;
  }
  road.told = true;
  session.close();
  link.drain();
}

// The phone greets, pings and registers for push (the registration declared
// to the relay), then forgets itself.
TEST(RevokeRoad, APhonePingsRegistersForPushAndForgetsItselfAnsweredThenClosedThenSettled) {
  auto sessions = std::make_shared<testing::LateSessions>();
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
  fx.add_key(phone.key());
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

// A phone revoked while none of its sessions runs opens a session: the
// handshake refuses it, and it closes the channel itself.
void refused_road(RelaySide& relay, Road& road, PairingPhone& phone) {
  LinkReader link = road_link(relay, road);
  if (!common::testing::wait_until([&] { return road.qr_ready.load(); })) return road.fail(1);
  const QrFields desktop = *road.qr;
  PhoneSession session(link, 61, phone.priv, phone.device());
  auto answered = session.open(desktop.desktop_public);
  if (!answered) return road.fail(2);
  {
    std::lock_guard hold(road.mutex);
    road.answered = *answered;
  }
  road.told = true;
  session.close();
  link.drain();
}

TEST(RevokeRoad, APhoneRevokedWithoutASessionIsRefusedAtTheHandshakeAndNeverReachesItsSessions) {
  auto handler = std::make_shared<KeepingHandler>();
  PairingPhone phone(9);
  Road road;
  testing::RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    if (relay.index() != 0) return;
    refused_road(relay, road, phone);
    road.done = true;
  };
  Desktop desktop(script, handler);
  auto& fx = desktop.fx();
  fx.add_key(phone.key());
  desktop.start();
  auto revoked = fx.run(desktop.revoker().revoke_watching(phone.device()));
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_EQ(revoked->first, Retired::NoneLive);
  // The sessions' handler is told, though none of them runs.
  EXPECT_EQ(handler->told.load(), 1);

  {
    std::lock_guard guard(road.mutex);
    road.qr = QrFields{Buf(fx.desktop()->public_key.begin(), fx.desktop()->public_key.end()), Buf{}};
  }
  road.qr_ready = true;
  ASSERT_TRUE(common::testing::wait_until([&] { return road.told.load() || road.failed.load(); }));
  ASSERT_FALSE(road.failed.load()) << road.failed_at;
  {
    // Refused as revoked (status 2), no version chosen.
    std::lock_guard guard(road.mutex);
    ASSERT_FALSE(road.answered.empty());
    EXPECT_EQ(road.answered[0], 2) << reference::to_hex(road.answered);
  }
  // Its closing is the acknowledgement: out of the roster, and no session
  // of it was ever opened.
  EXPECT_TRUE(fx.run(revoked->second.within(std::chrono::seconds(60))));
  fx.run(desktop.revoker().acknowledgements_recorded());
  auto devices = fx.run(fx.registry().list());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().state, DeviceState::Revoked);
  EXPECT_FALSE(devices->front().in_roster);
  EXPECT_EQ(handler->opened.load(), 0);
  EXPECT_EQ(handler->messages.load(), 0);
}

}  // namespace
}  // namespace mirbex::tunnel
