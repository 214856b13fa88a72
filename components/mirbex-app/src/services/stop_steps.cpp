/*
 * Keeps one process-wide list of running steps: a StopStep adds itself when constructed and takes
 * itself out when destroyed, while running_stop_steps copies a snapshot for whoever watches the
 * stop. The list is guarded by a mutex; the flag that a stop has begun is atomic and is read
 * outside it.
 */
#include "services/stop_steps.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include "log.hpp"

namespace mirbex::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLoggedPast{1};

struct Running {
  std::uint64_t id;
  std::string name;
  Clock::time_point since;
};

struct Steps {
  std::atomic<bool> began{false};
  std::mutex mutex;
  std::list<Running> running;  // in the order they began
  std::uint64_t next_id = 0;
};

// Never destroyed: the stop's watcher may read it while the process exits.
Steps& steps() {
  static auto* const all = new Steps();
  return *all;
}

}  // namespace

StopStep::StopStep(std::string name) : id_(0) {
  Steps& all = steps();
  std::lock_guard lock(all.mutex);
  id_ = ++all.next_id;
  all.running.push_back(Running{id_, std::move(name), Clock::now()});
}

StopStep::~StopStep() {
  Steps& all = steps();
  std::string name;
  Clock::duration took{};
  {
    std::lock_guard lock(all.mutex);
    for (auto it = all.running.begin(); it != all.running.end(); ++it) {
      // Found by id and not taken from the back, since steps need not end in the reverse of the
      // order they began, and names may repeat.
      if (it->id != id_) continue;
      took = Clock::now() - it->since;
      name = std::move(it->name);
      all.running.erase(it);
      break;
    }
  }
  // (A step of the start-up counts once a stop has begun under it.)
  if (took > kLoggedPast && all.began.load()) {
    // Logged after the lock is released, so a slow log does not hold up other steps or the
    // watcher.
    logger()->info("shutdown: step ended step={} elapsed_ms={}", name,
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
}

std::optional<RunningStopSteps> running_stop_steps() {
  Steps& all = steps();
  std::lock_guard lock(all.mutex);
  if (all.running.empty()) return std::nullopt;
  // The step begun last counts as the innermost: with "modules" and then "database" running, step
  // is "database" and within holds "modules".
  RunningStopSteps now{all.running.back().name, all.running.back().since, {}};
  for (const auto& running : all.running) {
    if (&running == &all.running.back()) break;
    now.within.push_back(running.name);
  }
  return now;
}

void stop_steps_began() noexcept { steps().began.store(true); }

}  // namespace mirbex::app
