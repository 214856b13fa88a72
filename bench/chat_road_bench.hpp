#pragma once
// What the benchmarks on the chat roads' harness (components/mirbex-app/
// tests/chat_road*.hpp) share: whether the harness's own checks failed (its
// helpers check with GoogleTest's assertions, outside any test), and a road
// brought up with many chats paired.

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "chat_road.hpp"

namespace mirbex::bench {

// The checks of the road's helpers that have failed so far in this process.
inline int failed_checks() {
  const auto& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  int n = 0;
  for (int i = 0; i < result.total_part_count(); ++i) n += result.GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// The road started, its plugin enabled, users 0 to `chats` - 1 each paired
// in a chat of their own, every reply of that crossed off: false when a
// step failed.
inline bool paired_chats(app::testing::e2e::road::ChatRoad& road, int chats) {
  const int failed_before = failed_checks();
  const auto failed = [&] { return failed_checks() > failed_before; };
  road.bring_up();
  for (int chat = 0; chat < chats && !failed(); ++chat) road.pair_user(chat, chat);
  return !failed() && road.replies_closed();
}

inline double seconds_between(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A benchmark run once, in seconds of real time (its peers' and the
// server's own).
inline void register_once(const std::string& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(run))
      ->Unit(benchmark::kSecond)
      ->UseRealTime()
      ->Iterations(1);
}

}  // namespace mirbex::bench
