#include "bootstrap/login_path.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "mirbex/common/child_process.hpp"

namespace mirbex::app {

namespace {

constexpr std::chrono::milliseconds kProbeLimit{3000};

std::mutex settings_mutex;
ManagedResourcesMode current_mode = ManagedResourcesMode::Download;
std::optional<std::filesystem::path> cache_root;

// The login shell's PATH, or nothing. The shell starts as every child does
// (common/child_process.hpp): default signal dispositions, a process group
// of its own that is killed with whatever it started when the limit passes,
// and no secret of the server in its environment. It runs on an io_context
// of its own: no runtime exists yet.
std::optional<std::string> login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || shell[0] != '/') return std::nullopt;
  common::ChildCommand command{shell, {"-l", "-c", "printf %s \"$PATH\""}};
  boost::asio::io_context io;
  auto probe = boost::asio::co_spawn(io, common::run_captured(std::move(command), kProbeLimit),
                                     boost::asio::use_future);
  io.run();
  auto result = probe.get();
  if (!result.has_value() || !result->success() || result->stdout_bytes.empty()) return std::nullopt;
  return std::move(result->stdout_bytes);
}

std::vector<std::string_view> path_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    if (colon > start) entries.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return entries;
}

}  // namespace

std::string merge_path_texts(std::string_view preferred, std::string_view inherited) {
  std::string merged;
  std::set<std::string_view> seen;
  for (const auto& text : {preferred, inherited}) {
    for (const auto entry : path_entries(text)) {
      if (!seen.insert(entry).second) continue;
      if (!merged.empty()) merged += ':';
      merged += entry;
    }
  }
  return merged;
}

std::string enhance_process_path() {
  const char* raw = std::getenv("PATH");
  const std::string inherited = raw == nullptr ? "" : raw;
  std::string path = inherited;
  if (auto shell_path = login_shell_path()) path = merge_path_texts(*shell_path, inherited);
  ::setenv("PATH", path.c_str(), 1);
  return path;
}

void set_managed_resources_mode(ManagedResourcesMode mode) {
  std::lock_guard lock(settings_mutex);
  current_mode = mode;
}

ManagedResourcesMode managed_resources_mode() {
  std::lock_guard lock(settings_mutex);
  return current_mode;
}

void init_runtime_cache_root(const std::filesystem::path& data_dir) {
  std::lock_guard lock(settings_mutex);
  if (!cache_root) cache_root = data_dir / "runtime";
}

std::optional<std::filesystem::path> runtime_cache_root() {
  std::lock_guard lock(settings_mutex);
  return cache_root;
}

}  // namespace mirbex::app
