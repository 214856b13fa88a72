/*
 * Holds shared handles that start-up puts in and shutdown uses, each slot guarded by its own
 * mutex. The lock covers only the handle's exchange, move or copy, and is released before the wait
 * begins.
 */
#include "services/slots.hpp"

#include "log.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {
constexpr std::chrono::milliseconds kSlotStopLimit{5000};
}  // namespace

asio::awaitable<void> TunnelService::shutdown(std::chrono::milliseconds /*grace*/) {
  if (!is_running()) co_return;
}

void MarketRefreshSlot::put(std::shared_ptr<MarketRefreshTask> task) {
  // Declared before the lock, so it is destroyed after it: the old task's destructor, if this was
  // the last handle, runs with the mutex free.
  std::shared_ptr<MarketRefreshTask> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(task_, std::move(task));
}

asio::awaitable<void> MarketRefreshSlot::stop() {
  std::shared_ptr<MarketRefreshTask> task;
  {
    std::lock_guard lock(mutex_);
    // Moving leaves the slot null, so a second stop does nothing.
    task = std::move(task_);
  }
  if (task) co_await task->shutdown_within(kSlotStopLimit);
}

void AssistantWritesSlot::put(std::shared_ptr<AssistantWriteGate> gate) {
  std::shared_ptr<AssistantWriteGate> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(gate_, std::move(gate));
}

asio::awaitable<void> AssistantWritesSlot::finish() {
  std::shared_ptr<AssistantWriteGate> gate;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (!gate) co_return;
  if (!co_await gate->drain_within(kSlotStopLimit)) {
    services_logger()->warn("shutdown: an assistant write was still under way and is cut short");
  }
}

}  // namespace mirbex::app
