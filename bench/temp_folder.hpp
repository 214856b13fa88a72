// A benchmark program's own folder under the system's temporary folder:
// `<name>-<pid>`, made empty on first use and removed with everything in it
// when the program ends, so that neither a run nor the smoke run of every
// program leaves folders behind.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mirbex::bench {

namespace detail {

struct TempFolders {
  std::mutex mutex;
  std::vector<std::filesystem::path> made;
};

inline TempFolders& temp_folders() {
  static TempFolders folders;
  return folders;
}

}  // namespace detail

inline std::filesystem::path temp_folder(std::string_view name) {
  auto& folders = detail::temp_folders();
  const auto path =
      std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::lock_guard hold(folders.mutex);
  if (std::find(folders.made.begin(), folders.made.end(), path) == folders.made.end()) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path);
    // Registered after the list exists, so it runs before the list goes.
    if (folders.made.empty()) {
      std::atexit([] {
        auto& all = detail::temp_folders();
        std::lock_guard hold_all(all.mutex);
        for (const auto& folder : all.made) {
          std::error_code ignored;
          std::filesystem::remove_all(folder, ignored);
        }
      });
    }
    folders.made.push_back(path);
  }
  return path;
}

}  // namespace mirbex::bench
