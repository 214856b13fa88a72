#pragma once
// The process's mount table (/proc/self/mountinfo), as the excluded folders'
// checks read it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirbex::file::detail {

// One line of the process's mount table.
struct Mount {
  std::uint64_t id = 0;
  std::string device;          // "major:minor"
  std::filesystem::path root;  // the folder of its file system it shows
  std::filesystem::path point;
};

// Its lines in order (empty when it cannot be read).
std::vector<Mount> mount_table();

}  // namespace mirbex::file::detail
