#pragma once
// The relay's notices that a paired device's push token no longer works.
// Each notice clears that device's stored push registration, so that no
// further notices go to a dead token, and then runs the channel manager's
// on-change hook. Notices are queued (at most 64 devices), handled in
// batches at least a second apart on one background task that runs only
// while something is pending, and what was not acted on is reported in one
// summary line a minute at most.
//
//   auto notices = TokenNotices::create(registry, on_change, tasks);
//   notices->push_token_invalid(device);     // never waits, never fails

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/tunnel/devices/registry.hpp"

namespace mirbex::tunnel {

class TokenNotices : public std::enable_shared_from_this<TokenNotices> {
 public:
  using OnChange = std::function<void()>;
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxPending = 64;
  static constexpr std::chrono::seconds kBatchGap{1};
  static constexpr std::chrono::seconds kSummaryEvery{60};

  struct Counts {
    std::uint64_t ignored = 0;
    std::uint64_t dropped = 0;
    std::uint64_t failed = 0;
    bool operator==(const Counts&) const = default;
  };

  // The drain task runs in `tasks`, which must outlive the notices' use;
  // `clock` (the steady clock when empty) times the batches and summaries.
  static std::shared_ptr<TokenNotices> create(std::shared_ptr<DeviceRegistry> devices, OnChange on_change,
                                              common::async::TaskGroup& tasks,
                                              std::shared_ptr<common::async::Clock> clock = nullptr);

  // Queues a notice and starts the drain task when none runs.
  void push_token_invalid(const DeviceId& device);

  // For tests and diagnostics.
  std::size_t pending() const;
  bool draining() const;
  // What was not acted on since the last summary.
  Counts counts() const;

  TokenNotices(std::shared_ptr<DeviceRegistry> devices, OnChange on_change, common::async::TaskGroup& tasks,
               std::shared_ptr<common::async::Clock> clock);

 private:
  class Draining;
  struct NextBatch {
    enum class Kind { Nothing, AtOnce, At } kind = Kind::Nothing;
    Instant at{};
  };

  static boost::asio::awaitable<void> drain(std::shared_ptr<TokenNotices> self);
  NextBatch next_batch_at(Draining& guard);
  // Handles one batch; its ignored and failed counts.
  boost::asio::awaitable<Counts> clear(std::set<DeviceId> batch);
  // The summary to log now, if one is due; under the lock.
  std::optional<Counts> summarize(Instant now);

  std::shared_ptr<DeviceRegistry> devices_;
  OnChange on_change_;
  common::async::TaskGroup& tasks_;
  std::shared_ptr<common::async::Clock> clock_;

  mutable std::mutex mutex_;
  std::set<DeviceId> pending_;           // guarded by mutex_
  std::set<DeviceId> in_progress_;       // guarded by mutex_
  bool draining_ = false;                // guarded by mutex_
  std::optional<Instant> next_batch_;    // guarded by mutex_
  std::optional<Instant> last_summary_;  // guarded by mutex_
  Counts counts_;                        // guarded by mutex_
};

}  // namespace mirbex::tunnel
