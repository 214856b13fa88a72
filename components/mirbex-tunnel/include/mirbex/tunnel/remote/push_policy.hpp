#pragma once
// Push notices for phones that are away. Three things are worth one: a turn
// the phone cares about ended well ("task_done"), such a turn failed
// ("task_failed"), or an approval waits ("approval_needed"). A phone cares
// about a turn it started, or one it watched live through a subscription to
// its session.
//
// PushPolicy is the plain state machine behind one lock: it turns device
// events into planned notices and paces them (one notice per session, device
// and kind a minute, unless the phone was back in between). PushDriver owns
// it and does the slow work in background tasks of the tunnel's group:
// reading the device registry (who can receive a push at all), asking the
// approval port, the phone's language and the push sink.
//
//   auto driver = PushDriver::make({executor, tasks, sink, registry, approvals, clock,
//                                   streams->initiators()});
//   push_cell->fulfil(driver);      // the streams' Options::push: they feed it from then on
//   co_await driver->idle();        // tests: every task it started has ended
//
// Lock order: the device streams' entries lock is released before the
// policy's lock is taken; the turn initiators' lock may be taken under the
// policy's, never the reverse.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/push.hpp"
#include "mirbex/tunnel/remote/event_out.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/initiators.hpp"
#include "mirbex/tunnel/rpc/sightings.hpp"

namespace mirbex::tunnel::remote {

class DeviceStreams;

inline constexpr std::chrono::seconds kPushSpacing{60};

// The devices to tell when one session's current turn ends.
struct Watch {
  std::optional<std::string> turn;
  std::set<DeviceId> devices;
};

struct PlannedNotice {
  std::string session;
  std::string collapse;
  std::optional<std::vector<DeviceId>> devices;  // none: every reachable device
  NoticeKind kind = NoticeKind::TaskDone;
};

class PushPolicy {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit PushPolicy(rpc::TurnInitiators initiators = {}) : initiators_(std::move(initiators)) {}

  // `live`: the devices watching the event's session live right now.
  std::optional<PlannedNotice> observe(const RemoteEvent& event, const std::vector<DeviceId>& live);
  void turn_started_by(const std::string& session, const std::string& turn, const DeviceId& device);
  void watched(const std::string& session, const DeviceId& device, const std::optional<std::string>& turn);
  bool follows(const std::string& session) const;
  // True when a notice of this key may go now; then it is recorded.
  bool spaced(const DeviceId& device, const std::string& session, NoticeKind kind, Instant now);
  // The session's collapse key, made on first use.
  std::string collapse_of(const std::string& session);
  // The device has been present since `now` (its stream was released).
  void released(const DeviceId& device, Instant now);
  void forget_device(const DeviceId& device);
  // Drops watches nobody follows any more.
  void prune();

  const rpc::TurnInitiators& initiators() const { return initiators_; }
  const std::map<std::string, Watch>& watches() const { return watches_; }

 private:
  std::map<std::string, Watch> watches_;
  rpc::TurnInitiators initiators_;
  std::map<std::tuple<std::string, DeviceId, NoticeKind>, Instant> sent_;
  std::map<DeviceId, Instant> released_;
  std::map<std::string, std::string> collapse_keys_;
};

class PushDriver : public std::enable_shared_from_this<PushDriver> {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    std::shared_ptr<common::async::TaskGroup> tasks;
    std::shared_ptr<PushSink> sink;
    std::shared_ptr<DeviceRegistry> registry;
    // None: no notices after a closed channel or lost events.
    std::shared_ptr<ApprovalPort> approvals;
    // Pacing (the steady clock when null).
    std::shared_ptr<common::async::Clock> clock;
    // Who started which turn: the device streams' (DeviceStreams::initiators).
    rpc::TurnInitiators initiators;
  };

  // Starts one reachability refresh.
  static std::shared_ptr<PushDriver> make(Options options);

  void observe(const RemoteEvent& event, std::vector<DeviceId> live, std::weak_ptr<DeviceStreams> streams);
  void channel_closed(const DeviceId& device, rpc::Sightings sightings, std::weak_ptr<DeviceStreams> streams);
  void lost(std::weak_ptr<DeviceStreams> streams);
  // Starts a reachability refresh.
  void refresh();

  // The active devices with a push token, in the registry's order; none
  // when the registry fails.
  boost::asio::awaitable<std::optional<std::vector<DeviceId>>> reachable();
  boost::asio::awaitable<void> notify(DeviceId device, NoticeKind kind, std::string collapse);

  bool any_reachable() const { return any_reachable_.load(); }
  std::chrono::steady_clock::time_point now() const;

  // Runs `f` on the policy under its lock.
  template <class F>
  decltype(auto) with_policy(F&& f) {
    std::lock_guard hold(mutex_);
    return std::forward<F>(f)(policy_);
  }

  // Tasks started and not ended yet; idle() completes once none is left.
  std::size_t working() const { return working_.load(); }
  boost::asio::awaitable<void> idle();

  // Counts the task as working for as long as it lives.
  class Working {
   public:
    explicit Working(std::shared_ptr<PushDriver> driver);
    Working(Working&& other) noexcept : driver_(std::move(other.driver_)) {}
    Working& operator=(Working&&) = delete;
    ~Working();
    PushDriver& driver() const { return *driver_; }
    const std::shared_ptr<PushDriver>& shared() const { return driver_; }

   private:
    std::shared_ptr<PushDriver> driver_;
  };

  explicit PushDriver(Options options);

 private:
  void start(boost::asio::awaitable<void> task, std::string name);

  Options options_;
  std::mutex mutex_;
  PushPolicy policy_;  // guarded by mutex_
  std::atomic<std::size_t> working_{0};
  common::async::WaitSet idle_waits_;
  std::atomic<bool> any_reachable_{false};
};

}  // namespace mirbex::tunnel::remote
