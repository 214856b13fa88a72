#pragma once
// What the file tools remember about one file.

#include <cstdint>
#include <optional>
#include <string>

namespace mirbex::engine_types {

struct FileState {
  // The window of the read that recorded the entry; both absent after a
  // write, which records the whole file.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::string content;
  std::uint64_t mtime_ms = 0;  // modification time when recorded
  bool operator==(const FileState&) const = default;
};

}  // namespace mirbex::engine_types
