// The benchmark smoke run (scripts/bench_smoke.sh, after the tests) runs
// every benchmark program once to see that it still works, not to measure:
// it sets MIRBEX_BENCH_SMOKE=1, and a fixture whose set-up or fixed
// iteration count is what makes its figure meaningful (100,000 files, 300
// turns) asks for a small one here. The paths a benchmark runs stay the same.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

namespace mirbex::bench {

// True under the smoke run.
inline bool smoke_run() {
  static const bool smoke = [] {
    const char* value = std::getenv("MIRBEX_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return smoke;
}

// `measured` when measuring, `smoke` under the smoke run: a size of a
// set-up (files, rows, users, turns).
template <class T>
T measured_or_smoke(T measured, T smoke) {
  return smoke_run() ? smoke : measured;
}

// A fixed iteration count: one iteration under the smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount measured) {
  return smoke_run() ? 1 : measured;
}

// A fixed repetition count (which the command line's cannot override): one
// under the smoke run.
inline int repetitions(int measured) { return smoke_run() ? 1 : measured; }

}  // namespace mirbex::bench
