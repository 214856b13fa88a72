#include "mirbex/common/async/wait_set.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mirbex/common/async/context_presence.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace mirbex::common::async {

using Handler = asio::any_completion_handler<void(error_code)>;

struct WaitSet::State {
  std::mutex mutex;
  std::atomic<std::uint64_t> epoch{0};
  std::uint64_t next_id = 0;
  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor executor;
    // The context the waiter is resumed on (that of its executor).
    asio::execution_context* context;
    // Whether that context is still there: a waker on another thread hands
    // the handler over and lets go of the executor under its lock (see
    // wake()).
    std::shared_ptr<ContextPresence::State> presence;
    Handler handler;
  };
  // A context a waiter of this set was on, and its presence.
  struct Listed {
    asio::execution_context* context;
    std::shared_ptr<ContextPresence::State> presence;
  };
  // A list, never a vector: erasing from a vector move-assigns the elements
  // behind the hole, and move-assigning an any_completion_handler in Boost
  // 1.81 recurses without end. List nodes are only ever spliced or swapped.
  std::list<Waiter> waiters;
  // The contexts whose ContextWaiters list this set (each context that a
  // waiter of it was on and that has not shut down since).
  std::vector<Listed> contexts;
};

namespace {

// The wait sets that waiters on one execution context were parked in. As
// the context shuts down (its destructor, a Runtime's end), while it still
// stands, it takes its waiters out of those sets and drops them: they are
// never resumed, and their frames end as every frame still waiting in the
// context ends then. A set woken or destroyed after the context has gone (a
// scheduler its owner drops after the runtime) then finds nothing of it.
class ContextWaiters final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextWaiters(asio::execution_context& context) : service(context) {}
  ~ContextWaiters() override { drop_all(); }
  ContextWaiters(const ContextWaiters&) = delete;
  ContextWaiters& operator=(const ContextWaiters&) = delete;

  // Lists `state`; false once the context has shut down (a wait begun then
  // could never be resumed).
  bool enlist(const std::shared_ptr<WaitSet::State>& state) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    // Sets that are gone leave the list once it has doubled since the last
    // sweep, so it stays within twice the sets that still live.
    if (sets_.size() >= sweep_at_) {
      std::erase_if(sets_, [](const auto& set) { return set.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, sets_.size() * 2);
    }
    sets_.push_back(state);
    return true;
  }

 private:
  static constexpr std::size_t kFirstSweep = 64;

  void shutdown() override { drop_all(); }

  void drop_all() {
    std::vector<std::weak_ptr<WaitSet::State>> sets;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      sets.swap(sets_);
    }
    asio::execution_context* const own = &context();
    for (const auto& weak : sets) {
      const auto state = weak.lock();
      if (!state) continue;
      std::list<WaitSet::State::Waiter> dropped;
      {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->contexts, [own](const auto& listed) { return listed.context == own; });
        for (auto it = state->waiters.begin(); it != state->waiters.end();) {
          const auto next = std::next(it);
          if (it->context == own) dropped.splice(dropped.end(), state->waiters, it);
          it = next;
        }
      }
      // Destroyed here, outside the set's lock: the end of a waiter's frame
      // may wake this set or another.
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<WaitSet::State>> sets_;
  std::size_t sweep_at_ = kFirstSweep;
};

// Under the set's mutex: the context of a waiter on `executor` and its
// presence, once the set is listed with that context's waiters; none once
// that context has shut down (the waiter is then dropped, never parked).
const WaitSet::State::Listed* listed_context(const std::shared_ptr<WaitSet::State>& state,
                                             const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  for (const auto& listed : state->contexts) {
    if (listed.context == &context) return &listed;
  }
  // The presence first: services shut down newest first, so the context
  // takes its parked waiters out (ContextWaiters) while its presence still
  // says it is there.
  auto presence = presence_of(executor);
  if (!asio::use_service<ContextWaiters>(context).enlist(state)) return nullptr;
  return &state->contexts.emplace_back(&context, std::move(presence));
}

}  // namespace

namespace {

// Queued on the waiter's executor, never run here. A continuation: when the
// waker runs on a thread of the waiter's io_context, the waiter runs next on
// that thread instead of waking another one (a producer and its consumer on
// the runtime then cost no cross-thread wake-up per item).
void complete(const asio::any_io_executor& executor, Handler handler, error_code ec) {
  asio::defer(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// What a waker found with its context gone: neither resumed nor destroyed
// (either would reach the context's freed memory), kept for good.
void keep_for_good(std::list<WaitSet::State::Waiter>& waiters) {
  static std::mutex mutex;
  static auto* const kept = new std::list<WaitSet::State::Waiter>();
  std::lock_guard lock(mutex);
  kept->splice(kept->end(), waiters);
}

// Completes each of `waiters` with `ec` and lets go of it: its handler is
// queued on its executor and the waiter (its copy of that executor, a
// strand's among them) destroyed, both under its context's presence lock.
// The waker may run on any thread (a child's end on the blocking pool): once
// the handler is queued, the woken coroutine may end and its context be
// destroyed at once. That destruction shuts the presence down, which waits
// for the lock held here, so neither the queueing (which still signals the
// context's threads after handing the handler over) nor the waiter's end
// reaches freed memory. A waiter whose context has gone is kept, never
// touched.
void wake(std::list<WaitSet::State::Waiter>& waiters, error_code ec) {
  while (!waiters.empty()) {
    std::list<WaitSet::State::Waiter> one;
    one.splice(one.begin(), waiters, waiters.begin());
    const std::shared_ptr<ContextPresence::State> presence = one.front().presence;
    std::lock_guard lock(presence->mutex);
    if (presence->gone_here()) {
      keep_for_good(one);
      continue;
    }
    complete(one.front().executor, std::move(one.front().handler), ec);
    one.clear();
  }
}

// Takes the waiter out of the set (empty when it is no longer there).
std::list<WaitSet::State::Waiter> take_waiter(const std::shared_ptr<WaitSet::State>& state,
                                              std::uint64_t id) {
  std::list<WaitSet::State::Waiter> found;
  std::lock_guard lock(state->mutex);
  for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
    if (it->id == id) {
      found.splice(found.begin(), state->waiters, it);
      break;
    }
  }
  return found;
}

void cancel_waiter(const std::shared_ptr<WaitSet::State>& state, std::uint64_t id) {
  auto taken = take_waiter(state, id);
  wake(taken, asio::error::operation_aborted);
}

// Takes the waiter out of the set without completing it (it is dropped).
// Called on the waiter's own executor only (its race's), so its context
// stands while the waiter is destroyed here.
void drop_waiter(const std::shared_ptr<WaitSet::State>& state, std::uint64_t id) {
  (void)take_waiter(state, id);
}

void start_wait(std::shared_ptr<WaitSet::State> state, std::uint64_t seen, asio::any_io_executor executor,
                Handler handler) {
  std::unique_lock lock(state->mutex);
  if (state->epoch.load(std::memory_order_acquire) != seen) {
    lock.unlock();
    complete(executor, std::move(handler), {});
    return;
  }
  const WaitSet::State::Listed* const listed = listed_context(state, executor);
  if (listed == nullptr) {
    lock.unlock();
    return;  // the handler is dropped as this returns, outside the lock
  }
  const std::uint64_t id = ++state->next_id;
  // The slot is set before the waiter becomes visible to a waker, so nothing
  // can complete the handler while the slot is being assigned. A cancellation
  // after completion finds no waiter and does nothing.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    std::weak_ptr<WaitSet::State> weak = state;
    slot.assign([weak, id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = weak.lock()) cancel_waiter(s, id);
    });
  }
  state->waiters.emplace_back(id, std::move(executor), listed->context, listed->presence, std::move(handler));
}

}  // namespace

WaitSet::WaitSet() : state_(std::make_shared<State>()) {}

WaitSet::~WaitSet() {
  // Waiters keep the object that owns this set alive, so none are left here
  // in normal use; any stragglers are told the wait was aborted.
  std::list<State::Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiters);
  }
  wake(left, asio::error::operation_aborted);
}

std::uint64_t WaitSet::epoch() const noexcept { return state_->epoch.load(std::memory_order_acquire); }

std::size_t WaitSet::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void WaitSet::notify_all() {
  std::list<State::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->epoch.fetch_add(1, std::memory_order_acq_rel);
    woken.swap(state_->waiters);
  }
  wake(woken, {});
}

namespace {
// A named initiation object, not a lambda temporary inside a co_await
// expression: GCC 12 rule 1 (task.hpp).
struct WaitInitiation {
  std::shared_ptr<WaitSet::State> state;
  std::uint64_t seen;

  template <class H>
  void operator()(H&& handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    start_wait(std::move(state), seen, std::move(executor), Handler(std::forward<H>(handler)));
  }
};
}  // namespace

namespace {

using EitherHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// One wait_any: a waiter in each set, of which the first to be woken (or
// the cancellation) claims the outcome and withdraws the others.
struct Race : std::enable_shared_from_this<Race> {
  static constexpr std::size_t kMaxSides = 4;

  Race(asio::any_io_executor ex, EitherHandler h, std::size_t count)
      : executor(std::move(ex)), handler(std::move(h)), count(count) {}

  asio::any_io_executor executor;
  EitherHandler handler;
  std::atomic<bool> claimed{false};
  std::size_t count;
  std::array<std::shared_ptr<WaitSet::State>, kMaxSides> sides;
  // 0 until that side's waiter is in its set. A side registered while
  // another one, woken on another thread of the executor, claims the race is
  // withdrawn by whichever of the two comes second.
  std::array<std::atomic<std::uint64_t>, kMaxSides> ids{};

  bool claim() { return !claimed.exchange(true); }

  void withdraw(std::size_t side) {
    if (const auto id = ids[side].load(); id != 0) drop_waiter(sides[side], id);
  }
  void withdraw_others(std::size_t kept) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i != kept) withdraw(i);
    }
  }

  // Runs on the waiter's executor, so the handler is called in place. A set
  // destroyed under its waiter ends the race with that waiter's error.
  void woken(std::size_t side, error_code ec) {
    if (!claim()) return;
    withdraw_others(side);
    std::move(handler)(ec, side);
  }

  void finish_later(error_code ec, std::size_t side) {
    asio::defer(executor,
                [self = shared_from_this(), ec, side]() mutable { std::move(self->handler)(ec, side); });
  }

  void abort() {
    if (!claim()) return;
    withdraw_others(count);
    finish_later(asio::error::operation_aborted, 0);
  }

  // Registers the waiter of one side; false when its epoch had already moved
  // (the race is then settled for this side, if still open).
  bool enter(std::size_t side, std::uint64_t seen) {
    auto& state = *sides[side];
    std::unique_lock lock(state.mutex);
    if (state.epoch.load(std::memory_order_acquire) != seen) {
      lock.unlock();
      if (claim()) {
        withdraw_others(side);
        finish_later({}, side);
      }
      return false;
    }
    const WaitSet::State::Listed* const listed = listed_context(sides[side], executor);
    if (listed == nullptr) {
      // Its context has shut down: the race ends unresolved, its handler
      // dropped with it.
      lock.unlock();
      if (claim()) withdraw_others(side);
      return false;
    }
    const std::uint64_t id = ++state.next_id;
    auto on_woken = [self = shared_from_this(), side](error_code ec) { self->woken(side, ec); };
    state.waiters.emplace_back(id, executor, listed->context, listed->presence, Handler(std::move(on_woken)));
    ids[side].store(id);
    lock.unlock();
    if (claimed.load()) drop_waiter(sides[side], id);
    return true;
  }
};

struct Side {
  std::shared_ptr<WaitSet::State> state;
  std::uint64_t seen;
};

using Sides = std::array<Side, Race::kMaxSides>;

void start_any(Sides sides, std::size_t count, asio::any_io_executor executor, EitherHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto race = std::make_shared<Race>(std::move(executor), std::move(handler), count);
  for (std::size_t i = 0; i < count; ++i) race->sides[i] = std::move(sides[i].state);
  // Cancellation is emitted on the waiter's executor, so never while this
  // runs: the ids are set by the time it can come.
  if (slot.is_connected()) {
    std::weak_ptr<Race> weak = race;
    slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto r = weak.lock()) r->abort();
    });
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!race->enter(i, sides[i].seen)) return;
  }
}

struct AnyInitiation {
  Sides sides;
  std::size_t count;

  template <class H>
  void operator()(H&& handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    start_any(std::move(sides), count, std::move(executor), EitherHandler(std::forward<H>(handler)));
  }
};

}  // namespace

asio::awaitable<std::size_t> wait_either(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                         std::uint64_t second_seen) {
  Sides sides{Side{first.state_, first_seen}, Side{second.state_, second_seen}, Side{}, Side{}};
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::size_t)>(
      AnyInitiation{std::move(sides), 2}, asio::use_awaitable);
}

asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                      std::uint64_t second_seen, WaitSet& third, std::uint64_t third_seen) {
  Sides sides{Side{first.state_, first_seen}, Side{second.state_, second_seen},
              Side{third.state_, third_seen}, Side{}};
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::size_t)>(
      AnyInitiation{std::move(sides), 3}, asio::use_awaitable);
}

asio::awaitable<std::size_t> wait_any(WaitSet& first, std::uint64_t first_seen, WaitSet& second,
                                      std::uint64_t second_seen, WaitSet& third, std::uint64_t third_seen,
                                      WaitSet& fourth, std::uint64_t fourth_seen) {
  Sides sides{Side{first.state_, first_seen}, Side{second.state_, second_seen},
              Side{third.state_, third_seen}, Side{fourth.state_, fourth_seen}};
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::size_t)>(
      AnyInitiation{std::move(sides), 4}, asio::use_awaitable);
}

asio::awaitable<void> WaitSet::wait(std::uint64_t seen) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(WaitInitiation{state_, seen},
                                                                                asio::use_awaitable);
}

void Event::set() {
  if (is_set()) return;
  waits_.notify_all();
}

bool Event::is_set() const noexcept { return waits_.epoch() != 0; }

asio::awaitable<void> Event::wait() {
  if (is_set()) co_return;
  co_await waits_.wait(0);
}

}  // namespace mirbex::common::async
