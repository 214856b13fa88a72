// The revoker: taking devices out of use, the waiters on their notices and
// the recording of their acknowledgements.

#include "mirbex/tunnel/revoke.hpp"

#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"
#include "relay/serving.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;

namespace {

// Works through a pointer, so the waiter has to outlive this coroutine; settle_forgotten keeps it
// in its own frame.
asio::awaitable<void> fire_of(CloseSent* waiter) { (void)co_await waiter->recv(); }

// The same, noting that it fired.
asio::awaitable<void> fire_into(CloseSent* waiter, bool* fired) {
  (void)co_await waiter->recv();
  *fired = true;
}

asio::awaitable<void> ended_of(std::shared_ptr<ChannelManager> manager, DeviceId device) {
  std::vector<DeviceId> devices(1, device);
  co_await manager->channels_ended(std::move(devices));
}

// True when the device's channels ended before the limit, false when the limit came first.
asio::awaitable<bool> ended_within(std::shared_ptr<ChannelManager> manager, DeviceId device,
                                   std::shared_ptr<common::async::Clock> clock,
                                   std::chrono::steady_clock::duration limit) {
  bool in_time = false;
  in_time = co_await common::async::within(std::move(clock), limit, ended_of(std::move(manager), device));
  co_return in_time;
}

// Lets the revoker reach the relay's roster through RosterPort. sync_roster waits for the answer,
// while resync asks for a new declaration without one.
class SupervisorRoster final : public RosterPort {
 public:
  explicit SupervisorRoster(Supervisor supervisor) : supervisor_(std::move(supervisor)) {}
  asio::awaitable<std::expected<void, RequestError>> sync_roster() override {
    std::expected<void, RequestError> out;
    out = co_await supervisor_.sync_roster();
    co_return out;
  }
  void resync() override { supervisor_.resync_roster(); }

 private:
  Supervisor supervisor_;
};

// The result goes into shared storage because the wait around this coroutine may give up first. An
// optional left empty means that no answer came.
asio::awaitable<void> declare_into(std::shared_ptr<RosterPort> roster,
                                   std::shared_ptr<std::optional<std::expected<void, RequestError>>> out) {
  std::expected<void, RequestError> declared;
  declared = co_await roster->sync_roster();
  *out = std::move(declared);
}

asio::awaitable<void> declare_task(std::shared_ptr<RosterPort> roster,
                                   std::shared_ptr<common::async::Clock> clock) {
  auto result = std::make_shared<std::optional<std::expected<void, RequestError>>>();
  bool answered = false;
  answered =
      co_await common::async::within(clock, Revoker::kDeclareLimit, declare_into(std::move(roster), result));
  std::string outcome;
  // The text is fixed and does not follow kDeclareLimit, so the two have to be changed together.
  if (!answered || !result->has_value()) {
    outcome = "no answer within 10 s";
  } else if (!**result) {
    outcome = request_error_text((*result)->error());
  } else {
    co_return;
  }
  // A failed declaration is logged and not reported further, because the change in the registry
  // stands without it.
  common::log_event(*logger(), spdlog::level::debug,
                    "the roster was not declared after a change; the next connection declares it",
                    {{"outcome", outcome}});
}

}  // namespace

std::shared_ptr<RosterPort> supervisor_roster(Supervisor supervisor) {
  return std::make_shared<SupervisorRoster>(std::move(supervisor));
}

// ---- waiters ----

asio::awaitable<bool> NoticeWait::within(std::chrono::steady_clock::duration limit) {
  // The notice can be received just once, so its arrival is remembered in fired_; a later call
  // would find the channel empty. A notice that is already there is answered without starting a
  // wait.
  if (fired_ || waiter_.try_recv()) {
    fired_ = true;
    co_return true;
  }
  auto clock = clock_ ? clock_ : common::async::steady_clock_source();
  (void)co_await common::async::within(std::move(clock), limit, fire_into(&waiter_, &fired_));
  // The flag is returned and not the result of the wait, so it is the notice itself that counts
  // and not which side finished first.
  co_return fired_;
}

// Waits without a limit. False means the sender went away without sending, so the notice can no
// longer come.
asio::awaitable<bool> NoticeWait::fired() {
  if (fired_) co_return true;
  std::optional<std::monostate> got;
  got = co_await waiter_.recv();
  co_return got.has_value();
}

// The caller has to hold mutex_. Drops the senders whose receiver is gone, and then the devices
// left with no waiter.
void WaiterMap::prune_locked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto& list = it->second;
    std::erase_if(list, [](const auto& sender) { return sender.is_closed(); });
    // Erasing returns the next iterator; advancing an erased one would be undefined.
    it = list.empty() ? waiters_.erase(it) : std::next(it);
  }
}

CloseSent WaiterMap::watch(const DeviceId& device) {
  auto [tx, rx] = common::async::Oneshot<std::monostate>::make();
  std::lock_guard hold(mutex_);
  // Pruning on each new watch keeps abandoned waiters from piling up, since they are not removed
  // when their receiver goes.
  prune_locked();
  waiters_[device].push_back(std::move(tx));
  return std::move(rx);
}

void WaiterMap::wake(const DeviceId& device) {
  std::vector<common::async::Oneshot<std::monostate>::Sender> fired;
  {
    std::lock_guard hold(mutex_);
    auto it = waiters_.find(device);
    // A wake with no waiter is not remembered, so a caller has to watch before it sets off the
    // event it waits for.
    if (it == waiters_.end()) return;
    // The senders are taken out under the lock and fired after it is released, so a woken waiter
    // can call back into this map without blocking on it.
    fired = std::move(it->second);
    waiters_.erase(it);
  }
  for (auto& sender : fired) (void)sender.send(std::monostate{});
}

void WaiterMap::prune() {
  std::lock_guard hold(mutex_);
  prune_locked();
}

// Counts waiters and not devices, including abandoned ones that have not been pruned yet.
std::size_t WaiterMap::size() const {
  std::lock_guard hold(mutex_);
  std::size_t n = 0;
  for (const auto& [device, list] : waiters_) n += list.size();
  return n;
}

// ---- the revoker ----

Revoker::Recording::Recording(std::shared_ptr<Revoker> revoker) : revoker_(std::move(revoker)) {
  revoker_->recording_.fetch_add(1);
}

Revoker::Recording::~Recording() {
  // A guard that has been moved from holds no revoker and must not lower the count a second time.
  if (!revoker_) return;
  // Lowered before the notification, so a woken waiter reads the new count.
  revoker_->recording_.fetch_sub(1);
  revoker_->recorded_.notify_all();
}

Revoker::Revoker(std::shared_ptr<DeviceRegistry> devices, Changed changed,
                 std::shared_ptr<common::Late<RevokerLink>> link, common::async::TaskGroup& tasks,
                 std::shared_ptr<common::async::Clock> clock)
    : devices_(std::move(devices)),
      changed_(std::move(changed)),
      tasks_(tasks),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()),
      link_(std::move(link)) {}

// The revoker has to be owned by a shared_ptr: acknowledged locks weak_from_this and does nothing
// when there is no such owner.
std::shared_ptr<Revoker> Revoker::create(std::shared_ptr<DeviceRegistry> devices, Changed changed,
                                         std::shared_ptr<common::Late<RevokerLink>> link,
                                         common::async::TaskGroup& tasks,
                                         std::shared_ptr<common::async::Clock> clock) {
  return std::make_shared<Revoker>(std::move(devices), std::move(changed), std::move(link), tasks,
                                   std::move(clock));
}

// Null when no holder was given or the holder has no link yet. The callers below then skip the
// channel or roster part of their work.
std::shared_ptr<RevokerLink> Revoker::link() const { return link_ ? link_->get() : nullptr; }

// The link refers to the channel manager weakly, so the revoker does not keep it alive; null means
// there are no channels to end.
std::shared_ptr<ChannelManager> Revoker::live_channels() const {
  auto b = link();
  return b ? b->channels.lock() : nullptr;
}

void Revoker::call_changed() const {
  if (changed_) changed_();
}

void Revoker::resync() const {
  auto b = link();
  if (b && b->roster) b->roster->resync();
}

void Revoker::declare() {
  auto b = link();
  if (!b || !b->roster) return;
  // Spawned and not awaited, so a revocation does not wait for the relay.
  tasks_.spawn(declare_task(b->roster, clock_), "tunnel-revoke-declare");
}

asio::awaitable<std::expected<Retired, TunnelError>> Revoker::retire(DeviceId device) {
  std::expected<Revoked, TunnelError> revoked;
  // The registry is written first. If that fails, the channel is left as it was and the caller
  // gets the error.
  revoked = co_await devices_->revoke(device);
  if (!revoked) co_return std::unexpected(revoked.error());
  // Another call already took the device out of use, so neither the channel nor the log is touched
  // again.
  if (*revoked == Revoked::AlreadyOutOfUse) co_return Retired::AlreadyOutOfUse;
  bool ended = false;
  if (auto manager = live_channels())
    ended = manager->end_device_but(device, std::nullopt, EndNotice::Revoked);
  const std::string dev = device.log();
  common::log_event(*logger(), spdlog::level::info, "device revoked", {{"device", dev}});
  co_return ended ? Retired::ChannelEnded : Retired::NoneLive;
}

asio::awaitable<std::expected<std::pair<Retired, NoticeWait>, TunnelError>> Revoker::revoke_watching(
    DeviceId device) {
  // The waiter is in place before the revocation can reach the device; an acknowledgement that
  // came earlier would find nobody and be lost. If the revocation fails, the abandoned waiter goes
  // at the next prune.
  NoticeWait ack = watch_ack(device);
  std::expected<Retired, TunnelError> retired;
  retired = co_await retire(device);
  if (!retired) co_return std::unexpected(retired.error());
  // A device that was already out of use changes nothing, so there is no declaration and no change
  // call.
  if (*retired != Retired::AlreadyOutOfUse) {
    declare();
    call_changed();
  }
  co_return std::pair<Retired, NoticeWait>(*retired, std::move(ack));
}

asio::awaitable<std::expected<RevokedAll, TunnelError>> Revoker::revoke_all_unpaired() {
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await devices_->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  RevokedAll all;
  // A failure is noted and the loop goes on. With three active devices, one of them failing, and
  // one pending, the result is two revoked, one discarded and one failed.
  for (const Device& device : *listed) {
    std::optional<TunnelError> failure;
    if (device.state == DeviceState::Active) {
      std::expected<Retired, TunnelError> retired;
      retired = co_await retire(device.id);
      if (!retired) {
        failure = retired.error();
      } else if (*retired != Retired::AlreadyOutOfUse) {
        // Holds the devices this call itself took out of use. One that was out of use already
        // counts neither as revoked nor as failed.
        all.revoked.push_back(device.id);
        // A subset of the revoked ones: those that had a live channel and so may still
        // acknowledge.
        if (*retired == Retired::ChannelEnded) all.ended.push_back(device.id);
      }
    } else if (device.state == DeviceState::Pending) {
      std::expected<bool, db::DbError> discarded;
      // A pending device is discarded and not retired. False means there was nothing left to
      // discard, which is no failure.
      discarded = co_await devices_->discard_pending(device.id);
      if (!discarded) {
        failure = TunnelError::storage(std::move(discarded.error()));
      } else if (*discarded) {
        ++all.discarded;
      }
    }
    if (failure) {
      const std::string dev = device.id.log();
      const std::string why = failure->display();
      common::log_event(*logger(), spdlog::level::err, "a device could not be revoked with the others",
                        {{"device", dev}, {"error", why}});
      all.failed.emplace_back(device.id, *failure);
    }
  }
  // One declaration and one change call cover the whole batch, even when some of the devices
  // failed.
  if (!all.revoked.empty() || all.discarded > 0) {
    declare();
    call_changed();
  }
  co_return all;
}

asio::awaitable<std::expected<RevokedAll, TunnelError>> Revoker::revoke_all(
    std::shared_ptr<Pairing> pairing) {
  std::optional<common::async::Mutex::Guard> paused;
  if (pairing) {
    std::expected<common::async::Mutex::Guard, TunnelError> gate;
    gate = co_await pairing->pause();
    if (!gate) co_return std::unexpected(gate.error());
    // Holds pairing off until this coroutine returns, so no device is paired while the list is
    // being worked through. Without a pairing object this step is skipped.
    paused.emplace(std::move(*gate));
  }
  std::expected<RevokedAll, TunnelError> all;
  all = co_await revoke_all_unpaired();
  co_return all;
}

asio::awaitable<void> Revoker::retire_forgotten(DeviceId device) {
  std::expected<bool, db::DbError> retired;
  retired = co_await devices_->retire_from_roster(device);
  const std::string dev = device.log();
  if (!retired) {
    const std::string why = retired.error().to_string();
    common::log_event(*logger(), spdlog::level::err,
                      "a device that unpaired itself could not be taken out of the roster",
                      {{"device", dev}, {"error", why}});
    co_return;
  }
  // False means the roster did not change, so nobody is told.
  if (!*retired) co_return;
  common::log_event(*logger(), spdlog::level::info, "a device that unpaired itself leaves the roster",
                    {{"device", dev}});
  call_changed();
  resync();
}

asio::awaitable<void> Revoker::settle_forgotten(DeviceId device, NoticeWait close, bool delivered) {
  bool go_on = true;
  // The answer to the device did not get through, so the registry is asked whether the device
  // really removed itself. A list that cannot be read counts as no, and its channel is then left
  // alone.
  if (!delivered) {
    std::expected<std::vector<Device>, db::DbError> listed;
    listed = co_await devices_->list();
    if (listed) {
      go_on = std::any_of(listed->begin(), listed->end(), [&](const Device& d) {
        return d.id == device && d.removed_by == RemovedBy::Device;
      });
    } else {
      go_on = false;
    }
  }
  if (go_on) {
    // An undelivered answer ends the channel at once. After a delivered one, the close notice or
    // the end of the channel is awaited first. Either way the channel then has kForgottenEndWithin
    // to finish, and whatever is left is ended.
    if (auto manager = live_channels()) {
      if (!delivered) {
        (void)manager->end_device_but(device, std::nullopt, EndNotice::Revoked);
      } else {
        auto fired = fire_of(&close.receiver());
        auto gone = ended_of(manager, device);
        (void)co_await common::async::first_to_end(std::move(fired), std::move(gone));
      }
      (void)co_await ended_within(manager, device, clock_, kForgottenEndWithin);
      (void)manager->end_device_but(device, std::nullopt, EndNotice::Revoked);
    }
  }
  // Reached even when the channel was left alone. No acknowledgement is still being recorded when
  // the device is taken out of the roster.
  co_await acknowledgements_recorded();
  co_await retire_forgotten(device);
  // The waiter still lives in this frame, so it has to be closed by hand; the prune that follows
  // would otherwise keep its sender.
  close.receiver().close();
  closes_.prune();
}

asio::awaitable<void> Revoker::acknowledgements_recorded() {
  for (;;) {
    // The epoch is read before the count. Should the last recording end between the check and the
    // wait, the epoch has moved on and the wait returns; in the other order that signal could be
    // lost.
    const auto seen = recorded_.epoch();
    if (recording_.load() == 0) co_return;
    // One signal need not mean zero: with two recordings running, the first to end leaves a count
    // of 1 and the loop waits again.
    co_await recorded_.wait(seen);
  }
}

NoticeWait Revoker::watch_ack(const DeviceId& device) { return NoticeWait(acks_.watch(device), clock_); }

NoticeWait Revoker::watch_close(const DeviceId& device) { return NoticeWait(closes_.watch(device), clock_); }

void Revoker::close_sent(const DeviceId& device) { closes_.wake(device); }

void Revoker::acknowledged(const DeviceId& device) {
  auto self = weak_from_this().lock();
  if (!self) return;
  // Counted before the waiters are woken, so one that goes on to acknowledgements_recorded finds
  // this recording and waits for it.
  Recording guard(self);
  acks_.wake(device);
  auto b = link();
  std::shared_ptr<RosterPort> roster = b ? b->roster : nullptr;
  // The task gets the parts it uses, and the guard travels with it, so the revoker stays alive
  // until the recording is over.
  tasks_.spawn(record_ack(devices_, changed_, std::move(roster), device, std::move(guard)),
               "tunnel-revoke-ack");
}

asio::awaitable<void> Revoker::record_ack(std::shared_ptr<DeviceRegistry> devices, Changed changed,
                                          std::shared_ptr<RosterPort> roster, DeviceId device,
                                          Recording guard) {
  // Held as the first local, so it is destroyed last when the body ends, after the change call and
  // the resync, on each path out.
  const Recording held = std::move(guard);
  std::expected<bool, db::DbError> marked;
  marked = co_await devices->mark_notified(device);
  const std::string dev = device.log();
  if (!marked) {
    const std::string why = marked.error().to_string();
    common::log_event(*logger(), spdlog::level::debug, "an acknowledged notice could not be recorded",
                      {{"device", dev}, {"error", why}});
    co_return;
  }
  // Nothing was newly marked, so neither the log nor the listeners hear of it.
  if (!*marked) co_return;
  common::log_event(*logger(), spdlog::level::info,
                    "a device heard that it is out of use; it leaves the roster", {{"device", dev}});
  if (changed) changed();
  if (roster) roster->resync();
}

namespace {
// Owns the revoker for as long as the settling runs, since forget_settler itself holds just a weak
// reference.
asio::awaitable<void> settle_held(std::shared_ptr<Revoker> revoker, DeviceId device, NoticeWait close,
                                  bool delivered) {
  co_await revoker->settle_forgotten(device, std::move(close), delivered);
}
asio::awaitable<void> nothing_to_settle() { co_return; }
}  // namespace

rpc::SettleForgotten forget_settler(std::weak_ptr<Revoker> revoker) {
  // A plain function that returns a coroutine, and not one itself: watch_close then runs during
  // the call, whereas a coroutine body would wait for its first resume and could miss a close
  // notice sent before that.
  return [revoker](DeviceId device, bool delivered) -> asio::awaitable<void> {
    auto self = revoker.lock();
    // The revoker is gone, so the caller gets a coroutine that ends at once and can be awaited
    // like the other.
    if (!self) return nothing_to_settle();
    NoticeWait close = self->watch_close(device);
    return settle_held(std::move(self), device, std::move(close), delivered);
  };
}

}  // namespace mirbex::tunnel
