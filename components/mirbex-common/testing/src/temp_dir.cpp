#include "mirbex/common/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace mirbex::common::testing {

namespace {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

// The folders of the values alive now. Never destroyed: the end of a test
// program reads it after the static destructors would have run.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

LiveFolders& live_folders() {
  static auto* folders = new LiveFolders;
  return *folders;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path(make_temp_dir(prefix)) {
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.insert(path);
}

TempDir::~TempDir() {
  {
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void remove_remaining_temp_dirs() {
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  for (const auto& path : live.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  live.paths.clear();
}

}  // namespace mirbex::common::testing
