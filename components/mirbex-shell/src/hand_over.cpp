/*
 * Gives an already opened file a fresh path in a private folder, as a hard link to the open file
 * or, where linking fails, as a copy. hand_over_file works from the descriptor and from the stat
 * taken when the file was judged, and compares the two again at the end. A successful hand-over
 * stays on disk until a later call sweeps it out by age. still_names tells whether a path still
 * leads to an open descriptor.
 */
#include "mirbex/shell/hand_over.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "mirbex/common/id.hpp"

namespace fs = std::filesystem;

namespace mirbex::shell {

namespace {

// A hand-over older than this is removed by the next one.
constexpr std::chrono::hours kHandOverAge{24};

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Opens `folder`, creating it (0700) when missing, and checks that it is a
// folder of this user that nobody else can enter.
std::expected<common::UniqueFd, std::string> open_private_folder(const fs::path& folder) {
  if (auto made = common::create_private_directories(folder); !made)
    return std::unexpected("cannot create " + folder.string() + ": " + made.error().reason());
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and the checks below use the
  // descriptor, so they judge the folder that was really opened.
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text("cannot open " + folder.string(), errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " is not a private folder of the server's user");
  return dir;
}

// Removes the hand-overs of `folder` older than kHandOverAge.
void sweep(const fs::path& folder, int dir) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> old;
  {
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // the caller's `dir` stays usable for mkdirat.
    const int listed = ::dup(dir);
    if (listed < 0) return;
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
      ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      // (The live previews' folder removes its own: mirbex/office/preview_document.hpp.)
      if (name == "." || name == ".." || name == "previews") continue;
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The age is that of the entry itself, not of the file inside: a linked file keeps its old
      // modification time, while its id folder is dated by the last change to its entries.
      const auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (now - made > kHandOverAge) old.emplace_back(name);
    }
    ::closedir(stream);
  }
  // Removal waits until the listing is closed, so the folder does not change while it is read; a
  // failed removal is ignored.
  for (const auto& name : old) {
    std::error_code ec;
    fs::remove_all(folder / name, ec);
  }
}

// Copies the whole of `from` (from its start) into `to`; the errno of a
// failure.
int copy_all(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // write may take fewer bytes than asked: with n = 1000 and 600 written, the next round writes
    // the remaining 400.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    at += n;
  }
}

// Leaves out the change time, which linkat itself moves by adding a name: comparing it would
// report a linked file as changed.
bool same_content_times(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

fs::path handed_over_folder(const file::Roots& roots) {
  if (!roots.excluded.empty()) return roots.excluded.front() / file::kHandedOverFolder;
  return file::system_temp_dir() /
         ("mirbex-" + std::string(file::kHandedOverFolder) + "-" + std::to_string(::geteuid()));
}

std::expected<fs::path, HandOverError> hand_over_file(int fd, const struct stat& judged,
                                                      const std::string& name, const fs::path& folder) {
  using Kind = HandOverError::Kind;
  const auto error = [](Kind kind, std::string text) {
    return std::unexpected(HandOverError{kind, std::move(text)});
  };
  // The name becomes one path component below the id folder; a slash or ".." would lead out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return error(Kind::Failed, "the file has no name to hand over");
  auto dir = open_private_folder(folder);
  if (!dir) return error(Kind::Failed, std::move(dir.error()));
  sweep(folder, dir->get());
  std::string id;
  // A taken id is replaced by a new one, nine tries in all (attempt 0 to 8); another error ends
  // the loop at once.
  for (int attempt = 0;; ++attempt) {
    id = common::generate_short_id() + common::generate_short_id();
    if (::mkdirat(dir->get(), id.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8)
      return error(Kind::Failed, errno_text("cannot create a hand-over", errno));
  }
  common::UniqueFd own(::openat(dir->get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own) return error(Kind::Failed, errno_text("cannot open the hand-over", errno));
  // Removes the file first, because AT_REMOVEDIR needs an empty folder. The callers build their
  // errno text before this runs, so the unlinks cannot disturb it.
  const auto failed = [&](Kind kind, std::string why) {
    ::unlinkat(own.get(), name.c_str(), 0);
    ::unlinkat(dir->get(), id.c_str(), AT_REMOVEDIR);
    return error(kind, std::move(why));
  };
  // The open file itself gets the new name (linkat through the process's
  // own descriptor link, which names the open file, not a path).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const bool linked = ::linkat(AT_FDCWD, self.c_str(), own.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!linked) {
    // Another file system (or a kernel that refuses the link): a private
    // copy of what was judged, up to kMaxHandOverCopyBytes.
    if (static_cast<std::uint64_t>(judged.st_size) > kMaxHandOverCopyBytes)
      return failed(Kind::TooLarge, "the file is larger than " + std::to_string(kMaxHandOverCopyBytes) +
                                        " bytes and lies on another file system than the hand-over folder");
    common::UniqueFd copy(
        ::openat(own.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return failed(Kind::Failed, errno_text("cannot create the hand-over", errno));
    if (const int copy_error = copy_all(fd, copy.get()); copy_error != 0)
      return failed(Kind::Failed, errno_text("cannot copy the file", copy_error));
    if (::fsync(copy.get()) != 0) return failed(Kind::Failed, errno_text("cannot copy the file", errno));
  }
  struct stat now {};
  struct stat made {};
  if (::fstat(fd, &now) != 0 || !same_content_times(now, judged))
    return failed(Kind::Changed, "the file changed while it was being opened");
  // A link must be the same inode as the open file; a copy has an inode of its own, so its size is
  // compared instead.
  if (::fstatat(own.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(made.st_mode) ||
      (linked ? (made.st_dev != now.st_dev || made.st_ino != now.st_ino) : made.st_size != now.st_size))
    return failed(Kind::Changed, "the file changed while it was being opened");
  return folder / id / name;
}

// False when the last part of `path` is a symbolic link, since the link's own inode is compared.
// The descriptor's path must match too, so another name of the same inode does not pass.
bool still_names(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return false;
  const auto where = common::descriptor_path(fd);
  return where && *where == path;
}

}  // namespace mirbex::shell
