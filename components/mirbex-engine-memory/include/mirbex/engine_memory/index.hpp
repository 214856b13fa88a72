#pragma once
// The memory index "MEMORY.md", capped before it goes into the prompt.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirbex::engine_memory {

inline constexpr std::size_t kMaxIndexLines = 200;
inline constexpr std::size_t kMaxIndexBytes = 25000;

struct TruncatedIndex {
  std::string content;
  std::size_t line_count = 0;  // of the trimmed input
  std::size_t byte_count = 0;  // of the trimmed input
  bool was_truncated = false;
};

// The trimmed text, cut to 200 lines and 25000 bytes with a warning appended
// when it is longer.
TruncatedIndex truncate_index(std::string_view text);

}  // namespace mirbex::engine_memory
