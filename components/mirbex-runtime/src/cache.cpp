#include "mirbex/runtime/cache.hpp"

#include <cstdlib>
#include <mutex>

#include "log.hpp"

namespace mirbex::runtime::cache {

namespace {

struct RootOverride {
  std::mutex mutex;
  std::optional<std::filesystem::path> root;
};

RootOverride& root_override() {
  static RootOverride cell;
  return cell;
}

std::optional<std::filesystem::path> user_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".cache";
  return std::nullopt;
}

}  // namespace

void init(const std::filesystem::path& data_dir) {
  auto attempted = data_dir / "runtime";
  auto& cell = root_override();
  std::lock_guard lock(cell.mutex);
  if (!cell.root) {
    cell.root = std::move(attempted);
    return;
  }
  if (*cell.root != attempted) {
    cache_logger()->warn(
        "mirbex_runtime::init called twice with different paths; keeping first attempted={} existing={}",
        attempted.string(), cell.root->string());
  }
}

std::optional<std::filesystem::path> runtime_root() {
  {
    auto& cell = root_override();
    std::lock_guard lock(cell.mutex);
    if (cell.root) return cell.root;
  }
  auto base = user_cache_dir();
  if (!base) return std::nullopt;
  return *base / "mirbex" / "runtime";
}

std::optional<std::filesystem::path> node_runtime_root() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  return *root / "node";
}

std::optional<std::filesystem::path> managed_acp_tool_root() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  return *root / "managed-tools" / "acp";
}

}  // namespace mirbex::runtime::cache
