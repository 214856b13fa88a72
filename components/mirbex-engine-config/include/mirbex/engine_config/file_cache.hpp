#pragma once
// The [file_cache] section: the cache of file states the file tools keep.

#include <cstdint>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

struct FileCacheConfig {
  std::uint64_t max_entries = 100;          // 0 counts as 100
  std::uint64_t max_size_bytes = 26214400;  // 25 MiB
  bool enabled = true;                      // false: the engine keeps no cache
  bool operator==(const FileCacheConfig&) const = default;
};
MIRBEX_RECORD_DECL(FileCacheConfig);

}  // namespace mirbex::engine_config
