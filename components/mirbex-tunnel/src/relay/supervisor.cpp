// The supervisor: keeping the relay linked and serving the link (the
// task's loop over settings, attempts, serving and back-off), and its start
// and stop. The sweep and the shared state are files of their own
// (supervisor_shared.hpp).
#include "mirbex/tunnel/relay/supervisor.hpp"

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "serving.hpp"
#include "supervisor_shared.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kReadLimit = seconds(10);
constexpr auto kWarnAgainAfter = seconds(600);
constexpr auto kStopSlack = seconds(5);
// How long the end of a link waits for its tasks before the next attempt.
constexpr auto kLinkTasksStopLimit = seconds(5);
constexpr std::size_t kSyncQueue = 64;

// Moves `signal` on once `delay` has passed on `clock`.
asio::awaitable<void> alarm(std::shared_ptr<common::async::Clock> clock,
                            std::chrono::steady_clock::duration delay,
                            std::shared_ptr<common::async::WaitSet> signal) {
  co_await clock->sleep(delay);
  signal->notify_all();
}

asio::awaitable<void> closed_report(common::async::Oneshot<LinkClosed>::Receiver closed,
                                    std::shared_ptr<Slot<std::optional<LinkClosed>>> slot,
                                    std::shared_ptr<common::async::WaitSet> signal) {
  std::optional<LinkClosed> got;
  got = co_await closed.recv();
  {
    std::lock_guard hold(slot->mutex);
    slot->value.emplace(std::move(got));
    slot->filled = true;
  }
  signal->notify_all();
}

asio::awaitable<void> then_signal(asio::awaitable<void> work, std::shared_ptr<common::async::WaitSet> signal);

using Attempt = std::expected<Linked, FailedAttempt>;

asio::awaitable<Attempt> attempt_link(std::shared_ptr<const RelayDialer> dialer, LinkConfig config,
                                      SharedIdentity identity, common::async::TaskGroup* link_tasks,
                                      LinkTimings timings) {
  Attempt out = std::unexpected(FailedAttempt{});
  out = co_await connect_link(*dialer, std::move(config), std::move(identity), *link_tasks, timings);
  co_return out;
}

Desired unreadable() {
  Desired out;
  out.kind = Desired::Kind::Unreadable;
  return out;
}

// The task's loop over settings, attempts, serving and back-off.
class Loop {
 public:
  explicit Loop(std::shared_ptr<Supervisor::Shared> shared) : s_(std::move(shared)) {}
  ~Loop() { alarm_.cancel(); }

  asio::awaitable<void> keep_linked();

 private:
  Instant now() const { return s_->clock->now(); }
  // Keeps one alarm armed for `due`.
  void arm(std::optional<Instant> due) {
    if (due == armed_for_) return;
    alarm_.cancel();
    armed_for_ = due;
    if (!due) return;
    const auto delay = *due > now() ? *due - now() : std::chrono::steady_clock::duration::zero();
    alarm_ = s_->inner.spawn(alarm(s_->clock, delay, s_->signal), "tunnel-supervisor-alarm");
  }
  // Waits for a wake, the stop or `due`.
  asio::awaitable<void> wait_for_wake(std::optional<Instant> due);
  asio::awaitable<std::optional<Desired>> read_racing_stop();
  asio::awaitable<std::optional<Attempt>> attempt_racing_stop(SharedIdentity identity,
                                                              common::async::TaskGroup& link_tasks);
  asio::awaitable<LinkClosed> serve(Linked linked, SharedIdentity identity,
                                    std::unique_ptr<common::async::TaskGroup>& link_tasks);
  void log_failure(const FailedAttempt& failed);

  std::shared_ptr<Supervisor::Shared> s_;
  common::async::TaskHandle alarm_;
  std::optional<Instant> armed_for_;
  Reconnect reconnect_;
  std::optional<Instant> retry_at_;
  std::optional<LinkStatus> waiting_;
  std::optional<std::pair<AttemptFailure, Instant>> warned_;
};

asio::awaitable<void> Loop::wait_for_wake(std::optional<Instant> due) {
  for (;;) {
    const auto seen = s_->signal->epoch();
    if (s_->stopped() || s_->wake.try_take()) break;
    if (due && now() >= *due) break;
    arm(due);
    co_await s_->signal->wait(seen);
  }
  arm(std::nullopt);
}

asio::awaitable<std::optional<Desired>> Loop::read_racing_stop() {
  auto slot = std::make_shared<Slot<Desired>>();
  auto reading = read_desired_within(s_);
  auto task = s_->inner.spawn(fill_slot(std::move(reading), slot, s_->signal, unreadable()),
                              "tunnel-settings-reading");
  std::optional<Desired> got;
  for (;;) {
    const auto seen = s_->signal->epoch();
    got = slot->take();
    if (got || s_->stopped()) break;
    co_await s_->signal->wait(seen);
  }
  if (!got) task.cancel();
  co_return got;
}

asio::awaitable<std::optional<Attempt>> Loop::attempt_racing_stop(SharedIdentity identity,
                                                                  common::async::TaskGroup& link_tasks) {
  auto slot = std::make_shared<Slot<Attempt>>();
  auto attempting =
      attempt_link(s_->deps.dialer, s_->deps.config, std::move(identity), &link_tasks, s_->deps.timings);
  auto task = s_->inner.spawn(
      fill_slot(std::move(attempting), slot, s_->signal, Attempt(std::unexpected(FailedAttempt{}))),
      "tunnel-link-attempt");
  std::optional<Attempt> got;
  for (;;) {
    const auto seen = s_->signal->epoch();
    got = slot->take();
    if (got || s_->stopped()) break;
    co_await s_->signal->wait(seen);
  }
  if (!got) {
    task.cancel();
    (void)co_await task.join();
    link_tasks.cancel_all();
  }
  co_return got;
}

void Loop::log_failure(const FailedAttempt& failed) {
  const std::string failure = attempt_failure_text(failed.failure);
  const std::string end(link_end_name(failed.end));
  const auto at = now();
  const bool repeated = warned_ && warned_->first == failed.failure && at - warned_->second < kWarnAgainAfter;
  if (!repeated) warned_ = std::make_pair(failed.failure, at);
  common::log_event(*logger(), repeated ? spdlog::level::debug : spdlog::level::warn,
                    "could not connect to the relay", {{"failure", failure}, {"end", end}});
}

asio::awaitable<void> Loop::keep_linked() {
  using DK = Desired::Kind;
  using SK = LinkStatus::Kind;
  while (!s_->stopped()) {
    std::optional<Desired> desired;
    desired = co_await read_racing_stop();
    if (!desired) continue;
    switch (desired->kind) {
      case DK::Off:
      case DK::Idle:
      case DK::KeyUnreadable:
      case DK::Unreadable: {
        const SK shown = desired->kind == DK::Idle            ? SK::Idle
                         : desired->kind == DK::KeyUnreadable ? SK::KeyUnreadable
                                                              : SK::Off;
        s_->set_status(LinkStatus::of(shown));
        std::optional<Instant> due;
        if (desired->kind == DK::Unreadable) due = now() + kRereadUnreadable;
        co_await wait_for_wake(due);
        continue;
      }
      case DK::Link:
      case DK::Clear:
        break;
    }
    if (retry_at_ && now() < *retry_at_) {
      if (waiting_) s_->set_status(*waiting_);
      co_await wait_for_wake(retry_at_);
      continue;
    }
    retry_at_.reset();
    waiting_.reset();
    s_->set_status(LinkStatus::of(SK::Connecting));
    auto link_tasks = std::make_unique<common::async::TaskGroup>(s_->executor, "tunnel-link");
    std::optional<Attempt> attempt;
    attempt = co_await attempt_racing_stop(desired->identity, *link_tasks);
    if (!attempt) {
      // Stopped while attempting: what the attempt started ends first.
      (void)co_await link_tasks->shutdown(kLinkTasksStopLimit);
      continue;
    }
    LinkClosed closed;
    std::optional<AttemptFailure> failure;
    if (!*attempt) {
      log_failure(attempt->error());
      failure = attempt->error().failure;
      closed.end = attempt->error().end;
    } else {
      closed = co_await serve(std::move(**attempt), desired->identity, link_tasks);
    }
    // The link's tasks end before the next attempt begins.
    (void)co_await link_tasks->shutdown(kLinkTasksStopLimit);
    const auto delay =
        reconnect_.next(closed.end, closed.lifetime, closed.retry_ms, s_->jitter->next(), now());
    if (delay.delay.count() == 0) continue;
    retry_at_ = now() + delay.delay;
    LinkStatus waiting = LinkStatus::of(SK::Waiting);
    const std::int64_t wall = s_->now_ms();
    const std::int64_t add = delay.delay.count();
    waiting.retry_at_ms = wall > std::numeric_limits<std::int64_t>::max() - add
                              ? std::numeric_limits<std::int64_t>::max()
                              : wall + add;
    waiting.health = delay.health;
    if (closed.end.kind == LinkEnd::Kind::UnsupportedVersion)
      waiting.version = std::make_pair(closed.end.min, closed.end.max);
    waiting.failure = failure;
    waiting.rate_limited = closed.end.kind == LinkEnd::Kind::RateLimited;
    waiting_ = waiting;
    s_->set_status(waiting);
  }
}

asio::awaitable<LinkClosed> Loop::serve(Linked linked, SharedIdentity identity,
                                        std::unique_ptr<common::async::TaskGroup>& link_tasks) {
  auto [sync_tx, sync_rx] = common::async::Channel<SyncReply>::make(kSyncQueue);
  const Instant started = now();
  s_->set_current(Current{linked.handle, identity, linked.hello.limits, std::move(sync_tx)});
  s_->retry_requested.store(false);
  auto report = std::make_shared<Slot<std::optional<LinkClosed>>>();
  auto watching = closed_report(std::move(linked.closed), report, s_->signal);
  auto watcher = s_->inner.spawn(std::move(watching), "tunnel-link-report");
  auto events = std::move(linked.events);
  std::optional<LinkClosed> end;
  {
    Serving serving(s_, linked.handle, identity, linked.hello.limits);
    // The link's handle lives in `serving` and `current` only: once both
    // let go, the link closes itself.
    { auto dropped = std::move(linked.handle); }
    bool stopping = false;
    std::optional<Instant> grace_at;
    common::async::TaskHandle sink_shutdown;
    bool events_first = false;
    for (;;) {
      const auto seen = s_->signal->epoch();
      const auto seen_events = events.waits().epoch();
      const auto seen_sync = sync_rx.waits().epoch();
      const auto at = now();
      const auto up = std::chrono::duration_cast<milliseconds>(at - started);
      std::optional<std::optional<LinkClosed>> reported = report->take();
      if (reported) {
        // A lost report counts as a drop.
        end = *reported ? **reported
                        : LinkClosed{std::nullopt, LinkEnd{LinkEnd::Kind::Dropped}, milliseconds(0)};
        break;
      }
      if ((grace_at && at >= *grace_at) || (serving.closing_at() && at >= *serving.closing_at())) {
        link_tasks->cancel_all();
        end = LinkClosed{std::nullopt, LinkEnd{LinkEnd::Kind::Local}, up};
        break;
      }
      if (s_->stopped() && !stopping) {
        stopping = true;
        grace_at = at + s_->stop_within();
        auto shutting = then_signal(s_->deps.sink->shutdown(), s_->signal);
        sink_shutdown = s_->inner.spawn(std::move(shutting), "tunnel-channels-shutdown");
      }
      // The channels are closed: the link goes too.
      if (stopping && sink_shutdown.done()) serving.close(LinkStatus::of(LinkStatus::Kind::Off));
      // One event per turn, alternating with the rest, so neither starves.
      events_first = !events_first;
      if (events_first) {
        std::optional<LinkEvent> event = events.try_recv();
        if (event) serving.on_event(std::move(*event));
      }
      for (;;) {
        std::optional<SyncReply> reply = sync_rx.try_recv();
        if (!reply) break;
        serving.queue_sync(std::move(*reply));
      }
      if (s_->wake.try_take()) serving.evaluate();
      if (!stopping) co_await serving.step();
      if (!events_first) {
        std::optional<LinkEvent> event = events.try_recv();
        if (event) serving.on_event(std::move(*event));
      }
      std::optional<Instant> due = serving.next_due();
      if (grace_at && (!due || *grace_at < *due)) due = grace_at;
      arm(due);
      if (events.size() > 0) continue;
      co_await common::async::wait_any(*s_->signal, seen, events.waits(), seen_events, sync_rx.waits(),
                                       seen_sync);
    }
  }
  arm(std::nullopt);
  watcher.cancel();
  s_->set_current(std::nullopt);
  sync_rx.close();
  co_return *end;
}

asio::awaitable<void> run(std::shared_ptr<Supervisor::Shared> s) {
  auto sweeping = sweep_hourly(s);
  auto sweep = s->inner.spawn(std::move(sweeping), "tunnel-device-sweep");
  {
    Loop loop(s);
    co_await loop.keep_linked();
  }
  (void)co_await sweep.join();
  s->set_current(std::nullopt);
  s->set_status(LinkStatus::of(LinkStatus::Kind::Off));
}

asio::awaitable<Desired> read_desired(std::shared_ptr<Supervisor::Shared> s) {
  using K = Desired::Kind;
  Desired out;
  std::expected<IdentityStore::Loaded, TunnelError> loaded;
  loaded = co_await s->deps.identity->load();
  if (!loaded) {
    if (loaded.error().kind() == TunnelError::Kind::KeyUnreadable) {
      out.kind = K::KeyUnreadable;
    } else {
      const std::string error = loaded.error().display();
      common::log_event(*logger(), spdlog::level::err, "the remote control settings cannot be read",
                        {{"error", error}});
      out.kind = K::Unreadable;
    }
    co_return out;
  }
  if (!*loaded || !(*loaded)->second.enabled) {
    out.kind = K::Off;
    co_return out;
  }
  SharedIdentity identity = (*loaded)->first;
  const bool held = s->holds.load() > 0;
  const bool forced = s->clear_forced.load();
  const bool relay_devices =
      s->roster().kind != RosterState::Kind::Failed && s->relay_holds_devices(identity->id);
  std::expected<std::size_t, db::DbError> count;
  count = co_await s->deps.registry->roster_len();
  if (!count) {
    const std::string error = count.error().to_string();
    common::log_event(*logger(), spdlog::level::err, "the device roster cannot be read", {{"error", error}});
    out.kind = K::Unreadable;
    co_return out;
  }
  out.identity = identity;
  if (*count > 0 || held) {
    out.kind = K::Link;
  } else if (forced || relay_devices) {
    out.kind = K::Clear;
  } else {
    out.kind = K::Idle;
    out.identity.reset();
  }
  co_return out;
}

asio::awaitable<void> desired_into(std::shared_ptr<Supervisor::Shared> s, std::shared_ptr<Desired> out,
                                   std::shared_ptr<bool> done) {
  Desired got;
  got = co_await read_desired(std::move(s));
  *out = std::move(got);
  *done = true;
}

// Moves `signal` on once `work` has ended.
asio::awaitable<void> then_signal(asio::awaitable<void> work,
                                  std::shared_ptr<common::async::WaitSet> signal) {
  co_await std::move(work);
  signal->notify_all();
}

}  // namespace

asio::awaitable<Desired> read_desired_within(std::shared_ptr<Supervisor::Shared> s) {
  auto out = std::make_shared<Desired>();
  auto done = std::make_shared<bool>(false);
  // A bound on a stuck store, in real time.
  (void)co_await common::async::within(nullptr, kReadLimit, desired_into(s, out, done));
  if (!*done) {
    common::log_event(*logger(), spdlog::level::err,
                      "reading the remote control settings and the device roster took too long", {});
    out->kind = Desired::Kind::Unreadable;
    out->identity.reset();
  }
  co_return *out;
}

Supervisor Supervisor::spawn(SupervisorDeps deps, asio::any_io_executor executor,
                             common::async::TaskGroup& tasks) {
  auto shared = std::make_shared<Shared>(std::move(deps), executor);
  auto running = run(shared);
  auto handle = tasks.spawn(std::move(running), "tunnel-supervisor");
  {
    std::lock_guard hold(shared->task_mutex);
    shared->task = handle;
  }
  return Supervisor(shared);
}

asio::awaitable<void> Supervisor::shutdown(milliseconds within) const {
  if (!shared_->stop.is_set()) {
    shared_->stop_within_ms.store(within.count());
    shared_->stop.set();
  }
  shared_->signal->notify_all();
  std::optional<common::async::TaskHandle> task;
  {
    std::lock_guard hold(shared_->task_mutex);
    task = std::exchange(shared_->task, std::nullopt);
  }
  if (task) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await task->join_for(within + kStopSlack);
    if (!ended) {
      common::log_event(*logger(), spdlog::level::err,
                        "the remote control supervisor did not stop in time; ending it", {});
      task->cancel();
      (void)co_await task->join_for(seconds(1));
      shared_->set_current(std::nullopt);
      shared_->set_status(LinkStatus::of(LinkStatus::Kind::Off));
    }
  }
  (void)co_await shared_->inner.shutdown(seconds(1));
}

}  // namespace mirbex::tunnel
