#pragma once
// Lines for one output, written by a thread of their own so that the threads
// that produce them never wait for the output.
//
// push() copies a line into the queue and returns at once: the queue is one
// byte buffer (the writer swaps it for an empty one and writes it whole), so
// a line costs one short critical section and no allocation once the buffers
// have grown. After each write the writer pauses for `gather` (5 ms) and the
// lines that come meanwhile go out together in the next write, without
// waking it (unless half the queue fills first); a writer that finds no line
// after the pause sleeps, and the next line wakes it and is written at once.
// So a line waits in memory at most the pause, and a server that logs now
// and then costs the writer one or two wakes a busy spell, none while idle.
// When `capacity` lines are waiting (the output is
// stuck: a pipe nobody reads), further lines are dropped and counted; the
// next write that goes through starts with the line `notice(count)`. A write
// that fails for good (the reader closed the pipe) makes the writer discard
// everything from then on.
//
// Each line carries a tag (for example the day of a daily file); the output
// receives the bytes of consecutive lines of one tag together. An output
// that holds something back (a line repeated, folded into a count) is told
// by `idle` when the writer is about to sleep with nothing queued, and once
// more, as the last call, before the thread ends. An idle output that wants
// to be told again while nothing comes (a count it writes once its time is
// over) returns how long from now; the writer then sleeps that long at most.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirbex::common {

class LineWriter {
 public:
  using Notice = std::function<std::string(std::uint64_t dropped)>;
  // Writes `bytes` (whole lines of one tag); false when the output failed
  // for good. Called on the writer thread only.
  using Output = std::function<bool(std::int64_t tag, std::string_view bytes)>;
  // Called on the writer thread only, `last` on the thread's way out; see
  // above. Returns when to be told again (zero: after the next write).
  using Idle = std::function<std::chrono::steady_clock::duration(bool last)>;

  // Writes to the file descriptor `fd`, ignoring tags.
  LineWriter(int fd, std::size_t capacity, Notice notice, const char* thread_name = "mirbex-log");
  // `gather`: after a write, how long lines may gather before the next one.
  LineWriter(Output output, std::size_t capacity, Notice notice, const char* thread_name,
             std::chrono::steady_clock::duration gather = std::chrono::milliseconds(5), Idle idle = {});
  // close() with a limit of one second.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (which carries its own line feed). False when it was
  // dropped: the queue is full or the writer closed.
  bool push(std::string_view line, std::int64_t tag = 0);
  // Queues `line` as push() does, but leaves the wake to the caller: when
  // the line needs one (the writer sleeps), `wake_wanted` is set and the
  // caller calls wake() soon, for example once it has answered whomever it
  // was serving. Until then the line waits (a flush or the close still
  // writes it).
  bool push_unwoken(std::string_view line, bool& wake_wanted, std::int64_t tag = 0);
  // push_unwoken() of `count` lines at once (tag 0), counted as that many
  // against the capacity; all of them are queued, or none.
  bool push_many_unwoken(std::string_view lines, std::size_t count, bool& wake_wanted);
  // Wakes the writer for the lines of push_unwoken().
  void wake();
  // Queues `line` even when the queue is full (the ready line of the
  // process, which a parent waits for) and has it written without a gather
  // pause; false only when the writer closed.
  bool push_always(std::string_view line, std::int64_t tag = 0);
  // Waits at most `limit` until every line queued before the call is written
  // (or discarded by a failed output); false on time-out.
  bool flush_within(std::chrono::steady_clock::duration limit);
  // Writes out what is queued, waiting at most `limit`, then ends the thread.
  // A thread still stuck in a write then is left to end on its own (it keeps
  // the output alive). Lines pushed afterwards are dropped. Idempotent.
  void close(std::chrono::steady_clock::duration limit);

  std::uint64_t dropped() const;
  // Writes `bytes` whole to `fd` as the descriptor writer does (a
  // descriptor made non-blocking is waited for); false when it failed.
  static bool write_to(int fd, std::string_view bytes);
  // Whether the writer sleeps until the next line wakes it (no line came
  // in its last pause).
  bool asleep() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::common
