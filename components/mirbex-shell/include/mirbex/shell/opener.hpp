#pragma once
// ShellError and the system opener: every launch of a desktop program goes
// through ISystemOpener, whose Linux form DefaultSystemOpener starts the
// program with its arguments one by one (never through a shell):
//
//   open_detached(target)     xdg-open with the folder or link
//   default_application(t)    the desktop's default application for the
//                             media type t (xdg-mime query default; where
//                             xdg-mime is missing, the desktop's
//                             mimeapps.list files, listed_default), and
//                             whether its entry is installed
//   launch_application(id, p) that application with the file p: through
//                             gtk-launch, waited for; where gtk-launch is
//                             missing, the server reads the entry and
//                             starts its Exec itself (desktop_entry.hpp)
//   start_detached(p, args)   a terminal
//   show_item(path)           the file manager's ShowItems over D-Bus (the
//                             item selected), else xdg-open with its folder
//   run_command(p, args)      an editor
//   is_tool_available(n)      whether `n` is found where the opener looks
//
// A launch for a folder is given that folder open (InFolder): the program
// starts in it, and its argument is the path the kernel has for it.
//
// The system's own launchers (xdg-open, gtk-launch, xdg-mime, dbus-send and
// the terminals) are looked up in the launcher search path only
// (launcher_search_path): the trusted folders (desktop_folders.hpp) of the
// PATH the server inherited, each as it resolves, never the folders the
// start-up adds from the login shell (~/.local/bin, ~/.cargo/bin and the
// like), nor any folder under the home folder, nor a relative one: a
// launcher planted there must never be what the next open runs. The
// launched program is given as its PATH the user's own program folders
// (~/.local/bin, ~/bin, when trusted), as the user's desktop has them, and
// then that search path (launcher_child_path), so that a desktop entry's
// program a user-level installer put in ~/.local/bin is found, and only the
// trusted folders of the desktop's data and configuration folders
// (desktop_folders), where the default applications and the desktop
// entries are found. The application's program an entry names is checked
// to be found there before anything starts (an error naming it otherwise).
//
// The editors a user installs (kUserTools: `code`) live wherever the user
// put them, ~/.local/bin as often as /usr/bin: they are looked up in every
// trusted absolute folder of the PATH the server inherited, in its order,
// home folders included (tool_search_path), and run with that PATH.
//
// Whatever reads the file system to look a program up runs on the blocking
// pool: is_tool_available does (call it there), and the launches do it
// there themselves.
//
// xdg-open, a terminal and an application the server starts itself start
// in a session of their own, their streams on /dev/null, and are neither
// waited for nor killed, by a request or by the server's stop: what they
// run is the user's for as long as the user keeps it. The call returns once
// the program runs; one found nowhere it is looked for is a LauncherMissing
// naming it, one that cannot be started a CommandFailed with the reason,
// both logged. gtk-launch exits once the application runs: it is waited for
// under kLauncherLimit, and one that exits non-zero (or is killed at the
// limit) is a LaunchFailed naming its status; what it started stays the
// user's. The other launchers (xdg-mime, dbus-send, an editor) are waited
// for under kLauncherLimit too: one that has not ended by then is killed
// with its process group; an editor that exits non-zero is logged and
// counts as done.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/shell/desktop_folders.hpp"

namespace mirbex::shell {

struct ShellError {
  enum class Kind {
    FileNotFound,
    DirectoryNotFound,
    InvalidUrl,
    ToolNotInstalled,
    CommandFailed,
    Refused,
    LauncherMissing,
    NoApplication,
    LaunchFailed
  };
  Kind kind = Kind::CommandFailed;
  std::string text;

  // "file not found: ...", "command failed: ...", ...
  std::string message() const;
  // BAD_REQUEST for the first four and NoApplication (a type without a
  // usable default application: its text is the message, as the desktop
  // says it, "no application is set to open files of type image/png"),
  // INTERNAL_ERROR for CommandFailed, FORBIDDEN for Refused (an executable
  // or a desktop launcher);
  // LauncherMissing ("launcher not installed: xdg-open", the system's
  // launcher found nowhere it is looked for) is answered 503 by the routes
  // (is_launcher_missing); CommandFailed ("command failed: xdg-open: ...")
  // and LaunchFailed ("command failed: application could not be started:
  // text.desktop: its program myapp13 is not installed", a document's
  // application that did not start) are answered 500 INTERNAL_ERROR naming
  // why (is_launch_failure).
  common::ApiError to_api_error() const;
};

template <class T = void>
using ShellResult = std::expected<T, ShellError>;

// Whether `error` is a Refused ShellError's: answered with its own text (the
// reason), not the plain "Forbidden.".
bool is_opener_refusal(const common::ApiError& error);
// Whether `error` is a LauncherMissing ShellError's.
bool is_launcher_missing(const common::ApiError& error);
// Whether `error` is a failed launch's: a CommandFailed or LaunchFailed
// ShellError's.
bool is_launch_failure(const common::ApiError& error);

inline constexpr std::chrono::seconds kLauncherLimit{30};

// The open folder a program is started in: the child changes into that
// descriptor before its program runs (spawn::Builder::current_dir_fd), so it
// runs in the folder that was opened and judged, whatever the folder's name
// names by then. The descriptor stays open until the call returns. -1: the
// server's own folder.
struct InFolder {
  int fd = -1;
};

// The default application of a type: the desktop id xdg-mime names for it
// ("org.gnome.TextEditor.desktop"), and whether an entry of that id is
// installed where gtk-launch looks (desktop_entry_installed).
struct DefaultApplication {
  std::string id;
  bool installed = true;
  // When it is not installed because the trust rule left out the folder
  // that holds its entry: " ({place} was left out: {why})", else empty.
  std::string left_out;
};

class ISystemOpener {
 public:
  virtual ~ISystemOpener() = default;
  virtual boost::asio::awaitable<ShellResult<>> open_detached(std::string target, InFolder folder = {}) = 0;
  // The default application of the media type `type`, none when the type
  // has none.
  virtual boost::asio::awaitable<ShellResult<std::optional<DefaultApplication>>> default_application(
      std::string type) = 0;
  // Starts the desktop application `id` with the file `path` as its
  // document, answered once it runs; a start that fails (the entry or its
  // program missing, gtk-launch exiting non-zero) is an error naming why.
  virtual boost::asio::awaitable<ShellResult<>> launch_application(std::string id, std::string path) = 0;
  // Starts `program` with `args` as a desktop application of the user's:
  // detached, answered once it runs.
  virtual boost::asio::awaitable<ShellResult<>> start_detached(std::string program,
                                                               std::vector<std::string> args,
                                                               InFolder folder = {}) = 0;
  virtual boost::asio::awaitable<ShellResult<>> run_command(std::string program,
                                                            std::vector<std::string> args,
                                                            InFolder folder = {}) = 0;
  // Whether `name` is found where the opener looks; reads the file system.
  virtual bool is_tool_available(std::string name) = 0;
  // Reveals an item (a file or a folder, an absolute resolved path) whose
  // folder is open as `parent` (the fallback opens that folder in it).
  virtual boost::asio::awaitable<ShellResult<>> show_item(std::string path, InFolder parent = {}) = 0;
};

class DefaultSystemOpener final : public ISystemOpener {
 public:
  explicit DefaultSystemOpener(std::chrono::milliseconds limit = kLauncherLimit) : limit_(limit) {}
  boost::asio::awaitable<ShellResult<>> open_detached(std::string target, InFolder folder = {}) override;
  boost::asio::awaitable<ShellResult<std::optional<DefaultApplication>>> default_application(
      std::string type) override;
  boost::asio::awaitable<ShellResult<>> launch_application(std::string id, std::string path) override;
  boost::asio::awaitable<ShellResult<>> start_detached(std::string program, std::vector<std::string> args,
                                                       InFolder folder = {}) override;
  boost::asio::awaitable<ShellResult<>> run_command(std::string program, std::vector<std::string> args,
                                                    InFolder folder = {}) override;
  bool is_tool_available(std::string name) override;
  boost::asio::awaitable<ShellResult<>> show_item(std::string path, InFolder parent = {}) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace mirbex::shell
