#pragma once
// ShellService: the five shell operations over the system opener, with the
// path and URL checks they make first.
//
// Paths: resolved to their canonical form (links followed), then checked with
// the file service's read check: they must lie under the allowed roots or,
// for the server's owner (the system user), under a workspace of the owner's
// conversations (any enclosing folder that file::known_workspace admits).
// open-file refuses an executable file, a program by its first bytes and the
// types of kLauncherTypes. URLs: only http, https and mailto (a mail link
// naming an attachment refused in any encoding); the launcher is handed the
// parsed URL.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/api_types/shell.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/routes.hpp"
#include "mirbex/shell/opener.hpp"

namespace mirbex::http {
class RouteContext;
}

namespace mirbex::shell {

// The checks of one path, each giving the canonical path as text.
ShellResult<std::string> validate_file_exists(const std::string& path);
ShellResult<std::string> validate_path_exists(const std::string& path);
ShellResult<std::string> validate_directory_exists(const std::string& path);
// The parsed URL (its scheme lower-cased) when it may be opened.
ShellResult<std::string> validate_url(const std::string& url);

// The Visual Studio Code command-line file of a macOS install, tried when
// `code` is not on PATH.
inline constexpr std::string_view kVscodeAppCli =
    "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code";

inline constexpr std::string_view kLinuxTerminals[] = {"gnome-terminal", "konsole", "xfce4-terminal",
                                                       "x-terminal-emulator", "terminator"};

// The file types (their extension, in any case) that open-file refuses as it
// refuses an executable: the desktop runs or installs them.
inline constexpr std::array<std::string_view, 27> kLauncherTypes = {
    "desktop", "jar", "deb",  "rpm", "appimage", "flatpak", "flatpakref", "snap", "run",
    "bin",     "sh",  "bash", "zsh", "csh",      "ksh",     "fish",       "py",   "pl",
    "rb",      "exe", "msi",  "com", "bat",      "cmd",     "ps1",        "vbs",  "command"};

class ShellService {
 public:
  ShellService(std::shared_ptr<ISystemOpener> opener, file::Roots roots,
               std::shared_ptr<const file::KnownWorkspaces> known_workspaces)
      : opener_(std::move(opener)), roots_(std::move(roots)), known_(std::move(known_workspaces)) {}

  boost::asio::awaitable<std::expected<void, common::ApiError>> open_file(
      std::string path, const http::RouteContext& ctx) const;
  boost::asio::awaitable<std::expected<void, common::ApiError>> show_item_in_folder(
      std::string path, const http::RouteContext& ctx) const;
  boost::asio::awaitable<std::expected<void, common::ApiError>> open_external(std::string url) const;
  bool check_tool_installed(api_types::shell::ToolType tool) const;
  boost::asio::awaitable<std::expected<void, common::ApiError>> open_folder_with(
      std::string folder, api_types::shell::ToolType tool, const http::RouteContext& ctx) const;

  const std::shared_ptr<ISystemOpener>& opener() const { return opener_; }

 private:
  // Whether the file service's read check admits the canonical path.
  boost::asio::awaitable<std::expected<void, common::ApiError>> check_readable(
      std::string canonical, const http::RouteContext& ctx) const;

  std::shared_ptr<ISystemOpener> opener_;
  file::Roots roots_;
  std::shared_ptr<const file::KnownWorkspaces> known_;
};

}  // namespace mirbex::shell
