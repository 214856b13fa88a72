#pragma once
// What the office tool's watch mode is given to read: never the user's name,
// which anyone may switch, but a name in a private folder of the server's
// that only ever names a file the server opened and judged.
//
// PreviewDocument::make takes the document already opened (through the one
// road of the user's files, file::open_user_file: no link followed, the
// data folder's files refused by identity, a regular file) and gives the
// opened file a second name in a fresh private folder (0700) below the
// server's hand-over folder: a hard link made from the descriptor (the
// user's own file under a second name, with its owner and mode, so the
// tool could write the document through it as the user could), or a
// private copy of its bytes (0600, at most kMaxPreviewCopyBytes) when it
// lies on another file system. The tool reads and watches that name: an edit
// written into the document in place reaches it (the same file), and the
// server follows the user's name for the rest (follow): each time an entry
// of that name is written, created or moved in, the name is opened once
// again through `reopen` (the same road), and what was opened is put under
// the tool's name (a new link, or a new copy, renamed over it) unless the
// tool reads it already: the same file linked, or a copy of the same file
// that has not changed since (the same device, inode, size, modification
// and change times, the copy taken once those times lay before the clock's
// current tick, so that a later write moves them), or a copy of the same
// bytes (compared where the times cannot tell: the copy was taken in the
// tick of the last write, or a save wrote the same bytes again). A close
// after a write that changed nothing copies nothing. A name that no longer
// passes leaves the tool on what it last read. Its refusals, and failures
// to follow it, are folded: the first is logged, those after it are only
// counted (a name switched in a loop passes and fails thousands of times a
// minute), and the count is logged at most once per kFoldedLogWindow and
// when the preview closes.
// close() ends the following and removes the folder (the destructor too).

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/private_files.hpp"
#include "mirbex/file/user_file.hpp"

namespace mirbex::office {

// The least time between two lines that count folded repeats.
inline constexpr std::chrono::seconds kFoldedLogWindow{60};

// The largest document copied for the tool (one on another file system than
// the hand-over folder).
inline constexpr std::uint64_t kMaxPreviewCopyBytes = 1ull << 30;

// The hand-over folder's folder of previews (file::handed_over_folder).
inline constexpr std::string_view kPreviewsFolder = "previews";

class PreviewDocument : public std::enable_shared_from_this<PreviewDocument> {
 public:
  // Opens the document's name once more (file::open_user_file); the reason
  // when it does not pass.
  using Reopen = std::function<std::expected<common::UniqueFd, std::string>()>;
  // The wall clock as the kernel stamps files (CLOCK_REALTIME_COARSE).
  using Clock = std::function<struct timespec()>;
  static struct timespec coarse_now();

  // Why a document could not be handed over: it moved while it was being
  // opened (`changed`), or the reason.
  struct Failure {
    bool changed = false;
    std::string text;
  };
  // `document` is the opened regular file and the path the kernel has for
  // it, `folder` the hand-over folder.
  static std::expected<std::shared_ptr<PreviewDocument>, Failure> make(
      const boost::asio::any_io_executor& executor, const file::UserFile& document,
      const std::filesystem::path& folder, Reopen reopen, Clock clock = coarse_now);
  PreviewDocument(const boost::asio::any_io_executor& executor, Reopen reopen, Clock clock);
  ~PreviewDocument();
  PreviewDocument(const PreviewDocument&) = delete;
  PreviewDocument& operator=(const PreviewDocument&) = delete;

  // The name the tool is given.
  const std::filesystem::path& tool_path() const { return tool_path_; }
  // Follows the user's name until close().
  static boost::asio::awaitable<void> follow(std::shared_ptr<PreviewDocument> self);
  void close();

  // What one change of the user's name did (follow() runs it at each event
  // of that name).
  enum class Refresh {
    Same,     // the tool reads that file already (linked, or an unchanged copy's source)
    Put,      // a new link or copy of it is under the tool's name
    Refused,  // the name no longer passes: the tool keeps what it read
    Failed,   // it could not be put there (logged)
  };
  Refresh refresh();

 private:
  // The file a copy under the tool's name was taken from, as it was then.
  struct Source {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool settled = false;  // both times lay before the clock's tick when it was taken
  };
  // Puts the open file `fd` under the tool's name; the reason it could not.
  std::expected<void, std::string> put(int fd);
  void remove_folder();

  Reopen reopen_;
  Clock clock_;
  std::mutex mutex_;                // put() and the folder's removal
  common::UniqueFd own_;            // the private folder
  std::filesystem::path own_path_;  // its path
  std::string name_;                // the document's name, there and in the user's folder
  std::filesystem::path tool_path_;
  bool removed_ = false;
  std::optional<Source> copied_;  // when the tool's name holds a copy
  // A kind of line folded as the header says.
  struct Folded {
    bool logged = false;                           // its first line was written
    std::uint64_t since = 0;                       // how many came after the last line written
    std::chrono::steady_clock::time_point last{};  // when that line was written
  };
  // Whether `folded` writes a line now (the first, or a count once the
  // window passed); `since` then holds the count to write.
  static bool take_line(Folded& folded, std::uint64_t& since);
  void log_folded_counts();
  Folded refusals_;     // the name did not pass
  Folded failures_;     // it could not be put under the tool's name
  int events_fd_ = -1;  // the inotify instance (owned by events_)
  int watch_ = -1;      // its watch of the user's folder
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::posix::stream_descriptor events_;
};

}  // namespace mirbex::office
