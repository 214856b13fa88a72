#pragma once
// What one paired device may cost the desktop: sessions created per period
// (a burst of 10, then one every 6 seconds), file bytes read per period
// (4 MiB in a burst, then 1 MiB a second) and file jobs at once (2).
//
//   if (auto taken = allowances->take_create(device); !taken) return taken.error();
//   auto place = co_await allowances->wait_file_job_place(device);  // held by the job
//   allowances->forget_device(device);                              // on removal

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/rpc/error.hpp"

namespace mirbex::tunnel::rpc {

class DeviceAllowances {
 public:
  static constexpr double kReadRate = 1'048'576.0;
  static constexpr double kReadCapacity = 4'194'304.0;
  static constexpr double kCreateRate = 1.0 / 6.0;
  static constexpr double kCreateCapacity = 10.0;
  static constexpr std::size_t kFileJobs = 2;

  // `clock` paces the buckets (the steady clock when null).
  explicit DeviceAllowances(std::shared_ptr<common::async::Clock> clock = nullptr);

  std::expected<void, RpcError> take_create(const DeviceId& device);
  std::expected<void, RpcError> take_read_bytes(const DeviceId& device, std::uint32_t n);
  // A permit of one of the device's two places; dropping it frees the place.
  boost::asio::awaitable<Permit> wait_file_job_place(DeviceId device);
  void forget_device(const DeviceId& device);

  // For tests and diagnostics: devices with a pair, devices with places.
  std::size_t pairs() const;
  std::size_t places() const;

 private:
  struct Pair {
    TokenBucket read;
    TokenBucket create;
  };
  std::expected<void, RpcError> take(const DeviceId& device, bool create, double amount);
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<common::async::Clock> clock_;
  mutable std::mutex pairs_mutex_;
  std::map<DeviceId, Pair> pairs_;
  mutable std::mutex places_mutex_;
  std::map<DeviceId, std::shared_ptr<Budget>> places_;
};

}  // namespace mirbex::tunnel::rpc
