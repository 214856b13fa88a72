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
// the desktop's default application for that type (a script's is text's),
// started with the user's own file, by the path the kernel has for what
// was judged: whatever that name holds later is opened by that application
// as data, never run as a desktop entry, a script or a package. Where the
// desktop has no xdg-mime or gtk-launch, xdg-open is handed that path, the
// file's identity checked right before and right after the launch (a script
// is not handed to xdg-open). Nothing of the user's file is copied or
// linked anywhere.
//
// A folder (open-folder-with) and an item to reveal are opened the same
// way; the program starts in the opened folder (the item's folder for a
// reveal), a terminal with no folder argument at all; `code`, xdg-open and
// the file manager are given the name the kernel has for what was opened,
// and follow that name after the launch. A name that no longer names what
// was judged right before the launch is refused: 403 "refused: the item
// changed while it was being opened: <path>"; a change seen after the
// launch is logged, and the answer says the program started, which it did.
//
// URLs: only http, https and mailto (a mail link carrying any field but
// those of kMailFields refused, its text decoded fully); the launcher is
// handed the parsed URL.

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
#include "mirbex/shell/opener.hpp"

namespace mirbex::http {
class RouteContext;
}

namespace mirbex::shell {

// The parsed URL (its scheme lower-cased) when it may be opened; a URL of
// more than kMaxUrlBytes is refused by its field.
inline constexpr std::size_t kMaxUrlBytes = 65536;
ShellResult<std::string> validate_url(const std::string& url);

// The Visual Studio Code command-line file of a macOS install, tried when
// `code` is not on PATH.
inline constexpr std::string_view kVscodeAppCli =
    "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code";

inline constexpr std::string_view kLinuxTerminals[] = {"gnome-terminal", "konsole", "xfce4-terminal",
                                                       "x-terminal-emulator", "terminator"};

// What open-file does with a file, judged by its run bits, its name (every
// extension, in any case, of the name without trailing dots and spaces) and
// its first bytes:
//   Program   refused: a file with a run bit, a program by its first bytes
//             (ELF, a Windows program, a Java class, an ar or RPM package, a
//             zip archive that is no document, a desktop entry or flatpak
//             reference), or a type of kLauncherTypes anywhere in its name;
//   Script    a script or source (a type of kScriptTypes, or "#!" after
//             leading white space) without run bits: opened as the text it
//             is, through the desktop's handler for text, never run;
//   Document  anything else: handed to the desktop's opener.
//
// A desktop entry is also told by its first line that is neither blank nor
// a "#" comment, however many comments come first (a file of comments alone
// longer than 64 MiB is judged a launcher); a name that starts with a dot
// is judged by what follows it too (".desktop" is a launcher's name).
enum class FileKind { Document, Script, Program };
// The open regular file `fd` whose metadata is `st`, named `name`.
FileKind classify_opened(int fd, const struct stat& st, std::string_view name);

// The media type of the open file `fd` named `name`: the type of its last
// extension (common::media_type_for_extension, any case); for a name
// without a known one, "text/plain" when its first bytes are text (UTF-8
// without NUL bytes) and "application/octet-stream" when they are not.
std::string media_type_of(int fd, std::string_view name);
// Whether the open file's first bytes are text, as media_type_of reads them.
bool looks_like_text(int fd);

// The types the desktop runs or installs (launchers, packages, archives of
// programs, add-ons, shortcuts). A package whose form is a compound
// extension is refused by its first part ("pkg" of "x.pkg.tar.zst").
inline constexpr std::string_view kLauncherTypes[] = {
    "pkg",  "mpkg", "desktop", "kdesktop", "jar",     "jnlp",       "deb",         "udeb",       "rpm",
    "apk",  "xapk", "aab",     "appimage", "flatpak", "flatpakref", "flatpakrepo", "snap",       "run",
    "bin",  "exe",  "msi",     "msp",      "msix",    "msixbundle", "appx",        "appxbundle", "com",
    "scr",  "pif",  "cpl",     "lnk",      "url",     "appref-ms",  "application", "xbap",       "pyz",
    "pyzw", "pyc",  "pyo",     "xpi",      "vsix",    "crx",        "oxt",         "gadget"};
// Scripts and sources an interpreter runs directly: opened as text when
// they have no run bits.
inline constexpr std::string_view kScriptTypes[] = {
    "sh",  "bash", "zsh", "csh", "tcsh", "ksh",     "fish", "dash", "py",  "pyw",  "pl",  "pm",
    "rb",  "php",  "lua", "tcl", "js",   "mjs",     "cjs",  "ts",   "ps1", "psm1", "bat", "cmd",
    "vbs", "vbe",  "jse", "wsf", "wsh",  "command", "awk",  "r",    "jl",  "swift"};
// The zip-based document types, opened as documents although a zip archive
// of another type is refused (a Java, Android or Python archive without its
// extension).
inline constexpr std::string_view kZipDocumentTypes[] = {"zip",  "docx", "xlsx", "pptx", "docm", "xlsm",
                                                         "pptm", "odt",  "ods",  "odp",  "odg",  "odf",
                                                         "epub", "3mf",  "kmz",  "cbz"};

// Removes what an earlier version of the server handed over to launchers
// (links and copies of the user's files in the data folder's
// file::kHandedOverFolder, and a preview's names left by a run that was
// killed): run once at the start, before anything is served.
void remove_former_hand_overs(const file::Roots& roots);

// The fields a mail link may carry; any other is refused by its name.
inline constexpr std::string_view kMailFields[] = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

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

  std::shared_ptr<ISystemOpener> opener_;
  file::Roots roots_;
  std::shared_ptr<const file::KnownWorkspaces> known_;
};

}  // namespace mirbex::shell
