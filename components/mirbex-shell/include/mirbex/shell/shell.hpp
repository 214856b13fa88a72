#pragma once
// ShellService: the five shell operations over the system opener, with the
// path and URL checks they make first.
//
// Paths: resolved to their canonical form (links followed), then checked with
// the file service's read check: they must lie under the allowed roots or,
// for the server's owner (the system user), under a workspace of the owner's
// conversations (any enclosing folder that file::known_workspace admits).
// The item is then opened once there through the one confinement road and
// what runs is chosen from what was opened:
//
// open-file opens the file (file::open_user_file; a folder is "file not
// found", a FIFO, a socket or a device "it is not a regular file") and
// judges the open file (classify_opened: it refuses programs and launchers
// and opens scripts as text; media_type_of gives its type). The program is
// the desktop's default application for that type (a script's is text's,
// and a text whose own type has none installed gets text's), asked of the
// opener (xdg-mime, else the desktop's own lists), whose answer (and
// whether its entry is installed) is the same on every desktop: a type
// without an application (or whose default names an entry that is not
// installed) is 400 naming the type ("no application is set to open files
// of type image/png"). The chosen application is then started with the
// user's own file, by the path the kernel has for what was judged, right
// after that name was checked to be it (else it is opened and judged
// again, as below): through gtk-launch, or where the desktop has none by
// the opener itself from the application's desktop entry. Whatever that
// name holds later is opened by that application as data, never run as a
// desktop entry, a script or a package; no opener that chooses by what the
// name holds (xdg-open) is ever handed a file. A start that fails is
// answered as failed (500 naming why).
//
// Nothing of the user's file is copied or linked anywhere.
//
// A folder (open-folder-with) and an item to reveal are opened the same
// way; the program starts in the opened folder (the item's folder for a
// reveal), a terminal with no folder argument at all; `code`, xdg-open and
// the file manager are given the name the kernel has for what was opened,
// and follow that name after the launch. A name that no longer names what
// was opened right before the launch (an editor saved the file by renaming
// a new one over it meanwhile) is opened and judged again, kOpenTries times
// in all, and then refused: 403 "refused: the item changed while it was
// being opened: <path>"; a change seen after the launch is logged, and the
// answer says the program started, which it did.
//
// Every file-system call of these roads (the checks, the opens, the
// judgment, the look-ups of the programs) runs on the blocking pool.
//
// URLs: validate_url (url_check.hpp); the launcher is handed the parsed
// URL.

#include <sys/stat.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "mirbex/api_types/shell.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/routes.hpp"
#include "mirbex/shell/file_kind.hpp"
#include "mirbex/shell/opener.hpp"
#include "mirbex/shell/url_check.hpp"

namespace mirbex::http {
class RouteContext;
}

namespace mirbex::shell {

// The Visual Studio Code command-line file of a macOS install, tried when
// `code` is not on PATH.
inline constexpr std::string_view kVscodeAppCli =
    "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code";

inline constexpr std::string_view kLinuxTerminals[] = {"gnome-terminal", "konsole", "xfce4-terminal",
                                                       "x-terminal-emulator", "terminator"};

// How many times a road opens and judges an item whose name was replaced
// between its open and its launch before it answers that it changed.
inline constexpr int kOpenTries = 4;

// Removes what an earlier version of the server handed over to launchers
// (links and copies of the user's files in the data folder's
// file::kHandedOverFolder, and a preview's names left by a run that was
// killed): run once at the start, before anything is served.
void remove_former_hand_overs(const file::Roots& roots);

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
  boost::asio::awaitable<bool> check_tool_installed(api_types::shell::ToolType tool) const;
  boost::asio::awaitable<std::expected<void, common::ApiError>> open_folder_with(
      std::string folder, api_types::shell::ToolType tool, const http::RouteContext& ctx) const;

  const std::shared_ptr<ISystemOpener>& opener() const { return opener_; }

 private:
  // Whether the file service's read check admits the canonical path, and
  // the owner's workspace that widened the roots for it when one had to; a
  // refusal names `field`, the request's field that carried the path.
  boost::asio::awaitable<std::expected<std::optional<std::string>, common::ApiError>> access_root(
      std::string canonical, std::string_view field, const http::RouteContext& ctx) const;

  // What a request names, opened once: its canonical form (links followed,
  // as a user names a file through a link), admitted by access_root, then
  // opened there through the one confinement road (no link followed, the
  // data folder's files refused by identity). Not found, or not of the kind
  // `expect` asks, is FileNotFound or DirectoryNotFound with the path as
  // sent.
  enum class Expect { File, Folder, Any };
  struct Opened {
    common::UniqueFd fd;
    std::filesystem::path path;  // where the kernel has it
    struct stat st {};
  };
  boost::asio::awaitable<std::expected<Opened, common::ApiError>> open_judged(
      std::string path, Expect expect, std::string_view field, const http::RouteContext& ctx) const;

  // One try of a road: its answer, or `changed` when the name no longer
  // named what was opened right before the launch (nothing started).
  struct Try {
    std::expected<void, common::ApiError> answer;
    bool changed = false;
  };
  enum class Road { File, Reveal, Folder };
  // The road tried until a try sees no change, at most kOpenTries times.
  boost::asio::awaitable<std::expected<void, common::ApiError>> until_unchanged(
      Road road, std::string path, api_types::shell::ToolType tool, const http::RouteContext& ctx) const;
  boost::asio::awaitable<Try> try_open_file(std::string path, const http::RouteContext& ctx) const;
  boost::asio::awaitable<Try> try_show_item(std::string path, const http::RouteContext& ctx) const;
  boost::asio::awaitable<Try> try_open_folder(std::string path, api_types::shell::ToolType tool,
                                              const http::RouteContext& ctx) const;
  // The installed default application of `type` (of text/plain too for a
  // `text`), and whether it is the one of `type` itself; NoApplication
  // naming what the desktop lacks.
  struct Chosen {
    DefaultApplication app;
    bool own_type = true;
  };
  boost::asio::awaitable<ShellResult<Chosen>> application_for(std::string type, bool text) const;

  std::shared_ptr<ISystemOpener> opener_;
  file::Roots roots_;
  std::shared_ptr<const file::KnownWorkspaces> known_;
};

}  // namespace mirbex::shell
