#pragma once
// The file service's two concurrent maps: cached workspace listings by
// canonical workspace, and the cancel flags of running zip jobs by request id.

#include <atomic>
#include <memory>
#include <vector>

#include "mirbex/file/service.hpp"
#include "sharded_map.hpp"

namespace mirbex::file {

struct FileService::Caches {
  detail::ShardedMap<std::vector<WorkspaceFlatFile>> workspace_files;
  detail::ShardedMap<std::shared_ptr<std::atomic<bool>>> zip_jobs;
};

}  // namespace mirbex::file
