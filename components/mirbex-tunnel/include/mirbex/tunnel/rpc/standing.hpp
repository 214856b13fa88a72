#pragma once
// Per-device standing of the remote-call framework: whether a device may
// still use the tunnel (its revocation value), how many sessions (at most 4)
// and calls under way (at most 64) it holds, and how many bytes of large
// answers (2 MiB) it may have waiting in its outboxes.
//
//   Devices devices;
//   auto seat = devices.take_seat(device);           // per session, or none
//   auto work = Devices::work(devices.handle(), device);  // per call, or none
//   co_await standing->revoked_for(key, request_id);  // the job's race
//
// Lock order: a session's state, then the Devices lock, then a Standing's
// value lock. Seat and Work drops take the Devices lock alone.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel::rpc {

// Names one RPC session for the life of the process; the first is 1.
struct SessionKey {
  std::uint64_t value = 0;
  static SessionKey fresh();
  bool operator==(const SessionKey&) const = default;
};

struct Revocation {
  enum class State : std::uint8_t { Active, Revoked, Forgotten };
  State state = State::Active;
  // Forgotten: the call that asked for it.
  SessionKey key;
  std::uint32_t request = 0;

  static Revocation active() { return {}; }
  static Revocation revoked() { return {State::Revoked, {}, 0}; }
  static Revocation forgotten(SessionKey key, std::uint32_t request) {
    return {State::Forgotten, key, request};
  }
  bool is_active() const { return state == State::Active; }
  // Revoked, or forgotten by any call other than this one.
  bool covers(SessionKey call_key, std::uint32_t call_request) const;
  bool operator==(const Revocation&) const = default;
};

// The single writer of one device's revocation value; every change wakes
// every reader.
class Standing {
 public:
  Revocation value() const;
  std::uint64_t version() const;
  // Sets the value, advances the version and wakes the readers.
  void set(Revocation value);
  // Sets Forgotten for this call while the value is still Active; false
  // otherwise.
  bool forget_if_active(SessionKey key, std::uint32_t request);
  // Completes once the value covers the call (Revocation::covers).
  boost::asio::awaitable<void> revoked_for(SessionKey key, std::uint32_t request);
  // Completes at the next change after `seen` (for streams watching it).
  common::async::WaitSet& changes() { return waits_; }

 private:
  mutable std::shared_mutex mutex_;
  Revocation value_;
  std::uint64_t version_ = 0;
  common::async::WaitSet waits_;
};

// The bytes of large answers a device may have waiting at once: the channel
// layer's budget, 2 MiB per device, shared by all its sessions.
inline constexpr std::size_t kAnswerBudget = 2'097'152;

class Devices;

// A session's place in its device's presence.
class Seat {
 public:
  Seat() = default;
  Seat(std::shared_ptr<Devices> devices, DeviceId device) : devices_(std::move(devices)), device_(device) {}
  Seat(Seat&& o) noexcept = default;
  Seat& operator=(Seat&& o) noexcept;
  ~Seat();

 private:
  std::shared_ptr<Devices> devices_;
  DeviceId device_;
};

// One call under way for a device, shared by its job, call and commit
// sections; the last share's drop lowers the device's count.
class Work {
 public:
  Work(std::shared_ptr<Devices> devices, DeviceId device) : devices_(std::move(devices)), device_(device) {}
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work();

  std::shared_ptr<Budget> answer_budget() const;
  const DeviceId& device() const { return device_; }

 private:
  std::shared_ptr<Devices> devices_;
  DeviceId device_;
};

class Devices : public std::enable_shared_from_this<Devices> {
 public:
  static constexpr std::uint32_t kMaxSessions = 4;
  static constexpr std::uint32_t kMaxWork = 64;

  struct Presence {
    std::shared_ptr<Standing> standing = std::make_shared<Standing>();
    std::shared_ptr<Budget> answer_budget = Budget::make(kAnswerBudget);
    std::uint32_t sessions = 0;
    std::uint32_t work = 0;
  };

  // Why a seat was not taken.
  enum class NoSeat { Revoked, Full };
  struct Taken {
    Seat seat;
    std::shared_ptr<Standing> standing;
  };
  // Runs the idle sweep, finds or makes the device's presence and takes a
  // seat: refused when its standing is not active or it holds 4 sessions.
  std::expected<Taken, NoSeat> take_seat(const DeviceId& device);
  // A unit of work, or none when the device has no presence or holds 64.
  std::shared_ptr<Work> work(const DeviceId& device);
  // Sets the device's standing to Revoked when it has a presence; true then.
  bool revoke(const DeviceId& device);
  // The device's standing, when it has a presence.
  std::shared_ptr<Standing> standing_of(const DeviceId& device) const;
  // Counts of a device (for tests and diagnostics): sessions, work; none
  // without a presence.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counts(const DeviceId& device);

 private:
  friend class Seat;
  friend class Work;
  void seat_gone(const DeviceId& device);
  void work_gone(const DeviceId& device);
  std::shared_ptr<Budget> budget_of(const DeviceId& device) const;
  void sweep_locked();

  mutable std::mutex mutex_;
  std::map<DeviceId, Presence> map_;
};

// Logs that a device is at its limit of calls under way: a warning at most
// once a minute per device (on `now`), debug lines in between.
void report_full(const DeviceId& device,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace mirbex::tunnel::rpc
