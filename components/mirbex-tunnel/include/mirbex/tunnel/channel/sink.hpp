#pragma once
// Where the relay link's serving loop hands the device channels: a channel
// the relay opened, the shutdown of every session channel, and the device
// notices that come over the link. The channel manager implements it
// (channel/manager.hpp); ClosingChannelSink is the least sink, for tests of
// the link alone.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

namespace channel_input {
// One channel data frame's payload.
struct Data {
  std::vector<std::uint8_t> bytes;
};
// The relay closed the channel.
struct Closed {
  ClosedReason reason = ClosedReason::Other;
};
}  // namespace channel_input

using ChannelInput = std::variant<channel_input::Data, channel_input::Closed>;
using ChannelInputSender = common::async::Channel<ChannelInput>::Sender;

// A channel's input queue holds this many inputs.
inline constexpr std::size_t kChannelInputQueue = 64;

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Starts serving a channel the relay opened; the sender of its input
  // queue. Never waits.
  virtual ChannelInputSender opened(RelayHandle relay, std::uint32_t channel, DeviceId device, bool pair,
                                    SharedIdentity identity) = 0;
  // Ends every session channel; completes when they have ended.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // The relay says the device's push token no longer works. Never waits.
  virtual void push_token_invalid(DeviceId device) = 0;
  // The device expired; its channels end as revoked. Never waits.
  virtual void device_expired(DeviceId device) = 0;
};

// The least sink: records what it is told and closes every channel at the
// relay at once ("pairing_closed" for a pair channel, "protocol_error"
// otherwise); its input queues end as they are made.
class ClosingChannelSink final : public ChannelSink {
 public:
  struct Opened {
    std::uint32_t channel = 0;
    DeviceId device;
    bool pair = false;
  };

  ChannelInputSender opened(RelayHandle relay, std::uint32_t channel, DeviceId device, bool pair,
                            SharedIdentity identity) override;
  boost::asio::awaitable<void> shutdown() override;
  void push_token_invalid(DeviceId device) override;
  void device_expired(DeviceId device) override;

  std::vector<Opened> opened_channels() const;
  std::vector<DeviceId> invalid_tokens() const;
  std::vector<DeviceId> expired_devices() const;
  std::size_t shutdowns() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Opened> opened_;
  std::vector<DeviceId> invalid_tokens_;
  std::vector<DeviceId> expired_;
  std::size_t shutdowns_ = 0;
};

}  // namespace mirbex::tunnel
