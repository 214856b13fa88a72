/*
 * Runs one pairing window at a time, from the QR text to a recorded outcome. start() opens the
 * window at the relay and spawns a watcher that ends it on expiry or link loss; once a phone has
 * claimed it, submit_code() and deny() send decisions to the claim's receiver and wait for the
 * reply. The state sits behind mutex_, and windows are dismissed and changes announced after the
 * lock is released. Each withdrawal raises a number by which late tasks learn that the window is
 * no longer theirs, while gate_ keeps start() and pause() apart.
 */
#include "mirbex/tunnel/pairing/pairing.hpp"

#include <limits>

#include "../log.hpp"
#include "../noise/primitives.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/proto/qr.hpp"
#include "state.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using Kind = PairingPhase::Kind;

namespace {

// Limits both waits in start(): for the link to come online, and for an ending connection to be
// gone before the next try.
constexpr auto kOnlineWithin = std::chrono::seconds(10);
constexpr auto kPauseWithin = std::chrono::seconds(30);

class SupervisorPairingLink final : public PairingLink {
 public:
  explicit SupervisorPairingLink(Supervisor supervisor) : supervisor_(std::move(supervisor)) {}
  LinkHold hold() override { return supervisor_.hold(); }
  asio::awaitable<std::optional<RelayHandle>> online(std::chrono::milliseconds within) override {
    return supervisor_.online(within);
  }
  asio::awaitable<std::expected<void, RequestError>> sync_roster() override {
    return supervisor_.sync_roster();
  }

 private:
  Supervisor supervisor_;
};

void log_ended(const PairingOutcome& outcome) {
  common::log_event(*logger(), spdlog::level::info, "pairing ended",
                    {{"outcome", std::string(pairing_outcome_text(outcome))}});
}

// Posts the message without waiting for an answer, so it can be used from plain functions and from
// the destructor's path.
void post_close(const RelayHandle& relay) {
  relay.post([](std::uint32_t rid) { return ctl::pairing_close(rid); });
}

// Adds without overflow, for an `add` that is not negative. With now at the maximum less 5 and add
// at 10, the limit is the maximum less 10, now is above it, and the maximum is returned.
std::int64_t plus_ms(std::int64_t now, std::int64_t add) {
  if (now > std::numeric_limits<std::int64_t>::max() - add) return std::numeric_limits<std::int64_t>::max();
  return now + add;
}

// Whether the relay link ended within the window's time (into `lost`).
asio::awaitable<void> link_lost_within(std::shared_ptr<common::async::Clock> clock,
                                       std::chrono::steady_clock::duration delay, RelayHandle relay,
                                       std::shared_ptr<bool> lost) {
  auto closed = relay.closed();
  bool in_time = false;
  in_time = co_await common::async::within(std::move(clock), delay, std::move(closed));
  *lost = in_time;
}

// Ends the window `number` once it expires or the relay link ends.
asio::awaitable<void> watch_window(std::weak_ptr<Pairing> weak, std::uint64_t number,
                                   std::shared_ptr<common::async::Clock> clock,
                                   std::chrono::steady_clock::duration delay, RelayHandle relay,
                                   std::shared_ptr<common::async::Event> stop) {
  // Shared because the inner coroutine writes the answer and this one reads it afterwards; the
  // return value of unless_stopped only says whether the watching ran to its end.
  auto lost = std::make_shared<bool>(false);
  auto watching = link_lost_within(std::move(clock), delay, std::move(relay), lost);
  bool ended = false;
  ended = co_await common::async::unless_stopped(std::move(watching), stop);
  // A stopped watcher leaves at once: whoever set the event has already taken the window and
  // recorded what became of it.
  if (!ended) co_return;
  // The watcher holds only a weak pointer while it waits, so a window that is still running does
  // not keep the Pairing alive.
  auto pairing = weak.lock();
  if (!pairing) co_return;
  const auto outcome =
      PairingOutcome::of(*lost ? PairingOutcome::Kind::Interrupted : PairingOutcome::Kind::Expired);
  std::unique_ptr<pairing_state::Window> window;
  {
    std::lock_guard hold(Pairing::Access::mutex(*pairing));
    auto& inner = Pairing::Access::inner(*pairing);
    // The window may have been claimed, withdrawn or replaced between the end of the wait and this
    // lock. Without both checks an old watcher could finish a newer window or one that a phone has
    // taken.
    if (inner.number != number || inner.kind != Kind::Open) co_return;
    window = std::move(inner.window);
    inner.kind = Kind::Finished;
    inner.finished_at = Pairing::Access::deps(*pairing).now_ms();
    inner.outcome = outcome;
  }
  // The window was moved out under the lock and is dismissed here, after the block has released
  // it, since dismiss() must not run with the lock held.
  pairing_state::dismiss(std::move(window));
  log_ended(outcome);
  Pairing::Access::changed(*pairing);
}

}  // namespace

std::string_view pairing_outcome_text(const PairingOutcome& outcome) {
  using K = PairingOutcome::Kind;
  switch (outcome.kind) {
    case K::None:
      return "";
    case K::Accepted:
      return "accepted";
    case K::Denied:
      return "denied";
    case K::CodeMismatch:
      return "code_mismatch";
    case K::TooManyDevices:
      return "too_many_devices";
    case K::RelayError:
      return "relay_error";
    case K::TimedOut:
      return "timed_out";
    case K::Expired:
      return "expired";
    case K::Interrupted:
      return "interrupted";
    case K::Cancelled:
      return "cancelled";
  }
  return "";
}

// Wipes the old text before it is replaced and the source after the move, because moving a short
// string may copy its characters and leave them behind. The self check keeps an object from wiping
// its own text.
PairingStart& PairingStart::operator=(PairingStart&& other) noexcept {
  if (this != &other) {
    wipe_text(qr_);
    qr_ = std::move(other.qr_);
    wipe_text(other.qr_);
  }
  return *this;
}

std::shared_ptr<PairingLink> supervisor_pairing_link(Supervisor supervisor) {
  return std::make_shared<SupervisorPairingLink>(std::move(supervisor));
}

// A full roster and a rate limit get errors of their own, the latter with the relay's retry time.
// The other refusals carry the relay's code as text, and failures without a relay answer carry a
// fixed word such as "timeout".
TunnelError pairing_state::relay_failure(const RequestError& error) {
  switch (error.kind) {
    case RequestError::Kind::Refused:
      if (error.code == ErrCode::TooManyDevices) return TunnelError::roster_full();
      if (error.code == ErrCode::RateLimited) return TunnelError::slow_down(error.retry_ms);
      return TunnelError::relay_refused(err_code_text(error.code));
    case RequestError::Kind::Offline:
      return TunnelError::relay_refused("offline");
    case RequestError::Kind::Timeout:
      return TunnelError::relay_refused("timeout");
    case RequestError::Kind::Busy:
      return TunnelError::relay_refused("busy");
    case RequestError::Kind::TooLarge:
      return TunnelError::relay_refused("too_large");
  }
  return TunnelError::relay_refused("offline");
}

// Accepts null, so callers can pass on whatever they moved out. The close is posted first, while
// the relay handle is still there and the hold has not been released.
void pairing_state::dismiss(std::unique_ptr<Window> window) {
  if (!window) return;
  if (window->relay) post_close(*window->relay);
  for (auto& candidate : window->candidates) candidate->set();
  window->candidates.clear();
  window->hold.release();
  window->relay.reset();
  window->stop->set();
  // The secret is wiped as the window goes.
  window.reset();
}

// tasks_ is built from deps_.executor, so deps_ must stay declared before it in the class. A
// missing clock or time source is filled in here, which lets the other methods call them
// unchecked.
Pairing::Pairing(PairingDeps deps)
    : deps_(std::move(deps)),
      inner_(std::make_unique<Inner>()),
      ended_(std::make_shared<common::async::WaitSet>()),
      tasks_(deps_.executor, "tunnel-pairing") {
  if (!deps_.clock) deps_.clock = common::async::steady_clock_source();
  if (!deps_.now_ms) deps_.now_ms = [] { return common::now_ms(); };
}

// The object must be owned by a shared_ptr, since start() and pair_channel_opened() take weak and
// shared pointers to it.
std::shared_ptr<Pairing> Pairing::create(PairingDeps deps) {
  return std::shared_ptr<Pairing>(new Pairing(std::move(deps)));
}

// Cancels the tasks before taking the window. Nothing is logged and on_change is not called on
// this path.
Pairing::~Pairing() {
  tasks_.cancel_all();
  std::unique_ptr<pairing_state::Window> window;
  {
    std::lock_guard hold(mutex_);
    window = std::move(inner_->window);
  }
  pairing_state::dismiss(std::move(window));
}

asio::awaitable<void> Pairing::shutdown(std::chrono::milliseconds within) {
  // During a commit this withdraws nothing, and the committing task has only the time given to the
  // task group's shutdown.
  withdraw(PairingOutcome::of(PairingOutcome::Kind::Cancelled));
  co_await tasks_.shutdown(within);
}

// Returns a copy taken under the lock, with only the fields of the current kind filled in; the
// rest keep their defaults.
PairingPhase Pairing::phase() const {
  std::lock_guard hold(mutex_);
  PairingPhase out;
  out.kind = inner_->kind;
  switch (inner_->kind) {
    case Kind::Open:
      out.expires_at = inner_->expires_at;
      break;
    case Kind::AwaitingCode:
      if (inner_->claim) {
        out.device_name = inner_->claim->device_name;
        out.platform = inner_->claim->platform;
        out.confirm_deadline = inner_->claim->deadline;
        out.attempts_left = inner_->claim->attempts_left;
      }
      break;
    case Kind::Finished:
      out.at = inner_->finished_at;
      out.outcome = inner_->outcome;
      break;
    case Kind::Closed:
    case Kind::Committing:
      break;
  }
  return out;
}

void Pairing::clear() {
  {
    std::lock_guard hold(mutex_);
    // Only a finished pairing can be cleared; an open window or a running claim is left as it is.
    if (inner_->kind != Kind::Finished) return;
    inner_->kind = Kind::Closed;
  }
  Access::changed(*this);
}

// Hands out a copy of the sender, so that the lock is not held while the caller awaits the send.
std::expected<DecisionSender, TunnelError> Pairing::decider() const {
  std::lock_guard hold(mutex_);
  if (inner_->kind != Kind::AwaitingCode || !inner_->claim) return std::unexpected(TunnelError::no_pairing());
  return inner_->claim->decisions;
}

asio::awaitable<std::expected<CodeCheck, TunnelError>> Pairing::submit_code(std::string typed) {
  // This preset is the answer when the decision cannot be sent or no reply comes back, as when the
  // claim ends in the meantime.
  std::expected<CodeCheck, TunnelError> result = std::unexpected(TunnelError::no_pairing());
  auto sender = decider();
  if (!sender) {
    // The typed code goes no further on this path, so it is wiped here.
    wipe_text(typed);
    result = std::unexpected(sender.error());
    co_return result;
  }
  auto [tx, rx] = common::async::Oneshot<std::expected<CodeCheck, TunnelError>>::make();
  Decision code{decision::Code(std::move(typed), std::move(tx))};
  auto sending = sender->send(std::move(code));
  const bool sent = co_await std::move(sending);
  if (!sent) co_return result;
  auto got = co_await rx.recv();
  if (got) result = std::move(*got);
  co_return result;
}

asio::awaitable<std::expected<void, TunnelError>> Pairing::deny() {
  std::expected<void, TunnelError> result = std::unexpected(TunnelError::no_pairing());
  auto sender = decider();
  if (!sender) {
    result = std::unexpected(sender.error());
    co_return result;
  }
  auto [tx, rx] = common::async::Oneshot<bool>::make();
  Decision denial{decision::Deny{std::move(tx)}};
  auto sending = sender->send(std::move(denial));
  const bool sent = co_await std::move(sending);
  if (!sent) co_return result;
  auto replied = co_await rx.recv();
  // The arrival of a reply is what counts; its bool value is not looked at.
  if (replied) result.emplace();
  co_return result;
}

// Does nothing unless `window` is still the current number and a claim is waiting or committing,
// so a task whose claim was withdrawn cannot overwrite the newer state.
void Pairing::finish(std::uint64_t window, PairingOutcome outcome) {
  // Receives the claim so that it is destroyed after the lock is released.
  std::optional<pairing_state::Claim> dropped;
  {
    std::lock_guard hold(mutex_);
    if (inner_->number != window) return;
    if (inner_->kind != Kind::AwaitingCode && inner_->kind != Kind::Committing) return;
    dropped = std::move(inner_->claim);
    inner_->claim.reset();
    inner_->kind = Kind::Finished;
    inner_->finished_at = deps_.now_ms();
    inner_->outcome = outcome;
  }
  dropped.reset();
  // Wakes pause(), which may be waiting for a commit to end.
  ended_->notify_all();
  log_ended(outcome);
  Access::changed(*this);
}

// Ends an open window or a waiting claim and returns the new number, or nullopt during a commit,
// which it leaves untouched. With the outcome None the state goes to Closed and nothing is logged;
// otherwise it becomes Finished with that outcome.
std::optional<std::uint64_t> Pairing::withdraw(PairingOutcome outcome) {
  const bool none = outcome.kind == PairingOutcome::Kind::None;
  std::unique_ptr<pairing_state::Window> window;
  std::optional<pairing_state::Claim> claim;
  bool changed = false;
  std::uint64_t number = 0;
  {
    std::lock_guard hold(mutex_);
    if (inner_->kind == Kind::Committing) return std::nullopt;
    // The number rises even when nothing is open, which is how a start() still waiting on the
    // relay gets cancelled. If it was given 5 and a shutdown raises the number to 6, its later
    // comparison fails and it closes the window it had just opened.
    number = ++inner_->number;
    const auto end_with = [&] {
      if (none) {
        inner_->kind = Kind::Closed;
      } else {
        inner_->kind = Kind::Finished;
        inner_->finished_at = deps_.now_ms();
        inner_->outcome = outcome;
      }
      changed = true;
    };
    switch (inner_->kind) {
      case Kind::Open:
        window = std::move(inner_->window);
        end_with();
        break;
      case Kind::AwaitingCode:
        claim = std::move(inner_->claim);
        inner_->claim.reset();
        // The lock is held here, so the task is told with try_send, which does not wait.
        if (claim) claim->decisions.try_send(Decision{decision::Withdrawn{}});
        end_with();
        break;
      case Kind::Finished:
        // An earlier result stays visible when the new outcome is a cancellation; only None, as
        // passed by start(), clears it.
        if (none) {
          inner_->kind = Kind::Closed;
          changed = true;
        }
        break;
      case Kind::Closed:
      case Kind::Committing:
        break;
    }
  }
  claim.reset();
  pairing_state::dismiss(std::move(window));
  if (changed) {
    if (!none) log_ended(outcome);
    Access::changed(*this);
  }
  return number;
}

// On success the caller receives the guard of gate_, and start() cannot proceed until that guard
// is let go. If a commit outlasts the wait, the preset error is returned.
asio::awaitable<std::expected<common::async::Mutex::Guard, TunnelError>> Pairing::pause() {
  std::expected<common::async::Mutex::Guard, TunnelError> result =
      std::unexpected(TunnelError::invalid_input("a pairing is being committed"));
  auto guard = co_await gate_.lock();
  const auto until = deps_.clock->now() + kPauseWithin;
  for (;;) {
    // Taken before the attempt to withdraw, so that a finish() falling between the attempt and the
    // wait still ends the wait.
    const auto seen = ended_->epoch();
    if (withdraw(PairingOutcome::of(PairingOutcome::Kind::Cancelled))) {
      result = std::move(guard);
      break;
    }
    const auto now = deps_.clock->now();
    if (now >= until) break;
    auto ended = ended_->wait(seen);
    (void)co_await common::async::within(deps_.clock, until - now, std::move(ended));
  }
  co_return result;
}

asio::awaitable<std::expected<PairingStart, TunnelError>> Pairing::start() {
  std::expected<PairingStart, TunnelError> result =
      std::unexpected(TunnelError::invalid_input("a pairing is being committed"));
  // Held until this coroutine returns, so a second start() waits for this one and cannot open a
  // window beside it.
  auto gate = co_await gate_.lock();
  // Closes what was there before and gives this start its number, which is compared again once the
  // relay has answered.
  const auto number = withdraw(PairingOutcome::of(PairingOutcome::Kind::None));
  if (!number) co_return result;
  // A desktop without an identity, or with remote control off, is told so
  // at once: its link never comes online, so waiting for it would only
  // answer "offline" after the wait.
  auto loaded = co_await deps_.identity->load();
  if (!loaded) {
    result = std::unexpected(loaded.error());
    co_return result;
  }
  if (!*loaded || !(*loaded)->second.enabled) {
    result = std::unexpected(TunnelError::not_enabled());
    co_return result;
  }
  // Taken before the wait for the link and later moved into the window, so the hold spans the
  // opening and the window's whole life.
  LinkHold hold = deps_.link->hold();
  const SharedIdentity identity = (*loaded)->first;
  auto secret = PairingSecret::generate();
  std::array<std::uint8_t, 16> pairing_id{};
  if (!secret || !noise::primitive::random_bytes(pairing_id)) {
    result = std::unexpected(TunnelError::random_unavailable());
    co_return result;
  }
  // The QR text is made while the secret is still here; further down the secret moves into the
  // window.
  PairingStart qr(qr_text(identity->public_key, secret->bytes(), pairing_id, deps_.relay_tag));
  // Named before the await: GCC 12 rule 1 (task.hpp).
  auto open_frame = [pairing_id](std::uint32_t rid) {
    return ctl::pairing_open(rid, pairing_id, kPairingWindowSeconds);
  };
  // A connection may end under the opening (the link winding down as the
  // hold before this one was let go, a moment before this one was taken):
  // the window is opened on the next one, which the hold brings up.
  constexpr int kConnectionsTried = 3;
  std::optional<RelayHandle> relay;
  for (int tried = 1;; ++tried) {
    relay = co_await deps_.link->online(kOnlineWithin);
    if (!relay) {
      result = std::unexpected(TunnelError::relay_refused("offline"));
      co_return result;
    }
    auto opened = co_await relay->request(open_frame, kPairingOpenLimit);
    if (opened) break;
    // Only Offline is retried. If all three tries end that way, the first two go round again and
    // the third is reported as the relay's failure; a refusal or a timeout is returned at once.
    if (opened.error().kind == RequestError::Kind::Offline && tried < kConnectionsTried) {
      // The next try is on the next connection, not this ending one again.
      auto gone = relay->closed();
      (void)co_await common::async::within(deps_.clock, kOnlineWithin, std::move(gone));
      continue;
    }
    result = std::unexpected(pairing_state::relay_failure(opened.error()));
    co_return result;
  }
  const auto window_ms = std::int64_t{kPairingWindowSeconds} * 1000;
  // Counted from the relay's answer, so time spent connecting does not shorten the window. The
  // watcher below gets the same length as its delay.
  const std::int64_t expires_at = plus_ms(deps_.now_ms(), window_ms);
  {
    std::unique_lock lock(mutex_);
    // The pairing was withdrawn during the awaits. The relay already has the window open, so it is
    // told to close it, after the lock has been released.
    if (inner_->number != *number) {
      lock.unlock();
      post_close(*relay);
      result = std::unexpected(TunnelError::no_pairing());
      co_return result;
    }
    auto window = std::make_unique<pairing_state::Window>();
    window->relay = *relay;
    window->hold = std::move(hold);
    window->secret = std::move(*secret);
    // Spawned under the lock, so even a watcher that ends at once has to wait for mutex_ and then
    // finds the window stored and Open. It takes the stop event here, before the window is moved
    // away.
    tasks_.spawn(watch_window(weak_from_this(), *number, deps_.clock, std::chrono::milliseconds(window_ms),
                              *relay, window->stop),
                 "tunnel-pairing-window");
    inner_->window = std::move(window);
    inner_->kind = Kind::Open;
    inner_->expires_at = expires_at;
  }
  common::log_event(*logger(), spdlog::level::info, "pairing window opened", {});
  Access::changed(*this);
  result = std::move(qr);
  co_return result;
}

// Unlike the window's watcher, this task is given a shared pointer to the pairing.
void Pairing::pair_channel_opened(RelayHandle relay, std::uint32_t channel, DeviceId device,
                                  SharedIdentity identity,
                                  common::async::Channel<ChannelInput>::Receiver input) {
  tasks_.spawn(serve_pair_channel(shared_from_this(), std::move(relay), channel, device, std::move(identity),
                                  std::move(input), deps_.admit_handshake),
               "tunnel-pair-channel");
}

}  // namespace mirbex::tunnel
