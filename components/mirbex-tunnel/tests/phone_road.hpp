#pragma once
// A phone's road through the relay stand-in, as the relay carries it: the
// control messages about a phone's channel, the data frames to and from it,
// and a paired phone's session channel (the IK handshake against the
// desktop's key, then application messages in single records). And the
// desktop's session handler for road tests that build their dispatcher once
// the supervisor fixture is there.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "reference_noise.hpp"
#include "relay_standin.hpp"

namespace mirbex::tunnel::testing {

// {"t":"channel.opened"} of a phone's channel in `mode` ("session" or "pair").
inline std::string channel_opened(std::uint32_t channel, const DeviceId& device, std::string_view mode) {
  return R"({"t":"channel.opened","channel":)" + std::to_string(channel) + R"(,"device":")" + device.text() +
         R"(","mode":")" + std::string(mode) + R"("})";
}

// {"t":"channel.closed"}: the phone (or the relay) closed the channel.
inline std::string channel_closed(std::uint32_t channel, std::string_view reason = "peer_closed") {
  return R"({"t":"channel.closed","channel":)" + std::to_string(channel) + R"(,"reason":")" +
         std::string(reason) + R"("})";
}

// A data frame to the desktop on `channel`.
inline void send_data(RelaySide& relay, std::uint32_t channel, const reference::Buf& frame) {
  reference::Buf body{static_cast<std::uint8_t>(channel >> 24), static_cast<std::uint8_t>(channel >> 16),
                      static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel)};
  relay.send_frame(3, reference::cat(body, frame));
}

// Reads what the desktop sends over the link on a phone's road. Data
// frames to other channels are dropped (told to `on_other`); control
// requests on the way are answered "ok" (closes are not answered), then
// told to `on_request`.
class LinkReader {
 public:
  explicit LinkReader(RelaySide& relay) : relay_(relay) {}

  // Given each control request's text and JSON; true ends the read, which
  // then gives an empty frame.
  std::function<bool(const std::string& text, const Json& request)> on_request;
  std::function<void(std::uint32_t channel)> on_other;

  // The next data frame to `channel`; none when the link ended or a
  // control message could not be read.
  std::optional<std::vector<std::uint8_t>> next_data(std::uint32_t channel) {
    for (;;) {
      auto raw = relay_.recv_raw();
      if (!raw) return std::nullopt;
      if (raw->size() >= 5 && (*raw)[0] == 3) {
        const std::uint32_t to = (std::uint32_t{static_cast<std::uint8_t>((*raw)[1])} << 24) |
                                 (std::uint32_t{static_cast<std::uint8_t>((*raw)[2])} << 16) |
                                 (std::uint32_t{static_cast<std::uint8_t>((*raw)[3])} << 8) |
                                 std::uint32_t{static_cast<std::uint8_t>((*raw)[4])};
        if (to == channel) return std::vector<std::uint8_t>(raw->begin() + 5, raw->end());
        if (on_other) on_other(to);
        continue;
      }
      auto text = relay_.open_ctl(*raw);
      if (!text) continue;
      auto request = Json::parse(*text, nullptr, false);
      if (request.is_discarded()) return std::nullopt;
      if (request.value("t", "") != "channel.close") relay_.send_ctl(RelaySide::ok(request));
      if (on_request && on_request(*text, request)) return std::vector<std::uint8_t>{};
    }
  }
  // Answers the desktop's requests until the link ends.
  void drain() {
    while (next_data(0)) {
    }
  }
  RelaySide& relay() { return relay_; }

 private:
  RelaySide& relay_;
};

// A paired phone's session channel: its static key is `priv`, the desktop's
// public key `desktop`.
class PhoneSession {
 public:
  PhoneSession(LinkReader& link, std::uint32_t channel, reference::Buf priv, DeviceId device)
      : link_(link), channel_(channel), priv_(std::move(priv)), device_(device) {}

  // The relay opens the channel and the phone makes its handshake, offering
  // versions 1 to 1 with an ephemeral key of bytes `seed`; the payload of the
  // desktop's answer (its status first: 0 accepted), or none when no answer
  // came or it does not open.
  std::optional<reference::Buf> open(const reference::Buf& desktop, std::uint8_t seed = 0x77) {
    reference::Buf prologue = reference::bytes_of(labels::kChannelPrologue);
    prologue.push_back(1);
    reference::IkInitiator noise(false, prologue, priv_, reference::Buf(32, seed), desktop);
    link_.relay().send_ctl(channel_opened(channel_, device_, "session"));
    send_frame(reference::cat(reference::Buf{1, 0, 1}, noise.write1(reference::hex("00010001"))));
    auto hs2 = link_.next_data(channel_);
    if (!hs2 || hs2->size() != 56 || (*hs2)[0] != 2) return std::nullopt;
    auto read = noise.read2(reference::Buf(hs2->begin() + 1, hs2->end()));
    if (!read) return std::nullopt;
    transport_.emplace(read->second);
    return read->first;
  }
  // One record of `plain` (its flag byte first).
  void send_record(const reference::Buf& plain) {
    send_frame(reference::cat(reference::Buf{3}, transport_->seal(plain)));
  }
  // One whole message in one record.
  void send(std::string_view text) {
    reference::Buf plain{0};
    plain.insert(plain.end(), text.begin(), text.end());
    send_record(plain);
  }
  // The plaintext of the desktop's next record, its flag byte first (0 a
  // whole message, 2 a close notice); none when the link ended or the record
  // does not open.
  std::optional<std::string> next() {
    auto frame = link_.next_data(channel_);
    if (!frame || frame->empty() || (*frame)[0] != 3) return std::nullopt;
    auto plain = transport_->open(reference::Buf(frame->begin() + 1, frame->end()));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
  // The next whole message, read as JSON (discarded when it is none).
  Json next_json() {
    auto text = next();
    if (!text || text->empty() || (*text)[0] != 0) return Json(Json::value_t::discarded);
    return Json::parse(text->substr(1), nullptr, false);
  }
  // The phone closes the channel itself.
  void close() { link_.relay().send_ctl(channel_closed(channel_)); }
  void send_frame(const reference::Buf& frame) { send_data(link_.relay(), channel_, frame); }

 private:
  LinkReader& link_;
  std::uint32_t channel_;
  reference::Buf priv_;
  DeviceId device_;
  std::optional<reference::RefTransport> transport_;
};

// Where a phone's road stopped: the first step that failed.
struct RoadMark {
  std::atomic<bool> failed{false};
  std::atomic<int> failed_at{0};
  std::atomic<bool> done{false};
  void fail(int at) {
    failed_at = at;
    failed = true;
  }
};

// The channel manager's session handler, handed on to the one the test
// sets once the fixture is there (the dispatcher).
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

}  // namespace mirbex::tunnel::testing
