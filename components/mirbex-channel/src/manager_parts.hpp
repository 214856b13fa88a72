#pragma once
// What the files of the channel manager share: a registered instance and
// the limit on a plugin step.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/manager.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/write_gate.hpp"

namespace mirbex::channel {

// A registered instance: the serial tells it from a later instance of the
// same id, the gate is held shared by every send and edit in flight on it.
struct ChannelManager::Entry {
  std::shared_ptr<ChannelPlugin> plugin;
  std::uint64_t serial = 0;
  common::async::WriteGate gate;

  // Why the platform refuses the plugin's replies right now; none while it
  // takes them.
  std::optional<std::string> replies_refused() const {
    std::lock_guard hold(delivery_mutex);
    return refused;
  }
  mutable std::mutex delivery_mutex;
  std::optional<std::string> refused;  // guarded by delivery_mutex
};

namespace manager_detail {

inline ChannelError step_overran(std::string_view step, std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0)
    return ChannelError::connection_failed(fmt::format("{} did not finish within {} s", step, ms / 1000));
  return ChannelError::connection_failed(fmt::format("{} did not finish within {} ms", step, ms));
}

// One plugin step under the step limit; the step is cancelled when it runs
// over.
template <class T>
boost::asio::awaitable<ChannelResult<T>> within_limit(boost::asio::awaitable<ChannelResult<T>> step,
                                                      std::string_view name,
                                                      std::chrono::steady_clock::duration limit) {
  std::optional<ChannelResult<T>> outcome;
  outcome = co_await common::async::result_within(nullptr, limit, std::move(step));
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(step_overran(name, limit));
}

}  // namespace manager_detail

}  // namespace mirbex::channel
