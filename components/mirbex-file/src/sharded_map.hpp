#pragma once
// The service's concurrent maps: a hash map split into shards, each behind
// its own lock, the shard of a key chosen by a hash with a per-process random
// seed. The shard count is the smallest power of two not below four times
// the CPUs the process may use.
//
// (The authentication component keeps the same map; when it moves into
// mirbex-common this file goes and the service uses that one.)

#include <bit>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/common/async/runtime.hpp"

namespace mirbex::file::detail {

template <class V>
class ShardedMap {
 public:
  using Map = std::unordered_map<std::string, V>;

  ShardedMap() : shards_(std::bit_ceil(std::max(1U, common::async::allowed_cpu_count()) * 4)) {}

  // Runs `fn(map)` on the shard of `key` under its lock.
  template <class F>
  auto with(std::string_view key, F&& fn) {
    Shard& shard = shards_[index(key)];
    std::lock_guard lock(shard.mutex);
    return fn(shard.map);
  }

 private:
  struct Shard {
    std::mutex mutex;
    Map map;
  };
  static std::size_t seed() {
    static const std::size_t value = std::random_device{}();
    return value;
  }
  std::size_t index(std::string_view key) const {
    return (std::hash<std::string_view>{}(key) ^ seed()) * 0x9E3779B97F4A7C15ULL >> 7 & (shards_.size() - 1);
  }
  std::vector<Shard> shards_;
};

}  // namespace mirbex::file::detail
