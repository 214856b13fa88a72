#pragma once
// A phone of our own on the relay stand-in of the tunnel's tests: it scans
// the QR text the desktop shows, pairs, opens its session channel, greets
// the desktop and then speaks the remote methods as the test asks, keeping
// every answer and event it reads. The relay part answers the desktop's
// control requests and carries the phone's pair and session channels; when
// the desktop links again (a restart) the paired phone opens a new session
// at once and asks to resume its event stream.
//
//   auto road = std::make_shared<PhoneRoad>();
//   RelayScript script;
//   script.after_hello = [road](RelaySide& relay) { PhoneRelay{road}(relay); };
//   ... enable, pairing/start, road->scan(qr_text), road->wait_code(),
//   ... pairing/confirm with that code, road->wait_session(1)
//   const Json listed = road->call("session.list", {{"limit", 20}});
//   const Json delta = road->wait_event("message.delta", session_id);
//
// Every field of the road is read and written under its `mutex`; sends to
// the desktop, from the relay's thread or the test's, under `write_mutex`.
// The session's handshake state and its receiving keys are touched under
// `relay_mutex` (taken before either of the others), so that the test may
// drop the session and open a new one on the live link.
// Only the relay's thread reads the link. (Its reads answer a ping of the
// desktop, which comes only after 25 s in which the desktop sent nothing,
// with a pong of a few bytes: one write of its own.)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "pairing_support.hpp"
#include "relay_standin.hpp"

namespace mirbex::app::testing::remote {

namespace reference = mirbex::tunnel::reference;
using tunnel::testing::PairingPhone;
using tunnel::testing::QrFields;
using tunnel::testing::RelaySide;

inline constexpr std::uint32_t kPairChannel = 5;
inline constexpr std::uint32_t kSessionChannel = 9;

// The phone's side of the road, as the relay carries it: what the test
// hands it and what it saw.
struct PhoneRoad {
  std::mutex mutex;
  std::optional<QrFields> qr;             // handed over once the QR text is shown
  bool acknowledge = true;                // closes its session when it is revoked
  std::vector<std::string> types;         // control requests of the desktop, in order
  std::string code;                       // the check code, once the phone waits for it
  Json pair_answer;                       // the answer to "pair.await"
  bool paired = false;                    // accepted: it opens a session on every link
  bool session_up = false;                // its hello on the current link was answered
  int sessions = 0;                       // hellos answered so far, over every link
  bool list_after_hello = false;          // asks for its sessions once greeted
  Json hello_answer;                      // the answer to the latest "tunnel.hello"
  Json list_answer;                       // the answer to "session.list" after hello
  std::vector<std::string> notices;       // close notices on its session
  std::map<std::uint32_t, Json> answers;  // answers of the current session, by request id
  std::vector<Json> events;               // event frames, every session, in order
  std::uint32_t next_id = 10;             // of the next request of the test
  std::uint32_t next_key = 1;             // of the next idempotency key
  bool can_send = false;                  // a session is up for the test's requests
  // When each of `answers` and of `events` came.
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> answer_times;
  std::vector<std::chrono::steady_clock::time_point> event_times;
  // The link and the session's keys while they last; under `write_mutex`.
  std::mutex write_mutex;
  RelaySide* link = nullptr;
  std::optional<reference::RefTransport> transport;
  PairingPhone phone{0x31};
  // Opens a new session on the current link; set while a link lasts. Under
  // `relay_mutex`.
  std::mutex relay_mutex;
  std::function<void()> open_again;

  std::size_t count(const std::string& type) {
    std::lock_guard hold(mutex);
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
  }
  template <class F>
  auto read(F f) {
    std::lock_guard hold(mutex);
    return f(*this);
  }

  // ---- what the test does with the phone ----

  // Hands the phone the QR text shown by the desktop (false when it does
  // not read).
  bool scan(const std::string& qr_text) {
    auto fields = tunnel::testing::read_qr(qr_text);
    if (!fields) return false;
    std::lock_guard hold(mutex);
    qr = std::move(fields);
    return true;
  }
  // The check code the phone shows once it waits for the user ("" when it
  // did not come in time).
  std::string wait_code() {
    std::string got;
    common::testing::wait_until([&] { return !(got = read([](PhoneRoad& r) { return r.code; })).empty(); });
    return got;
  }
  // Waits until the `n`-th session (over every link) has been greeted.
  bool wait_session(int n = 1) {
    return common::testing::wait_until(
        [&] { return read([n](PhoneRoad& r) { return r.session_up && r.sessions >= n; }); });
  }
  // A fresh idempotency key: 16 bytes, unpadded base64url.
  std::string idem_key() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint32_t n = read([](PhoneRoad& r) { return r.next_key++; });
    std::string key(22, 'A');
    for (std::size_t i = 0; i < 6 && n != 0; ++i, n /= 64) key[20 - i] = alphabet[n % 64];
    return key;
  }
  // Sends a request on the session; its id (0 when no session is up).
  // `idem`: the idempotency key of a write ("" for none).
  std::uint32_t request(const std::string& method, const Json& params, const std::string& idem = "") {
    std::uint32_t id = 0;
    {
      std::lock_guard hold(mutex);
      if (!can_send) return 0;
      id = next_id++;
    }
    Json m = Json::object();
    m["id"] = id;
    m["m"] = method;
    m["p"] = params;
    m["t"] = "req";
    if (!idem.empty()) m["idem"] = idem;
    return send_text(common::json::to_text(m)) ? id : 0;
  }
  // One text of the session, sealed and sent (under the write lock: the
  // seal's count and the frame's place on the link go together); false
  // when no session is up.
  bool send_text(const std::string& text) {
    reference::Buf plain{0x00};
    plain.insert(plain.end(), text.begin(), text.end());
    std::lock_guard hold(write_mutex);
    if (link == nullptr || !transport) return false;
    try {
      link->send_frame(
          3, reference::cat(reference::Buf{0, 0, 0, kSessionChannel, 0x03}, transport->seal(plain)));
    } catch (const std::exception&) {
      return false;  // the link went meanwhile
    }
    return true;
  }
  // Drops the session on the live link, as a phone does that loses its
  // radio for a moment: the relay tells the desktop that the channel went.
  // What the desktop still answers on it is lost. False when none is up.
  bool drop_session() {
    std::lock_guard relay_hold(relay_mutex);
    {
      std::lock_guard hold(write_mutex);
      if (link == nullptr || !transport) return false;
      try {
        link->send_ctl(R"({"t":"channel.closed","channel":9,"reason":"peer_closed"})");
      } catch (const std::exception&) {
        return false;  // the link went meanwhile
      }
      transport.reset();
    }
    std::lock_guard hold(mutex);
    can_send = false;
    session_up = false;
    return true;
  }
  // Opens a new session on the live link (after drop_session); it is
  // greeted as the next session (wait_session). False when no link is up.
  bool reopen_session() {
    std::lock_guard relay_hold(relay_mutex);
    if (!open_again) return false;
    open_again();
    return true;
  }
  // The answer to request `id` (null when it did not come in time).
  Json answer(std::uint32_t id) {
    Json got;
    common::testing::wait_until([&] {
      return read([&](PhoneRoad& r) {
        auto it = r.answers.find(id);
        if (it == r.answers.end()) return false;
        got = it->second;
        return true;
      });
    });
    return got;
  }
  // A request and its answer ({"ok":..., "r" or "e"}; null when none came).
  Json call(const std::string& method, const Json& params = Json::object(), bool write = false) {
    const std::uint32_t id = request(method, params, write ? idem_key() : "");
    return id == 0 ? Json() : answer(id);
  }
  // The events seen so far from index `from` on.
  std::vector<Json> events_from(std::size_t from = 0) {
    return read([from](PhoneRoad& r) {
      return from >= r.events.size()
                 ? std::vector<Json>{}
                 : std::vector<Json>(r.events.begin() + static_cast<std::ptrdiff_t>(from), r.events.end());
    });
  }
  std::size_t event_count() {
    return read([](PhoneRoad& r) { return r.events.size(); });
  }
  // The first event of kind `kind` (of session `session_id`, when given)
  // from index `from` on (null when none came within `limit`).
  Json wait_event(const std::string& kind, const std::string& session_id = "", std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Json got;
    common::testing::wait_until(
        [&] {
          for (auto& e : events_from(from))
            if (e.value("k", "") == kind && (session_id.empty() || session_of(e) == session_id)) {
              got = std::move(e);
              return true;
            }
          return false;
        },
        limit);
    return got;
  }
  // The session an event is about ("" when it names none).
  static std::string session_of(const Json& event) {
    const Json& d = event.contains("d") ? event["d"] : Json();
    if (!d.is_object()) return "";
    for (const char* key : {"session_id", "conversation_id"})
      if (d.contains(key) && d[key].is_string()) return d[key].get<std::string>();
    if (d.contains("session") && d["session"].is_object()) return d["session"].value("id", "");
    return "";
  }
};

// The relay's part: answers every control request, carries the pair and
// session channels of the phone. One per link of the desktop.
class PhoneRelay {
 public:
  explicit PhoneRelay(std::shared_ptr<PhoneRoad> road) : road_(std::move(road)) {}

  void operator()(RelaySide& relay) {
    // However the link ends (a write to a desktop that went throws), the
    // session on it goes with it.
    struct Gone {
      PhoneRoad& road;
      ~Gone() {
        {
          std::lock_guard hold(road.relay_mutex);
          road.open_again = nullptr;
        }
        {
          std::lock_guard hold(road.write_mutex);
          road.link = nullptr;
          road.transport.reset();
        }
        std::lock_guard hold(road.mutex);
        road.can_send = false;
        road.session_up = false;
      }
    } gone{*road_};
    {
      std::lock_guard hold(road_->relay_mutex);
      road_->open_again = [this, &relay] { open_session(relay); };
      if (road_->read([](PhoneRoad& r) { return r.paired; })) open_session(relay);
    }
    for (;;) {
      auto raw = relay.recv_raw();
      if (!raw) return;
      if (raw->empty()) continue;
      if ((*raw)[0] == 2) {
        if (!control(relay, *raw)) return;
      } else if ((*raw)[0] == 3 && raw->size() >= 5) {
        const std::uint32_t channel = (std::uint32_t(std::uint8_t((*raw)[1])) << 24) |
                                      (std::uint32_t(std::uint8_t((*raw)[2])) << 16) |
                                      (std::uint32_t(std::uint8_t((*raw)[3])) << 8) | std::uint8_t((*raw)[4]);
        const std::vector<std::uint8_t> frame(raw->begin() + 5, raw->end());
        if (channel == kPairChannel) pair_step(relay, frame);
        if (channel == kSessionChannel) {
          std::lock_guard hold(road_->relay_mutex);
          session_step(relay, frame);
        }
      }
    }
  }

 private:
  bool control(RelaySide& relay, const std::string& raw) {
    // Control frames are opened in the order they came, on this thread only.
    auto opened = relay.open_ctl(raw);
    if (!opened) return false;
    auto request = Json::parse(*opened, nullptr, false);
    if (request.is_discarded()) return false;
    const std::string type = request.value("t", "");
    {
      std::lock_guard hold(road_->mutex);
      road_->types.push_back(type);
    }
    if (type == "channel.close") return true;
    if (request.contains("rid")) send_ctl(relay, RelaySide::ok(request));
    if (type == "pairing.open") {
      std::optional<QrFields> qr;
      if (!common::testing::wait_until(
              [&] { return (qr = road_->read([](PhoneRoad& r) { return r.qr; })).has_value(); }))
        return false;
      send_ctl(relay, R"({"t":"channel.opened","channel":5,"device":")" + road_->phone.device().text() +
                          R"(","mode":"pair"})");
      send(relay, kPairChannel, road_->phone.hs1(*qr));
      pair_state_ = 1;
    }
    return true;
  }

  void send_ctl(RelaySide& relay, const std::string& text) {
    std::lock_guard hold(road_->write_mutex);
    relay.send_ctl(text);
  }
  void send(RelaySide& relay, std::uint32_t channel, const reference::Buf& frame) {
    reference::Buf body{static_cast<std::uint8_t>(channel >> 24), static_cast<std::uint8_t>(channel >> 16),
                        static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel)};
    std::lock_guard hold(road_->write_mutex);
    relay.send_frame(3, reference::cat(body, frame));
  }
  void pair_step(RelaySide& relay, const std::vector<std::uint8_t>& frame) {
    PairingPhone& phone = road_->phone;
    if (pair_state_ == 1) {
      if (!phone.hs2(frame)) return;
      send(relay, kPairChannel,
           phone.record(tunnel::testing::request_text(1, "pair.request", tunnel::testing::pair_params())));
      pair_state_ = 2;
    } else if (pair_state_ == 2) {
      // The answer "pending" (opened, so that the next one opens in turn).
      if (tunnel::testing::answer_of(phone, frame).is_null()) return;
      send(relay, kPairChannel, phone.record(tunnel::testing::request_text(2, "pair.await", Json::object())));
      {
        std::lock_guard hold(road_->mutex);
        road_->code = phone.code_text();
      }
      pair_state_ = 3;
    } else if (pair_state_ == 3) {
      const Json answer = tunnel::testing::answer_of(phone, frame);
      if (answer.is_null()) return;
      const bool accepted = answer.contains("r") && answer["r"].value("result", "") == "accepted";
      {
        std::lock_guard hold(road_->mutex);
        road_->pair_answer = answer;
        road_->paired = accepted;
      }
      pair_state_ = 4;
      send_ctl(relay, R"({"t":"channel.closed","channel":5,"reason":"peer_closed"})");
      if (accepted) {
        std::lock_guard hold(road_->relay_mutex);
        open_session(relay);
      }
    }
  }

  // Under the road's `relay_mutex`, as session_step.
  void open_session(RelaySide& relay) {
    const QrFields qr = *road_->read([](PhoneRoad& r) { return r.qr; });
    reference::Buf prologue = reference::bytes_of(tunnel::labels::kChannelPrologue);
    prologue.push_back(1);
    reference::Buf e(32, 0x77);
    initiator_.emplace(false, prologue, road_->phone.priv, e, qr.desktop_public);
    send_ctl(relay, R"({"t":"channel.opened","channel":9,"device":")" + road_->phone.device().text() +
                        R"(","mode":"session"})");
    send(relay, kSessionChannel,
         reference::cat(reference::Buf{1, 0, 1}, initiator_->write1(reference::hex("00010001"))));
    session_state_ = 1;
  }

  void session_step(RelaySide& relay, const std::vector<std::uint8_t>& frame) {
    if (session_state_ == 1) {
      if (frame.size() != 56 || frame[0] != 2) return;
      auto read = initiator_->read2(reference::Buf(frame.begin() + 1, frame.end()));
      if (!read) return;
      {
        std::lock_guard hold(road_->write_mutex);
        road_->link = &relay;
        road_->transport = read->second;
      }
      Json p = Json::object();
      p["app_version"] = "1.2.3";
      p["lang"] = "en";
      p["platform"] = "android";
      // After an earlier session the phone asks to go on from its last event.
      {
        std::lock_guard hold(road_->mutex);
        const Json& before = road_->hello_answer;
        if (before.contains("r") && before["r"].contains("epoch")) {
          std::uint64_t last = 0;
          for (const auto& ev : road_->events)
            if (ev.contains("seq") && ev["seq"].is_number_unsigned())
              last = std::max(last, ev["seq"].get<std::uint64_t>());
          p["resume"] = Json{{"epoch", before["r"]["epoch"]}, {"last_seq", last}};
        }
        road_->answers.clear();
      }
      road_->send_text(tunnel::testing::request_text(1, "tunnel.hello", p));
      session_state_ = 2;
      return;
    }
    if (frame.empty() || frame[0] != 0x03) return;
    // Opening touches only the receiving half of the keys, which this
    // thread alone uses.
    std::optional<reference::Buf> plain;
    {
      std::lock_guard hold(road_->write_mutex);
      if (!road_->transport) return;
      receiving_ = &*road_->transport;
    }
    plain = receiving_->open(reference::Buf(frame.begin() + 1, frame.end()));
    if (!plain || plain->empty()) return;
    if ((*plain)[0] == 0x00) {
      Json message = Json::parse(plain->begin() + 1, plain->end(), nullptr, false);
      if (message.is_discarded()) return;
      if (session_state_ == 2) {
        bool list = false;
        {
          std::lock_guard hold(road_->mutex);
          road_->hello_answer = message;
          road_->session_up = true;
          ++road_->sessions;
          list = road_->list_after_hello;
          road_->can_send = true;
        }
        session_state_ = 3;
        if (list) road_->send_text(tunnel::testing::request_text(2, "session.list", Json{{"limit", 20}}));
        return;
      }
      std::lock_guard hold(road_->mutex);
      if (message.value("t", "") == "ev") {
        road_->events.push_back(std::move(message));
        road_->event_times.push_back(std::chrono::steady_clock::now());
      } else if (message.contains("id") && message["id"].is_number_unsigned()) {
        const auto id = message["id"].get<std::uint32_t>();
        if (id == 2 && road_->list_answer.is_null()) road_->list_answer = message;
        road_->answers[id] = std::move(message);
        road_->answer_times[id] = std::chrono::steady_clock::now();
      }
    } else if ((*plain)[0] == 0x02) {
      bool acknowledge = false;
      {
        std::lock_guard hold(road_->mutex);
        road_->notices.emplace_back(plain->begin() + 1, plain->end());
        acknowledge = road_->acknowledge;
      }
      if (acknowledge) send_ctl(relay, R"({"t":"channel.closed","channel":9,"reason":"peer_closed"})");
    }
  }

  std::shared_ptr<PhoneRoad> road_;
  int pair_state_ = 0;
  int session_state_ = 0;
  std::optional<reference::IkInitiator> initiator_;
  reference::RefTransport* receiving_ = nullptr;
};

}  // namespace mirbex::app::testing::remote
