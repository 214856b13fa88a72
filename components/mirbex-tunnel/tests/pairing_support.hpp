#pragma once
// The pairing assembled over stand-ins: a relay link of our own that answers
// control requests from a script and hands the channel's data frames to the
// test, a clock that moves only when the test says, the device registry and
// identity store on a real database file, and a phone that pairs with the
// independent Noise of reference_noise.hpp.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "mirbex/tunnel/proto/qr.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "reference_noise.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::testing {

inline constexpr std::int64_t kPairWall = 1'700'000'000'000;

// The relay's side of the link: what the desktop asked and sent.
class LinkStandIn {
 public:
  struct Script {
    std::optional<RequestError> open_error;  // the answer to "pairing.open"
    int opens_offline = 0;                   // the first ones answered as a link that ended
    bool data_fails = false;
  };
  // Called as a "pairing.open" is answered as a link that ended, before the
  // answer: that connection ends.
  std::function<void()> on_link_end;

  std::mutex mutex;
  Script script;
  std::vector<std::string> requests;                                    // control texts, in order
  std::map<std::uint32_t, std::deque<std::vector<std::uint8_t>>> data;  // to the phone
  std::map<std::uint32_t, std::string> closed;                          // channel -> reason

  std::size_t count_of(std::string_view type) {
    std::lock_guard hold(mutex);
    std::size_t n = 0;
    for (const auto& r : requests)
      if (r.find("\"t\":\"" + std::string(type) + "\"") != std::string::npos) ++n;
    return n;
  }
  std::optional<std::string> closed_reason(std::uint32_t channel) {
    std::lock_guard hold(mutex);
    auto it = closed.find(channel);
    if (it == closed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<std::uint8_t>> take(std::uint32_t channel) {
    std::lock_guard hold(mutex);
    auto& q = data[channel];
    if (q.empty()) return std::nullopt;
    auto out = std::move(q.front());
    q.pop_front();
    return out;
  }

  boost::asio::awaitable<void> serve(common::async::Channel<Command>::Receiver commands) {
    for (;;) {
      auto cmd = co_await commands.recv();
      if (!cmd) break;
      if (auto* req = std::get_if<command::Request>(&*cmd)) {
        std::string text = req->build(7);
        std::optional<RequestError> error;
        {
          std::lock_guard hold(mutex);
          requests.push_back(text);
          if (text.find("\"pairing.open\"") != std::string::npos) {
            error = script.open_error;
            if (script.opens_offline > 0) {
              --script.opens_offline;
              error = RequestError{RequestError::Kind::Offline};
            }
          }
        }
        if (error && error->kind == RequestError::Kind::Offline && on_link_end) on_link_end();
        if (error) {
          req->reply.send(std::unexpected(*error));
        } else {
          req->reply.send(Json::object());
        }
      } else if (auto* send = std::get_if<command::SendData>(&*cmd)) {
        bool fails = false;
        {
          std::lock_guard hold(mutex);
          fails = script.data_fails;
          if (!fails) data[send->channel].push_back(std::move(send->payload));
        }
        if (fails) {
          send->reply.send(std::unexpected(RequestError{RequestError::Kind::Offline}));
        } else {
          send->reply.send({});
        }
      } else if (auto* close = std::get_if<command::CloseChannel>(&*cmd)) {
        std::lock_guard hold(mutex);
        closed.emplace(close->channel, close->reason);
      }
    }
  }
};

class FakePairingLink final : public PairingLink {
 public:
  // Hands out `relay` alone.
  explicit FakePairingLink(RelayHandle relay) : relay_(std::move(relay)) {}
  // Hands out connections over `commands`, the first one ending with `ended`.
  FakePairingLink(common::async::Channel<Command>::Sender commands,
                  std::shared_ptr<common::async::Event> ended)
      : commands_(commands), ended_(ended), relay_(std::move(commands), std::move(ended)) {}
  // The connection handed out ends; the next one is a connection of its own
  // (over the same stand-in).
  void end_connection() {
    std::shared_ptr<common::async::Event> ended;
    {
      std::lock_guard hold(mutex);
      if (!commands_) return;
      ended = std::exchange(ended_, std::make_shared<common::async::Event>());
      relay_ = RelayHandle(*commands_, ended_);
    }
    ended->set();
  }
  LinkHold hold() override {
    holds.fetch_add(1);
    return LinkHold{};
  }
  boost::asio::awaitable<std::optional<RelayHandle>> online(std::chrono::milliseconds) override {
    std::optional<RelayHandle> out;
    if (is_online.load()) {
      std::lock_guard hold(mutex);
      out = relay_;
    }
    co_return out;
  }
  boost::asio::awaitable<std::expected<void, RequestError>> sync_roster() override {
    std::expected<void, RequestError> out;
    std::shared_ptr<common::async::Event> gate;
    {
      std::lock_guard hold(mutex);
      ++syncs;
      if (roster_error) out = std::unexpected(*roster_error);
      gate = roster_gate;
    }
    if (gate) co_await gate->wait();
    co_return out;
  }
  std::atomic<int> holds{0};
  std::atomic<bool> is_online{true};
  std::mutex mutex;
  std::optional<RequestError> roster_error;
  int syncs = 0;
  std::shared_ptr<common::async::Event> roster_gate;  // set: declarations wait for it
  int sync_count() {
    std::lock_guard hold(mutex);
    return syncs;
  }

 private:
  std::optional<common::async::Channel<Command>::Sender> commands_;
  std::shared_ptr<common::async::Event> ended_;
  RelayHandle relay_;
};

// The fields of a QR text.
struct QrFields {
  reference::Buf desktop_public;
  reference::Buf secret;
};

inline std::optional<QrFields> read_qr(std::string_view text) {
  if (!text.starts_with(kQrPrefix)) return std::nullopt;
  const std::string body(text.substr(kQrPrefix.size()));
  // Unpadded base64url of 85 bytes.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  reference::Buf bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bytes.size() != 85 || bytes[0] != 1) return std::nullopt;
  return QrFields{reference::Buf(bytes.begin() + 1, bytes.begin() + 33),
                  reference::Buf(bytes.begin() + 33, bytes.begin() + 65)};
}

// A phone of our own: its key, its channel and the frames it writes.
struct PairingPhone {
  reference::Buf priv;
  reference::Buf pub;
  std::optional<reference::IkInitiator> noise;
  std::optional<reference::RefTransport> transport;
  std::uint32_t code = 0;

  explicit PairingPhone(std::uint8_t seed) {
    priv.assign(32, seed);
    pub = reference::ref_public(priv);
  }
  Bytes32 key() const {
    Bytes32 out{};
    std::copy(pub.begin(), pub.end(), out.begin());
    return out;
  }
  DeviceId device() const { return device_id_of(key()); }
  // The first handshake frame for a window whose QR text is `qr`.
  reference::Buf hs1(const QrFields& qr, std::uint8_t version = 0, std::uint8_t kind = 2,
                     reference::Buf payload = reference::hex("00010001")) {
    reference::Buf prologue = reference::bytes_of(labels::kChannelPrologue);
    prologue.push_back(2);
    reference::Buf e(32, static_cast<std::uint8_t>(priv[0] ^ 0x5a));
    noise.emplace(true, prologue, priv, e, qr.desktop_public, qr.secret);
    reference::Buf frame{0x01, version, kind};
    return reference::cat(frame, noise->write1(payload));
  }
  // Reads the second handshake frame; false when it does not open.
  bool hs2(const std::vector<std::uint8_t>& frame) {
    if (frame.size() != 56 || frame[0] != 0x02) return false;
    auto read = noise->read2(reference::Buf(frame.begin() + 1, frame.end()));
    if (!read) return false;
    transport = read->second;
    Bytes32 h{};
    std::copy(noise->sym.h.begin(), noise->sym.h.end(), h.begin());
    const Bytes32 digest = labelled_hash(labels::kCheckCode, h);
    code = ((std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
            (std::uint32_t{digest[2]} << 8) | digest[3]) %
           1'000'000;
    return true;
  }
  std::string code_text() const {
    std::string s = std::to_string(code);
    return std::string(6 - s.size(), '0') + s;
  }
  // One record frame carrying `message` whole.
  reference::Buf record(std::string_view message) {
    reference::Buf plain{0x00};
    plain.insert(plain.end(), message.begin(), message.end());
    return reference::cat(reference::Buf{0x03}, transport->seal(plain));
  }
  reference::Buf notice(std::string_view text) {
    reference::Buf plain{0x02};
    plain.insert(plain.end(), text.begin(), text.end());
    return reference::cat(reference::Buf{0x03}, transport->seal(plain));
  }
  // What a record frame from the desktop says: 0x00 + text, or 0x02 + notice.
  std::optional<std::string> open(const std::vector<std::uint8_t>& frame) {
    if (frame.empty() || frame[0] != 0x03) return std::nullopt;
    auto plain = transport->open(reference::Buf(frame.begin() + 1, frame.end()));
    if (!plain || plain->empty()) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
};

// The message of a record frame from the desktop, parsed (null when it is
// not a whole message).
inline Json answer_of(PairingPhone& phone, const std::vector<std::uint8_t>& frame) {
  auto text = phone.open(frame);
  if (!text || (*text)[0] != 0x00) return Json();
  return Json::parse(text->substr(1), nullptr, false);
}

inline std::string request_text(std::uint32_t id, std::string_view method, const Json& params,
                                bool idem = false) {
  Json m = Json::object();
  m["id"] = id;
  m["m"] = method;
  m["p"] = params;
  m["t"] = "req";
  if (idem) m["idem"] = "k1";
  return common::json::to_text(m);
}

inline Json pair_params(std::string name = "Pixel", std::string platform = "android",
                        std::string version = "1.2.3") {
  Json p = Json::object();
  p["device_name"] = name;
  p["platform"] = platform;
  p["app_version"] = version;
  return p;
}

// Holds the fixture's one io thread inside a handler of its own until
// released, so that whatever the test hands to coroutines meanwhile (frames,
// decisions) is all waiting for them when they run again.
class IoHold {
 public:
  explicit IoHold(boost::asio::io_context& io) : state_(std::make_shared<State>()) {
    auto entered = state_->entered.get_future();
    boost::asio::post(io, [state = state_] {
      state->entered.set_value();
      state->released.wait();
    });
    entered.wait();
  }
  ~IoHold() { release(); }
  IoHold(const IoHold&) = delete;
  IoHold& operator=(const IoHold&) = delete;
  void release() {
    if (state_->let_go) return;
    state_->let_go = true;
    state_->release.set_value();
  }

 private:
  struct State {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool let_go = false;
  };
  std::shared_ptr<State> state_;
};

class PairingFixture {
 public:
  PairingFixture() {
    auto [tx, rx] = common::async::Channel<Command>::make(kCommandQueue);
    link_ended_ = std::make_shared<common::async::Event>();
    relay_.emplace(tx, link_ended_);
    tasks_.spawn(link_.serve(std::move(rx)), "link-standin");
    fake_ = std::make_shared<FakePairingLink>(tx, link_ended_);
    link_.on_link_end = [this] {
      if (fake_) fake_->end_connection();
    };
    auto wall = [this] { return kPairWall + clock_->elapsed_ms(); };
    identity_ = std::make_shared<IdentityStore>(db_.repo(), key(), wall);
    registry_ = std::make_shared<DeviceRegistry>(db_.repo(), key(), wall);
    thread_ = std::thread([this] { io_.run(); });
    desktop_ = run(identity_->enable()).value();
    PairingDeps deps;
    deps.link = fake_;
    deps.registry = registry_;
    deps.identity = identity_;
    deps.relay_tag = {1, 2, 3, 4};
    deps.on_change = [this] { changes_.fetch_add(1); };
    deps.admit_handshake = [this] { return admit_.load(); };
    deps.executor = io_.get_executor();
    deps.clock = clock_;
    deps.now_ms = wall;
    pairing_ = Pairing::create(std::move(deps));
  }
  ~PairingFixture() {
    run(pairing_->shutdown(std::chrono::milliseconds(2000)));
    pairing_.reset();
    relay_.reset();
    fake_.reset();
    run(tasks_.shutdown(std::chrono::seconds(60)));
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  static common::DataKey key() {
    common::DataKey k{};
    k.fill(7);
    return k;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return mirbex::common::async::wait_on(io_, std::move(work));
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }

  QrFields open_window() {
    auto started = run(pairing_->start());
    EXPECT_TRUE(started);
    auto qr = read_qr(started->qr_text());
    EXPECT_TRUE(qr);
    return *qr;
  }

  // A pair channel the relay opened for `phone`.
  common::async::Channel<ChannelInput>::Sender open_channel(std::uint32_t channel,
                                                            const PairingPhone& phone) {
    auto [tx, rx] = common::async::Channel<ChannelInput>::make(kChannelInputQueue);
    pairing_->pair_channel_opened(*relay_, channel, phone.device(), desktop_, std::move(rx));
    return tx;
  }
  static void put(common::async::Channel<ChannelInput>::Sender& tx, reference::Buf bytes) {
    ASSERT_EQ(tx.try_send(channel_input::Data{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}),
              common::async::Channel<ChannelInput>::Sender::TrySend::Sent);
  }
  // The next frame the desktop sent on `channel` (waits for it).
  std::vector<std::uint8_t> next_frame(std::uint32_t channel) {
    std::optional<std::vector<std::uint8_t>> got;
    EXPECT_TRUE(common::testing::wait_until([&] { return (got = link_.take(channel)).has_value(); }));
    return got.value_or(std::vector<std::uint8_t>{});
  }
  std::string wait_closed(std::uint32_t channel) {
    std::optional<std::string> reason;
    EXPECT_TRUE(
        common::testing::wait_until([&] { return (reason = link_.closed_reason(channel)).has_value(); }));
    return reason.value_or("");
  }
  // Handshake and request: the phone waits for its code.
  common::async::Channel<ChannelInput>::Sender pair_until_pending(std::uint32_t channel, PairingPhone& phone,
                                                                  const QrFields& qr) {
    auto tx = open_channel(channel, phone);
    put(tx, phone.hs1(qr));
    EXPECT_TRUE(phone.hs2(next_frame(channel)));
    put(tx, phone.record(request_text(1, "pair.request", pair_params())));
    EXPECT_EQ(answer_of(phone, next_frame(channel)),
              Json::parse(R"({"id":1,"ok":true,"r":{"confirm_timeout_s":120,"state":"pending"},"t":"res"})"));
    return tx;
  }
  PairingPhase::Kind phase_kind() { return pairing_->phase().kind; }
  bool wait_phase(PairingPhase::Kind kind) {
    return common::testing::wait_until([&] { return phase_kind() == kind; });
  }
  // Waits until a sleep ending at now + `by` has begun.
  void wait_sleeping(std::chrono::steady_clock::duration by) {
    const auto due = clock_->now() + by;
    EXPECT_TRUE(common::testing::wait_until([&] { return clock_->sleeping_until(due); }));
  }
  // Moves the clock once a sleep ending at now + `by` has begun.
  void advance_when_sleeping(std::chrono::steady_clock::duration by) {
    const auto due = clock_->now() + by;
    EXPECT_TRUE(common::testing::wait_until([&] { return clock_->sleeping_until(due); }));
    clock_->advance(by);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  common::async::TaskGroup tasks_{io_.get_executor(), "pairing-test"};
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  TunnelDb db_;
  LinkStandIn link_;
  std::shared_ptr<common::async::Event> link_ended_;
  std::optional<RelayHandle> relay_;
  std::shared_ptr<FakePairingLink> fake_;
  std::shared_ptr<IdentityStore> identity_;
  std::shared_ptr<DeviceRegistry> registry_;
  SharedIdentity desktop_;
  std::shared_ptr<Pairing> pairing_;
  std::atomic<int> changes_{0};
  std::atomic<bool> admit_{true};
  std::thread thread_;
};

}  // namespace mirbex::tunnel::testing
