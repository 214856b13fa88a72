// A machine whose CPUs are busy, made by the benchmark itself: one spinning
// thread per CPU, until stopped or kLoadLimit has passed (a benchmark that
// fails on the way never leaves a machine loaded for long).
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace mirbex::bench {

class BusyLoad {
 public:
  static constexpr auto kLoadLimit = std::chrono::seconds(300);

  BusyLoad() = default;
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() { stop(); }

  // One thread per CPU this process may use, free to move; or, given `on`,
  // one thread on each CPU of `on`, held there.
  void start(const cpu_set_t* on = nullptr) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (on != nullptr)
      set = *on;
    else if (::sched_getaffinity(0, sizeof set, &set) != 0)
      CPU_SET(0, &set);
    const auto until = std::chrono::steady_clock::now() + kLoadLimit;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      threads_.emplace_back([this, until, cpu, held = on != nullptr] {
        if (held) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          (void)::sched_setaffinity(0, sizeof one, &one);
        }
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          if ((++spins & 0xffff) == 0 && std::chrono::steady_clock::now() > until) return;
        }
      });
    }
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    stop_ = false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace mirbex::bench
