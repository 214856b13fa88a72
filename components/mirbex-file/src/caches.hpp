#pragma once
// The file service's two concurrent maps: cached workspace listings by
// canonical workspace, and the cancel flags of running zip jobs by request id.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/sharded_map.hpp"
#include "mirbex/file/service.hpp"

namespace mirbex::file {

struct FileService::Caches {
  // Four shards for each CPU the process may use.
  common::ShardedMap<std::string, std::vector<WorkspaceFlatFile>, std::hash<std::string_view>>
      workspace_files{4};
  common::ShardedMap<std::string, std::shared_ptr<std::atomic<bool>>, std::hash<std::string_view>> zip_jobs{
      4};
};

}  // namespace mirbex::file
