#pragma once
// Test seams of the managed ACP tools: tests shorten the time limits of npm
// and the smoke load, the install file lock's poll, put project files of
// their own (a broken package) in place of the kept ones, and share one npm
// cache between preparations (npm's cache is safe for several processes), so
// each package is downloaded once per build tree. Nothing in the
// server calls these; they are not settings.

#include <chrono>
#include <filesystem>
#include <optional>

namespace mirbex::runtime::acp_tool_runtime::test_seams {

void set_npm_install_limit(std::optional<std::chrono::milliseconds> limit);
void set_npm_list_limit(std::optional<std::chrono::milliseconds> limit);
void set_smoke_limit(std::optional<std::chrono::milliseconds> limit);
void set_lock_poll_interval(std::optional<std::chrono::milliseconds> interval);
// A folder holding <tool id>/package.json and <tool id>/package-lock.json.
void set_locked_project_dir(std::optional<std::filesystem::path> dir);
void set_npm_cache_dir(std::optional<std::filesystem::path> dir);

}  // namespace mirbex::runtime::acp_tool_runtime::test_seams
