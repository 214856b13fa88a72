// The supervisor's shared state: what its task, its serving of a link and
// its callers read and change (the status and its watchers, the current
// link, the roster's state, the holds), and the calls that only read or
// poke it.

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/timestamp.hpp"
#include "supervisor_shared.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// The words returned here end up in the status log line. A value outside the three enumerators
// falls past the switch and reads as normal.
std::string health_text(LinkHealth h) {
  switch (h) {
    case LinkHealth::Normal:
      return "normal";
    case LinkHealth::Conflict:
      return "conflict";
    case LinkHealth::VersionUnsupported:
      return "version_unsupported";
  }
  return "normal";
}

// Builds the text that set_status logs: the kind's name, then details for Online and Waiting
// alone. Optional parts appear only when set, and a missing end of the version range is shown as a
// dash. A first of 3 with no second gives version=3..-, and no first with a second of 5 gives
// version=-..5.
std::string status_text(const LinkStatus& s) {
  using K = LinkStatus::Kind;
  std::string out(link_status_name(s.kind));
  if (s.kind == K::Online) {
    out += " since_ms=" + std::to_string(s.since_ms);
    out += s.roster_accepted ? " roster_accepted=true" : " roster_accepted=false";
    if (s.limits.max_devices) out += " max_devices=" + std::to_string(*s.limits.max_devices);
    if (s.limits.max_channels) out += " max_channels=" + std::to_string(*s.limits.max_channels);
  } else if (s.kind == K::Waiting) {
    out += " retry_at_ms=" + std::to_string(s.retry_at_ms) + " health=" + health_text(s.health);
    out += s.rate_limited ? " rate_limited=true" : " rate_limited=false";
    if (s.failure) out += " failure=" + attempt_failure_text(*s.failure);
    if (s.version) {
      out += " version=";
      out += s.version->first ? std::to_string(*s.version->first) : std::string("-");
      out += "..";
      out += s.version->second ? std::to_string(*s.version->second) : std::string("-");
    }
  }
  return out;
}

}  // namespace

std::string_view link_status_name(LinkStatus::Kind kind) {
  switch (kind) {
    case LinkStatus::Kind::Off:
      return "off";
    case LinkStatus::Kind::Idle:
      return "idle";
    case LinkStatus::Kind::KeyUnreadable:
      return "key_unreadable";
    case LinkStatus::Kind::Connecting:
      return "connecting";
    case LinkStatus::Kind::Online:
      return "online";
    case LinkStatus::Kind::Waiting:
      return "waiting";
  }
  return "off";
}

// The initializers read deps, not d, because d has been moved from by then. This relies on deps
// being declared before clock, jitter and now_ms, since members are initialized in declaration
// order. Each of those three falls back to a default when the caller gave none.
Supervisor::Shared::Shared(SupervisorDeps d, asio::any_io_executor ex)
    : deps(std::move(d)),
      clock(deps.clock ? deps.clock : common::async::steady_clock_source()),
      jitter(deps.jitter ? deps.jitter : std::make_shared<RandomJitter>()),
      now_ms(deps.now_ms ? deps.now_ms : std::function<std::int64_t()>([] { return common::now_ms(); })),
      executor(ex),
      inner(ex, "tunnel-supervisor") {}

void Supervisor::Shared::set_status(LinkStatus value) {
  {
    std::lock_guard hold(status->mutex);
    // An equal value leaves the version alone, so watchers stay asleep and nothing is logged.
    if (status->value == value) return;
    status->value = value;
    ++status->version;
  }
  // Formatting and logging use the local value after the lock is released, so readers of the
  // status don't wait for the log.
  const std::string shown = status_text(value);
  common::log_event(*logger(), spdlog::level::info, "remote control link status", {{"status", shown}});
  // The version went up before this, so a watcher woken here finds a number that differs from the
  // one it has seen.
  status->waits.notify_all();
}

LinkStatus Supervisor::Shared::status_now() const {
  std::lock_guard hold(status->mutex);
  return status->value;
}

void Supervisor::Shared::set_current(std::optional<Current> value) {
  // Declared outside the locked block so that the previous relay handle and channel sender are
  // destroyed after current_mutex is released.
  std::optional<Current> old;
  {
    std::lock_guard hold(current_mutex);
    old = std::exchange(current, std::move(value));
  }
}

// Hands out a copy so that a coroutine can keep using it across a suspension without holding the
// mutex.
std::optional<Current> Supervisor::Shared::current_copy() const {
  std::lock_guard hold(current_mutex);
  return current;
}

void Supervisor::Shared::set_roster(RosterState value) {
  bool changed = false;
  {
    std::lock_guard hold(roster_mutex);
    changed = !(roster_value == value);
    roster_value = value;
  }
  // Called after the lock is released: roster_mutex is not recursive, so a callback that reads the
  // roster would deadlock under it.
  if (changed) call_on_change();
}

RosterState Supervisor::Shared::roster() const {
  std::lock_guard hold(roster_mutex);
  return roster_value;
}

void Supervisor::Shared::call_on_change() {
  if (deps.on_change) deps.on_change();
}

bool Supervisor::Shared::relay_holds_devices(const std::optional<DesktopId>& id) const {
  std::lock_guard hold(record_mutex);
  // A record with a count of zero counts as no devices. With a record of desktop A and 2 devices,
  // asking for A or for no id gives true, and asking for B gives false.
  return relay_record && relay_record->second > 0 && (!id || relay_record->first == *id);
}

void Supervisor::Shared::raise_accepted_epoch(std::uint64_t epoch) {
  auto seen = accepted_epoch.load();
  // A failed exchange reloads seen, so the value only rises. With 5 stored and an epoch of 7, if
  // another thread stores 9 first, the exchange fails, seen becomes 9 and the loop ends with 9
  // kept.
  while (seen < epoch && !accepted_epoch.compare_exchange_weak(seen, epoch)) {
  }
}

struct LinkHold::State {
  std::shared_ptr<Supervisor::Shared> shared;
  // Runs when the last reference to the hold's state goes. The count is lowered before the wake so
  // that the woken task reads the new number.
  ~State() {
    shared->holds.fetch_sub(1);
    shared->notify_wake();
  }
};

LinkHold& LinkHold::operator=(LinkHold&& other) noexcept {
  // Without this check, assigning a hold to itself would release it.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LinkHold::release() { state_.reset(); }

LinkStatusWatch::LinkStatusWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

LinkStatus LinkStatusWatch::get() {
  std::lock_guard hold(state_->mutex);
  // Only get() marks a version as seen. After changed() returns, a second changed() returns at
  // once until get() is called.
  seen_ = state_->version;
  return state_->value;
}

asio::awaitable<bool> LinkStatusWatch::changed() {
  for (;;) {
    // The epoch is taken before the version is checked, so a status set between the check and the
    // wait still ends the wait.
    const auto epoch = state_->waits.epoch();
    {
      std::lock_guard hold(state_->mutex);
      if (state_->version != seen_) break;
    }
    co_await state_->waits.wait(epoch);
  }
  co_return true;
}

LinkStatusWatch Supervisor::status() const { return LinkStatusWatch(shared_->status); }

std::optional<DesktopId> Supervisor::identity_in_use() const {
  auto current = shared_->current_copy();
  if (!current) return std::nullopt;
  return current->identity->id;
}

void Supervisor::retry_roster(bool force) const {
  // A forced retry asks for a clear only if the roster has failed or the relay's record shows
  // devices for some desktop; otherwise it is a plain retry. The flags are stored before the wake
  // so that the woken task sees them.
  if (force &&
      (shared_->roster().kind == RosterState::Kind::Failed || shared_->relay_holds_devices(std::nullopt)))
    shared_->clear_forced.store(true);
  shared_->retry_requested.store(true);
  shared_->notify_wake();
}

void Supervisor::declare_soon() const {
  shared_->declare_soon.store(true);
  shared_->notify_wake();
}

void Supervisor::resync_roster() const {
  declare_soon();
  shared_->call_on_change();
}

RosterState Supervisor::roster_state() const { return shared_->roster(); }

std::uint64_t Supervisor::accepted_epoch() const { return shared_->accepted_epoch.load(); }

bool Supervisor::relay_holds_devices(const std::optional<DesktopId>& id) const {
  return shared_->relay_holds_devices(id);
}

namespace {

// The watch is borrowed by pointer and must outlive this coroutine; online() keeps it in its own
// frame. Calling get() first marks the version seen, so changed() waits for a newer one.
asio::awaitable<void> wait_online(LinkStatusWatch* watch) {
  for (;;) {
    if (watch->get().kind == LinkStatus::Kind::Online) break;
    (void)co_await watch->changed();
  }
}

asio::awaitable<void> wait_change(LinkStatusWatch* watch) { (void)co_await watch->changed(); }

}  // namespace

asio::awaitable<std::optional<RelayHandle>> Supervisor::online(milliseconds within) const {
  auto watch = status();
  // One deadline covers both waits below. With 5000 ms given and 3000 ms spent on the first wait,
  // the second gets at most 2000 ms.
  const auto until = std::chrono::steady_clock::now() + within;
  const auto left = [until] {
    return std::max(std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()),
                    milliseconds(0));
  };
  std::optional<RelayHandle> out;
  for (;;) {
    (void)co_await common::async::within(nullptr, left(), wait_online(&watch));
    // The status is read again instead of relying on how the wait ended, so a link that came up
    // just at the deadline still counts.
    if (watch.get().kind != LinkStatus::Kind::Online) break;
    auto current = shared_->current_copy();
    if (current && !current->relay.ended()) {
      out = current->relay;
      break;
    }
    // The status still says online while the connection it was about has
    // ended (or been let go): its end changes the status next, and the next
    // connection is waited for.
    if (left() == milliseconds(0)) break;
    (void)co_await common::async::within(nullptr, left(), wait_change(&watch));
  }
  co_return out;
}

std::optional<RelayHandle> Supervisor::online_now() const {
  // Status and current link sit under separate mutexes, so an online status can be read while no
  // link is set; hence the second check.
  if (status().get().kind != LinkStatus::Kind::Online) return std::nullopt;
  auto current = shared_->current_copy();
  if (!current) return std::nullopt;
  return current->relay;
}

// Sends a one-time reply channel to the current link's queue and waits for the answer. Offline is
// the result when there is no link, when the queue doesn't take the request, and when the reply
// channel closes without an answer.
asio::awaitable<std::expected<void, RequestError>> Supervisor::sync_roster() const {
  std::expected<void, RequestError> out = std::unexpected(RequestError{RequestError::Kind::Offline});
  auto current = shared_->current_copy();
  if (!current) co_return out;
  auto [tx, rx] = common::async::Oneshot<std::expected<void, RequestError>>::make();
  bool queued = false;
  queued = co_await current->sync.send(std::move(tx));
  // The copy is let go before the wait so that it doesn't keep the relay handle and the queue's
  // sender alive meanwhile.
  current.reset();
  if (!queued) co_return out;
  std::optional<std::expected<void, RequestError>> reply;
  reply = co_await rx.recv();
  if (reply) out = std::move(*reply);
  co_return out;
}

void Supervisor::wake() const { shared_->notify_wake(); }

LinkHold Supervisor::hold() const {
  // Counted before the wake so that the woken task sees the hold. The state's destructor takes
  // this one back, however the hold ends.
  shared_->holds.fetch_add(1);
  auto state = std::make_shared<LinkHold::State>();
  state->shared = shared_;
  shared_->notify_wake();
  return LinkHold(std::move(state));
}

}  // namespace mirbex::tunnel
