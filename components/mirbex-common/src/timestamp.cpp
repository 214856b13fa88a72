#include "mirbex/common/timestamp.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace mirbex::common {

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    std::fputs("system time before Unix epoch\n", stderr);
    std::abort();
  }
  // Whole seconds * 1000 plus the sub-second part in whole milliseconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(sub.count() / 1'000'000);
}

}  // namespace mirbex::common
