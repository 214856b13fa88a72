#pragma once
// The link supervisor: the one long-running task that decides whether the
// desktop keeps a link to the relay, keeps it up, declares the roster on it,
// serves its events and tells the rest of the system how it stands. Others
// reach the relay only through it:
//
//   auto supervisor = Supervisor::spawn(std::move(deps), tasks);
//   auto status = supervisor.status();            // LinkStatus, then status.changed()
//   std::optional<RelayHandle> relay;
//   relay = co_await supervisor.online(std::chrono::seconds(10));
//   if (relay) answer = co_await relay->request(build, limit);
//   auto hold = supervisor.hold();                // keeps a link up with no device
//   supervisor.declare_soon();                    // the roster changed: declare it again
//   co_await supervisor.shutdown(std::chrono::seconds(2));
//
// Copies share one supervisor. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/backoff.hpp"
#include "mirbex/tunnel/relay/dial.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

class ChannelSink;

struct LinkStatus {
  enum class Kind { Off, Idle, KeyUnreadable, Connecting, Online, Waiting };
  Kind kind = Kind::Off;
  // Online
  std::int64_t since_ms = 0;
  RelayLimits limits;
  bool roster_accepted = false;
  // Waiting
  std::int64_t retry_at_ms = 0;
  LinkHealth health = LinkHealth::Normal;
  std::optional<std::pair<std::optional<std::uint8_t>, std::optional<std::uint8_t>>> version;
  std::optional<AttemptFailure> failure;
  bool rate_limited = false;

  static LinkStatus of(Kind kind) { return LinkStatus{kind}; }
  bool operator==(const LinkStatus&) const = default;
};

std::string_view link_status_name(LinkStatus::Kind kind);

// The supervisor's record of the last roster declaration.
struct RosterState {
  enum class Kind { Pending, Accepted, Failed };
  Kind kind = Kind::Pending;
  std::int64_t at = 0;    // Accepted, Failed
  std::string_view code;  // Failed: "storage", "offline", "timeout", "busy", "too_large" or the relay's code
  bool operator==(const RosterState&) const = default;
};

struct SupervisorDeps {
  LinkConfig config;
  std::shared_ptr<const RelayDialer> dialer;
  std::shared_ptr<const IdentityStore> identity;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<ChannelSink> sink;
  std::shared_ptr<Jitter> jitter;  // null: RandomJitter
  // Instants, timers and back-off waits (null: the steady clock); tests
  // inject one that only moves when they say.
  std::shared_ptr<common::async::Clock> clock;
  std::function<std::int64_t()> now_ms;  // wall clock in ms (empty: common::now_ms)
  LinkTimings timings;                   // of each link attempt
  // Hears that the roster's state changed (a declaration's outcome, a
  // resync, the sweep); may be empty.
  std::function<void()> on_change;
};

class Supervisor;

// While one lives, the supervisor wants a link even with no device.
class LinkHold {
 public:
  LinkHold() = default;
  LinkHold(LinkHold&& other) noexcept : state_(std::move(other.state_)) {}
  LinkHold& operator=(LinkHold&& other) noexcept;
  LinkHold(const LinkHold&) = delete;
  LinkHold& operator=(const LinkHold&) = delete;
  ~LinkHold() { release(); }
  void release();

  struct State;

 private:
  friend class Supervisor;
  explicit LinkHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A subscription to the link status: its value now, and a wait for the
// next change.
class LinkStatusWatch {
 public:
  struct State;
  explicit LinkStatusWatch(std::shared_ptr<State> state);

  // The latest value; marks it seen.
  LinkStatus get();
  // Completes (true) once a value newer than the last one seen is published,
  // at once when there is one. The watch outlives the supervisor's task; a
  // caller bounds the wait with its own limit.
  boost::asio::awaitable<bool> changed();

 private:
  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

class Supervisor {
 public:
  // Starts the supervisor's task in `tasks`; its links and the sweep run on
  // `executor` in a group of its own, ended by shutdown().
  static Supervisor spawn(SupervisorDeps deps, boost::asio::any_io_executor executor,
                          common::async::TaskGroup& tasks);

  LinkStatusWatch status() const;
  // Stops the task: serving gives the channels `within` to close, then the
  // link ends; waits at most `within` + 5 s (then aborts). Status Off after.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds within) const;
  std::optional<DesktopId> identity_in_use() const;
  // Asks for a new declaration; with `force`, also asks the relay to forget
  // devices it still holds when the roster failed or the relay holds some.
  void retry_roster(bool force) const;
  // The roster changed (revocation, removal, a push registration): declare
  // it again, at most one declaration every 2 s.
  void declare_soon() const;
  // The same, and the roster-change callback (SupervisorDeps::on_change)
  // is told.
  void resync_roster() const;
  RosterState roster_state() const;
  // The highest roster epoch the relay accepted.
  std::uint64_t accepted_epoch() const;
  bool relay_holds_devices(const std::optional<DesktopId>& id) const;
  // The current link once the status is Online (waiting at most `within`).
  boost::asio::awaitable<std::optional<RelayHandle>> online(std::chrono::milliseconds within) const;
  // The current link when the status is Online at this moment; never waits.
  std::optional<RelayHandle> online_now() const;
  // The outcome of the next roster declaration; Offline without a link.
  boost::asio::awaitable<std::expected<void, RequestError>> sync_roster() const;
  LinkHold hold() const;
  // Reads the endpoint again at once (its enabled flag or key changed).
  void wake() const;

  struct Shared;

 private:
  explicit Supervisor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirbex::tunnel
