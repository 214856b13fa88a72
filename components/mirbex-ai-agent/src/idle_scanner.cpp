#include "mirbex/ai_agent/idle_scanner.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>

#include "log.hpp"
#include "mirbex/common/async/periodic.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stop_idle_agent(std::shared_ptr<IWorkerTaskManager> manager,
                                      std::string conversation_id) {
  common::log_event(*logger(), spdlog::level::info, "Idle scan: awaiting idle agent shutdown",
                    {{"conversation_id", conversation_id}});
  co_await manager->kill_and_wait(conversation_id, AgentKillReason::IdleTimeout);
}

asio::awaitable<void> release_idle_helpers(std::shared_ptr<IWorkerTaskManager> manager,
                                           std::string conversation_id) {
  const auto task = manager->get_task(conversation_id);
  if (!task || task->mirbex() == nullptr) co_return;
  std::size_t released = 0;
  released = co_await (*task->mirbex())->release_idle_helpers();
  if (released == 0) co_return;
  common::log_event(*logger(), spdlog::level::info, "Idle scan: released idle engine helpers",
                    {{"conversation_id", conversation_id}, {"count", released}});
}

asio::awaitable<void> scanner(std::shared_ptr<IWorkerTaskManager> manager,
                              std::shared_ptr<common::async::Event> shutdown,
                              std::chrono::milliseconds threshold, std::chrono::milliseconds interval) {
  // The agent stops a scan starts; the scanner's end cancels those still
  // waiting for their agent's exit (the kill itself is already under way).
  auto executor = co_await asio::this_coro::executor;
  common::async::TaskGroup stops(executor, "idle-agent-stops");
  std::function<void()> scan = [stops = &stops, manager, threshold] {
    scan_and_cleanup(*stops, manager, threshold.count());
  };
  co_await common::async::run_periodic(interval, std::move(scan), std::move(shutdown));
  common::log_event(*logger(), spdlog::level::info, "Idle scanner received shutdown signal", {});
  common::log_event(*logger(), spdlog::level::info, "Idle scanner stopped", {});
}

}  // namespace

void scan_and_cleanup(common::async::TaskGroup& stops, const std::shared_ptr<IWorkerTaskManager>& manager,
                      std::int64_t threshold_ms) {
  // Built-in engine agents stay (what they hold lives in this process);
  // only the helper processes they started go.
  for (const auto& id : manager->collect_idle_engines(threshold_ms))
    stops.spawn(release_idle_helpers(manager, id), "idle-engine-helpers");
  const auto idle = manager->collect_idle(threshold_ms);
  if (idle.empty()) {
    common::log_event(*logger(), spdlog::level::debug, "Idle scan: no idle agents found",
                      {{"active", manager->active_count()}});
    return;
  }
  common::log_event(*logger(), spdlog::level::info, "Idle scan: cleaning up idle agents",
                    {{"count", idle.size()}});
  for (const auto& id : idle) stops.spawn(stop_idle_agent(manager, id), "idle-agent-stop");
}

common::async::TaskHandle start_idle_scanner(asio::any_io_executor executor,
                                             std::shared_ptr<IWorkerTaskManager> manager,
                                             std::shared_ptr<common::async::Event> shutdown,
                                             std::chrono::milliseconds threshold,
                                             std::chrono::milliseconds interval) {
  common::log_event(
      *logger(), spdlog::level::info, "Starting idle agent scanner",
      {{"threshold_secs", std::chrono::duration_cast<std::chrono::seconds>(threshold).count()},
       {"scan_interval_secs", std::chrono::duration_cast<std::chrono::seconds>(interval).count()}});
  return common::async::spawn(executor, scanner(std::move(manager), std::move(shutdown), threshold, interval),
                              "idle-agent-scanner");
}

}  // namespace mirbex::ai_agent
