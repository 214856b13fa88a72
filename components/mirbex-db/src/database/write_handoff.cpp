#include "database/write_handoff.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "mirbex/db/connection.hpp"

namespace mirbex::db::detail {
namespace {

// The sleeps of SQLite's own busy handler, in milliseconds: the longest a
// wait lasts without a signal, for a holder in another process.
constexpr std::array<int, 12> kBusyStepsMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// The wait of the statement this thread runs: a connection is used by one
// thread at a time, and one statement's busy calls follow one another.
struct LockWait {
  std::chrono::steady_clock::time_point first{};
  std::uint64_t seen = 0;  // the signals counted when it last tried
};
thread_local LockWait this_lock_wait;

int on_write_lock_busy(void* arg, int count) {
  return static_cast<WriteHandoff*>(arg)->wait_for_release(count) ? 1 : 0;
}

int on_log_commit(void* arg, sqlite3*, const char*, int frames) {
  static_cast<WriteHandoff*>(arg)->committed(frames);
  return SQLITE_OK;
}

}  // namespace

void WriteHandoff::released() {
  {
    std::lock_guard lock(mutex);
    ++releases;
  }
  signal.notify_all();
}

void WriteHandoff::committed(int frames) {
  {
    std::lock_guard lock(mutex);
    ++releases;
    ++commits_done;
    if (frames < last_frames) ask_at = 0;  // the log began again from its start
    last_frames = frames;
    const std::uint32_t pages = checkpoint_pages.load(std::memory_order_relaxed);
    const std::uint64_t at = ask_at != 0 ? ask_at : pages;
    if (pages != 0 && static_cast<std::uint64_t>(frames) >= at && !asked) {
      asked = true;
      ask_pending.store(true, std::memory_order_release);
    }
  }
  signal.notify_all();
}

bool WriteHandoff::take_checkpoint_ask() {
  if (!ask_pending.load(std::memory_order_acquire)) return false;
  return ask_pending.exchange(false, std::memory_order_acq_rel);
}

void WriteHandoff::checkpointed(int log, int done) {
  std::lock_guard lock(mutex);
  asked = false;
  ++checkpoints_done;
  // Frames that readers kept in the log: ask again once as many more came.
  ask_at = log >= 0 && done < log ? static_cast<std::uint64_t>(log) + checkpoint_pages.load() : 0;
}

bool WriteHandoff::wait_for_release(int count) {
  auto& [first, seen] = this_lock_wait;
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex);
  if (count == 0) {
    // Try again at once, counting the signals from here: one raised between
    // the failed try and this call is not missed.
    first = now;
    seen = releases;
    return busy_timeout.count() > 0;
  }
  const auto deadline = first + busy_timeout;
  if (now >= deadline) return false;
  const auto step =
      std::chrono::milliseconds(kBusyStepsMs[std::min<std::size_t>(count - 1, kBusyStepsMs.size() - 1)]);
  signal.wait_until(lock, std::min(deadline, now + step), [&] { return releases != seen; });
  seen = releases;
  return true;
}

std::uint64_t WriteHandoff::checkpoints() const {
  std::lock_guard lock(mutex);
  return checkpoints_done;
}

std::uint64_t WriteHandoff::commits() const {
  std::lock_guard lock(mutex);
  return commits_done;
}

void install_write_handoff(Connection& conn, WriteHandoff& handoff) {
  // The log hook replaces SQLite's automatic checkpoint, which is one.
  sqlite3_busy_handler(conn.raw(), on_write_lock_busy, &handoff);
  sqlite3_wal_hook(conn.raw(), on_log_commit, &handoff);
}

}  // namespace mirbex::db::detail
