#include "mirbex/tunnel/remote/streams.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/timestamp.hpp"
#include "remote/streams_state.hpp"

namespace mirbex::tunnel::remote {

using streams::Entry;
using streams::Instant;

namespace {

boost::asio::awaitable<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// One device's send loop: a step at a time, holding the streams only for it.
// It begins by waiting: an entry starts held (its greeting is still being
// answered), and the loop may be started under the entries lock. A wait for
// staged text to age or for the budget ends early when woken: what was
// published meanwhile (a turn's end, which takes the staged text with it)
// leaves at once instead of behind the wait.
boost::asio::awaitable<void> send_loop(DeviceId device, std::weak_ptr<DeviceStreams> weak,
                                       std::shared_ptr<common::async::Notify> wake,
                                       std::shared_ptr<common::async::Clock> clock) {
  std::optional<std::chrono::nanoseconds> wait;
  common::async::Alarm due(clock);
  for (;;) {
    if (!wait) {
      co_await wake->notified();
    } else if (wait->count() == 0) {
      co_await yield_now();
    } else {
      // The wake's epoch first, then its permit: a wake between the two
      // moves the epoch on, and the wait returns at once. A wake takes the
      // permit, as notified() would have; the alarm leaves it for later.
      const auto seen = wake->waits().epoch();
      if (!wake->try_take()) {
        due.set(co_await boost::asio::this_coro::executor, due.clock()->now() + *wait);
        std::size_t woke = 0;
        woke = co_await common::async::wait_either(wake->waits(), seen, due.waits(), due.seen());
        if (woke == 0) (void)wake->try_take();
      }
    }
    auto strong = weak.lock();
    if (!strong) break;
    wait = strong->send_one(device);
  }
}

bool same_epoch(const std::string& a, const std::string& b) { return a.size() == b.size() && a == b; }

std::uint64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

bool expired(const Entry& entry, Instant now) {
  return entry.detached_at && whole_seconds(*entry.detached_at, now) >= streams::kRetentionS;
}

std::uint64_t next_of(const DeviceStream& stream) {
  auto event = stream.next();
  return event ? event->seq : stream.next_seq();
}

}  // namespace

// ---- Entry ----

void streams::Entry::let_go() {
  if (!attachment) return;
  Attached taken = std::move(*attachment);
  attachment.reset();
  if (!held) {
    const std::int64_t now_ms = common::now_ms();
    for (const auto& [id, sub] : subs) {
      if (sub.armed && sub.topic) taken.sightings.saw_session(*sub.topic, now_ms);
    }
  }
  left = LeftSightings{taken.key, std::move(taken.sightings)};
}

void streams::Entry::detach(Instant now) {
  let_go();
  held = false;
  holds = 0;
  detached_at = now;
  stream.detached();
}

// ---- DeviceStreams ----

streams::Entry DeviceStreams::State::fresh_entry(const DeviceId& device, std::string epoch,
                                                 std::optional<TokenBucket> budget) {
  auto wake = std::make_shared<common::async::Notify>();
  common::async::TaskHandle task;
  auto loop = send_loop(device, self, wake, clock);
  if (options.tasks) {
    task = options.executor ? options.tasks->spawn(options.executor, std::move(loop), "device-stream")
                            : options.tasks->spawn(std::move(loop), "device-stream");
  }
  const std::uint64_t incarnation = incarnations++;
  return Entry(DeviceStream(std::move(epoch)),
               budget.value_or(TokenBucket(streams::kBudget, streams::kBudget, now())),
               streams::Sender(std::move(wake), std::move(task)), incarnation);
}

DeviceStreams::DeviceStreams(Options options)
    : always_(std::make_shared<AlwaysGrants>(std::move(options.grants_changed))),
      state_(std::make_unique<State>(std::move(options))) {
  state_->clock = state_->options.clock ? state_->options.clock : common::async::steady_clock_source();
}

DeviceStreams::~DeviceStreams() {
  std::map<DeviceId, Entry> gone;
  {
    std::lock_guard hold(state_->mutex);
    gone.swap(state_->entries);
  }
}

std::shared_ptr<DeviceStreams> DeviceStreams::make(Options options) {
  std::shared_ptr<DeviceStreams> out(new DeviceStreams(std::move(options)));
  out->state_->self = out;
  return out;
}

Greeting DeviceStreams::greet(const DeviceId& device, rpc::SessionKey key, std::optional<Resume> resume,
                              rpc::EventSink sink, std::string epoch) {
  const std::uint64_t attach_id = state_->greetings.fetch_add(1);
  const std::optional<GapReason> asked_reason =
      resume ? std::optional<GapReason>(GapReason::NoState) : std::nullopt;
  std::optional<Entry> dropped;  // destroyed after the lock
  std::lock_guard hold(state_->mutex);
  auto& entries = state_->entries;
  const Instant now = state_->now();

  if (!sink.active()) {
    if (auto it = entries.find(device); it != entries.end()) {
      dropped.emplace(std::move(it->second));
      entries.erase(it);
    }
    return Greeting{std::move(epoch), 1, false, asked_reason, attach_id};
  }
  if (auto it = entries.find(device); it != entries.end() && expired(it->second, now)) {
    dropped.emplace(std::move(it->second));
    entries.erase(it);
  }
  Entry* entry = state_->find(device);
  if (entry && entry->attachment && entry->attachment->key.value > key.value) {
    return Greeting{entry->stream.epoch(), next_of(entry->stream), false, asked_reason, attach_id};
  }

  bool fresh = true;
  std::optional<GapReason> reason;
  if (!entry) {
    reason = asked_reason;
  } else if (!resume) {
    reason.reset();
  } else if (!same_epoch(resume->epoch, entry->stream.epoch())) {
    reason = GapReason::EpochMismatch;
  } else if (resume->last_seq >= entry->stream.next_seq()) {
    reason = GapReason::OutOfBuffer;
  } else if (resume->last_seq + 1 < entry->stream.oldest()) {
    reason = GapReason::OutOfBuffer;
  } else {
    fresh = false;
  }

  if (fresh) {
    std::optional<TokenBucket> budget;
    std::optional<streams::LeftSightings> left;
    if (entry) {
      entry->let_go();
      budget = entry->budget;
      left = std::move(entry->left);
      auto it = entries.find(device);
      dropped.emplace(std::move(it->second));
      entries.erase(it);
    }
    Entry made = state_->fresh_entry(device, std::move(epoch), budget);
    made.left = std::move(left);
    entry = &entries.emplace(device, std::move(made)).first->second;
  } else {
    entry->stream.resume_after(resume->last_seq);
  }

  entry->let_go();
  entry->attachment = streams::Attached{rpc::Sightings{}, std::move(sink), attach_id, key};
  entry->held = true;
  entry->holds = 0;
  entry->detached_at.reset();
  return Greeting{entry->stream.epoch(), next_of(entry->stream), !fresh, fresh ? reason : std::nullopt,
                  attach_id};
}

void DeviceStreams::release(const DeviceId& device, std::uint64_t attach_id) {
  {
    std::lock_guard hold(state_->mutex);
    Entry* entry = state_->find(device);
    if (!entry || !entry->attached_as(attach_id)) return;
    entry->held = false;
    entry->sender.wake();
  }
  if (auto driver = state_->driver()) {
    const Instant now = driver->now();
    driver->with_policy([&](PushPolicy& policy) { policy.released(device, now); });
  }
}

void DeviceStreams::detach(const DeviceId& device, std::uint64_t attach_id) {
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry || !entry->attached_as(attach_id)) return;
  entry->detach(state_->now());
}

void DeviceStreams::hold_for(const rpc::Call& call) {
  const DeviceId device = call.device();
  std::uint64_t attach_id = 0;
  {
    std::lock_guard hold(state_->mutex);
    Entry* entry = state_->find(device);
    if (!entry || !entry->attached_to(call.session_key())) return;
    if (entry->holds != std::numeric_limits<std::uint32_t>::max()) entry->holds += 1;
    attach_id = entry->attachment->attach_id;
  }
  std::weak_ptr<DeviceStreams> weak = state_->self;
  call.hooks()->add([weak, device, attach_id](bool) {
    if (auto strong = weak.lock()) strong->unhold(device, attach_id);
  });
}

void DeviceStreams::unhold(const DeviceId& device, std::uint64_t attach_id) {
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry || !entry->attached_as(attach_id)) return;
  const std::uint32_t before = entry->holds;
  if (entry->holds > 0) entry->holds -= 1;
  if (before <= 1) entry->sender.wake();
}

void DeviceStreams::turn_started_by(const std::string& session_id, const std::string& turn_id,
                                    const rpc::Call& call) {
  turn_started_by(session_id, turn_id, call.device());
}

void DeviceStreams::turn_started_by(const std::string& session_id, const std::string& turn_id,
                                    const DeviceId& device) {
  if (auto driver = state_->driver()) {
    driver->with_policy([&](PushPolicy& policy) { policy.turn_started_by(session_id, turn_id, device); });
  } else {
    initiators_.started(session_id, turn_id, device);
  }
}

std::optional<std::chrono::nanoseconds> DeviceStreams::send_one(const DeviceId& device) {
  std::lock_guard hold(state_->mutex);
  Entry* entry = state_->find(device);
  if (!entry) return std::nullopt;
  const Instant now = state_->now();

  std::optional<std::chrono::nanoseconds> wait;
  std::vector<std::uint32_t> due;
  for (const auto& [sub, staged] : entry->staging) {
    if (staged.staged_at + streams::kStagedAge <= now) due.push_back(sub);
  }
  for (const std::uint32_t sub : due) entry->flush(sub);
  for (const auto& [sub, staged] : entry->staging) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(staged.staged_at + streams::kStagedAge - now);
    if (!wait || left < *wait) wait = left;
  }

  if (entry->held || entry->holds > 0 || !entry->attachment) return wait;
  auto event = entry->stream.next();
  if (!event) return wait;

  const double cost = static_cast<double>(std::min(event->size, streams::kMaxCost));
  if (!entry->budget.try_take_many(cost, now)) {
    auto until = entry->budget.retry_after_many(static_cast<std::uint32_t>(cost), now);
    return std::max<std::chrono::nanoseconds>(until, streams::kShortestWait);
  }

  rpc::EventRecord record{event->seq, event->sub, event->kind, event->data};
  switch (entry->attachment->sink.offer(record, false)) {
    case rpc::OfferOutcome::Queued:
      entry->stream.mark_sent();
      return std::chrono::nanoseconds::zero();
    case rpc::OfferOutcome::Full:
      if (event->kind == rpc::EventKind::TunnelGap) return std::chrono::nanoseconds(streams::kGapRetry);
      entry->stream.overflowed();
      return std::chrono::nanoseconds::zero();
    case rpc::OfferOutcome::Rejected: {
      const std::string seq = std::to_string(event->seq);
      const std::string kind(rpc::event_kind_name(event->kind));
      common::log_event(*streams_logger(), spdlog::level::debug,
                        "an event that may not be sent was passed over", {{"seq", seq}, {"kind", kind}});
      entry->stream.mark_sent();
      return std::chrono::nanoseconds::zero();
    }
    case rpc::OfferOutcome::Stopped:
    case rpc::OfferOutcome::Closed:
      entry->detach(now);
      return wait;
  }
  return wait;
}

void DeviceStreams::sweep(std::chrono::steady_clock::time_point now) {
  std::vector<Entry> gone;
  {
    std::lock_guard hold(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if (expired(it->second, now)) {
        gone.push_back(std::move(it->second));
        it = state_->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  gone.clear();
  if (auto driver = state_->driver()) driver->refresh();
}

void DeviceStreams::drop_device(const DeviceId& device) {
  std::optional<Entry> gone;
  std::lock_guard hold(state_->mutex);
  if (auto it = state_->entries.find(device); it != state_->entries.end()) {
    gone.emplace(std::move(it->second));
    state_->entries.erase(it);
  }
}

bool DeviceStreams::is_attached(const DeviceId& device) const {
  std::lock_guard hold(state_->mutex);
  auto it = state_->entries.find(device);
  return it != state_->entries.end() && it->second.attachment && !it->second.held;
}

std::chrono::steady_clock::time_point DeviceStreams::now() const { return state_->now(); }

common::async::TaskHandle start_sweeping(const std::shared_ptr<DeviceStreams>& streams,
                                         common::async::TaskGroup& tasks,
                                         std::shared_ptr<common::async::Event> stop) {
  std::weak_ptr<DeviceStreams> weak = streams;
  std::function<void()> tick = [weak] {
    if (auto strong = weak.lock()) strong->sweep(strong->now());
  };
  return tasks.spawn(common::async::run_periodic(kSweepEvery, std::move(tick), std::move(stop)),
                     "device-streams-sweep");
}

std::shared_ptr<PushDriver> DeviceStreams::push() const { return state_->driver(); }

bool DeviceStreams::push_wants(const std::string& session_id, std::uint8_t kind) const {
  auto driver = state_->driver();
  if (!driver) return false;
  switch (kind) {
    case 0:
    case 3:
      return driver->with_policy([&](PushPolicy& policy) { return policy.follows(session_id); });
    case 1:
    case 2:
    case 5:
    case 6:
      return false;
    default:
      return driver->any_reachable();
  }
}

void DeviceStreams::session_ended(DeviceId device, rpc::SessionKey key, std::uint32_t,
                                  rpc::Sightings sightings) {
  std::optional<rpc::Sightings> left;
  {
    std::lock_guard hold(state_->mutex);
    Entry* entry = state_->find(device);
    if (entry) {
      if (entry->attached_to(key)) entry->detach(state_->now());
      if (entry->left && entry->left->key == key) {
        left = std::move(entry->left->sightings);
        entry->left.reset();
      }
    }
  }
  if (left) sightings.merge(std::move(*left));
  if (auto driver = state_->driver()) driver->channel_closed(device, std::move(sightings), state_->self);
}

void DeviceStreams::device_revoked(DeviceId device) {
  drop_device(device);
  if (auto driver = state_->driver()) {
    driver->with_policy([&](PushPolicy& policy) { policy.forget_device(device); });
    driver->refresh();
  }
}

std::optional<DeviceStreams::Snapshot> DeviceStreams::snapshot(const DeviceId& device) const {
  std::lock_guard hold(state_->mutex);
  auto it = state_->entries.find(device);
  if (it == state_->entries.end()) return std::nullopt;
  const Entry& e = it->second;
  return Snapshot{e.stream.epoch(),
                  e.stream.next_seq(),
                  e.stream.sent(),
                  e.stream.size(),
                  e.subs.size(),
                  e.staging.size(),
                  e.holds,
                  e.attachment.has_value(),
                  e.held};
}

}  // namespace mirbex::tunnel::remote
