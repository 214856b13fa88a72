#pragma once
// One device session on an io_context of the test's, with everything around
// it standing in: the phone (the reference Noise initiator's keys), a relay
// that answers the session's data sends (or holds them, as a phone that does
// not read), a channel manager, a session handler and a notice observer that
// record what they are told. Time is the step clock's.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel_pair.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "step_clock.hpp"

namespace mirbex::tunnel::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A conversation that records its messages and answers through `answer`.
class RecordingConversation final : public Conversation {
 public:
  using Answer = std::function<std::optional<std::string>(const Bytes&, const Outbox&)>;
  RecordingConversation(Outbox outbox, Answer answer, std::shared_ptr<std::vector<Bytes>> seen,
                        std::shared_ptr<int> ended, std::shared_ptr<int> revoked)
      : outbox_(std::move(outbox)),
        answer_(std::move(answer)),
        seen_(std::move(seen)),
        ended_(std::move(ended)),
        revoked_(std::move(revoked)) {}

  std::optional<std::string> on_message(std::vector<std::uint8_t> message) override {
    seen_->push_back(message);
    return answer_ ? answer_(seen_->back(), outbox_) : std::nullopt;
  }
  void on_end() override { ++*ended_; }
  void on_revoked() override { ++*revoked_; }

 private:
  Outbox outbox_;
  Answer answer_;
  std::shared_ptr<std::vector<Bytes>> seen_;
  std::shared_ptr<int> ended_;
  std::shared_ptr<int> revoked_;
};

class RecordingHandler final : public SessionHandler {
 public:
  std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device& device, Outbox outbox) override {
    peers.push_back(peer);
    devices.push_back(device.id);
    if (on_open) on_open();
    if (inner) return inner->open(peer, device, std::move(outbox));
    return std::make_unique<RecordingConversation>(std::move(outbox), answer, messages, ended, revoked);
  }
  void device_revoked(const DeviceId& device) override {
    revoked_devices.push_back(device);
    if (inner) inner->device_revoked(device);
  }

  // When set, the conversations are its.
  std::shared_ptr<SessionHandler> inner;
  RecordingConversation::Answer answer;
  std::function<void()> on_open;
  std::vector<SessionPeer> peers;
  std::vector<DeviceId> devices;
  std::vector<DeviceId> revoked_devices;
  std::shared_ptr<std::vector<Bytes>> messages = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  std::shared_ptr<int> revoked = std::make_shared<int>(0);
};

class RecordingObserver final : public NoticeObserver {
 public:
  void close_sent(const DeviceId&) override { ++close_sent_count; }
  void acknowledged(const DeviceId&) override { ++acknowledged_count; }
  int close_sent_count = 0;
  int acknowledged_count = 0;
};

// Keeps the manager's side of a session: counts, and a phone that closes the
// channel itself (or not) after a "revoked" notice.
class RecordingManager final : public SessionManager {
 public:
  void proved_key(const DeviceId&, std::uint64_t serial) override { proved.push_back(serial); }
  void established(const DeviceId&) override { ++established_count; }
  void no_longer_established(const DeviceId&) override {
    --established_count;
    ++released;
  }
  bool end_device_but(const DeviceId&, std::optional<std::uint64_t> except, EndNotice notice) override {
    ended_but.emplace_back(except, notice);
    return false;
  }
  boost::asio::awaitable<bool> peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                                     ChannelInputReceiver* inputs) override {
    ++peer_close_waits;
    for (;;) {
      auto input = co_await inputs->recv();
      if (!input) break;
      if (auto* closed = std::get_if<channel_input::Closed>(&*input)) {
        co_return closed->reason == ClosedReason::PeerClosed || closed->reason == ClosedReason::Done;
      }
    }
    co_await relay.close_channel(channel, "done");
    co_return false;
  }

  std::vector<std::uint64_t> proved;
  int established_count = 0;
  int released = 0;
  int peer_close_waits = 0;
  std::vector<std::pair<std::optional<std::uint64_t>, EndNotice>> ended_but;
};

// What reached the phone, opened with its keys.
struct PhoneView {
  std::vector<Bytes> messages;
  std::vector<std::string> notices;
  std::size_t frames = 0;
  bool broken = false;
};

class SessionRig {
 public:
  static constexpr std::uint32_t kChannel = 7;
  static constexpr std::uint64_t kSerial = 41;

  SessionRig() : SessionRig(true) {}
  explicit SessionRig(bool paced) : pair_(make_channel_pair()) {
    auto [cmd_tx, cmd_rx] = common::async::Channel<Command>::make(kCommandQueue);
    commands_ = std::move(cmd_rx);
    relay_.emplace(std::move(cmd_tx));
    auto [in_tx, in_rx] = common::async::Channel<ChannelInput>::make(kChannelInputQueue);
    inputs = std::move(in_tx);
    auto [end_tx, end_rx] = common::async::Channel<EndNotice>::make(kEndNoticeQueue);
    ends = std::move(end_tx);
    const std::array<std::uint8_t, 32> key{7};
    device_id = device_id_of(key);
    Device stored;
    stored.id = device_id;
    stored.state = DeviceState::Active;
    boost::asio::co_spawn(io, relay_loop(), [](std::exception_ptr) {});
    boost::asio::co_spawn(
        io,
        run_session(SessionStart{*relay_, kChannel, device_id, stored, kSerial, 3, std::move(pair_.desktop),
                                 manager, handler, observer, clock, paced},
                    std::move(in_rx), std::move(end_rx)),
        [this](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    relay_.reset();
    // The session starts (and reads the clock) now.
    settle();
  }

  // Runs what is ready, until nothing is.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      if (io.poll() == 0) break;
      while (io.poll() != 0) {
      }
    }
  }

  // The phone's frames.
  Bytes record_frame(const Bytes& plaintext) {
    Bytes frame{0x03};
    auto sealed = pair_.phone.seal(plaintext);
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    return frame;
  }
  void send_frame(Bytes frame) {
    ASSERT_EQ(inputs.try_send(channel_input::Data{std::move(frame)}), ChannelInputSender::TrySend::Sent);
  }
  void send_record(const Bytes& plaintext) { send_frame(record_frame(plaintext)); }
  // A whole message, its records fed as room allows.
  void send_message(const Bytes& message) {
    auto records = proto::record::split_message(message);
    ASSERT_TRUE(records.has_value());
    for (auto& record : *records) {
      while (inputs.try_send(channel_input::Data{record_frame(record)}) ==
             ChannelInputSender::TrySend::Full) {
        settle();
      }
    }
    settle();
  }
  void relay_closes(ClosedReason reason) { (void)inputs.try_send(channel_input::Closed{reason}); }

  // The relay holds the session's sends (a phone that does not read) or
  // lets them through.
  void hold_sends(bool hold) {
    holding_ = hold;
    if (!hold) {
      for (auto& reply : held_) reply.send({});
      held_.clear();
    }
  }
  // While holding: reports the oldest held send written (a relay that
  // buffers takes one more record of a phone that reads slowly).
  void release_one() {
    if (held_.empty()) return;
    held_.front().send({});
    held_.erase(held_.begin());
  }
  void fail_sends() { failing_ = true; }
  std::size_t held_sends() const { return held_.size(); }

  PhoneView& phone() { return phone_; }
  const std::vector<std::string>& closes() const { return closes_; }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  ChannelInputSender inputs;
  EndNoticeSender ends;
  DeviceId device_id;
  bool done = false;
  std::exception_ptr failure;

 private:
  boost::asio::awaitable<void> relay_loop() {
    for (;;) {
      auto cmd = co_await commands_.recv();
      if (!cmd) co_return;
      if (auto* data = std::get_if<command::SendData>(&*cmd)) {
        if (failing_) {
          data->reply.send(std::unexpected(RequestError{RequestError::Kind::Offline}));
          continue;
        }
        take_frame(data->payload);
        if (holding_) {
          held_.push_back(std::move(data->reply));
        } else {
          data->reply.send({});
        }
      } else if (auto* close = std::get_if<command::CloseChannel>(&*cmd)) {
        closes_.push_back(close->reason);
      }
    }
  }

  void take_frame(const Bytes& payload) {
    ++phone_.frames;
    if (payload.empty() || payload.front() != 0x03) {
      phone_.broken = true;
      return;
    }
    auto opened = pair_.phone.open(reference::Buf(payload.begin() + 1, payload.end()));
    if (!opened) {
      phone_.broken = true;
      return;
    }
    auto got = reader_.push(*opened);
    if (auto* message = std::get_if<proto::record::pushed::Message>(&got)) {
      phone_.messages.push_back(std::move(message->bytes));
    } else if (auto* notice = std::get_if<proto::record::pushed::Notice>(&got)) {
      phone_.notices.push_back(notice->text);
    } else if (std::holds_alternative<proto::record::pushed::Broken>(got)) {
      phone_.broken = true;
    }
  }

  ChannelPair pair_;
  std::optional<RelayHandle> relay_;
  common::async::Channel<Command>::Receiver commands_;
  proto::record::Reassembler reader_;
  PhoneView phone_;
  std::vector<std::string> closes_;
  bool holding_ = false;
  bool failing_ = false;
  std::vector<common::async::Oneshot<std::expected<void, RequestError>>::Sender> held_;

 public:
  // Last, so that it goes first: the coroutines end while all they use is there.
  boost::asio::io_context io;
};

}  // namespace mirbex::tunnel::testing
