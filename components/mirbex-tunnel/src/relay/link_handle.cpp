// The relay link's handle, which the rest of the tunnel holds: requests,
// frames and closes queued to the running loop; and the names of a link's
// ends.

#include "link_parts.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using link_parts::kFrameCtl;

// The name goes into the log line that the running loop writes when it finishes.
std::string_view link_end_name(const LinkEnd& end) {
  using K = LinkEnd::Kind;
  switch (end.kind) {
    case K::Dropped:
      return "dropped";
    case K::UnsupportedVersion:
      return "unsupported_version";
    case K::AuthTimeout:
      return "auth_timeout";
    case K::AuthFailed:
      return "auth_failed";
    case K::ProtocolError:
      return "protocol_error";
    case K::Replaced:
      return "replaced";
    case K::SessionExpired:
      return "session_expired";
    case K::RateLimited:
      return "rate_limited";
    case K::RelayShutdown:
      return "relay_shutdown";
    case K::FrameTooLarge:
      return "frame_too_large";
    case K::IdleTimeout:
      return "idle_timeout";
    case K::SlowConsumer:
      return "slow_consumer";
    case K::Other:
      return "other";
    case K::Local:
      return "local";
  }
  // Covers a value outside the enumerators, which the switch lets through.
  return "other";
}

// Puts the control type byte in front of an already sealed body: three sealed bytes give four, the
// first being 2. An empty body gives the type byte alone.
std::vector<std::uint8_t> encode_ctl(std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + sealed.size());
  out.push_back(kFrameCtl);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Queues the request and waits for the loop to answer through the one-time slot. The builder is
// called on the loop, which picks the request number. The limit starts when the loop takes the
// command, so time spent in the queue comes on top of it.
asio::awaitable<RequestOutcome> RelayHandle::request(std::function<std::string(std::uint32_t)> build,
                                                     std::chrono::milliseconds limit) const {
  auto [tx, rx] = common::async::Oneshot<RequestOutcome>::make();
  Command cmd = command::Request{std::move(build), limit, std::move(tx)};
  bool queued = false;
  queued = co_await commands_.send(std::move(cmd));
  std::optional<RequestOutcome> answer;
  if (queued) answer = co_await rx.recv();
  // Offline stands for both ways of getting no answer: the queue no longer takes commands, or the
  // slot was given up without a value.
  RequestOutcome out = std::unexpected(RequestError{RequestError::Kind::Offline});
  if (answer) out = std::move(*answer);
  co_return out;
}

// The same request with a limit of ten seconds.
asio::awaitable<RequestOutcome> RelayHandle::request(std::function<std::string(std::uint32_t)> build) const {
  const std::chrono::milliseconds limit(10'000);
  RequestOutcome out;
  out = co_await request(std::move(build), limit);
  co_return out;
}

// True says that the command was queued, not that it was written or accepted by the relay; a full
// or closed queue gives false. The request still takes a place among the pending ones until it is
// answered or its ten seconds are over.
bool RelayHandle::post(std::function<std::string(std::uint32_t)> build) const {
  // Nobody waits for the answer: the link answers into a dropped slot.
  auto [tx, rx] = common::async::Oneshot<RequestOutcome>::make();
  Command cmd = command::Request{std::move(build), std::chrono::milliseconds(10'000), std::move(tx)};
  return commands_.try_send(std::move(cmd)) == common::async::Channel<Command>::Sender::TrySend::Sent;
}

// Whether the command was queued is not reported; the caller learns neither of a link that ended
// first nor of the write.
asio::awaitable<void> RelayHandle::close_channel(std::uint32_t channel, std::string reason) const {
  Command cmd = command::CloseChannel{channel, std::move(reason)};
  (void)co_await commands_.send(std::move(cmd));
}

// Completes when the loop has written the frame to the WebSocket, which does not say that the
// device received it. A payload above kMaxDataPayload comes back as TooLarge while the link goes
// on.
asio::awaitable<std::expected<void, RequestError>> RelayHandle::send_data(
    std::uint32_t channel, std::vector<std::uint8_t> payload) const {
  auto [tx, rx] = common::async::Oneshot<std::expected<void, RequestError>>::make();
  Command cmd = command::SendData{channel, std::move(payload), std::move(tx)};
  bool queued = false;
  queued = co_await commands_.send(std::move(cmd));
  std::optional<std::expected<void, RequestError>> answer;
  if (queued) answer = co_await rx.recv();
  std::expected<void, RequestError> out = std::unexpected(RequestError{RequestError::Kind::Offline});
  if (answer) out = std::move(*answer);
  co_return out;
}

// For callers that cannot wait: a full queue is reported at once, and the channel is then not
// closed.
common::async::Channel<Command>::Sender::TrySend RelayHandle::try_close_channel(std::uint32_t channel,
                                                                                std::string reason) const {
  return commands_.try_send(command::CloseChannel{channel, std::move(reason)});
}

// Commands queued earlier are still taken first, as the loop meets the close in its turn.
common::async::Channel<Command>::Sender::TrySend RelayHandle::try_close() const {
  return commands_.try_send(command::Close{});
}

// A handle without an event returns at once. Otherwise this waits for the loop to finish or for
// its object to be destroyed.
asio::awaitable<void> RelayHandle::closed() const {
  if (ended_) co_await ended_->wait();
}

}  // namespace mirbex::tunnel
