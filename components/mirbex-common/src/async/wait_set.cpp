#include "mirbex/common/async/wait_set.hpp"

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <list>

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
    Handler handler;
  };
  // A list, never a vector: erasing from a vector move-assigns the elements
  // behind the hole, and move-assigning an any_completion_handler in Boost
  // 1.81 recurses without end. List nodes are only ever spliced or swapped.
  std::list<Waiter> waiters;
};

namespace {

// Queued on the waiter's executor, never run here. A continuation: when the
// waker runs on a thread of the waiter's io_context, the waiter runs next on
// that thread instead of waking another one (a producer and its consumer on
// the runtime then cost no cross-thread wake-up per item).
void complete(const asio::any_io_executor& executor, Handler handler, error_code ec) {
  asio::defer(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void cancel_waiter(const std::shared_ptr<WaitSet::State>& state, std::uint64_t id) {
  std::list<WaitSet::State::Waiter> found;
  {
    std::lock_guard lock(state->mutex);
    for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
      if (it->id == id) {
        found.splice(found.begin(), state->waiters, it);
        break;
      }
    }
  }
  for (auto& w : found) complete(w.executor, std::move(w.handler), asio::error::operation_aborted);
}

void start_wait(std::shared_ptr<WaitSet::State> state, std::uint64_t seen, asio::any_io_executor executor,
                Handler handler) {
  std::unique_lock lock(state->mutex);
  if (state->epoch.load(std::memory_order_acquire) != seen) {
    lock.unlock();
    complete(executor, std::move(handler), {});
    return;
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
  state->waiters.emplace_back(id, std::move(executor), std::move(handler));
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
  for (auto& w : left) complete(w.executor, std::move(w.handler), asio::error::operation_aborted);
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
  for (auto& w : woken) complete(w.executor, std::move(w.handler), {});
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
