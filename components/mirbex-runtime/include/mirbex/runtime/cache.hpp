#pragma once
// The runtime root: where the server keeps the runtimes it manages. Fixed
// once at start-up from the data folder (`<data>/runtime`); before that, the
// user's cache folder ($XDG_CACHE_HOME, else ~/.cache) joined with "mirbex"
// and "runtime". Nothing here creates a folder. A data folder moved while
// the server runs gives the root below where it is now
// (common::place_now).

#include <filesystem>
#include <optional>

namespace mirbex::runtime::cache {

// Fixes the root to `<data_dir>/runtime`; a later call with another folder
// keeps the first and logs a warning.
void init(const std::filesystem::path& data_dir);

std::optional<std::filesystem::path> runtime_root();
std::optional<std::filesystem::path> node_runtime_root();      // <root>/node
std::optional<std::filesystem::path> managed_acp_tool_root();  // <root>/managed-tools/acp

}  // namespace mirbex::runtime::cache
