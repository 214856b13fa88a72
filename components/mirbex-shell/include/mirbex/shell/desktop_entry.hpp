#pragma once
// What the opener reads of the desktop itself where the desktop's own tools
// are missing: a desktop entry (the [Desktop Entry] group of an
// application's .desktop file), the command line its Exec key gives for a
// file, and the default application of a media type in the desktop's
// mimeapps.list files.
//
// An Exec value is split into arguments as the desktop entry format says:
// separated by spaces, an argument in double quotes taken whole (inside
// them a backslash keeps the next of `"`, `` ` ``, `$` and `\`), and, as
// the desktop's own launchers read it, an argument in single quotes taken
// as it is and a backslash outside quotes keeping the next character. No
// shell ever sees it. Its field codes, outside quotes, are expanded for one
// file:
//
//   %f %F   the file's path, one argument (part of one when the code is)
//   %u %U   the file's file:// URL
//   %i      "--icon" and the Icon key, two arguments, when there is one
//   %c      the Name key
//   %k      where the entry is
//   %%      a "%"
//   others  (%d %D %n %N %v %m, deprecated, and unknown ones) removed
//
// An argument that held only codes that expand to nothing is dropped. An
// Exec without a file code is given the path as its last argument, as
// xdg-open's own fallback does: the user asked for the file.
//
//   auto entry = parse_desktop_entry(text);
//   auto argv = exec_arguments(*entry, "/home/ann/notes.md", "/usr/share/applications/ed.desktop");

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/shell/desktop_folders.hpp"

namespace mirbex::shell {

// The keys of the [Desktop Entry] group the opener uses, their string
// escapes (\s \n \t \r \\) undone; the first of a key given twice counts,
// localised keys ("Name[de]") are passed over.
struct DesktopEntry {
  std::string type;
  std::string exec;
  std::string try_exec;
  std::string name;
  std::string icon;
  std::string path;  // the folder the program starts in
  bool terminal = false;
  bool dbus_activatable = false;
};

// The entry in `text`; an error naming what is wrong (no [Desktop Entry]
// group) otherwise.
std::expected<DesktopEntry, std::string> parse_desktop_entry(std::string_view text);

// The command line of `entry` for the file `path`, its program first; an
// error naming the fault (no Exec, an unterminated quote, an empty
// program).
std::expected<std::vector<std::string>, std::string> exec_arguments(const DesktopEntry& entry,
                                                                    const std::string& path,
                                                                    const std::string& location);

// The most bytes of a desktop entry read (a larger one is not read), and of
// a list of the desktop's (mimeapps.list and the like: a larger one is read
// up to its last whole line within them, and logged).
inline constexpr std::size_t kMaxDesktopFileBytes = 1 << 20;

// The desktop's default application of `type`, read from the files the
// desktop reads them from, each of a trusted folder of `folders` only:
// mimeapps.list (and its desktop-specific forms for each of
// `current_desktops`, lower-cased, first) in the user's configuration
// folder, the configuration folders, the user's data folder's and the data
// folders' "applications"; their [Default Applications] first, then their
// [Added Associations]; then the data folders' defaults.list and
// mimeinfo.cache. The first listed id that is installed
// (find_desktop_entry); the first listed at all, not installed, when none
// is; none when nothing names one.
struct ListedDefault {
  std::string id;
  bool installed = false;
};
std::optional<ListedDefault> listed_default(std::string_view type, const DesktopFolders& folders,
                                            std::string_view current_desktops);

// "file://" and the path, each byte outside the unreserved set and "/"
// percent-encoded (the URI an entry's %u and %U are given).
std::string file_uri(std::string_view path);

}  // namespace mirbex::shell
