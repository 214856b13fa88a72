/*
 * Tells where runtimes are kept on disk. The first init() fixes the root; without one it is worked
 * out from the user's cache folder at each call. The other folders are built on that root and are
 * nullopt when there is none.
 */
#include "mirbex/runtime/cache.hpp"

#include "cells.hpp"
#include "log.hpp"
#include "mirbex/common/held_folder.hpp"
#include "mirbex/common/user_dirs.hpp"

namespace mirbex::runtime::cache {

namespace {

SetOnce<std::filesystem::path>& root_override() {
  static SetOnce<std::filesystem::path> cell;
  return cell;
}

}  // namespace

void init(const std::filesystem::path& data_dir) {
  const auto attempted = data_dir / "runtime";
  const auto [existing, stored] = root_override().set_if_empty(attempted);
  // A repeated call with the same folder is silent, since the stored path then equals the
  // attempted one.
  if (!stored && existing != attempted) {
    cache_logger()->warn(
        "mirbex_runtime::init called twice with different paths; keeping first attempted={} existing={}",
        attempted.string(), existing.string());
  }
}

std::optional<std::filesystem::path> runtime_root() {
  // (Where the data folder is now: a folder moved while the server runs is
  // where its runtimes are installed and started from.)
  if (auto fixed = root_override().get()) return common::place_now(*fixed);
  // Reached only while no root is stored, so calls before and after init() can give different
  // folders.
  auto base = common::user_dirs::cache_home();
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
