#pragma once
// A hash map split into shards, each behind its own reader-writer lock, so
// that threads working on different keys rarely meet. The shard count is a
// power of two of at least 2: `per_cpu` shards for each CPU the process may
// use.
//
//   ShardedMap<std::string, Entry, std::hash<std::string_view>> entries(4);
//   bool known = entries.read(key, [&](const auto& map) { return map.contains(std::string(key)); });
//   entries.write(key, [&](auto& map) { ++map[std::string(key)].count; });
//   entries.write_all([&](auto& map) { std::erase_if(map, expired); });
//
// - A key's shard is `ShardHash{}(key)` masked to the shard count, so a
//   lookup key (a string_view for string keys) picks its shard without a
//   copy; ShardHash must give equal keys equal values.
// - `fn` runs under the shard's lock: keep it short, never await or block in
//   it, and never touch another shard from it (no lock order is kept between
//   shards). read_all and write_all visit the shards one after another, so
//   they see no single moment of the whole map.
//
// Thread-safe: every call may run on any thread.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "mirbex/common/async/runtime.hpp"

namespace mirbex::common {

template <class Key, class Value, class ShardHash = std::hash<Key>>
class ShardedMap {
 public:
  using Map = std::unordered_map<Key, Value>;

  explicit ShardedMap(unsigned per_cpu = 1)
      : shards_(std::bit_ceil(std::max(2U, common::async::allowed_cpu_count() * std::max(1U, per_cpu)))) {}

  // Runs `fn(map)` on the shard of `key` under its shared lock.
  template <class K, class F>
  auto read(const K& key, F&& fn) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return fn(static_cast<const Map&>(shard.map));
  }
  // Runs `fn(map)` on the shard of `key` under its exclusive lock.
  template <class K, class F>
  auto write(const K& key, F&& fn) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    return fn(shard.map);
  }
  // Runs `fn(map)` on every shard in turn under its shared lock.
  template <class F>
  void read_all(F&& fn) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      fn(static_cast<const Map&>(shard.map));
    }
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
    read_all([&n](const Map& map) { n += map.size(); });
    return n;
  }
  std::size_t shard_count() const { return shards_.size(); }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  template <class K>
  std::size_t index_of(const K& key) const {
    return ShardHash{}(key) & (shards_.size() - 1);
  }
  template <class K>
  Shard& shard_of(const K& key) {
    return shards_[index_of(key)];
  }
  template <class K>
  const Shard& shard_of(const K& key) const {
    return shards_[index_of(key)];
  }
  std::vector<Shard> shards_;
};

}  // namespace mirbex::common
