#pragma once
// What the opener hands to a launcher is the entry it opened and judged,
// never a name looked up again.
//
// A file is opened once through the file service's confinement road (no link
// followed below its root, the data folder's files refused by identity,
// file::open_confined), judged from that open file (its kind, its run bits,
// its first bytes), and the launcher is given a name that nobody but the
// server can switch: a hard link of the opened file, made from the open
// descriptor, in a fresh private folder (0700) inside the server's
// handed-over folder. A file on another file system than that folder is
// copied there instead (the judged bytes, read from the open file, at most
// 1 GiB). Either
// way a file that changed while it was judged (its size or modification
// time moved) is refused, and the new name is checked to be what was made.
//
// The handed-over folder is the data folder's `handed-over` (every file
// route refuses the data folder, so no client can put anything there; the
// data folder's identity walk leaves it out, file::kHandedOverFolder, so
// the user's file keeps being the user's), or a private folder of the
// server's user in the temporary folder when no data folder is excluded.
// A hand-over older than a day is removed at the next hand-over: the
// application it was handed to has long read it (the live previews' folder,
// `previews`, is left to them: mirbex/office/preview_document.hpp).
//
// A folder or an item to reveal cannot be linked: its name (the kernel's
// path of the opened entry, its bytes as they are) is handed over, checked
// to name the opened entry right before the launch and again after it
// (still_names), and the program is started in the opened folder itself
// (the folder, or the item's folder for a reveal: InFolder).

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirbex/common/private_files.hpp"
#include "mirbex/file/path_safety.hpp"

namespace mirbex::shell {

// The folder the hand-overs of a server with these roots live in.
std::filesystem::path handed_over_folder(const file::Roots& roots);

// The largest file copied for a hand-over (a file on another file system):
// a larger one is not opened, rather than copied into the data folder at
// every open.
inline constexpr std::uint64_t kMaxHandOverCopyBytes = 1ull << 30;

struct HandOverError {
  enum class Kind { Changed, TooLarge, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// A new name for the open regular file `fd` (whose metadata was `judged`
// when it was judged) named `name` in a fresh private folder below
// `folder`. Changed: the file changed meanwhile; TooLarge: a copy would be
// larger than kMaxHandOverCopyBytes; Failed: the name could not be made
// (the reason). Nothing is left behind by a failure.
std::expected<std::filesystem::path, HandOverError> hand_over_file(int fd, const struct stat& judged,
                                                                   const std::string& name,
                                                                   const std::filesystem::path& folder);

// Whether `path` (links not followed) still is the entry open as `fd`, and
// the kernel still has that entry at `path` (it was not moved away, nor is
// it a second name of it).
bool still_names(int fd, const std::filesystem::path& path);

}  // namespace mirbex::shell
