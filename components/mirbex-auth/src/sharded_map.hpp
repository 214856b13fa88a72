#pragma once
// The auth tables (token blacklist, QR tokens, rate limits): the common
// sharded map over string keys, with four shards for each CPU the process
// may use, so that concurrent requests on different keys rarely meet.

#include <string>
#include <string_view>

#include "mirbex/common/sharded_map.hpp"

namespace mirbex::auth::detail {

template <class V>
class ShardedMap : public common::ShardedMap<std::string, V, std::hash<std::string_view>> {
 public:
  ShardedMap() : common::ShardedMap<std::string, V, std::hash<std::string_view>>(4) {}
};

}  // namespace mirbex::auth::detail
