#pragma once
// The CPUs a benchmark may use, split between the server it measures and
// its own threads (its client, probes and stand-ins), so that the server's
// figures are the server's: the first CPU for the benchmark when there are
// at least three, the rest for the server (under taskset -c 4-6: the
// benchmark on 4, the server on 5 and 6). With fewer, both share them all
// (`split` false).

#include <sched.h>

#include "mirbex/common/testing/on_cpus.hpp"

namespace mirbex::bench {

struct CpuSplit {
  cpu_set_t server{};
  cpu_set_t bench{};
  bool split = false;
  CpuSplit() {
    cpu_set_t all;
    CPU_ZERO(&all);
    CPU_ZERO(&server);
    CPU_ZERO(&bench);
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
    server = all;
    bench = all;
    if (CPU_COUNT(&all) < 3) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_ZERO(&bench);
      CPU_SET(cpu, &bench);
      CPU_CLR(cpu, &server);
      split = true;
      return;
    }
  }
};

using common::testing::OnCpus;

}  // namespace mirbex::bench
