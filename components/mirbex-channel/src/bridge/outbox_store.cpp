// The outbox's store: the rows of the held replies and their writes (one
// loop, grouped commits, tried again while the store fails), the cross-offs
// and the stop's last write.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <utility>

#include "bridge/held_files.hpp"
#include "bridge/log.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

// Builds the stored form under the reply's key, which serves as the row's sequence number. flush()
// calls it with the mutex held, so the row is a consistent copy of the reply.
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
  // Just the last part of the path is stored: "/data/held/a.png" becomes "a.png". left_window()
  // joins it to the present files_dir_, so the folder may differ between runs.
  if (!reply.file.empty()) row.file = std::filesystem::path(reply.file).filename().string();
  row.image = reply.image;
  row.file_name = reply.file_name;
  row.caption = reply.caption;
  // Taken when the row is built, not when the reply was opened, so a later write of the same reply
  // carries a later time.
  row.held_at = common::now_ms();
  row.message = reply.message;
  return row;
}

// The reverse of row_of(), except that seq and held_at are dropped; the caller has to take the key
// from the row before moving it in here.
OpenReply reply_of(db::OutboxRow row) {
  OpenReply reply{std::move(row.plugin_id),
                  std::move(row.chat_id),
                  std::move(row.message_id),
                  std::move(row.conversation_id),
                  row.undelivered,
                  std::move(row.reply_to),
                  std::move(row.reply_context),
                  row.moved};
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

std::string unkept_reply_notice(std::string_view reason) {
  return fmt::format(
      "⚠️ A reply could not be saved: {}. It is held here and sent once the platform takes it; if the "
      "server stops before that, it stays only in the conversation.",
      reason);
}

OpenReplies::OpenReplies(std::shared_ptr<const db::IChannelOutboxRepository> store,
                         std::filesystem::path files_dir, OutboxOptions options)
    : store_(std::move(store)),
      files_dir_(std::move(files_dir)),
      options_(std::move(options)),
      pace_(std::make_unique<OutboxPace>()) {}

OpenReplies::~OpenReplies() = default;

// Does nothing while a reply is open or when few were open at once since the last time. Resetting
// the peak makes the next trim wait for a new pile of replies, so closing single replies doesn't
// trim each time.
boost::asio::awaitable<void> OpenReplies::give_back_memory() {
  {
    std::lock_guard hold(mutex_);
    if (!open_.empty() || peak_open_ < kGiveBackAfter) co_return;
    peak_open_ = 0;
  }
  // malloc_trim() hands free heap pages back to the system. It can take a while on a large heap,
  // so it runs on a blocking thread and without the mutex.
  auto trim = [] { ::malloc_trim(0); };
  co_await common::async::run_blocking(trim);
}

// Call with the mutex held. Gives the change the next number and records it as the key's latest;
// the number is what flush() waits for. If key 7 changes as 12 and then as 15, dirty_ holds 15 for
// it, and a write that took 12 doesn't clear it.
std::uint64_t OpenReplies::changed(std::uint64_t key) {
  dirty_[key] = ++changes_;
  return changes_;
}

void OpenReplies::tell_unkept(const std::vector<std::uint64_t>& keys, const std::string& reason) {
  // Without a callback there is nobody to tell, and told_ stays untouched.
  if (!options_.tell) return;
  std::vector<OpenReply> tell;
  {
    std::lock_guard hold(mutex_);
    for (const auto key : keys) {
      const auto it = open_.find(key);
      // A reply closed meanwhile or not marked undelivered gets no notice.
      if (it == open_.end() || !it->second.undelivered) continue;
      // One notice per chat until a write succeeds, when flush() clears told_. The line break
      // keeps the pairs apart: without it "a" with "bc" and "ab" with "c" would look the same.
      if (told_.insert(it->second.plugin_id + "\n" + it->second.chat_id).second) tell.push_back(it->second);
    }
  }
  const std::string notice = unkept_reply_notice(reason);
  // Called on copies after the mutex is released, so the callback may use this object.
  for (const auto& reply : tell) options_.tell(reply, notice);
}

// Returns true once change `wanted` is in the store. Callers share the work: one becomes the
// writer and takes all of dirty_, the others wait for its event and look again. So many changes
// made during one write go together in the next, and a caller may find its change written by
// someone else.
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
        // Looked at first on each round, as another caller's write may have covered the change
        // already.
        if (written_ >= wanted) co_return StoreTry::Done;
        if (writing_) {
          // One write at a time: the one under way may carry this change,
          // else the next one does.
          wait_for = written_event_;
        } else {
          writing_ = true;
          // A new event per write: those who wait hold the event of the write they saw, and a
          // later write can't be mistaken for it.
          written_event_ = std::make_shared<common::async::Event>();
          version = changes_;
          // Version and copy are taken under one lock, so this write covers each change up to
          // version. wanted came from the same counter and isn't above it.
          taken = dirty_;
          for (const auto& [key, change] : taken) {
            // The state at this moment decides, not the kind of change: a key still open is
            // written as a row, a key no longer open is deleted. A reply opened and closed between
            // two writes thus ends as one deletion.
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
          // A write that succeeded but began before `wanted` isn't a failure: the loop goes round
          // and this caller may become the writer.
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
                // writing_ is cleared under the mutex, the event set after it, so a woken waiter
                // finds the role free. Without this a thrown error would leave writing_ true and
                // block later writes.
                std::lock_guard hold(self->mutex_);
                self->writing_ = false;
                self->last_failed_ = !*ok;
                done = self->written_event_;
              }
              if (done) done->set();
            }
          };
          bool ok = false;
          // Declared after ok and so destroyed before it. The block around it ends before the
          // failure is told and before the wait for the next try, so another caller can write in
          // the meantime.
          const Release release{this, &ok};
          written = co_await store_->write_outbox(std::move(rows), std::move(gone));
          ok = written.has_value();
          if (ok) {
            // This lock ends with the if block, before Release takes the same mutex. written_ is
            // also raised before waiters wake, so they see the result.
            std::lock_guard hold(mutex_);
            written_ = std::max(written_, version);
            for (const auto& [key, change] : taken) {
              const auto it = dirty_.find(key);
              // An entry is cleared only if its number is still the one taken. Say version is 12
              // with key 7 at 12, and key 7 changes as 13 during the write: written_ becomes 12,
              // key 7 stays dirty, and whoever wants 13 writes again.
              if (it != dirty_.end() && it->second == change) dirty_.erase(it);
            }
            told_.clear();
          }
        }
        if (written) {
          if (failed_before || retry.failures() > 0)
            log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies written again",
                      {{"attempts", retry.failures() + 1}});
          // Back to the check at the top, which now ends with Done.
          continue;
        }
        // Stays empty for a caller that has just waited on others, hence the fallback text in the
        // logs.
        failure = written.error().to_string();
        std::vector<std::uint64_t> keys;
        for (const auto& [key, change] : taken) keys.push_back(key);
        tell_unkept(keys, unkept_reason(written.error()));
      }
      // Also ends a caller that waited on someone else's failed write: its one try is used up, and
      // its change stays in dirty_.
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
  // No stop event is passed, unlike in the reads at the start; the stop is looked at after a
  // failed try, in the check above.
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

// The event is copied under the mutex and awaited without it: take_left() needs the mutex to set
// it.
boost::asio::awaitable<void> OpenReplies::until_started() {
  std::shared_ptr<common::async::Event> started;
  {
    std::lock_guard hold(mutex_);
    started = started_;
  }
  if (started) co_await started->wait();
}

// Returns the key by which the reply is later changed or closed. The key is valid even if the
// write fails, since the reply then stays in open_ and dirty_.
boost::asio::awaitable<std::uint64_t> OpenReplies::open(OpenReply reply) {
  co_await until_started();
  std::uint64_t key = 0;
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    key = ++next_;
    // Has to read the fields before the next line moves the reply away. Just replies with a turn
    // and a conversation, and not yet undelivered, are watched, because mark_let_go() asks about
    // the conversation.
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

// Gives an equal reply left by the run before its old key, so no second row is made for it;
// without a match it opens a new one.
boost::asio::awaitable<std::uint64_t> OpenReplies::adopt(OpenReply reply) {
  {
    std::lock_guard hold(mutex_);
    for (const std::uint64_t key : left_) {
      const auto it = open_.find(key);
      if (it != open_.end() && it->second == reply) {
        // Taken out so that each left reply is matched once: with two equal ones under keys 5 and
        // 6, two calls get one each and a third opens a new reply. key is a copy, and the loop is
        // left at once, so the erase harms neither.
        left_.erase(key);
        co_return key;
      }
    }
  }
  co_return co_await open(std::move(reply));
}

// Sets the same flag as mark_undelivered(), but with one try to write it. A reply already marked
// or closed causes no write.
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

// Crosses replies off in memory at once, then waits for the write. Keys that are not open are
// skipped, so closing twice does no harm.
boost::asio::awaitable<void> OpenReplies::close_all(std::vector<std::uint64_t> keys) {
  std::vector<std::string> files;
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    for (const auto key : keys) {
      const auto it = open_.find(key);
      if (it == open_.end()) continue;
      // Taken before the erase, which destroys the reply.
      if (!it->second.file.empty()) files.push_back(std::move(it->second.file));
      open_.erase(it);
      left_.erase(key);
      watched_.erase(key);
      // The last number is the highest, so waiting for it covers them all: keys 4 and 9 crossed
      // off as 20 and 21 wait for 21. It stays 0 when no key was open, as changed() counts up
      // before it returns.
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

// Crosses off in memory without waiting for the store. True means the reply is no longer open;
// false means it has a file and nothing was changed, so the caller has to use close(), which
// removes the file too. The deletion goes out with the next write, or through written() or
// written_gathered().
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

// Waits a little before asking for the write, so cross-offs made close together share one commit:
// the first to wake writes them all, and the others find their keys gone from dirty_.
boost::asio::awaitable<void> OpenReplies::written_gathered(std::uint64_t key) {
  bool gathered = false;
  gathered = co_await common::async::sleep_or_stop(nullptr, kCrossOffGather, stopping_);
  // (After a stop began, the stop's own write carries it: it was crossed
  // off before the stop's write was asked for.)
  if (gathered) co_await written(key);
}

boost::asio::awaitable<void> OpenReplies::written(std::uint64_t key) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    const auto it = dirty_.find(key);
    // Not in dirty_ means the key has no change waiting, so there is nothing to wait for.
    if (it == dirty_.end()) co_return;
    wanted = it->second;
  }
  const FlushUntil until_written{};
  (void)co_await flush(wanted, until_written);
}

// apply runs with the mutex held, so it must not call methods here that lock. It returns whether
// the reply changed. If not, an earlier unwritten change is still waited for; with neither, wanted
// stays 0 and nothing is written.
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
    // exchange() gives the old value, so the first call reports a change and a repeat doesn't.
    // After a failed note_ended() the flag is set but dirty, and this call then waits for that
    // write.
    return !std::exchange(reply.undelivered, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::set_message_id(std::uint64_t key, std::string message_id) {
  const std::function<bool(OpenReply&)> apply = [&message_id](OpenReply& reply) {
    reply.message_id = std::move(message_id);
    // Reports a change even for the same id, so each call on an open reply asks for a write. The
    // id is moved out, which is fine as change() calls apply once at most.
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

// The hold is to be kept while a reply is ending: let_ends_finish() counts these holds and waits
// for them to go.
boost::asio::awaitable<common::async::WriteGate::SharedHold> OpenReplies::hold_end() {
  co_return co_await ends_.lock_shared();
}

// The stop's sequence: signal, wait for the ends, mark replies whose turns are over, write what is
// left. The result tells whether the ends finished, not whether the last write landed; that is
// logged.
boost::asio::awaitable<bool> OpenReplies::let_ends_finish(std::chrono::steady_clock::duration limit) {
  // No try begins from here on; those on the wire finish.
  stopping_->set();
  const std::size_t under_way = ends_.shared_holders();
  if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "waiting for the chat replies that are ending",
              {{"ends", under_way}});
  }
  auto clock = options_.retry_clock ? options_.retry_clock : common::async::steady_clock_source();
  // Set before the ends are awaited, so both waits share one limit: of 10 seconds, ends that take
  // 4 leave 6 for the write.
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
    // Comes before changes_ is read, so the marks made here are part of what the last write has to
    // carry.
    let_go = mark_let_go();
    wanted = changes_;
    held = open_.size();
  }
  if (let_go > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "chat replies whose turns ended marked ended at the stop", {{"replies", let_go}});
  }
  const FlushUntil until_deadline{.once = false, .deadline = deadline};
  // Within what is left of the limit, also when one write of the store
  // itself takes longer (a lock another process holds): the stop goes on
  // and says what it could not write.
  std::optional<bool> flushed;
  // The wait for the ends may use up the whole limit or a bit more; a negative rest becomes zero.
  const auto left = std::max(deadline - clock->now(), std::chrono::steady_clock::duration::zero());
  flushed = co_await common::async::result_within(nullptr, left, flush(wanted, until_deadline));
  // No value means the time ran out with the write still going, which counts as not written.
  const bool written = flushed.value_or(false);
  if (!written) {
    // What the next start will not find (or find as it was before): told,
    // with the delivered replies whose cross-offs did not land (each is
    // sent once more by the next start).
    std::vector<std::string> chats;
    std::size_t crossed_off = 0;
    {
      std::lock_guard hold(mutex_);
      for (const auto& [key, change] : dirty_) {
        const auto it = open_.find(key);
        // Dirty but no longer open is a deletion that didn't land. These are all counted, while
        // open replies add a chat name up to 20, which keeps the log line short.
        if (it == open_.end()) {
          ++crossed_off;
        } else if (chats.size() < 20) {  // the first ones name them
          chats.push_back(it->second.plugin_id + ":" + it->second.chat_id);
        }
      }
    }
    log_event(*stream_relay_logger(), spdlog::level::err, "held chat replies not written at the stop",
              {{"open", held},
               {"delivered_not_crossed_off", crossed_off},
               {"chats", fmt::format("{}", fmt::join(chats, ","))}});
  } else if (held > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies left for the next start",
              {{"replies", held}});
  }
  co_return finished;
}

// Marks watched replies undelivered whose conversation no turn claims any more. Call it with the
// mutex held; turn_claimed therefore must not call back into a method that locks. Without that
// callback nothing is marked.
std::size_t OpenReplies::mark_let_go() {
  std::size_t marked = 0;
  if (!options_.turn_claimed) return marked;
  for (auto key = watched_.begin(); key != watched_.end();) {
    const auto it = open_.find(*key);
    if (it == open_.end() || it->second.undelivered) {
      // Closed or already marked replies need no watch. erase() returns the next position, so the
      // loop steps forward by itself just for replies still claimed.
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

// Hands out copies made under the mutex, so the caller can go through them while replies change.
std::vector<OpenReply> OpenReplies::now() const {
  std::vector<OpenReply> out;
  std::lock_guard hold(mutex_);
  for (const auto& [key, reply] : open_) out.push_back(reply);
  return out;
}

}  // namespace mirbex::channel::bridge
