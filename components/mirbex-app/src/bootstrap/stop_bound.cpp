#include "bootstrap/stop_bound.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <utility>

#include "bootstrap/child_processes.hpp"
#include "bootstrap/tracing_init.hpp"
#include "log.hpp"

namespace mirbex::app {

namespace {

using Clock = std::chrono::steady_clock;

// How long the last line may take to reach the log before the process ends.
constexpr std::chrono::seconds kLastLineLimit{1};
// How long the children killed at the end may take to be gone.
constexpr std::chrono::milliseconds kChildrenEndLimit{500};

struct Watch {
  Watch() { ::sem_init(&wake, 0, 0); }
  sem_t wake;
  std::atomic<bool> began{false};
  std::atomic<bool> again{false};
  std::atomic<int> status{0};
};

// Never destroyed: the watcher may run while the process exits.
std::atomic<Watch*> the_watch{nullptr};
static_assert(std::atomic<Watch*>::is_always_lock_free);

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

[[noreturn]] void end_the_process(Watch& watch, std::string_view why, Clock::time_point began) {
  // What runs below the server ends first: nothing it started outlives it
  // (the keeper would end it, but only after this process is gone).
  try {
    end_children_at_once(kChildrenEndLimit);
  } catch (...) {
    // (Out of memory: the keeper ends them once this process is gone.)
  }
  const auto now = Clock::now();
  std::string step = "teardown";
  long long held_ms = ms_between(began, now);
  std::string within;
  if (auto running = running_stop_steps()) {
    step = std::move(running->step);
    held_ms = ms_between(running->since, now);
    for (const auto& around : running->within) {
      if (!within.empty()) within += ',';
      within += around;
    }
  }
  const auto since_first = ms_between(began, now);
  const std::string line =
      fmt::format("mirbex-core: {}; ending the process step={} held_ms={} within={} since_signal_ms={}\n",
                  why, step, held_ms, within.empty() ? "-" : within, since_first);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The log's line too, flushed within its own bound (a stuck sink must not
  // keep the process).
  try {
    auto logged = std::async(std::launch::async, [&] {
      logger()->error(
          "shutdown: ending the process before the stop ended reason={} step={} held_ms={} "
          "within={} since_signal_ms={}",
          why, step, held_ms, within.empty() ? "-" : within, since_first);
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    });
    (void)logged.wait_for(kLastLineLimit);
    ::_exit(watch.status.load());
  } catch (...) {
    // (No thread for the log's line: standard error has it.)
  }
  ::_exit(watch.status.load());
}

void watch_the_stop(Watch& watch) {
  while (::sem_wait(&watch.wake) != 0) {
  }
  const auto began = Clock::now();
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kStopBound.count();
  for (;;) {
    if (watch.again.load()) end_the_process(watch, "a second signal", began);
    if (::sem_clockwait(&watch.wake, CLOCK_MONOTONIC, &deadline) == 0) continue;
    if (errno == ETIMEDOUT)
      end_the_process(watch, fmt::format("the stop did not end within {} s", kStopBound.count()), began);
  }
}

// The stop's lines reach the log's files as they are logged (a stop held
// by a file system that stops taking writes keeps every line before it).
void mark_stop_begun() noexcept {
  stop_steps_began();
  log_lines_at_once();
}

}  // namespace

void arm_stop_bound() {
  if (the_watch.load() != nullptr) return;
  auto* watch = new Watch();
  the_watch.store(watch);
  std::thread([watch] {
    ::pthread_setname_np(::pthread_self(), "mirbex-stop");
    watch_the_stop(*watch);
  }).detach();
}

void stop_began() noexcept {
  Watch* const watch = the_watch.load();
  if (watch == nullptr || watch->began.exchange(true)) return;
  mark_stop_begun();
  ::sem_post(&watch->wake);
}

void stop_signalled_again() noexcept {
  Watch* const watch = the_watch.load();
  if (watch == nullptr) return;
  watch->again.store(true);
  // (A stop not begun yet begins here: the first signal's own road may still
  // be on its way.)
  watch->began.store(true);
  mark_stop_begun();
  ::sem_post(&watch->wake);
  ::sem_post(&watch->wake);
}

void set_stop_status(int status) {
  if (Watch* const watch = the_watch.load()) watch->status.store(status);
}

}  // namespace mirbex::app
