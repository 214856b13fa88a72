// The outbox's store: the rows of the held replies, their writes, the
// import of the record an older version kept, and the kept files.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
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
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The record of an older version held at most 4,096 replies, well within
// this.
constexpr std::size_t kLegacyFileLimit = std::size_t{64} << 20;

std::string open_text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool open_flag_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// A kept file as the file names it: a plain name in the folder of the kept
// files (nothing else is ever read or removed through it).
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What stands at `path` goes to "<path>.refused-<n>" (nothing there is
// replaced, nothing it points to is touched), told in the log; false when it
// could not be moved.
bool move_aside(const std::filesystem::path& path, std::string_view what, std::string_view found) {
  for (int n = 1; n <= 100; ++n) {
    const auto aside = std::filesystem::path(path).concat(".refused-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_event(*stream_relay_logger(), spdlog::level::warn, fmt::format("{} moved aside", what),
                {{"path", path.string()}, {"found", std::string(found)}, {"aside", aside.string()}});
      return true;
    }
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


db::OutboxRow row_of(std::uint64_t key, const OpenReply& reply) {
  db::OutboxRow row;
  row.seq = static_cast<std::int64_t>(key);
  row.plugin_id = reply.plugin_id;
  row.chat_id = reply.chat_id;
  row.account_id = reply.account_id;
  row.message_id = reply.message_id;
  row.conversation_id = reply.conversation_id;
  row.turn_key = reply.turn_key;
  row.user_id = reply.user_id;
  row.reply_to = reply.reply_to;
  row.reply_context = reply.reply_context;
  row.undelivered = reply.undelivered;
  row.moved = reply.moved;
  if (!reply.file.empty()) row.file = std::filesystem::path(reply.file).filename().string();
  row.image = reply.image;
  row.file_name = reply.file_name;
  row.caption = reply.caption;
  row.held_at = common::now_ms();
  row.message = reply.message;
  return row;
}

OpenReply reply_of(db::OutboxRow row) {
  OpenReply reply{std::move(row.plugin_id), std::move(row.chat_id),     std::move(row.message_id),
                  std::move(row.conversation_id), row.undelivered,      std::move(row.reply_to),
                  std::move(row.reply_context),   row.moved};
  reply.file = std::move(row.file);  // a plain name until checked
  reply.image = row.image;
  reply.file_name = std::move(row.file_name);
  reply.caption = std::move(row.caption);
  reply.turn_key = std::move(row.turn_key);
  reply.user_id = std::move(row.user_id);
  reply.account_id = std::move(row.account_id);
  reply.message = std::move(row.message);
  return reply;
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

bool OpenReplies::files_dir_is_own() const {
  const auto& dir = files_dir_;
  const std::string_view found = stands_instead(dir, std::filesystem::file_type::directory);
  if (found.empty()) return true;
  // Never followed (a link to a folder elsewhere would have its files
  // swept): moved aside, and a folder of its own is made when one is needed.
  return move_aside(dir, "held chat files' place", found);
}


std::string unkept_reply_notice(std::string_view reason) {
  return fmt::format(
      "⚠️ A reply could not be saved: {}. It is held here and sent once the platform takes it; if the "
      "server stops before that, it stays only in the conversation.",
      reason);
}

OpenReplies::OpenReplies(std::shared_ptr<const db::IChannelOutboxRepository> store,
                         std::filesystem::path files_dir, OutboxOptions options)
    : store_(std::move(store)), files_dir_(std::move(files_dir)), options_(std::move(options)) {}

std::vector<OpenReply> OpenReplies::read_legacy(const std::filesystem::path& file) const {
  std::vector<OpenReply> out;
  // A folder there is no record (moved aside: an older run's writes would
  // have failed on it).
  if (stands_instead(file, std::filesystem::file_type::regular) == "a folder") {
    (void)move_aside(file, "open chat replies' place", "a folder");
    return out;
  }
  auto text = common::read_private_file(file, kLegacyFileLimit);
  if (!text) {
    if (!text.error().not_found())
      log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies of the last version unreadable",
                {{"error", text.error().to_string()}});
    return out;
  }
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->is_array()) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies of the last version unreadable",
              {{"error", parsed ? std::string("not a list") : parsed.error()}});
    return out;
  }
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    OpenReply reply{open_text_of(item, "plugin_id"),     open_text_of(item, "chat_id"),
                    open_text_of(item, "message_id"),    open_text_of(item, "conversation_id"),
                    open_flag_of(item, "undelivered"),   open_text_of(item, "reply_to"),
                    open_text_of(item, "reply_context"), open_flag_of(item, "moved")};
    reply.turn_key = open_text_of(item, "turn_key");
    reply.user_id = open_text_of(item, "user_id");
    if (reply.plugin_id.empty() || reply.chat_id.empty()) continue;
    reply.file = open_text_of(item, "file");
    if (!reply.file.empty()) {
      reply.image = open_flag_of(item, "image");
      reply.file_name = open_text_of(item, "file_name");
      reply.caption = open_text_of(item, "caption");
    }
    out.push_back(std::move(reply));
  }
  return out;
}

void OpenReplies::expect_start() {
  std::lock_guard hold(mutex_);
  if (!started_) started_ = std::make_shared<common::async::Event>();
}

boost::asio::awaitable<LeftReplies> OpenReplies::take_left(std::filesystem::path legacy_file) {
  // The replies noted meanwhile go once this is over, however it ends.
  struct LetGo {
    OpenReplies* self;
    ~LetGo() {
      std::shared_ptr<common::async::Event> started;
      {
        std::lock_guard hold(self->mutex_);
        started = self->started_;
      }
      if (started) started->set();
    }
  };
  const LetGo let_go{this};
  LeftReplies out;
  out = co_await read_left(std::move(legacy_file));
  co_return out;
}

boost::asio::awaitable<LeftReplies> OpenReplies::read_left(std::filesystem::path legacy_file) {
  LeftReplies out;
  // Without the last key, a reply noted now could take the key of one held:
  // tried again until it is read.
  StoreRetry retry(options_.retry_clock);
  std::expected<std::int64_t, db::DbError> last;
  const StoreAttempt read_last = [&]() -> boost::asio::awaitable<StoreTry> {
    last = co_await store_->last_outbox_seq();
    // A stop meanwhile: the next start reads it.
    co_return last ? StoreTry::Done : stopping() ? StoreTry::Over : StoreTry::Again;
  };
  const StoreWaits waits{
      .stop = stopping_, .told = [&](std::chrono::milliseconds delay) {
        log_event(
            *stream_relay_logger(), spdlog::level::err, "held chat replies unreadable, tried again",
            {{"error", last.error().to_string()}, {"attempt", retry.failures()}, {"wait_ms", delay.count()}});
      }};
  bool read = false;
  read = co_await retry_store(retry, read_last, waits);
  if (!read) co_return out;
  {
    std::lock_guard hold(mutex_);
    next_ = std::max<std::uint64_t>(next_, static_cast<std::uint64_t>(*last));
  }
  // The record of an older version goes into the store, after what the
  // store holds, in its order; the file goes once the rows are committed.
  if (!legacy_file.empty()) {
    std::vector<OpenReply> legacy;
    auto read = [this, &legacy, &legacy_file] { legacy = read_legacy(legacy_file); };
    co_await common::async::run_blocking(read);
    std::vector<db::OutboxRow> rows;
    {
      std::lock_guard hold(mutex_);
      for (const auto& reply : legacy) rows.push_back(row_of(++next_, reply));
    }
    std::expected<void, db::DbError> imported;
    const std::size_t count = rows.size();
    std::vector<std::int64_t> none;
    imported = co_await store_->write_outbox(std::move(rows), std::move(none));
    if (!imported) {
      log_event(*stream_relay_logger(), spdlog::level::err,
                "open chat replies of the last version not taken into the store, kept for the next start",
                {{"error", imported.error().to_string()}, {"replies", count}});
    } else {
      std::error_code ec;
      if (std::filesystem::remove(legacy_file, ec) && count > 0)
        log_event(*stream_relay_logger(), spdlog::level::info,
                  "open chat replies of the last version taken into the store", {{"replies", count}});
    }
  }
  {
    std::lock_guard hold(mutex_);
    out.until_seq = static_cast<std::int64_t>(next_);
  }
  // Which chats hold replies, and the files they name: read again while
  // the store fails (never taken for none held), until a stop (the next
  // start reads them).
  std::expected<std::vector<db::OutboxChat>, db::DbError> chats;
  std::expected<std::vector<std::string>, db::DbError> files;
  retry.reset();
  const StoreAttempt read_chats = [&]() -> boost::asio::awaitable<StoreTry> {
    chats = co_await store_->held_chats(out.until_seq);
    if (chats) files = co_await store_->held_files();
    if (chats && files) co_return StoreTry::Done;
    co_return stopping() ? StoreTry::Over : StoreTry::Again;
  };
  const StoreWaits chat_waits{.stop = stopping_, .told = [&](std::chrono::milliseconds delay) {
                                log_event(*stream_relay_logger(), spdlog::level::err,
                                          "held chat replies unreadable, tried again",
                                          {{"error", (chats ? files.error() : chats.error()).to_string()},
                                           {"attempt", retry.failures()},
                                           {"wait_ms", delay.count()}});
                              }};
  bool chats_read = false;
  chats_read = co_await retry_store(retry, read_chats, chat_waits);
  if (!chats_read) {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "held chat replies not read before the stop, left for the next start", {});
    out.chats.clear();
    co_return out;
  }
  if (retry.failures() > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies read again",
              {{"attempts", retry.failures() + 1}});
  }
  auto sweep = [this, &files] { sweep_files(*files); };
  co_await common::async::run_blocking(sweep);
  out.chats.reserve(chats->size());
  for (auto& chat : *chats) {
    // Taken now, before any reply of this run is noted: theirs go after.
    auto place = pace_.queue_in_chat(chat.plugin_id, chat.account_id, chat.chat_id);
    out.chats.push_back(LeftChat{std::move(chat.plugin_id), std::move(chat.account_id),
                                 std::move(chat.chat_id), std::move(chat.reply_context), std::move(place)});
  }
  {
    std::lock_guard hold(mutex_);
    left_chats_ += out.chats.size();
  }
  co_return out;
}

boost::asio::awaitable<std::vector<OpenReplies::Held>> OpenReplies::left_window(const LeftChat& chat,
                                                                                std::int64_t after,
                                                                                std::int64_t until_seq,
                                                                                std::uint32_t limit) {
  std::vector<Held> out;
  StoreRetry retry(options_.retry_clock);
  std::expected<std::vector<db::OutboxRow>, db::DbError> rows;
  const StoreAttempt read = [&]() -> boost::asio::awaitable<StoreTry> {
    db::OutboxChat key{chat.plugin_id, chat.account_id, chat.chat_id, std::string()};
    rows = co_await store_->held_window(std::move(key), after, until_seq, limit);
    // A stop meanwhile (the store closing with it): the next start reads them.
    co_return rows ? StoreTry::Done : stopping() ? StoreTry::Over : StoreTry::Again;
  };
  const StoreWaits waits{.stop = stopping_, .told = [&](std::chrono::milliseconds delay) {
                           log_event(*stream_relay_logger(), spdlog::level::warn,
                                     "held chat replies not read, tried again",
                                     {{"plugin_id", chat.plugin_id},
                                      {"chat_id", chat.chat_id},
                                      {"error", rows.error().to_string()},
                                      {"attempt", retry.failures()},
                                      {"wait_ms", delay.count()}});
                         }};
  bool read_rows = false;
  read_rows = co_await retry_store(retry, read, waits);
  if (!read_rows) co_return out;
  std::vector<std::uint64_t> gone;
  {
    std::lock_guard hold(mutex_);
    for (auto& row : *rows) {
      const auto key = static_cast<std::uint64_t>(row.seq);
      OpenReply reply = reply_of(std::move(row));
      if (!reply.file.empty()) {
        std::error_code ec;
        const auto path = files_dir_ / reply.file;
        if (!plain_file_name(reply.file) ||
            !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
          log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file gone, its send dropped",
                    {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"file", reply.file}});
          gone.push_back(key);
          continue;
        }
        reply.file = path.string();
      }
      const auto [at, added] = open_.emplace(key, reply);
      if (added) left_.insert(key);
      peak_open_ = std::max(peak_open_, open_.size());
      out.push_back(Held{key, std::move(reply)});
    }
    for (const auto key : gone) (void)changed(key);
  }
  if (!gone.empty()) {
    std::uint64_t wanted = 0;
    {
      std::lock_guard hold(mutex_);
      wanted = changes_;
    }
    const FlushUntil once{.once = true, .deadline = std::nullopt};
    (void)co_await flush(wanted, once);
  }
  co_return out;
}

boost::asio::awaitable<void> OpenReplies::left_chat_done() {
  bool last = false;
  {
    std::lock_guard hold(mutex_);
    if (left_chats_ > 0) last = --left_chats_ == 0;
  }
  if (last) co_await give_back_memory();
}

bool OpenReplies::drained() const {
  std::lock_guard hold(mutex_);
  return open_.empty() && left_chats_ == 0;
}

boost::asio::awaitable<void> OpenReplies::give_back_memory() {
  {
    std::lock_guard hold(mutex_);
    if (!open_.empty() || peak_open_ < kGiveBackAfter) co_return;
    peak_open_ = 0;
  }
  auto trim = [] { ::malloc_trim(0); };
  co_await common::async::run_blocking(trim);
}

void OpenReplies::sweep_files(const std::vector<std::string>& kept) const {
  if (!files_dir_is_own()) return;
  std::set<std::string> named;
  for (const auto& file : kept) named.insert(std::filesystem::path(file).filename().string());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(files_dir_, ec)) {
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
  if (::fstat(source->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::lock_guard hold(files_mutex_);
  if (!files_dir_is_own())
    return std::unexpected(std::string("the held files' place is not a folder of its own"));
  const auto& dir = files_dir_;
  std::uint64_t used = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_error;
    if (!entry.is_regular_file(size_error)) continue;
    const auto bytes = entry.file_size(size_error);
    if (!size_error) used += bytes;
  }
  if (used + size > options_.files_limit) {
    return std::unexpected(fmt::format("it takes {} bytes, and {} of the {} bytes for held files are free",
                                       size, used < options_.files_limit ? options_.files_limit - used : 0, options_.files_limit));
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
  if (failure.empty() && ::fsync(temp->fd.get()) != 0) failure = std::strerror(errno);
  temp->fd.reset();
  if (!failure.empty()) {
    remove_held_copy(temp->path);
    return std::unexpected(std::move(failure));
  }
  (void)common::sync_directory(dir);
  return temp->path.string();
}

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


std::uint64_t OpenReplies::changed(std::uint64_t key) {
  dirty_[key] = ++changes_;
  return changes_;
}

void OpenReplies::tell_unkept(const std::vector<std::uint64_t>& keys, const std::string& reason) {
  if (!options_.tell) return;
  std::vector<OpenReply> tell;
  {
    std::lock_guard hold(mutex_);
    for (const auto key : keys) {
      const auto it = open_.find(key);
      if (it == open_.end() || !it->second.undelivered) continue;
      if (told_.insert(it->second.plugin_id + "\n" + it->second.chat_id).second) tell.push_back(it->second);
    }
  }
  const std::string notice = unkept_reply_notice(reason);
  for (const auto& reply : tell) options_.tell(reply, notice);
}

boost::asio::awaitable<bool> OpenReplies::flush(std::uint64_t wanted, FlushUntil until) {
  auto clock = options_.retry_clock ? options_.retry_clock : common::async::steady_clock_source();
  StoreRetry retry(clock);
  std::optional<std::string> failure;
  // Until change `wanted` is written (Done), or this write failed (Again:
  // tried again after the store's wait; Over where `until` allows no more).
  const StoreAttempt write = [&]() -> boost::asio::awaitable<StoreTry> {
    for (;;) {
      std::shared_ptr<common::async::Event> wait_for;
      std::vector<db::OutboxRow> rows;
      std::vector<std::int64_t> gone;
      std::map<std::uint64_t, std::uint64_t> taken;
      std::uint64_t version = 0;
      bool failed_before = false;
      {
        std::lock_guard hold(mutex_);
        if (written_ >= wanted) co_return StoreTry::Done;
        if (writing_) {
          // One write at a time: the one under way may carry this change,
          // else the next one does.
          wait_for = written_event_;
        } else {
          writing_ = true;
          written_event_ = std::make_shared<common::async::Event>();
          version = changes_;
          taken = dirty_;
          for (const auto& [key, change] : taken) {
            const auto it = open_.find(key);
            if (it != open_.end()) {
              rows.push_back(row_of(key, it->second));
            } else {
              gone.push_back(static_cast<std::int64_t>(key));
            }
          }
        }
        failed_before = last_failed_;
      }
      if (wait_for) {
        co_await wait_for->wait();
        bool failed = false;
        {
          std::lock_guard hold(mutex_);
          failed = last_failed_ && written_ < wanted;
        }
        // Another's write failed: this one waits its own turn before it tries.
        if (!failed) continue;
      } else {
        std::expected<void, db::DbError> written;
        {
          // The role of writer passes on however this ends (a cancelled
          // caller included).
          struct Release {
            OpenReplies* self;
            bool* ok;
            ~Release() {
              std::shared_ptr<common::async::Event> done;
              {
                std::lock_guard hold(self->mutex_);
                self->writing_ = false;
                self->last_failed_ = !*ok;
                done = self->written_event_;
              }
              if (done) done->set();
            }
          };
          bool ok = false;
          const Release release{this, &ok};
          written = co_await store_->write_outbox(std::move(rows), std::move(gone));
          ok = written.has_value();
          if (ok) {
            std::lock_guard hold(mutex_);
            written_ = std::max(written_, version);
            for (const auto& [key, change] : taken) {
              const auto it = dirty_.find(key);
              if (it != dirty_.end() && it->second == change) dirty_.erase(it);
            }
            told_.clear();
          }
        }
        if (written) {
          if (failed_before || retry.failures() > 0)
            log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies written again",
                      {{"attempts", retry.failures() + 1}});
          continue;
        }
        failure = written.error().to_string();
        std::vector<std::uint64_t> keys;
        for (const auto& [key, change] : taken) keys.push_back(key);
        tell_unkept(keys, unkept_reason(written.error()));
      }
      if (until.once) {
        if (failure)
          log_event(*stream_relay_logger(), spdlog::level::warn,
                    "held chat replies not written, kept for the next write", {{"error", *failure}});
        co_return StoreTry::Over;
      }
      // After the stop began, past its own write: what is left is as the next
      // start finds it (a reply delivered meanwhile and not crossed off goes
      // once more then).
      if (!until.deadline && stopping()) {
        log_event(*stream_relay_logger(), spdlog::level::info,
                  "held chat replies not written after the stop, left for the next start",
                  {{"error", failure.value_or("another write failed")}});
        co_return StoreTry::Over;
      }
      co_return StoreTry::Again;
    }
  };
  const StoreWaits waits{.deadline = until.deadline, .told = [&](std::chrono::milliseconds delay) {
                           log_event(*stream_relay_logger(), spdlog::level::warn,
                                     "held chat replies not written, trying again",
                                     {{"error", failure.value_or("another write failed")},
                                      {"attempt", retry.failures()},
                                      {"wait_ms", static_cast<std::int64_t>(delay.count())}});
                         }};
  bool written = false;
  written = co_await retry_store(retry, write, waits);
  co_return written;
}

boost::asio::awaitable<void> OpenReplies::until_started() {
  std::shared_ptr<common::async::Event> started;
  {
    std::lock_guard hold(mutex_);
    started = started_;
  }
  if (started) co_await started->wait();
}

boost::asio::awaitable<std::uint64_t> OpenReplies::open(OpenReply reply) {
  co_await until_started();
  std::uint64_t key = 0;
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    key = ++next_;
    if (!reply.undelivered && !reply.turn_key.empty() && !reply.conversation_id.empty()) watched_.insert(key);
    open_.emplace(key, std::move(reply));
    peak_open_ = std::max(peak_open_, open_.size());
    wanted = changed(key);
  }
  // One try: the reply's turn goes on when it fails (what it still has to
  // change waits for its write, which carries this one too).
  const FlushUntil once{.once = true, .deadline = std::nullopt};
  (void)co_await flush(wanted, once);
  co_return key;
}

boost::asio::awaitable<std::uint64_t> OpenReplies::adopt(OpenReply reply) {
  {
    std::lock_guard hold(mutex_);
    for (const std::uint64_t key : left_) {
      const auto it = open_.find(key);
      if (it != open_.end() && it->second == reply) {
        left_.erase(key);
        co_return key;
      }
    }
  }
  co_return co_await open(std::move(reply));
}

boost::asio::awaitable<void> OpenReplies::note_ended(std::uint64_t key) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end() || std::exchange(it->second.undelivered, true)) co_return;
    wanted = changed(key);
  }
  const FlushUntil once{.once = true, .deadline = std::nullopt};
  (void)co_await flush(wanted, once);
}

boost::asio::awaitable<void> OpenReplies::close(std::uint64_t key) {
  std::vector<std::uint64_t> keys{key};
  co_await close_all(std::move(keys));
}

boost::asio::awaitable<void> OpenReplies::close_all(std::vector<std::uint64_t> keys) {
  std::vector<std::string> files;
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    for (const auto key : keys) {
      const auto it = open_.find(key);
      if (it == open_.end()) continue;
      if (!it->second.file.empty()) files.push_back(std::move(it->second.file));
      open_.erase(it);
      left_.erase(key);
      watched_.erase(key);
      wanted = changed(key);
    }
  }
  if (wanted == 0) co_return;
  const FlushUntil until_written{};
  (void)co_await flush(wanted, until_written);
  // Its file goes once no row names it.
  if (!files.empty()) {
    auto job = [&files] {
      for (const auto& file : files) remove_held_copy(file);
    };
    co_await common::async::run_blocking(job);
  }
  co_await give_back_memory();
}

bool OpenReplies::close_later(std::uint64_t key) {
  std::lock_guard hold(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end()) return true;
  if (!it->second.file.empty()) return false;
  open_.erase(it);
  left_.erase(key);
  watched_.erase(key);
  (void)changed(key);
  return true;
}

boost::asio::awaitable<void> OpenReplies::written(std::uint64_t key) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    const auto it = dirty_.find(key);
    if (it == dirty_.end()) co_return;
    wanted = it->second;
  }
  const FlushUntil until_written{};
  (void)co_await flush(wanted, until_written);
}

boost::asio::awaitable<void> OpenReplies::change(std::uint64_t key,
                                                 const std::function<bool(OpenReply&)>& apply) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) co_return;
    if (apply(it->second)) {
      wanted = changed(key);
    } else if (const auto d = dirty_.find(key); d != dirty_.end()) {
      // A change kept in memory only so far is written now.
      wanted = d->second;
    }
  }
  const FlushUntil until_written{};
  if (wanted != 0) (void)co_await flush(wanted, until_written);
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
  // No try begins from here on; those on the wire finish.
  stopping_->set();
  const std::size_t under_way = ends_.shared_holders();
  if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "waiting for the chat replies that are ending",
              {{"ends", under_way}});
  }
  auto clock = options_.retry_clock ? options_.retry_clock : common::async::steady_clock_source();
  const auto deadline = clock->now() + limit;
  bool finished = false;
  finished = co_await ends_.drain_within(limit);
  if (!finished) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "chat replies still ending at the stop",
              {{"ends", ends_.shared_holders()}});
  } else if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies ended before the stop",
              {{"ends", under_way}});
  }
  std::uint64_t wanted = 0;
  std::size_t held = 0;
  std::size_t let_go = 0;
  {
    std::lock_guard hold(mutex_);
    let_go = mark_let_go();
    wanted = changes_;
    held = open_.size();
  }
  if (let_go > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "chat replies whose turns ended marked ended at the stop", {{"replies", let_go}});
  }
  bool written = false;
  const FlushUntil until_deadline{.once = false, .deadline = deadline};
  written = co_await flush(wanted, until_deadline);
  if (!written) {
    // What the next start will not find (or find as it was before): told.
    std::vector<std::string> chats;
    {
      std::lock_guard hold(mutex_);
      for (const auto& [key, change] : dirty_) {
        if (chats.size() == 20) break;  // the first ones name them
        const auto it = open_.find(key);
        if (it != open_.end()) chats.push_back(it->second.plugin_id + ":" + it->second.chat_id);
      }
    }
    log_event(*stream_relay_logger(), spdlog::level::err, "held chat replies not written at the stop",
              {{"open", held}, {"chats", fmt::format("{}", fmt::join(chats, ","))}});
  } else if (held > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies left for the next start",
              {{"replies", held}});
  }
  co_return finished;
}

std::size_t OpenReplies::mark_let_go() {
  std::size_t marked = 0;
  if (!options_.turn_claimed) return marked;
  for (auto key = watched_.begin(); key != watched_.end();) {
    const auto it = open_.find(*key);
    if (it == open_.end() || it->second.undelivered) {
      key = watched_.erase(key);
      continue;
    }
    if (!options_.turn_claimed(it->second.conversation_id)) {
      it->second.undelivered = true;
      changed(*key);
      ++marked;
      key = watched_.erase(key);
      continue;
    }
    ++key;
  }
  return marked;
}

std::vector<OpenReply> OpenReplies::now() const {
  std::vector<OpenReply> out;
  std::lock_guard hold(mutex_);
  for (const auto& [key, reply] : open_) out.push_back(reply);
  return out;
}

}  // namespace mirbex::channel::bridge
