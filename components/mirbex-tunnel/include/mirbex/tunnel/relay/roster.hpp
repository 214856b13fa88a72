#pragma once
// Keeping the relay's roster of this desktop's devices right: one
// declaration sends the whole roster in a "devices.set" request (dropping up
// to two long-retained devices when the relay finds it too full), and the
// hourly sweep applies the device table's time rules.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

struct Declared {
  std::optional<std::size_t> devices;  // absent: no roster could be read, nothing was sent
  std::expected<void, RequestError> outcome;
  std::uint64_t epoch = 0;  // the registry's roster epoch when the last attempt began
};

struct DeclareLimits {
  std::chrono::milliseconds read{10'000};
  std::chrono::milliseconds answer{10'000};
  std::chrono::milliseconds evict{10'000};
};

// Never fails: every failure is folded into the result.
boost::asio::awaitable<Declared> declare_roster(std::shared_ptr<DeviceRegistry> registry, RelayHandle relay,
                                                DeclareLimits limits = {});

class ChannelSink;

// One pass of the hourly sweep at `now_ms`: the device table's time rules,
// `sink` told of each device that expired. Whether anything changed; a
// failure is logged and changes nothing here.
boost::asio::awaitable<bool> sweep_pass(std::shared_ptr<DeviceRegistry> registry,
                                        std::shared_ptr<ChannelSink> sink, std::int64_t now_ms);

inline constexpr std::chrono::seconds kSweepPeriod{3600};

}  // namespace mirbex::tunnel
