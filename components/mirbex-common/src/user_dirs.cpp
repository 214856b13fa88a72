#include "mirbex/common/user_dirs.hpp"

#include <cstdlib>

namespace mirbex::common::user_dirs {

namespace {

// The folder `variable` names when absolute, else `fallback` below the home.
std::optional<std::filesystem::path> base_dir(const char* variable, const std::filesystem::path& fallback,
                                              const std::optional<std::filesystem::path>& home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> cache_home(const std::optional<std::filesystem::path>& home) {
  return base_dir("XDG_CACHE_HOME", ".cache", home);
}

std::optional<std::filesystem::path> data_home(const std::optional<std::filesystem::path>& home) {
  return base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share", home);
}

std::optional<std::filesystem::path> config_home(const std::optional<std::filesystem::path>& home) {
  return base_dir("XDG_CONFIG_HOME", ".config", home);
}

}  // namespace mirbex::common::user_dirs
