/*
 * Turns away each channel offered to it and keeps a list of what it was told, with mutex-guarded
 * getters that return copies, so a caller can read them while further calls come in.
 */
#include "mirbex/tunnel/channel/sink.hpp"

namespace mirbex::tunnel {

ChannelInputSender ClosingChannelSink::opened(RelayHandle relay, std::uint32_t channel, DeviceId device,
                                              bool pair, SharedIdentity /*identity*/) {
  {
    // The lock covers the list alone and is released before the relay is called.
    std::lock_guard hold(mutex_);
    opened_.push_back(Opened{channel, device, pair});
  }
  (void)relay.try_close_channel(channel, pair ? "pairing_closed" : "protocol_error");
  // Nobody reads the channel: its queue is closed at once.
  auto [tx, rx] = common::async::Channel<ChannelInput>::make(kChannelInputQueue);
  rx.close();
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(tx);
}

boost::asio::awaitable<void> ClosingChannelSink::shutdown() {
  // Holding a plain mutex is sound here because the coroutine does not suspend under it.
  std::lock_guard hold(mutex_);
  ++shutdowns_;
  co_return;
}

void ClosingChannelSink::push_token_invalid(DeviceId device) {
  std::lock_guard hold(mutex_);
  invalid_tokens_.push_back(device);
}

void ClosingChannelSink::device_expired(DeviceId device) {
  std::lock_guard hold(mutex_);
  expired_.push_back(device);
}

std::vector<ClosingChannelSink::Opened> ClosingChannelSink::opened_channels() const {
  std::lock_guard hold(mutex_);
  return opened_;
}

std::vector<DeviceId> ClosingChannelSink::invalid_tokens() const {
  std::lock_guard hold(mutex_);
  return invalid_tokens_;
}

std::vector<DeviceId> ClosingChannelSink::expired_devices() const {
  std::lock_guard hold(mutex_);
  return expired_;
}

std::size_t ClosingChannelSink::shutdowns() const {
  std::lock_guard hold(mutex_);
  return shutdowns_;
}

}  // namespace mirbex::tunnel
