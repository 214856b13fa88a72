#include "service/id_locks.hpp"

#include <mutex>
#include <unordered_set>

#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::assistant::detail {

struct IdLocks::State {
  std::mutex mutex;
  std::unordered_set<std::string> held;
  common::async::WaitSet released;
};

IdLocks::Guard::~Guard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->held.erase(id_);
  }
  state_->released.notify_all();
}

IdLocks::IdLocks() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<IdLocks::Guard> IdLocks::lock(std::string id) {
  id = folded(id);
  auto state = state_;
  for (;;) {
    const auto seen = state->released.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->held.insert(id).second) break;
    }
    co_await state->released.wait(seen);
  }
  co_return Guard(std::move(state), std::move(id));
}

boost::asio::awaitable<IdLocks::Guard> lock_installs() {
  static IdLocks installs;
  co_return co_await installs.lock("install");
}

}  // namespace mirbex::assistant::detail
