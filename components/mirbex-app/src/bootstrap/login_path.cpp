#include "bootstrap/login_path.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "bootstrap/startup_signals.hpp"
#include "mirbex/common/child_process.hpp"

namespace mirbex::app {

namespace {

constexpr std::chrono::milliseconds kProbeLimit{3000};

std::mutex settings_mutex;
ManagedResourcesMode current_mode = ManagedResourcesMode::Download;
std::optional<std::filesystem::path> cache_root;

// Returns once a signal that ends the start-up has been caught.
boost::asio::awaitable<void> startup_signal_caught() {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (startup_signal() == 0) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// The shell's output, or nothing when a start-up signal cut the probe short
// (the shell's group is killed as for a cancelled run).
boost::asio::awaitable<std::optional<std::string>> probe_shell(common::ChildCommand command) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (common::run_captured(std::move(command), kProbeLimit) || startup_signal_caught());
  if (outcome.index() != 0) co_return std::nullopt;
  auto& result = std::get<0>(outcome);
  if (!result.has_value() || !result->success() || result->stdout_bytes.empty()) co_return std::nullopt;
  co_return std::move(result->stdout_bytes);
}

// The login shell's PATH, or nothing. The shell starts as every child does
// (common/child_process.hpp): default signal dispositions, a process group
// of its own that is killed with whatever it started when the limit passes
// or a signal ends the start-up, and no secret of the server in its
// environment. It runs on an io_context of its own: no runtime exists yet.
std::optional<std::string> login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || shell[0] != '/') return std::nullopt;
  common::ChildCommand command{shell, {"-l", "-c", "printf %s \"$PATH\""}};
  boost::asio::io_context io;
  auto probe = boost::asio::co_spawn(io, probe_shell(std::move(command)), boost::asio::use_future);
  io.run();
  return probe.get();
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
