/*
 * Keeps the open chat replies in memory and mirrors them in a private JSON file, so that a new
 * start can take up what the last run left. Changes go into open_ under mutex_ and are counted in
 * changes_; write_now() writes a snapshot and notes in written_ how far the disk has come. Files
 * waiting to be sent are copied into a folder beside it. take_left() loads the list at a start and
 * adopt() hands its entries out again; at a stop let_ends_finish() waits for endings and makes the
 * last write.
 */
#include "mirbex/channel/bridge/open_replies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "bridge/held_files.hpp"
#include "bridge/log.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The file never grows past what kOpenRepliesCap entries take.
constexpr std::size_t kOpenRepliesFileLimit = std::size_t{4} << 20;

// A missing key or a value of another type reads as empty instead of throwing, so one odd field
// does not cost the rest of the list.
std::string open_text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent reads as false, which is what lets write_now() leave out flags that are not set.
bool open_flag_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// A kept file as the file names it: a plain name in the folder of the kept
// files (nothing else is ever read or removed through it).
bool plain_file_name(std::string_view name) {
  // A JSON string can carry a NUL, and a system call would cut the path there, so such a name is
  // refused along with ".." and "a/b".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What stands at `path` goes to "<path>.refused-<n>" (nothing there is
// replaced, nothing it points to is touched), told in the log; false when it
// could not be moved.
bool move_aside(const std::filesystem::path& path, std::string_view what, std::string_view found) {
  for (int n = 1; n <= 100; ++n) {
    const auto aside = std::filesystem::path(path).concat(".refused-" + std::to_string(n));
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so nothing that
    // appears in between is overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_event(*stream_relay_logger(), spdlog::level::warn, fmt::format("{} moved aside", what),
                {{"path", path.string()}, {"found", std::string(found)}, {"aside", aside.string()}});
      return true;
    }
    // Another error, such as a missing right on the folder, would come back for each number, so
    // just a taken name leads on from .refused-1 to .refused-2.
    if (errno != EEXIST) break;
  }
  log_event(*stream_relay_logger(), spdlog::level::err, fmt::format("{} could not be moved aside", what),
            {{"path", path.string()}, {"found", std::string(found)}, {"error", std::strerror(errno)}});
  return false;
}

// What is at `path`, named for the log, when it is not of the kind `wanted`
// (a link counts as a link, never as what it points to); empty when it is,
// or when nothing is there.
std::string_view stands_instead(const std::filesystem::path& path, std::filesystem::file_type wanted) {
  // A status that cannot be read also gives an empty name, so callers go on and meet the error in
  // their own read or write.
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec || type == wanted || type == std::filesystem::file_type::not_found) return {};
  switch (type) {
    case std::filesystem::file_type::symlink:
      return "a link";
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::regular:
      return "a file";
    case std::filesystem::file_type::fifo:
      return "a pipe";
    default:
      return "a special file";
  }
}

}  // namespace

void remove_held_copy(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file not removed",
              {{"path", path.string()}, {"error", ec.message()}});
  }
}

// Derived from the list's own path, so the two stay side by side: /data/replies.json gives
// /data/replies-files.
std::filesystem::path OpenReplies::files_dir() const {
  return file_.parent_path() / (file_.stem().string() + "-files");
}

// A folder that does not exist yet counts as its own too; copy_in() makes it when the first file
// is kept.
bool OpenReplies::files_dir_is_own() const {
  const auto dir = files_dir();
  const std::string_view found = stands_instead(dir, std::filesystem::file_type::directory);
  if (found.empty()) return true;
  // Never followed (a link to a folder elsewhere would have its files
  // swept): moved aside, and a folder of its own is made when one is needed.
  return move_aside(dir, "held chat files' place", found);
}

// Loads the entries into open_ under fresh keys, notes those keys in left_ for adopt(), and
// returns copies. It belongs once at the start: a second call would add the same entries again,
// and the sweep at its end knows just the entries read here, so copies made earlier in the run
// would be removed.
std::vector<OpenReply> OpenReplies::take_left() {
  std::vector<OpenReply> out;
  // A folder in the file's place would refuse every write: moved aside (a
  // link or a pipe there is replaced by the first write, never followed).
  if (stands_instead(file_, std::filesystem::file_type::regular) == "a folder")
    (void)move_aside(file_, "open chat replies' place", "a folder");
  auto text = common::read_private_file(file_, kOpenRepliesFileLimit);
  if (!text) {
    if (!text.error().not_found())
      log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
                {{"error", text.error().to_string()}});
    sweep_files(out);
    return out;
  }
  auto parsed = common::json::parse(*text);
  if (parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      // Past the cap the remaining entries are skipped: they fall out of the file at the next
      // write, and their held copies go in the sweep below.
      if (!item.is_object() || out.size() >= kOpenRepliesCap) continue;
      // Filled by position, so the order has to follow the fields of OpenReply; two strings
      // swapped here would still compile.
      OpenReply reply{open_text_of(item, "plugin_id"),     open_text_of(item, "chat_id"),
                      open_text_of(item, "message_id"),    open_text_of(item, "conversation_id"),
                      open_flag_of(item, "undelivered"),   open_text_of(item, "reply_to"),
                      open_text_of(item, "reply_context"), open_flag_of(item, "moved")};
      reply.turn_key = open_text_of(item, "turn_key");
      reply.user_id = open_text_of(item, "user_id");
      if (reply.plugin_id.empty() || reply.chat_id.empty()) continue;
      if (const std::string name = open_text_of(item, "file"); !name.empty()) {
        std::error_code ec;
        const auto path = files_dir() / name;
        // The plain-name test runs first, so a name with a slash is never looked up.
        // symlink_status does not follow links, so a link is turned down just as a missing file
        // is.
        if (!plain_file_name(name) ||
            !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
          log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file gone, its send dropped",
                    {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"file", name}});
          continue;
        }
        reply.file = path.string();
        reply.image = open_flag_of(item, "image");
        reply.file_name = open_text_of(item, "file_name");
        reply.caption = open_text_of(item, "caption");
      }
      out.push_back(std::move(reply));
    }
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
              {{"error", parsed ? std::string("not a list") : parsed.error()}});
  }
  {
    // Open until each is over: the file keeps holding them meanwhile.
    std::lock_guard hold(mutex_);
    for (const auto& reply : out) {
      const std::uint64_t key = ++next_;
      open_.emplace(key, reply);
      left_.insert(key);
    }
  }
  // A file that cannot be read holds nothing to keep: it is written anew.
  if (!parsed || !parsed->is_array()) {
    {
      // changed() needs mutex_ held, while write_now() takes it itself, so the lock has to end
      // before the write.
      std::lock_guard hold(mutex_);
      (void)changed();
    }
    (void)write_now();
  }
  sweep_files(out);
  return out;
}

// Clears copies no entry names, such as one cut off by a crash before its reply was listed. A
// missing folder makes the iterator fail at once, and the loop does nothing.
void OpenReplies::sweep_files(const std::vector<OpenReply>& left) const {
  if (!files_dir_is_own()) return;
  std::set<std::string> named;
  for (const auto& reply : left) {
    if (!reply.file.empty()) named.insert(std::filesystem::path(reply.file).filename().string());
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(files_dir(), ec)) {
    std::error_code kind;
    if (entry.is_symlink(kind) || entry.is_regular_file(kind)) {
      if (!named.contains(entry.path().filename().string())) remove_held_copy(entry.path());
    }
  }
}

std::expected<std::string, std::string> OpenReplies::copy_in(const std::string& path) {
  auto source = common::open_private_file(path, O_RDONLY);
  if (!source) return std::unexpected(source.error().to_string());
  struct stat st {};
  // Asked of the open descriptor, so the size belongs to the file that is read even when the path
  // is replaced meanwhile.
  if (::fstat(source->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Held from the count to the end of the copy: two copies at once would otherwise both count the
  // same free room and together pass the limit.
  std::lock_guard hold(files_mutex_);
  if (!files_dir_is_own())
    return std::unexpected(std::string("the held files' place is not a folder of its own"));
  const auto dir = files_dir();
  std::uint64_t used = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_error;
    if (!entry.is_regular_file(size_error)) continue;
    const auto bytes = entry.file_size(size_error);
    if (!size_error) used += bytes;
  }
  // With a limit of 100 bytes, 70 used and a file of 40, 110 is too much and the message tells
  // that 30 are free; a file of 30 still fits. The inner test keeps the subtraction from wrapping
  // below zero.
  if (used + size > files_limit_) {
    return std::unexpected(fmt::format("it takes {} bytes, and {} of the {} bytes for held files are free",
                                       size, used < files_limit_ ? files_limit_ - used : 0, files_limit_));
  }
  auto made = common::create_private_directories(dir);
  if (!made) return std::unexpected(made.error().to_string());
  auto temp = common::create_private_temp(dir, "held");
  if (!temp) return std::unexpected(temp.error().to_string());
  std::vector<char> buffer(std::size_t{64} << 10);
  std::uint64_t copied = 0;
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Never past the room counted for it.
    if (copied > size) {
      failure = "the file grew while it was copied";
      break;
    }
    auto written =
        common::write_fully(temp->fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) {
      failure = std::strerror(written.error());
      break;
    }
  }
  // The data has to be on disk before a list can name the copy, else a power cut could leave an
  // entry with an empty or short file.
  if (failure.empty() && ::fsync(temp->fd.get()) != 0) failure = std::strerror(errno);
  temp->fd.reset();
  if (!failure.empty()) {
    remove_held_copy(temp->path);
    return std::unexpected(std::move(failure));
  }
  (void)common::sync_directory(dir);
  return temp->path.string();
}

// The job refers to locals of this frame, which stays suspended until the job is done. Nothing
// comes back when the copy failed.
boost::asio::awaitable<std::optional<std::string>> OpenReplies::keep_file(std::string path) {
  std::expected<std::string, std::string> copied = std::unexpected(std::string());
  auto job = [this, &path, &copied] { copied = copy_in(path); };
  co_await common::async::run_blocking(job);
  std::optional<std::string> out;
  if (copied) {
    out = std::move(*copied);
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "chat file not kept on disk for the outbox, held for this run only",
              {{"path", path}, {"error", copied.error()}});
  }
  co_return out;
}

// To be called with mutex_ held. The returned number is what a caller passes to write_now() to
// learn whether its change is on disk.
std::uint64_t OpenReplies::changed() { return ++changes_; }

// Writes the whole list and returns nothing on success, the error text otherwise. The locks go
// write_mutex_ first, then mutex_; the second is freed before the disk is touched, so other calls
// go on during a slow write. With wanted 0 the skip is off.
std::optional<std::string> OpenReplies::write_now(std::uint64_t wanted) {
  std::lock_guard writing(write_mutex_);
  Json all = Json::array();
  std::uint64_t version = 0;
  {
    std::lock_guard hold(mutex_);
    // A write that began after the caller's change carried it already.
    if (wanted != 0 && written_ >= wanted) return std::nullopt;
    // Taken under the same lock as the entries, so the number matches the snapshot. If one caller
    // waits for change 5 and another for 6, a snapshot at 6 serves both, and the second returns
    // without a write.
    version = changes_;
    for (const auto& [key, reply] : open_) {
      Json item{{"plugin_id", reply.plugin_id},
                {"chat_id", reply.chat_id},
                {"message_id", reply.message_id},
                {"conversation_id", reply.conversation_id}};
      if (reply.undelivered) item["undelivered"] = true;
      if (!reply.reply_to.empty()) item["reply_to"] = reply.reply_to;
      if (!reply.reply_context.empty()) item["reply_context"] = reply.reply_context;
      if (reply.moved) item["moved"] = true;
      if (!reply.turn_key.empty()) item["turn_key"] = reply.turn_key;
      if (!reply.user_id.empty()) item["user_id"] = reply.user_id;
      if (!reply.file.empty()) {
        item["file"] = std::filesystem::path(reply.file).filename().string();
        if (reply.image) item["image"] = true;
        if (!reply.file_name.empty()) item["file_name"] = reply.file_name;
        if (!reply.caption.empty()) item["caption"] = reply.caption;
      }
      all.push_back(std::move(item));
    }
  }
  std::string text;
  common::json::write(text, all);
  auto written = common::replace_private_file(file_, text);
  if (!written) return written.error().to_string();
  std::lock_guard hold(mutex_);
  written_ = std::max(written_, version);
  return std::nullopt;
}

boost::asio::awaitable<void> OpenReplies::persist() {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    wanted = changes_;
  }
  StoreRetry retry(retry_clock_);
  for (;;) {
    std::optional<std::string> failed;
    auto job = [this, wanted, &failed] { failed = write_now(wanted); };
    co_await common::async::run_blocking(job);
    if (!failed) break;
    const auto delay = retry.next();
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies not written, trying again",
              {{"error", *failed},
               {"attempt", retry.failures()},
               {"wait_ms", static_cast<std::int64_t>(delay.count())}});
    co_await retry.wait(delay);
  }
  if (retry.failures() > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "open chat replies written again",
              {{"attempts", retry.failures() + 1}});
  }
}

// Returns the new key whether or not the write succeeded. Entries pushed out by the cap leave from
// the front of open_.
boost::asio::awaitable<std::uint64_t> OpenReplies::open(OpenReply reply) {
  std::uint64_t key = 0;
  std::vector<std::string> dropped;  // the kept files of replies pushed out
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    key = ++next_;
    open_.emplace(key, std::move(reply));
    while (open_.size() > kOpenRepliesCap) {
      if (!open_.begin()->second.file.empty()) dropped.push_back(open_.begin()->second.file);
      left_.erase(open_.begin()->first);
      open_.erase(open_.begin());
    }
    wanted = changed();
  }
  // One try: the reply's turn goes on when it fails (what it still has to
  // change waits for its write, which carries this one too).
  std::optional<std::string> failed;
  // Held files go after the write, so that a list still naming them is replaced first; should that
  // fail, take_left() skips an entry whose file is gone.
  auto job = [this, wanted, &dropped, &failed] {
    failed = write_now(wanted);
    for (const auto& file : dropped) remove_held_copy(file);
  };
  co_await common::async::run_blocking(job);
  if (failed) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies not written",
              {{"error", *failed}});
  }
  co_return key;
}

// Gives a reply loaded by take_left() its existing key instead of a second entry. No write is
// needed for it, as the list already holds it.
boost::asio::awaitable<std::uint64_t> OpenReplies::adopt(OpenReply reply) {
  {
    std::lock_guard hold(mutex_);
    for (const std::uint64_t key : left_) {
      const auto it = open_.find(key);
      if (it != open_.end() && it->second == reply) {
        // A left entry is handed out once, so two equal replies get two different keys. The
        // function returns right after, so the erased iterator is not used again.
        left_.erase(key);
        co_return key;
      }
    }
  }
  co_return co_await open(std::move(reply));
}

// Kept in memory only: changes_ moves ahead of written_, and the next write, at the latest the one
// before the stop, carries the mark. exchange gives back the old value, so a second call changes
// nothing.
void OpenReplies::note_ended(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end() || std::exchange(it->second.undelivered, true)) return;
  (void)changed();
}

// An unknown key is ignored, so closing twice or closing a reply that was pushed out does nothing.
boost::asio::awaitable<void> OpenReplies::close(std::uint64_t key) {
  std::string file;
  {
    std::lock_guard hold(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end()) co_return;
    file = std::move(it->second.file);
    open_.erase(it);
    left_.erase(key);
    (void)changed();
  }
  co_await persist();
  // Its file goes once the file no longer names it.
  if (file.empty()) co_return;
  auto job = [&file] { remove_held_copy(file); };
  co_await common::async::run_blocking(job);
}

// apply runs under mutex_, so it must not call back into this object's locking methods; it returns
// whether it changed something. The lock ends before persist(), which takes it again.
boost::asio::awaitable<void> OpenReplies::change(std::uint64_t key,
                                                 const std::function<bool(OpenReply&)>& apply) {
  {
    std::lock_guard hold(mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) co_return;
    if (apply(it->second)) (void)changed();
    // A change kept in memory only so far (note_ended) is written now too.
    if (written_ >= changes_) co_return;
  }
  co_await persist();
}

boost::asio::awaitable<void> OpenReplies::mark_undelivered(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) {
    return !std::exchange(reply.undelivered, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::set_message_id(std::uint64_t key, std::string message_id) {
  const std::function<bool(OpenReply&)> apply = [&message_id](OpenReply& reply) {
    reply.message_id = std::move(message_id);
    return true;
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::mark_moved(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) {
    return !std::exchange(reply.moved, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<common::async::WriteGate::SharedHold> OpenReplies::hold_end() {
  co_return co_await ends_.lock_shared();
}

boost::asio::awaitable<bool> OpenReplies::let_ends_finish(std::chrono::steady_clock::duration limit) {
  const std::size_t under_way = ends_.shared_holders();
  if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "waiting for the chat replies that are ending",
              {{"ends", under_way}});
  }
  // Fixed before the wait, so waiting and writing share one limit: with 10 s given and 7 s spent
  // on the endings, the retries of the write have 3 s.
  const auto deadline = (retry_clock_ ? retry_clock_ : common::async::steady_clock_source())->now() + limit;
  bool finished = false;
  finished = co_await ends_.drain_within(limit);
  if (!finished) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "chat replies still ending at the stop",
              {{"ends", ends_.shared_holders()}});
  } else if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies ended before the stop",
              {{"ends", under_way}});
  }
  co_await write_before_stop(deadline);
  co_return finished;
}

// Makes at least one try when something is unwritten, even past the deadline, as the time is
// compared after a failure.
boost::asio::awaitable<void> OpenReplies::write_before_stop(std::chrono::steady_clock::time_point deadline) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    if (written_ >= changes_) co_return;
    wanted = changes_;
  }
  auto clock = retry_clock_ ? retry_clock_ : common::async::steady_clock_source();
  StoreRetry retry(clock);
  std::optional<std::string> failed;
  for (;;) {
    auto job = [this, wanted, &failed] { failed = write_now(wanted); };
    co_await common::async::run_blocking(job);
    if (!failed) break;
    const auto delay = retry.next();
    // With 2 s left and a delay of 4 s the wait would end too late, so it gives up at once.
    if (clock->now() + delay > deadline) break;
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "open chat replies not written at the stop, trying again",
              {{"error", *failed},
               {"attempt", retry.failures()},
               {"wait_ms", static_cast<std::int64_t>(delay.count())}});
    co_await retry.wait(delay);
  }
  if (!failed) {
    if (retry.failures() > 0)
      log_event(*stream_relay_logger(), spdlog::level::info, "open chat replies written at the stop",
                {{"attempts", retry.failures() + 1}});
    co_return;
  }
  // What the next start will not find (or find as it was before): told.
  std::vector<std::string> chats;
  std::size_t open = 0;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [key, reply] : open_) {
      if (chats.size() == 20) break;  // the first ones name them
      chats.push_back(reply.plugin_id + ":" + reply.chat_id);
    }
    open = open_.size();
  }
  log_event(*stream_relay_logger(), spdlog::level::err, "open chat replies not written at the stop",
            {{"error", *failed},
             {"attempts", retry.failures() + 1},
             {"open", open},
             {"chats", fmt::format("{}", fmt::join(chats, ","))}});
}

std::vector<OpenReply> OpenReplies::now() const {
  std::vector<OpenReply> out;
  std::lock_guard hold(mutex_);
  for (const auto& [key, reply] : open_) out.push_back(reply);
  return out;
}

}  // namespace mirbex::channel::bridge
