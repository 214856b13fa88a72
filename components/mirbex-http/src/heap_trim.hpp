#pragma once
// Freed heap memory back to the system. glibc keeps freed memory in its
// arenas, where the many small blocks of a crowd of connections leave it
// fragmented: without a trim the process stays at its peak size after a
// burst. The server notes every release (a connection ended, a large body or
// message was let go: MemoryBudget's on_large_release); the heap's free
// pages go back once releases have stopped for kTrimQuiet, or kTrimLatest
// after the first one when they keep coming.
//
//   HeapTrim trim(executors);   // its timer runs on the first executor
//   trim.note_release();        // from any thread
//   trim.stop();                // at shutdown, from any thread; then, on
//   trim.cancel_wait();         // the first executor, the pending wait ends
//   trim.destroy_timer();       // once the executors have stopped

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mirbex::http::detail {

// After connections end or large bodies are dropped, the heap's free pages go
// back to the system once nothing more was released for kTrimQuiet, or
// kTrimLatest after the first release when releases keep coming.
inline constexpr std::chrono::seconds kTrimQuiet{1};
inline constexpr std::chrono::seconds kTrimLatest{5};

// Freed blocks of large bodies go back to the system: glibc otherwise raises
// its mmap threshold to the largest block freed so far (up to 32 MiB), after
// which such blocks come from the heap and stay in the process once freed.
// A trimmed heap keeps only a little free at its top (glibc keeps 128 KiB in
// each thread's heap). Set once per process.
void return_large_blocks_to_the_system();

class HeapTrim {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Clock = std::chrono::steady_clock;

  // The trim runs on the first of `executors` and shrinks each one's heap.
  explicit HeapTrim(std::vector<Executor> executors);
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

  // Memory was freed: schedules a trim on the first executor unless one is
  // scheduled.
  void note_release();
  // No trim is scheduled from now on.
  void stop();
  // Ends a scheduled wait; on the first executor.
  void cancel_wait();
  // Drops the timer, once the executors no longer run.
  void destroy_timer();

 private:
  void arm(Clock::time_point first);

  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;
  std::vector<Executor> executors_;
  std::optional<Timer> timer_;
  // The time of the latest release, as a count of the clock's ticks.
  std::atomic<std::int64_t> last_release_{0};
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace mirbex::http::detail
