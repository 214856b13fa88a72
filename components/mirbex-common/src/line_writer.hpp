#pragma once
// Lines for one file descriptor, written by a thread of their own so that the
// threads that produce them never wait for the output.
//
// push() queues a line and returns at once. When `capacity` lines are waiting
// (the output is stuck: a pipe nobody reads), further lines are dropped and
// counted; the next write that goes through starts with the line
// `notice(count)`. A write that fails for good (the reader closed the pipe)
// makes the writer discard everything from then on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mirbex::common::detail {

class LineWriter {
 public:
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  LineWriter(int fd, std::size_t capacity, Notice notice, const char* thread_name = "mirbex-log");
  // close() with a limit of one second.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (which carries its own line feed). False when it was
  // dropped: the queue is full or the writer closed.
  bool push(std::string line);
  // Queues `line` even when the queue is full (the ready line of the
  // process); false only when the writer closed.
  bool push_always(std::string line);
  // Waits at most `limit` until every line queued before the call is written
  // (or discarded by a failed output); false on time-out.
  bool flush_within(std::chrono::steady_clock::duration limit);
  // Writes out what is queued, waiting at most `limit`, then ends the thread.
  // A thread still stuck in a write then is left to end on its own. Lines
  // pushed afterwards are dropped. Idempotent.
  void close(std::chrono::steady_clock::duration limit);

  std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::common::detail
