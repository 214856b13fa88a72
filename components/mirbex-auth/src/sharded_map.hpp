#pragma once
// A hash map split into shards, each behind its own reader-writer lock, so
// that concurrent requests on different keys rarely meet. The shard count is
// a power of two of at least 2, from the CPUs the process may use.

#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/common/async/runtime.hpp"

namespace mirbex::auth::detail {

template <class V>
class ShardedMap {
 public:
  using Map = std::unordered_map<std::string, V>;

  ShardedMap() : shards_(std::bit_ceil(std::max(2U, common::async::allowed_cpu_count() * 4))) {}

  // Runs `fn(map)` on the shard of `key` under its shared lock.
  template <class F>
  auto read(std::string_view key, F&& fn) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return fn(shard.map);
  }
  // Runs `fn(map)` on the shard of `key` under its exclusive lock.
  template <class F>
  auto write(std::string_view key, F&& fn) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    return fn(shard.map);
  }
  // Runs `fn(map)` on every shard in turn under its exclusive lock.
  template <class F>
  void write_all(F&& fn) {
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      fn(shard.map);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      n += shard.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  Shard& shard_of(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) & (shards_.size() - 1)];
  }
  const Shard& shard_of(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) & (shards_.size() - 1)];
  }
  std::vector<Shard> shards_;
};

}  // namespace mirbex::auth::detail
