/*
 * Works out the user's home folder and the XDG cache, data, config and state folders as paths,
 * without creating them or checking that they exist. The home comes from the environment first and
 * the password database second. The caller passes that home to the four folder functions, which
 * share one helper, so an absolute XDG variable still gives an answer when no home is known.
 */
#include "mirbex/common/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace mirbex::common::user_dirs {

namespace {

std::atomic<bool> password_database_hidden{false};

// The folder `variable` names when absolute, else `fallback` below the home.
std::optional<std::filesystem::path> base_dir(const char* variable, const std::filesystem::path& fallback,
                                              const std::optional<std::filesystem::path>& home) {
  // An empty or relative value counts as unset: XDG_CACHE_HOME=cache with the home /home/u gives
  // /home/u/.cache.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0')
    return std::filesystem::path(value);
  if (password_database_hidden.load(std::memory_order_relaxed)) return std::nullopt;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, hence the fallback.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only the null `found` tells. pw_dir
  // points into `buffer`, so the path must be built before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> cache_home(const std::optional<std::filesystem::path>& home_folder) {
  return base_dir("XDG_CACHE_HOME", ".cache", home_folder);
}

std::optional<std::filesystem::path> data_home(const std::optional<std::filesystem::path>& home_folder) {
  return base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share", home_folder);
}

std::optional<std::filesystem::path> config_home(const std::optional<std::filesystem::path>& home_folder) {
  return base_dir("XDG_CONFIG_HOME", ".config", home_folder);
}

std::optional<std::filesystem::path> state_home(const std::optional<std::filesystem::path>& home_folder) {
  return base_dir("XDG_STATE_HOME", std::filesystem::path(".local") / "state", home_folder);
}

void hide_password_database_home(bool hidden) noexcept {
  password_database_hidden.store(hidden, std::memory_order_relaxed);
}

}  // namespace mirbex::common::user_dirs
