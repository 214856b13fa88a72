#include "mirbex/tunnel/rpc/standing.hpp"

#include <algorithm>
#include <atomic>

#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

std::atomic<std::uint64_t> g_next_session_key{1};

}  // namespace

SessionKey SessionKey::fresh() { return SessionKey{g_next_session_key.fetch_add(1)}; }

bool Revocation::covers(SessionKey call_key, std::uint32_t call_request) const {
  switch (state) {
    case State::Active:
      return false;
    case State::Revoked:
      return true;
    case State::Forgotten:
      return !(key == call_key && request == call_request);
  }
  return true;
}

// ---- Standing ----

Revocation Standing::value() const {
  std::shared_lock lock(mutex_);
  return value_;
}

std::uint64_t Standing::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

void Standing::set(Revocation value) {
  {
    std::unique_lock lock(mutex_);
    value_ = value;
    ++version_;
  }
  waits_.notify_all();
}

bool Standing::forget_if_active(SessionKey key, std::uint32_t request) {
  {
    std::unique_lock lock(mutex_);
    if (!value_.is_active()) return false;
    value_ = Revocation::forgotten(key, request);
    ++version_;
  }
  waits_.notify_all();
  return true;
}

boost::asio::awaitable<void> Standing::revoked_for(SessionKey key, std::uint32_t request) {
  for (;;) {
    const auto seen = waits_.epoch();
    if (value().covers(key, request)) break;
    co_await waits_.wait(seen);
  }
}

// ---- Seat and Work ----

Seat& Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    if (devices_) devices_->seat_gone(device_);
    devices_ = std::move(o.devices_);
    device_ = o.device_;
  }
  return *this;
}

Seat::~Seat() {
  if (devices_) devices_->seat_gone(device_);
}

Work::~Work() {
  if (devices_) devices_->work_gone(device_);
}

std::shared_ptr<Budget> Work::answer_budget() const { return devices_->budget_of(device_); }

// ---- Devices ----

// A presence goes once nothing of its device remains: no seat, no work, and
// no one else holding its standing or budget. A call's frame may let those
// go just after its work has gone, so a presence is swept again wherever it
// is looked at, not only as seats and work go.
void Devices::sweep_locked() {
  std::erase_if(map_, [](const auto& entry) {
    const Presence& p = entry.second;
    return p.sessions == 0 && p.work == 0 && p.standing.use_count() == 1 && p.answer_budget.use_count() == 1;
  });
}

std::expected<Devices::Taken, Devices::NoSeat> Devices::take_seat(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  Presence& p = map_[device];
  if (!p.standing->value().is_active()) return std::unexpected(NoSeat::Revoked);
  if (p.sessions >= kMaxSessions) return std::unexpected(NoSeat::Full);
  ++p.sessions;
  return Taken{Seat(shared_from_this(), device), p.standing};
}

std::shared_ptr<Work> Devices::work(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(device);
  if (it == map_.end() || it->second.work >= kMaxWork) return nullptr;
  ++it->second.work;
  return std::make_shared<Work>(shared_from_this(), device);
}

bool Devices::revoke(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  auto it = map_.find(device);
  if (it == map_.end()) return false;
  it->second.standing->set(Revocation::revoked());
  return true;
}

std::shared_ptr<Standing> Devices::standing_of(const DeviceId& device) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(device);
  return it == map_.end() ? nullptr : it->second.standing;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Devices::counts(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  auto it = map_.find(device);
  if (it == map_.end()) return std::nullopt;
  return std::pair{it->second.sessions, it->second.work};
}

std::shared_ptr<Budget> Devices::budget_of(const DeviceId& device) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(device);
  return it == map_.end() ? nullptr : it->second.answer_budget;
}

void Devices::seat_gone(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(device);
  if (it != map_.end() && it->second.sessions > 0) --it->second.sessions;
  sweep_locked();
}

void Devices::work_gone(const DeviceId& device) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(device);
  if (it != map_.end() && it->second.work > 0) --it->second.work;
  sweep_locked();
}

void report_full(const DeviceId& device, std::chrono::steady_clock::time_point now) {
  static std::mutex said_mutex;
  static std::map<DeviceId, std::chrono::steady_clock::time_point> said;
  bool warn = false;
  {
    std::lock_guard lock(said_mutex);
    auto it = said.find(device);
    if (it == said.end() || now - it->second >= std::chrono::seconds(60)) {
      said[device] = now;
      warn = true;
    }
  }
  const std::string ref = device.log();
  common::log_event(*rpc_logger(), warn ? spdlog::level::warn : spdlog::level::debug,
                    "a device has as much work under way as it may have; refusing more", {{"device", ref}});
}

}  // namespace mirbex::tunnel::rpc
