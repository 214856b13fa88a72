/*
 * Stops agents that have been idle past a threshold, and for built-in engine agents releases only
 * their idle helpers. start_idle_scanner spawns the scanner, which runs scan_and_cleanup at each
 * interval until the shutdown event, then waits a bounded time for the work still under way. Stops
 * and releases run as tasks of their own in one TaskGroup, so a scan starts them without waiting
 * for them.
 */
#include "mirbex/ai_agent/idle_scanner.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <string>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/periodic.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

namespace {

// The manager and the id are held by value because this task outlives the scan that spawned it,
// and with it the list the id came from.
asio::awaitable<void> stop_idle_agent(std::shared_ptr<IWorkerTaskManager> manager,
                                      std::string conversation_id) {
  common::log_event(*logger(), spdlog::level::info, "Idle scan: awaiting idle agent shutdown",
                    {{"conversation_id", conversation_id}});
  co_await manager->kill_and_wait(conversation_id, AgentKillReason::IdleTimeout);
}

asio::awaitable<void> release_idle_helpers(std::shared_ptr<IWorkerTaskManager> manager,
                                           std::string conversation_id) {
  const auto task = manager->get_task(conversation_id);
  // The conversation may have lost its task since the scan listed it, or have one that is no
  // engine agent. Either way there is nothing to release.
  if (!task || task->mirbex() == nullptr) co_return;
  std::size_t released = 0;
  released = co_await (*task->mirbex())->release_idle_helpers();
  if (released == 0) co_return;
  common::log_event(*logger(), spdlog::level::info, "Idle scan: released idle engine helpers",
                    {{"conversation_id", conversation_id}, {"count", released}});
}

asio::awaitable<void> scanner(std::shared_ptr<IWorkerTaskManager> manager,
                              std::shared_ptr<common::async::Event> shutdown,
                              std::chrono::milliseconds threshold, std::chrono::milliseconds interval,
                              std::chrono::milliseconds stops_limit) {
  // The agent stops a scan starts. The scanner's end waits for those still
  // running, at most `stops_limit`, then cancels and awaits what is left.
  auto executor = co_await asio::this_coro::executor;
  common::async::TaskGroup stops(executor, "idle-agent-stops");
  std::vector<common::async::TaskHandle> started;
  // The function holds plain pointers to two locals of this coroutine. That works because
  // run_periodic is awaited right here, so both locals outlive every scan.
  std::function<void()> scan = [stops = &stops, started = &started, manager, threshold] {
    // Handles of finished work are dropped at each scan, so the list holds recent and running work
    // and does not grow with the scanner's age.
    std::erase_if(*started, [](const common::async::TaskHandle& stop) { return stop.done(); });
    auto handles = scan_and_cleanup(*stops, manager, threshold.count());
    started->insert(started->end(), handles.begin(), handles.end());
  };
  co_await common::async::run_periodic(interval, std::move(scan), std::move(shutdown));
  common::log_event(*logger(), spdlog::level::info, "Idle scanner received shutdown signal", {});
  std::erase_if(started, [](const common::async::TaskHandle& stop) { return stop.done(); });
  if (!started.empty()) {
    common::log_event(*logger(), spdlog::level::info, "Idle scanner waiting for its agent stops",
                      {{"count", started.size()}});
  }
  // One deadline covers all the stops together. With a limit of 10 s, if the first takes 7 s the
  // others share the remaining 3 s; they do not get 10 s each.
  const auto deadline = std::chrono::steady_clock::now() + stops_limit;
  for (const auto& stop : started) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await stop.join_for(left);
  }
  std::vector<std::string> late;
  // This has a time limit of its own, which comes on top of stops_limit. What it returns is the
  // work that still had not ended when that limit ran out.
  late = co_await stops.shutdown(kIdleStopsCancelLimit);
  if (!late.empty()) {
    common::log_event(*logger(), spdlog::level::warn, "Idle scanner stopped with agent stops still running",
                      {{"count", late.size()}});
  }
  common::log_event(*logger(), spdlog::level::info, "Idle scanner stopped", {});
}

}  // namespace

// Starts the work and returns without waiting. The handles cover both helper releases and agent
// stops, so the scanner's final wait includes both.
std::vector<common::async::TaskHandle> scan_and_cleanup(common::async::TaskGroup& stops,
                                                        const std::shared_ptr<IWorkerTaskManager>& manager,
                                                        std::int64_t threshold_ms) {
  std::vector<common::async::TaskHandle> started;
  // Built-in engine agents stay (what they hold lives in this process);
  // only the helper processes they started go.
  for (const auto& id : manager->collect_idle_engines(threshold_ms))
    started.push_back(stops.spawn(release_idle_helpers(manager, id), "idle-engine-helpers"));
  const auto idle = manager->collect_idle(threshold_ms);
  // The list returned here need not be empty: helper releases may have been started above even
  // when no agent is due to stop.
  if (idle.empty()) {
    common::log_event(*logger(), spdlog::level::debug, "Idle scan: no idle agents found",
                      {{"active", manager->active_count()}});
    return started;
  }
  common::log_event(*logger(), spdlog::level::info, "Idle scan: cleaning up idle agents",
                    {{"count", idle.size()}});
  for (const auto& id : idle) started.push_back(stops.spawn(stop_idle_agent(manager, id), "idle-agent-stop"));
  return started;
}

common::async::TaskHandle start_idle_scanner(asio::any_io_executor executor,
                                             std::shared_ptr<IWorkerTaskManager> manager,
                                             std::shared_ptr<common::async::Event> shutdown,
                                             std::chrono::milliseconds threshold,
                                             std::chrono::milliseconds interval,
                                             std::chrono::milliseconds stops_limit) {
  // The durations are cut to whole seconds for the log alone. A threshold of 1500 ms is logged as
  // 1 but passed on in full.
  common::log_event(
      *logger(), spdlog::level::info, "Starting idle agent scanner",
      {{"threshold_secs", std::chrono::duration_cast<std::chrono::seconds>(threshold).count()},
       {"scan_interval_secs", std::chrono::duration_cast<std::chrono::seconds>(interval).count()}});
  return common::async::spawn(
      executor, scanner(std::move(manager), std::move(shutdown), threshold, interval, stops_limit),
      "idle-agent-scanner");
}

}  // namespace mirbex::ai_agent
