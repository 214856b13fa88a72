// The sharded map: shard counts, lookups by a key's view, and writers on
// several threads.

#include "mirbex/common/sharded_map.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"

using mirbex::common::ShardedMap;

namespace {
using StringCounts = ShardedMap<std::string, int, std::hash<std::string_view>>;
}

TEST(ShardedMap, ShardCountIsAPowerOfTwoOfAtLeastTwoScaledByThePerCpuFactor) {
  const unsigned cpus = mirbex::common::async::allowed_cpu_count();
  StringCounts one(1);
  StringCounts four(4);
  for (const auto* map : {&one, &four}) {
    EXPECT_GE(map->shard_count(), 2u);
    EXPECT_TRUE(std::has_single_bit(map->shard_count()));
  }
  EXPECT_GE(one.shard_count(), cpus);
  EXPECT_GE(four.shard_count(), 4u * cpus);
}

TEST(ShardedMap, AViewOfAKeyFindsWhatTheKeyStored) {
  StringCounts counts(4);
  const std::string key = "client-10.0.0.1";
  counts.write(key, [&](auto& map) { map[key] = 3; });
  const std::string_view view = key;
  EXPECT_EQ(counts.read(view, [&](const auto& map) { return map.at(std::string(view)); }), 3);
  EXPECT_EQ(counts.size(), 1u);
  counts.write_all([](auto& map) { map.clear(); });
  EXPECT_EQ(counts.size(), 0u);
}

TEST(ShardedMap, WritersOnSeveralThreadsLoseNoUpdate) {
  ShardedMap<std::uint64_t, std::uint64_t> counts(1);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every thread hits the shared keys 0..15 and one key of its own.
        const std::uint64_t shared_key = static_cast<std::uint64_t>(i % 16);
        counts.write(shared_key, [&](auto& map) { ++map[shared_key]; });
        const std::uint64_t own = 1000 + static_cast<std::uint64_t>(t);
        counts.write(own, [&](auto& map) { ++map[own]; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t total = 0;
  counts.read_all([&](const auto& map) {
    for (const auto& [key, n] : map) total += n;
  });
  EXPECT_EQ(total, static_cast<std::uint64_t>(2 * kThreads * kRounds));
  EXPECT_EQ(counts.size(), 16u + kThreads);
}
