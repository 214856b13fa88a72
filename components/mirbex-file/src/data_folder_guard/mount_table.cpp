/*
 * Reads /proc/self/mountinfo line by line and turns each usable line into a Mount. Lines are cut
 * at spaces first and escapes undone after, so a space inside a path cannot split a field.
 */
#include "data_folder_guard/mount_table.hpp"

#include <fstream>
#include <string_view>

namespace mirbex::file::detail {

namespace {

// A field of the mount table with its octal escapes ("\040" for a space)
// undone.
std::string mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, the space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<Mount> mount_table() {
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root mount-point options ..."
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Later fields are not needed, so the cut stops at the fifth.
    while (fields.size() < 5 && start <= line.size()) {
      auto end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(std::string_view(line).substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() != 5) continue;
    Mount mount{0, std::string(fields[2]), mount_field(fields[3]), mount_field(fields[4])};
    // Digits build the number from the left: "36" gives 3, then 3 * 10 + 6 = 36.
    for (const char c : fields[0]) {
      if (c < '0' || c > '9') break;
      mount.id = mount.id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

}  // namespace mirbex::file::detail
