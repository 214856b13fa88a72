#pragma once
// The user's home folder and standard folders (the XDG base directory
// rules): the one place of the tree that reads them (runtime cache,
// extension folders, the engine's configuration, agent tools' configuration
// files, skills folders, cloud credentials, system information). No other
// code reads $HOME; scripts/tidy.sh refuses getenv("HOME") outside
// mirbex-common.
//
// The home folder is $HOME when it is set and not empty; otherwise the home
// folder that the password database gives for the process's user. When
// neither names one there is none, and every caller says so in its own
// terms (a clear error, or a folder left out): nothing is ever made from an
// empty home (an empty $HOME once gave "/.local/bin" and "/.aws/config").
//
// An XDG variable counts only when it holds an absolute path; otherwise the
// folder is the fallback below the home folder, and without a home folder
// there is none. Nothing here creates a folder or reads anything but the
// environment and the password database, anew at every call.
//
//   const auto home = common::user_dirs::home();
//   if (!home) return std::unexpected(Error("Cannot determine home dir"));
//   const auto credentials = *home / ".aws" / "credentials";
//
//   if (auto config = common::user_dirs::config_home())   // $XDG_CONFIG_HOME, else ~/.config
//     scan(*config / "mirbex");

#include <filesystem>
#include <optional>

namespace mirbex::common::user_dirs {

// $HOME when set and not empty, else the password database's home folder
// of the process's user when that is not empty; none otherwise.
std::optional<std::filesystem::path> home();

// The folders below the home folder, by default home()'s. (The parameter is
// not named `home`: in its own default argument that name would be the
// parameter, which clang refuses.)
// $XDG_CACHE_HOME, else <home>/.cache.
std::optional<std::filesystem::path> cache_home(
    const std::optional<std::filesystem::path>& home_folder = home());
// $XDG_DATA_HOME, else <home>/.local/share.
std::optional<std::filesystem::path> data_home(
    const std::optional<std::filesystem::path>& home_folder = home());
// $XDG_CONFIG_HOME, else <home>/.config.
std::optional<std::filesystem::path> config_home(
    const std::optional<std::filesystem::path>& home_folder = home());
// $XDG_STATE_HOME, else <home>/.local/state.
std::optional<std::filesystem::path> state_home(
    const std::optional<std::filesystem::path>& home_folder = home());

// For tests (testing::ScopedEnv::hide_home): while hidden, home() does not
// ask the password database, so a test sees what callers do without a home.
void hide_password_database_home(bool hidden) noexcept;

}  // namespace mirbex::common::user_dirs
