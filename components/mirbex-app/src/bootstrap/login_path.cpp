#include "bootstrap/login_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "bootstrap/startup_signals.hpp"

extern char** environ;

namespace mirbex::app {

namespace {

constexpr std::chrono::seconds kProbeLimit{3};

std::mutex settings_mutex;
ManagedResourcesMode current_mode = ManagedResourcesMode::Download;
std::optional<std::filesystem::path> cache_root;

// The login shell's PATH, or nothing.
std::optional<std::string> login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || shell[0] != '/') return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a shell that outlives the limit is ended
  // with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string shell_path(shell);
  std::string login = "-l";
  std::string command_flag = "-c";
  std::string command = "printf %s \"$PATH\"";
  char* argv[] = {shell_path.data(), login.data(), command_flag.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, shell, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  for (;;) {
    // A signal that ends the start-up ends the probe too (it interrupts the
    // wait below).
    if (startup_signal() != 0) {
      timed_out = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
  return text;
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
