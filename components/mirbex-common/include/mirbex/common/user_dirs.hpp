#pragma once
// The user's standard folders as the XDG base directory rules name them: the
// one lookup of the tree (runtime cache, extension folders, the engine's
// configuration, agent tools' configuration files, system information).
//
// A variable counts only when it holds an absolute path; otherwise the
// folder is the fallback below the home folder, and without a home folder
// there is none. Nothing here creates a folder or reads anything but the
// environment, anew at every call.

#include <filesystem>
#include <optional>

namespace mirbex::common::user_dirs {

// $HOME when set and not empty.
std::optional<std::filesystem::path> home();

// $XDG_CACHE_HOME, else <home>/.cache.
std::optional<std::filesystem::path> cache_home(const std::optional<std::filesystem::path>& home = home());
// $XDG_DATA_HOME, else <home>/.local/share.
std::optional<std::filesystem::path> data_home(const std::optional<std::filesystem::path>& home = home());
// $XDG_CONFIG_HOME, else <home>/.config.
std::optional<std::filesystem::path> config_home(const std::optional<std::filesystem::path>& home = home());

}  // namespace mirbex::common::user_dirs
