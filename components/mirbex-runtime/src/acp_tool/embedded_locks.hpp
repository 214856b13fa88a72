#pragma once
// The project files kept for each managed ACP bridge tool, embedded by the
// build from bridge-locks/: "<tool id>/package.json" and
// "<tool id>/package-lock.json".

#include <cstddef>
#include <string_view>

namespace mirbex::runtime::acp_tool_runtime::detail {

struct EmbeddedLock {
  std::string_view path;
  std::string_view bytes;
};

extern const EmbeddedLock* const kEmbeddedLocks;
extern const std::size_t kEmbeddedLockCount;

}  // namespace mirbex::runtime::acp_tool_runtime::detail
