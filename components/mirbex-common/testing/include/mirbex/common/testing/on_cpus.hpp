#pragma once
// The calling thread moved onto a set of CPUs for a while: every thread and
// process it starts meanwhile starts there too (they start on their
// starter's CPUs), which is how a test or benchmark keeps a server apart
// from its own threads.

#include <sched.h>

#include <optional>

namespace mirbex::common::testing {

class OnCpus {
 public:
  // On `cpus` while this lives (none: where it is), back where it was after.
  explicit OnCpus(const std::optional<cpu_set_t>& cpus) {
    CPU_ZERO(&own_);
    moved_ = cpus && ::sched_getaffinity(0, sizeof own_, &own_) == 0 &&
             ::sched_setaffinity(0, sizeof *cpus, &*cpus) == 0;
  }
  ~OnCpus() {
    if (moved_) (void)::sched_setaffinity(0, sizeof own_, &own_);
  }
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;

 private:
  cpu_set_t own_{};
  bool moved_ = false;
};

}  // namespace mirbex::common::testing
