#pragma once
// What the supervisor's task, its serving of a link and its callers share,
// and what its files share. One file per concern:
//
//   supervisor.cpp        keeping the relay linked and serving the link: the
//                         task's loop over settings, attempts, serving and
//                         back-off; its start and stop
//   serving.cpp           serving one link (serving.hpp)
//   supervisor_sweep.cpp  the hourly sweep of the devices
//   supervisor_state.cpp  the shared state and the calls that read it

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"

namespace mirbex::tunnel {

using SyncReply = common::async::Oneshot<std::expected<void, RequestError>>::Sender;
using Instant = std::chrono::steady_clock::time_point;

struct Current {
  RelayHandle relay;
  SharedIdentity identity;
  RelayLimits limits;
  common::async::Channel<SyncReply>::Sender sync;
};

struct LinkStatusWatch::State {
  std::mutex mutex;
  LinkStatus value;
  std::uint64_t version = 1;
  common::async::WaitSet waits;
};

// What one reading of the settings asks for.
struct Desired {
  enum class Kind { Off, Idle, KeyUnreadable, Unreadable, Link, Clear };
  Kind kind = Kind::Off;
  SharedIdentity identity;  // Link, Clear
};

struct Supervisor::Shared {
  Shared(SupervisorDeps d, boost::asio::any_io_executor executor);

  SupervisorDeps deps;
  std::shared_ptr<common::async::Clock> clock;
  std::shared_ptr<Jitter> jitter;
  std::function<std::int64_t()> now_ms;
  boost::asio::any_io_executor executor;
  // Everything the task waits for moves this on.
  std::shared_ptr<common::async::WaitSet> signal = std::make_shared<common::async::WaitSet>();

  std::shared_ptr<LinkStatusWatch::State> status = std::make_shared<LinkStatusWatch::State>();
  common::async::Notify wake;
  std::atomic<std::uint64_t> holds{0};
  std::atomic<bool> retry_requested{false};
  std::atomic<bool> declare_soon{false};
  std::atomic<bool> clear_forced{false};
  std::atomic<std::uint64_t> accepted_epoch{0};

  mutable std::mutex roster_mutex;
  RosterState roster_value;
  mutable std::mutex record_mutex;
  std::optional<std::pair<DesktopId, std::size_t>> relay_record;
  mutable std::mutex current_mutex;
  std::optional<Current> current;
  std::mutex task_mutex;
  std::optional<common::async::TaskHandle> task;

  // The stop value: set once with the grace period.
  common::async::Event stop;
  std::atomic<std::int64_t> stop_within_ms{0};

  // The links, the readings, the declarations and the sweep.
  common::async::TaskGroup inner;

  void notify_wake() {
    wake.notify_one();
    signal->notify_all();
  }
  void set_status(LinkStatus value);
  LinkStatus status_now() const;
  void set_current(std::optional<Current> value);
  std::optional<Current> current_copy() const;
  void set_roster(RosterState value);
  RosterState roster() const;
  void call_on_change();
  bool relay_holds_devices(const std::optional<DesktopId>& id) const;
  void raise_accepted_epoch(std::uint64_t epoch);
  bool stopped() const { return stop.is_set(); }
  std::chrono::milliseconds stop_within() const { return std::chrono::milliseconds(stop_within_ms.load()); }
};

// An unreadable reading is tried again this much later.
inline constexpr std::chrono::seconds kRereadUnreadable{30};

// The hourly sweep of the devices, until the supervisor stops
// (supervisor_sweep.cpp).
boost::asio::awaitable<void> sweep_hourly(std::shared_ptr<Supervisor::Shared> shared);

// One reading of the settings (10 s at most; Unreadable after that).
boost::asio::awaitable<Desired> read_desired_within(std::shared_ptr<Supervisor::Shared> shared);

// Runs `work` and puts its result into `slot`, then moves `signal` on.
template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
  bool filled = false;

  std::optional<T> take() {
    std::lock_guard hold(mutex);
    return std::exchange(value, std::nullopt);
  }
};

// A `work` that throws (it was abandoned, most often) fills in `fallback`.
template <class T>
boost::asio::awaitable<void> fill_slot(boost::asio::awaitable<T> work, std::shared_ptr<Slot<T>> slot,
                                       std::shared_ptr<common::async::WaitSet> signal, T fallback) {
  std::optional<T> got;
  try {
    got = co_await std::move(work);
  } catch (const std::exception&) {
    got = std::move(fallback);
  }
  {
    std::lock_guard hold(slot->mutex);
    slot->value = std::move(got);
    slot->filled = true;
  }
  signal->notify_all();
}

}  // namespace mirbex::tunnel
