#pragma once
// The folders the opener's road reads programs and desktop files from, and
// the one rule each of them passes: a folder counts only when nobody but
// root and the server's user can change it or the way to it. Its path is
// walked as written, one name at a time, as the kernel resolves it, every
// link read and followed there (walk_trusted): every entry met on the way
// (each folder, each link, each folder of what a link names, the folder
// itself) is root's or this user's, and every folder that holds one of
// them is writable by no one else unless it is sticky (whose entries
// another user can neither rename nor remove); the folder itself is
// writable by no one else. A link in a folder anyone may write (its holder
// could point it elsewhere at any time), a 1777 folder, a folder its group
// may write and another user's folder are passed over wherever they are
// named. What is handed on is the folder as it resolves (no link left in
// it), never the name that was written: no one else can switch it after
// the check.
//
//   PATH             where a launcher is looked up, and the PATH it is given
//                    (so the helpers xdg-mime runs and the program a desktop
//                    entry names by its bare name come from such folders),
//                    with the user's own program folders first
//                    (kUserProgramFolders), as the user's desktop has them;
//   XDG_DATA_DIRS    where xdg-mime finds the default applications and
//   XDG_CONFIG_DIRS  gtk-launch the desktop entries: a launcher is given
//                    only such folders of them;
//   XDG_DATA_HOME    the user's own: given as they are when they pass, and
//   XDG_CONFIG_HOME  as kNoFolder when they do not.
//
// Everything here reads the file system anew at each call: call it off the
// event loop.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::shell {

// Whether only root and this process's user can change `folder` (an
// existing folder), as the rule above says.
bool trusted_folder(const std::filesystem::path& folder);

// Why the rule above leaves out `path` (a folder, or a file that no one
// else may write either): the entry on its way that does not pass and what
// is wrong with it ("/home/u/.local may be written by its group", "... belongs
// to another user"); none when it passes or something on its way is missing.
std::optional<std::string> why_left_out(const std::filesystem::path& path);
// For an answer that something was not found: " ({place} was left out:
// {why})" for the first of `places` that exists and is left out, "" when
// none is.
std::string left_out_note(const std::vector<std::filesystem::path>& places);

// The folder `folder` resolves to (no link left in it) when it is trusted.
std::optional<std::filesystem::path> resolved_trusted_folder(const std::filesystem::path& folder);

// The folders of the colon-separated `list` that are absolute, exist and
// are trusted, each as it resolves, in their order (each once).
std::string trusted_folders(std::string_view list);

// The folders the opener finds its launchers in: the trusted ones of
// `inherited` (the PATH the server inherited) that lie outside `home` as
// written and as they resolve, in their order; the trusted ones of
// kSystemFolders when none is left.
std::string launcher_search_path(std::string_view inherited,
                                 const std::optional<std::filesystem::path>& home);
// The user's own program folders below the home folder, where user-level
// installers put programs, in the order the desktop's login profile puts
// them first on the PATH.
inline constexpr const char* kUserProgramFolders[] = {".local/bin", "bin"};
// The trusted ones of kUserProgramFolders below `home`, resolved.
std::string user_program_folders(const std::optional<std::filesystem::path>& home);
// The PATH a launcher is given: the user's program folders
// (user_program_folders), then the folders of `search_path` (the launcher
// search path). A launcher itself is never looked up in the first ones.
std::string launcher_child_path(std::string_view search_path,
                                const std::optional<std::filesystem::path>& home);
inline constexpr std::string_view kSystemFolders =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The programs of the user's own that the opener runs by name.
inline constexpr std::string_view kUserTools[] = {"code"};
// The folders a user tool is found in, and its PATH: the trusted ones of
// `inherited`, home folders included, in their order; the trusted ones of
// kSystemFolders when none is.
std::string tool_search_path(std::string_view inherited);

// The first file named `name` in the folders of `path_text` that passes
// the rule and runs: the folder trusted, the file theirs and writable by no
// one else, and the folder of the file it resolves to trusted alike. Every
// launcher and `code` are looked up this way.
// The path returned is the resolved folder's and the name: the file's own
// name may be a link in that folder (a program of many names keeps the one
// it was called by).
std::optional<std::string> find_trusted_executable(std::string_view name, std::string_view path_text);
// A desktop entry's program: a bare name looked up as above, or an absolute
// path whose folder is trusted and whose file passes as above (in the
// resolved folder).
std::optional<std::string> find_trusted_program(const std::string& program, std::string_view path_text);

// The bytes of `file` when its whole path passes walk_trusted (as a
// trusted folder's does), it is a regular file no one else may write, and
// it holds at most `cap` bytes; none otherwise or when it cannot be read.
// What is read is the file that was judged (opened by its resolved path,
// which no one else can switch, and checked to be it).
std::optional<std::string> read_trusted_file(const std::filesystem::path& file, std::size_t cap);
// The same for a file of lines (a list of the desktop's): past `cap` bytes,
// its first `cap` bytes up to the end of their last whole line, `cut` set.
std::optional<std::string> read_trusted_lines(const std::filesystem::path& file, std::size_t cap, bool& cut);

// The desktop's folders a launcher is given, as the variables name them.
struct DesktopFolders {
  std::string data_dirs;    // XDG_DATA_DIRS
  std::string config_dirs;  // XDG_CONFIG_DIRS
  std::string data_home;    // XDG_DATA_HOME
  std::string config_home;  // XDG_CONFIG_HOME
};
// What the desktop's tools take when the variables are unset or empty.
inline constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";
inline constexpr std::string_view kDefaultConfigDirs = "/etc/xdg";
// A folder no one but root can make: the user's folder of the desktop
// where the user's own does not pass (a home folder in a 1777 folder).
inline constexpr std::string_view kNoFolder = "/nonexistent";

// The desktop's folders from the server's environment now: the trusted ones
// of XDG_DATA_DIRS and XDG_CONFIG_DIRS (of their defaults when the
// variables are unset or none of theirs passes; kNoFolder when not one of
// those does either), and the user's data and configuration folders
// (common::user_dirs) when they pass (a folder that does not exist yet
// passes when the folder that would hold it does), kNoFolder otherwise.
DesktopFolders desktop_folders();

// A desktop entry's id as xdg-mime names it ("org.gnome.TextEditor.desktop"),
// when it is one: a plain file name ending in ".desktop".
bool is_desktop_id(std::string_view id);

// Whether the desktop entry `id` is installed: a regular file of that id in
// the "applications" folder of the user's data folder or of one of the data
// folders of `folders`, in a trusted folder. An id's dashes may stand for
// folders below "applications" ("kde-org.kate.desktop" is also
// kde/org.kate.desktop there), read from the left: each prefix of the id is
// looked up once and a folder found is gone into, so that the lookup takes
// a bounded number of steps whatever the id and the folders hold.
bool desktop_entry_installed(std::string_view id, const DesktopFolders& folders);
// The entry desktop_entry_installed finds, as it resolves (its whole path,
// links included, judged as a trusted folder's is, the file writable by no
// one else).
std::optional<std::filesystem::path> find_desktop_entry(std::string_view id, const DesktopFolders& folders);

}  // namespace mirbex::shell
