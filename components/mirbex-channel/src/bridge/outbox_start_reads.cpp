// What a start reads of the replies a run before left: the record an
// older version kept (taken into the store), which chats hold replies, and
// each chat's rows a window at a time, each read again while the store
// fails.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "bridge/log.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

namespace {

// The record of an older version held at most 4,096 replies, well within
// this.
constexpr std::size_t kLegacyFileLimit = std::size_t{64} << 20;

// Yields an empty string both for a missing key and for a value of another type, so one odd field
// doesn't cost the whole record. The callers below then treat empty as absent.
std::string open_text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Needs a real JSON boolean: a number 1 or the string "true" reads as false, as a missing key
// does.
bool open_flag_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Reads the file into replies in the order of its list, which read_left turns into ascending keys.
// Each way out but the last gives an empty list, so the caller sees no difference between no
// record and an unreadable one; the log tells them apart. It touches no shared member and takes no
// lock, which lets it run on a blocking thread.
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
    // A missing file is the ordinary case once the record has been taken over, so it passes
    // without a warning.
    if (!text.error().not_found())
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "open chat replies of the last version unreadable", {{"error", text.error().to_string()}});
    return out;
  }
  auto parsed = common::json::parse(*text);
  // Valid JSON that isn't a list is refused here too. The log below has to pick its text by case,
  // as parsed holds no error then.
  if (!parsed || !parsed->is_array()) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies of the last version unreadable",
              {{"error", parsed ? std::string("not a list") : parsed.error()}});
    return out;
  }
  for (const auto& item : *parsed) {
    // One bad entry is skipped and the rest still go in.
    if (!item.is_object()) continue;
    OpenReply reply{open_text_of(item, "plugin_id"),     open_text_of(item, "chat_id"),
                    open_text_of(item, "message_id"),    open_text_of(item, "conversation_id"),
                    open_flag_of(item, "undelivered"),   open_text_of(item, "reply_to"),
                    open_text_of(item, "reply_context"), open_flag_of(item, "moved")};
    reply.turn_key = open_text_of(item, "turn_key");
    reply.user_id = open_text_of(item, "user_id");
    // Plugin and chat say where a reply goes; without either it couldn't be sent to anyone, so the
    // entry is dropped. The other fields may be empty.
    if (reply.plugin_id.empty() || reply.chat_id.empty()) continue;
    reply.file = open_text_of(item, "file");
    // Image flag, shown name and caption describe the file, so they are read just for entries that
    // name one.
    if (!reply.file.empty()) {
      reply.image = open_flag_of(item, "image");
      reply.file_name = open_text_of(item, "file_name");
      reply.caption = open_text_of(item, "caption");
    }
    out.push_back(std::move(reply));
  }
  return out;
}

// Arms the wait in until_started(): open() goes straight on while started_ is null. So this has to
// run before the first reply that should queue behind the left ones. A second call keeps the event
// that is there, since waiters may already hold it.
void OpenReplies::expect_start() {
  std::lock_guard hold(mutex_);
  if (!started_) started_ = std::make_shared<common::async::Event>();
}

boost::asio::awaitable<LeftReplies> OpenReplies::take_left(std::filesystem::path legacy_file) {
  // The replies noted meanwhile go once this is over, however it ends.
  struct LetGo {
    OpenReplies* self;
    // Runs on a normal return, on an exception and when the coroutine is destroyed, so a reply
    // waiting in open() isn't left hanging by a failed start. The event is copied under the mutex
    // and set after it is released, because the woken open() takes that same mutex next.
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

// Works in a fixed order: last key, older record, upper bound, chats and files, places in the
// chats' queues. Each step rests on the one before: the record's rows need keys above those held,
// and the bound has to cover them before the chats are asked for.
boost::asio::awaitable<LeftReplies> OpenReplies::read_left(std::filesystem::path legacy_file) {
  LeftReplies out;
  // Without the last key, a reply noted now could take the key of one held:
  // tried again until it is read.
  StoreRetry retry(options_.retry_clock);
  std::expected<std::int64_t, db::DbError> last;
  const StoreAttempt read_last = [&]() -> boost::asio::awaitable<StoreTry> {
    // The result goes into a variable outside the lambda, because both the retry log and the code
    // after the loop need the value or error of the latest try.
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
  // Left by a stop before the last key was known: no chats are returned and the older record stays
  // where it is for another start.
  if (!read) co_return out;
  {
    std::lock_guard hold(mutex_);
    // The larger of the two wins, so the counter can't move back. With next_ at 0 and 41 as the
    // last key held, the next reply gets 42.
    next_ = std::max<std::uint64_t>(next_, static_cast<std::uint64_t>(*last));
  }
  // The record of an older version goes into the store, after what the
  // store holds, in its order; the file goes once the rows are committed.
  if (!legacy_file.empty()) {
    std::vector<OpenReply> legacy;
    auto read = [this, &legacy, &legacy_file] { legacy = read_legacy(legacy_file); };
    // Reading and parsing a file may block, so it runs off the coroutine's thread. The lambda
    // refers to locals of this coroutine, which stay alive because the call is awaited here.
    co_await common::async::run_blocking(read);
    std::vector<db::OutboxRow> rows;
    {
      std::lock_guard hold(mutex_);
      // Keys follow the list's order: with next_ at 41, three replies become 42, 43 and 44. They
      // stay used up if the import fails, which leaves a gap but no key given twice.
      for (const auto& reply : legacy) rows.push_back(row_of(++next_, reply));
    }
    std::expected<void, db::DbError> imported;
    // Counted before the rows are moved into the write, as the logs below need the number.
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
    // The bound between replies left over and those of this run. In the example above it is 44,
    // and the first reply noted by open() gets 45, outside what the left windows ask for.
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
    // The files are asked for once the chats are there, and a try counts as done when both came.
    // If just the files fail, the next try reads the chats again as well.
    if (chats) files = co_await store_->held_files();
    if (chats && files) co_return StoreTry::Done;
    co_return stopping() ? StoreTry::Over : StoreTry::Again;
  };
  const StoreWaits chat_waits{.stop = stopping_, .told = [&](std::chrono::milliseconds delay) {
                                // Told after a failed try, so one of the two holds an error: if
                                // the chats were read, it is the files'.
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
    // A failed last try may leave chats behind with no places in the queues; the caller gets none.
    // until_seq stays set.
    out.chats.clear();
    co_return out;
  }
  if (retry.failures() > 0) {
    // Failures plus the try that worked: two failures are logged as 3 attempts.
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies read again",
              {{"attempts", retry.failures() + 1}});
  }
  // Reached with a complete list of the files that rows name, since a failed read can't get past
  // the retry above.
  auto sweep = [this, &files] { sweep_files(*files); };
  co_await common::async::run_blocking(sweep);
  out.chats.reserve(chats->size());
  for (auto& chat : *chats) {
    // Taken now, before any reply of this run is noted: theirs go after.
    auto place = pace_->queue_in_chat(chat.plugin_id, chat.account_id, chat.chat_id);
    // The fields are moved out here, after queue_in_chat() has used them; the other way round it
    // would be handed empty names.
    out.chats.push_back(LeftChat{std::move(chat.plugin_id), std::move(chat.account_id),
                                 std::move(chat.chat_id), std::move(chat.reply_context), std::move(place)});
  }
  {
    std::lock_guard hold(mutex_);
    // Raised before take_left() lets waiting replies go, so drained() can't report an empty outbox
    // between the start's read and the first window.
    left_chats_ += out.chats.size();
  }
  co_return out;
}

// Reads one window of a chat's rows, registers the replies in open_ under their row keys and
// returns copies to send. An empty result comes from a stop as well as from a window without rows.
// It leaves left_chats_ alone; that falls through left_chat_done().
boost::asio::awaitable<std::vector<OpenReplies::Held>> OpenReplies::left_window(const LeftChat& chat,
                                                                                std::int64_t after,
                                                                                std::int64_t until_seq,
                                                                                std::uint32_t limit) {
  std::vector<Held> out;
  StoreRetry retry(options_.retry_clock);
  std::expected<std::vector<db::OutboxRow>, db::DbError> rows;
  const StoreAttempt read = [&]() -> boost::asio::awaitable<StoreTry> {
    // Built anew for each try, because it is moved into the call.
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
        // The name is checked before the path is used: it has to be plain, so that it stays within
        // files_dir_. symlink_status() looks at the entry itself, so a link isn't taken for a
        // regular file, and an error counts as not regular too.
        if (!plain_file_name(reply.file) ||
            !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
          log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file gone, its send dropped",
                    {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"file", reply.file}});
          // The key is kept out of open_. When changed() then marks it, flush() finds no reply
          // under it and deletes the row instead of writing it.
          gone.push_back(key);
          continue;
        }
        // In memory the full path is used; row_of() cuts it back to the name for the store.
        reply.file = path.string();
      }
      // A key already open keeps its present state, as emplace() doesn't overwrite. It isn't put
      // in left_ a second time either, so a reply already adopted can't be adopted again through a
      // repeated read.
      const auto [at, added] = open_.emplace(key, reply);
      if (added) left_.insert(key);
      peak_open_ = std::max(peak_open_, open_.size());
      out.push_back(Held{key, std::move(reply)});
    }
    // Needs the mutex, so it stays inside this block.
    for (const auto key : gone) (void)changed(key);
  }
  if (!gone.empty()) {
    std::uint64_t wanted = 0;
    {
      std::lock_guard hold(mutex_);
      wanted = changes_;
    }
    // One try is enough: if it fails, the keys stay in dirty_ and the next write of anyone deletes
    // the rows.
    const FlushUntil once{.once = true, .deadline = std::nullopt};
    (void)co_await flush(wanted, once);
  }
  co_return out;
}

// Call it once for each chat that take_left() returned. The count stops at zero, and last is true
// just on the step from 1 to 0, so the memory is given back once. That call takes the mutex itself
// and therefore comes after the block.
boost::asio::awaitable<void> OpenReplies::left_chat_done() {
  bool last = false;
  {
    std::lock_guard hold(mutex_);
    if (left_chats_ > 0) last = --left_chats_ == 0;
  }
  if (last) co_await give_back_memory();
}

// True when no reply is open and no left chat is still being worked through. Cross-offs that are
// not yet written don't count: they live in dirty_, which isn't looked at here.
bool OpenReplies::drained() const {
  std::lock_guard hold(mutex_);
  return open_.empty() && left_chats_ == 0;
}

}  // namespace mirbex::channel::bridge
