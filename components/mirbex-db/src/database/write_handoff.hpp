#pragma once
// What the connections of one pool tell each other about the write lock and
// the write-ahead log, through hooks on each connection.
//
// The write lock: a statement that finds the lock taken waits on a signal
// that this pool's connections raise when they let the lock go (a commit
// ends, a connection comes back to the pool), instead of sleeping in
// SQLite's steps of 1, 2, 5, 10 ms and more. A holder outside the process
// raises no signal, so no wait lasts longer than the step SQLite's own
// handler would have slept; the busy timeout bounds them all.
//
// The log: the pool's connections never checkpoint the log inside a commit.
// A commit that leaves the log at `checkpoint_pages` frames or more asks for
// a checkpoint, which the pool runs on a thread of its own once the work of
// that commit has been answered (see Pool::after_job). The threshold is
// SQLite's own for its automatic checkpoint.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mirbex::db {
class Connection;
}

namespace mirbex::db::detail {

inline constexpr std::uint32_t kCheckpointPages = 1000;

struct WriteHandoff {
  explicit WriteHandoff(std::chrono::milliseconds busy_timeout) : busy_timeout(busy_timeout) {}

  // Raises the signal that a holder let the lock go.
  void released();
  // A commit ended with `frames` frames in the log.
  void committed(int frames);
  // Whether a checkpoint was asked for since the last call; takes the ask.
  bool take_checkpoint_ask();
  // A checkpoint ended: the log held `log` frames, `done` of them are in the
  // database file (both negative when it failed).
  void checkpointed(int log, int done);

  // Waits as the busy handler of a statement that found the lock taken for
  // the `count`th time in a row; false once the busy timeout has passed
  // since the first time.
  bool wait_for_release(int count);

  // Checkpoints that have ended (for tests).
  std::uint64_t checkpoints() const;
  // Commits of the pool's connections that wrote to the log (for tests).
  std::uint64_t commits() const;

  const std::chrono::milliseconds busy_timeout;
  std::atomic<std::uint32_t> checkpoint_pages{kCheckpointPages};  // 0: never; tests lower it

  mutable std::mutex mutex;
  std::condition_variable signal;
  std::uint64_t releases = 0;
  // The frames at which a commit asks for a checkpoint: checkpoint_pages,
  // or further on after a checkpoint that readers of older snapshots kept
  // from finishing, so that it is not asked again at every commit.
  std::uint64_t ask_at = 0;
  int last_frames = 0;
  bool asked = false;
  std::uint64_t checkpoints_done = 0;
  std::uint64_t commits_done = 0;
  std::atomic<bool> ask_pending{false};
};

// Installs the busy handler and the log hook of `handoff` on `conn`, in
// place of SQLite's busy timeout and automatic checkpoint. `handoff` must
// outlive the connection (the pool's does).
void install_write_handoff(Connection& conn, WriteHandoff& handoff);

}  // namespace mirbex::db::detail
