#include "mirbex/tunnel/remote/push_policy.hpp"

#include <algorithm>
#include <array>

#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "noise/primitives.hpp"
#include "remote/streams_state.hpp"

namespace mirbex::tunnel::remote {

namespace {

std::atomic<std::uint64_t> next_key{1};

void add_once(std::vector<DeviceId>& out, const DeviceId& device) {
  if (std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
}

}  // namespace

// ---- PushPolicy ----

std::optional<PlannedNotice> PushPolicy::observe(const RemoteEvent& event,
                                                 const std::vector<DeviceId>& live) {
  if (const auto* changed = std::get_if<SessionsChanged>(&event)) {
    const std::string& id = changed->session_id;
    if (!changed->session) {
      watches_.erase(id);
      collapse_keys_.erase(id);
      return std::nullopt;
    }
    const Session& session = *changed->session;
    if (session.turn_id && session.status != SessionState::Idle) {
      Watch& watch = watches_[id];
      if (watch.turn != session.turn_id) {
        watch.turn = session.turn_id;
        watch.devices = std::set<DeviceId>(live.begin(), live.end());
      } else {
        watch.devices.insert(live.begin(), live.end());
      }
      if (!follows(id)) watches_.erase(id);
    }
    return std::nullopt;
  }
  if (const auto* ended = std::get_if<TurnEnded>(&event)) {
    const std::string& id = ended->session_id;
    std::optional<Watch> watch;
    if (auto it = watches_.find(id); it != watches_.end()) {
      watch = std::move(it->second);
      watches_.erase(it);
    }
    const std::optional<DeviceId> initiator = initiators_.ended(id, ended->turn_id);
    std::vector<DeviceId> recipients;
    if (watch && watch->turn == ended->turn_id) {
      recipients.assign(watch->devices.begin(), watch->devices.end());
      watch->turn.reset();
      watch->devices.clear();
    }
    if (watch && (!watch->devices.empty() || initiators_.has_session(id))) watches_[id] = std::move(*watch);
    NoticeKind kind = NoticeKind::TaskDone;
    if (ended->outcome == TurnOutcome::Error) {
      kind = NoticeKind::TaskFailed;
    } else if (ended->outcome == TurnOutcome::Cancelled) {
      return std::nullopt;
    }
    for (const DeviceId& device : live) add_once(recipients, device);
    if (initiator) add_once(recipients, *initiator);
    if (recipients.empty()) return std::nullopt;
    return PlannedNotice{id, collapse_of(id), std::move(recipients), kind};
  }
  if (const auto* added = std::get_if<ApprovalAdded>(&event)) {
    const std::string& id = added->approval.session_id;
    return PlannedNotice{id, collapse_of(id), std::nullopt, NoticeKind::ApprovalNeeded};
  }
  return std::nullopt;
}

void PushPolicy::turn_started_by(const std::string& session, const std::string& turn,
                                 const DeviceId& device) {
  initiators_.started(session, turn, device);
  watches_.try_emplace(session);
}

void PushPolicy::watched(const std::string& session, const DeviceId& device,
                         const std::optional<std::string>& turn) {
  if (!turn) return;
  Watch& watch = watches_[session];
  if (watch.turn != turn) {
    watch.turn = turn;
    watch.devices.clear();
  }
  watch.devices.insert(device);
}

bool PushPolicy::follows(const std::string& session) const {
  if (initiators_.has_session(session)) return true;
  auto it = watches_.find(session);
  return it != watches_.end() && !it->second.devices.empty();
}

bool PushPolicy::spaced(const DeviceId& device, const std::string& session, NoticeKind kind, Instant now) {
  std::erase_if(sent_, [now](const auto& entry) { return now - entry.second >= kPushSpacing; });
  auto key = std::make_tuple(session, device, kind);
  auto it = sent_.find(key);
  if (it == sent_.end()) {
    sent_.emplace(std::move(key), now);
    return true;
  }
  auto back = released_.find(device);
  if (back == released_.end() || back->second <= it->second) return false;
  it->second = now;
  return true;
}

std::string PushPolicy::collapse_of(const std::string& session) {
  auto it = collapse_keys_.find(session);
  if (it != collapse_keys_.end()) return it->second;
  std::array<std::uint8_t, 12> drawn{};
  std::string key;
  if (noise::primitive::random_bytes(drawn)) {
    key = b64u::encode(drawn);
  } else {
    key = "k" + std::to_string(next_key.fetch_add(1));
  }
  collapse_keys_.emplace(session, key);
  return key;
}

void PushPolicy::released(const DeviceId& device, Instant now) { released_[device] = now; }

void PushPolicy::forget_device(const DeviceId& device) {
  released_.erase(device);
  std::erase_if(sent_, [&](const auto& entry) { return std::get<1>(entry.first) == device; });
  for (auto& [session, watch] : watches_) watch.devices.erase(device);
  prune();
}

void PushPolicy::prune() {
  std::erase_if(watches_, [&](const auto& entry) {
    return entry.second.devices.empty() && !initiators_.has_session(entry.first);
  });
}

// ---- PushDriver ----

PushDriver::Working::Working(std::shared_ptr<PushDriver> driver) : driver_(std::move(driver)) {
  driver_->working_.fetch_add(1);
}

PushDriver::Working::~Working() {
  if (!driver_) return;
  if (driver_->working_.fetch_sub(1) == 1) driver_->idle_waits_.notify_all();
}

namespace {

using Weak = std::weak_ptr<DeviceStreams>;

void log_unlisted(const db::DbError& error) {
  const std::string text = error.to_string();
  common::log_event(*push_logger(), spdlog::level::debug, "the devices could not be listed for a push notice",
                    {{"error", text}});
}

bool attached_now(const Weak& weak, const DeviceId& device) {
  auto streams = weak.lock();
  return streams && streams->is_attached(device);
}

boost::asio::awaitable<void> refresh_task(PushDriver::Working working) {
  std::optional<std::vector<DeviceId>> reachable;
  reachable = co_await working.driver().reachable();
}

boost::asio::awaitable<void> observe_task(PushDriver::Working working, PlannedNotice plan, Weak weak) {
  PushDriver& driver = working.driver();
  std::optional<std::vector<DeviceId>> reachable;
  reachable = co_await driver.reachable();
  if (!reachable) co_return;
  std::vector<DeviceId> targets;
  if (plan.devices) {
    for (const DeviceId& device : *plan.devices) {
      if (std::find(reachable->begin(), reachable->end(), device) != reachable->end())
        targets.push_back(device);
    }
  } else {
    targets = *reachable;
  }
  for (const DeviceId& device : targets) {
    if (attached_now(weak, device)) continue;
    const auto now = driver.now();
    const bool allowed = driver.with_policy(
        [&](PushPolicy& policy) { return policy.spaced(device, plan.session, plan.kind, now); });
    if (!allowed) continue;
    std::string collapse = plan.collapse;
    co_await driver.notify(device, plan.kind, std::move(collapse));
  }
}

// The approval a device has not seen yet, once its channel closed.
boost::asio::awaitable<void> closed_task(PushDriver::Working working, DeviceId device,
                                         rpc::Sightings sightings, std::shared_ptr<ApprovalPort> approvals,
                                         Weak weak) {
  PushDriver& driver = working.driver();
  std::optional<std::vector<DeviceId>> reachable;
  reachable = co_await driver.reachable();
  if (!reachable || std::find(reachable->begin(), reachable->end(), device) == reachable->end()) co_return;
  PortResult<std::vector<PendingAppearance>> appeared;
  appeared = co_await approvals->pending_appearances();
  std::vector<std::pair<std::string, std::int64_t>> list;
  if (appeared) {
    for (auto& a : *appeared) list.emplace_back(std::move(a.session_id), a.appeared_at);
  }
  const std::optional<std::string> session = sightings.newest_unseen(list);
  if (!session) co_return;
  if (attached_now(weak, device)) co_return;
  const auto now = driver.now();
  std::optional<std::string> collapse =
      driver.with_policy([&](PushPolicy& policy) -> std::optional<std::string> {
        if (!policy.spaced(device, *session, NoticeKind::ApprovalNeeded, now)) return std::nullopt;
        return policy.collapse_of(*session);
      });
  if (!collapse) co_return;
  std::string key = std::move(*collapse);
  co_await driver.notify(device, NoticeKind::ApprovalNeeded, std::move(key));
}

boost::asio::awaitable<void> lost_task(PushDriver::Working working, std::shared_ptr<ApprovalPort> approvals,
                                       Weak weak) {
  PushDriver& driver = working.driver();
  std::optional<std::vector<DeviceId>> reachable;
  reachable = co_await driver.reachable();
  if (!reachable || reachable->empty()) co_return;
  PortResult<std::optional<std::string>> newest;
  newest = co_await approvals->newest_pending();
  if (!newest || !*newest) co_return;
  const std::string session = **newest;
  for (const DeviceId& device : *reachable) {
    if (attached_now(weak, device)) continue;
    const auto now = driver.now();
    std::optional<std::string> collapse =
        driver.with_policy([&](PushPolicy& policy) -> std::optional<std::string> {
          if (!policy.spaced(device, session, NoticeKind::ApprovalNeeded, now)) return std::nullopt;
          return policy.collapse_of(session);
        });
    if (!collapse) continue;
    std::string key = std::move(*collapse);
    co_await driver.notify(device, NoticeKind::ApprovalNeeded, std::move(key));
  }
}

}  // namespace

PushDriver::PushDriver(Options options) : options_(std::move(options)), policy_(options_.initiators) {
  if (!options_.clock) options_.clock = common::async::steady_clock_source();
}

std::shared_ptr<PushDriver> PushDriver::make(Options options) {
  auto driver = std::make_shared<PushDriver>(std::move(options));
  driver->refresh();
  return driver;
}

std::chrono::steady_clock::time_point PushDriver::now() const { return options_.clock->now(); }

void PushDriver::start(boost::asio::awaitable<void> task, std::string name) {
  if (!options_.tasks) return;
  if (options_.executor) {
    options_.tasks->spawn(options_.executor, std::move(task), std::move(name));
  } else {
    options_.tasks->spawn(std::move(task), std::move(name));
  }
}

void PushDriver::refresh() {
  Working working(shared_from_this());
  start(refresh_task(std::move(working)), "push-refresh");
}

void PushDriver::observe(const RemoteEvent& event, std::vector<DeviceId> live,
                         std::weak_ptr<DeviceStreams> streams) {
  std::optional<PlannedNotice> plan =
      with_policy([&](PushPolicy& policy) { return policy.observe(event, live); });
  if (!plan) return;
  Working working(shared_from_this());
  start(observe_task(std::move(working), std::move(*plan), std::move(streams)), "push-observe");
}

void PushDriver::channel_closed(const DeviceId& device, rpc::Sightings sightings,
                                std::weak_ptr<DeviceStreams> streams) {
  if (!sightings.asked() || !options_.approvals) {
    refresh();
    return;
  }
  Working working(shared_from_this());
  start(closed_task(std::move(working), device, std::move(sightings), options_.approvals, std::move(streams)),
        "push-channel-closed");
}

void PushDriver::lost(std::weak_ptr<DeviceStreams> streams) {
  if (!options_.approvals) return;
  Working working(shared_from_this());
  start(lost_task(std::move(working), options_.approvals, std::move(streams)), "push-lost");
}

boost::asio::awaitable<std::optional<std::vector<DeviceId>>> PushDriver::reachable() {
  std::optional<std::vector<DeviceId>> out;
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await options_.registry->list();
  if (!listed) {
    log_unlisted(listed.error());
    co_return out;
  }
  std::vector<DeviceId> kept;
  for (const Device& device : *listed) {
    if (device.state == DeviceState::Active && device.has_push) kept.push_back(device.id);
  }
  any_reachable_.store(!kept.empty());
  out = std::move(kept);
  co_return out;
}

boost::asio::awaitable<void> PushDriver::notify(DeviceId device, NoticeKind kind, std::string collapse) {
  Notice notice(device, kind);
  notice.collapse(collapse);
  std::expected<std::optional<std::string>, db::DbError> lang;
  lang = co_await options_.registry->lang_of(device);
  if (lang && *lang) notice.lang(**lang);
  PushOutcome outcome;
  outcome = co_await options_.sink->notify(std::move(notice));
  static_cast<void>(outcome);
}

boost::asio::awaitable<void> PushDriver::idle() {
  for (;;) {
    const auto seen = idle_waits_.epoch();
    if (working_.load() == 0) break;
    co_await idle_waits_.wait(seen);
  }
}

}  // namespace mirbex::tunnel::remote
