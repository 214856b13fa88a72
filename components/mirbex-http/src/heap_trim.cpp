#include "heap_trim.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>

namespace mirbex::http::detail {

namespace {

// Freed blocks at least this large go back to the system at once.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTopPad = 16 * 1024;
// A block this large (below the mmap threshold) freed on a thread makes
// glibc trim the top of that thread's heap.
constexpr std::size_t kHeapNudge = 128 * 1024;

// malloc_trim gives back the free pages inside every heap, but the free top
// of a thread's own heap goes back only when a large block is freed there:
// this frees one on the calling thread. (The pointer is volatile so that the
// compiler keeps the pair.)
void shrink_thread_heap() {
  void* volatile block = std::malloc(kHeapNudge);
  std::free(block);
}

}  // namespace

void return_large_blocks_to_the_system() {
  static const bool done = [] {
    return mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 && mallopt(M_TOP_PAD, kTopPad) == 1;
  }();
  (void)done;
}

HeapTrim::HeapTrim(std::vector<Executor> executors)
    : executors_(std::move(executors)), timer_(std::in_place, executors_.front()) {}

void HeapTrim::note_release() {
  const auto now = Clock::now();
  last_release_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (stopped_.load() || scheduled_.exchange(true)) return;
  boost::asio::post(executors_.front(), [this, now] { arm(now); });
}

void HeapTrim::stop() { stopped_.store(true); }

void HeapTrim::cancel_wait() { timer_->cancel(); }

void HeapTrim::destroy_timer() { timer_.reset(); }

void HeapTrim::arm(Clock::time_point first) {
  if (stopped_.load()) {
    scheduled_.store(false);
    return;
  }
  const Clock::time_point last{Clock::duration(last_release_.load(std::memory_order_relaxed))};
  timer_->expires_at(std::min(last + kTrimQuiet, first + kTrimLatest));
  timer_->async_wait([this, first](const boost::system::error_code& ec) {
    if (ec || stopped_.load()) {
      scheduled_.store(false);
      return;
    }
    const auto now = Clock::now();
    const Clock::time_point latest{Clock::duration(last_release_.load(std::memory_order_relaxed))};
    if (now < latest + kTrimQuiet && now < first + kTrimLatest) {
      arm(first);
      return;
    }
    // Releases from now on schedule the next trim.
    scheduled_.store(false);
    for (const auto& executor : executors_) boost::asio::post(executor, shrink_thread_heap);
    malloc_trim(0);
  });
}

}  // namespace mirbex::http::detail
