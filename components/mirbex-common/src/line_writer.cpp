#include "mirbex/common/line_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "async/thread_name.hpp"

namespace mirbex::common {

namespace {

// Lines waiting for the writer: their bytes in one buffer, cut into runs of
// one tag.
struct QueuedLines {
  struct Run {
    std::int64_t tag;
    std::size_t end;  // offset in `bytes` just past the run
  };

  std::string bytes;
  std::vector<Run> runs;
  std::size_t lines = 0;

  void append(std::string_view line, std::int64_t tag, std::size_t count) {
    if (runs.empty() || runs.back().tag != tag) runs.push_back({tag, bytes.size()});
    bytes.append(line);
    runs.back().end = bytes.size();
    lines += count;
  }

  // Empties the buffers, keeping their room unless a burst made it large.
  void clear() {
    constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
    if (bytes.capacity() > kKeptBytes) {
      std::string().swap(bytes);
    } else {
      bytes.clear();
    }
    runs.clear();
    lines = 0;
  }
};

// False when the output failed for good.
bool write_all(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait until it takes more,
      // as a blocking write would; the queue drops lines meanwhile.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct LineWriter::State {
  State(Output o, std::size_t cap, Notice n, std::chrono::steady_clock::duration g, Idle i)
      : output(std::move(o)), capacity(cap), notice(std::move(n)), gather(g), idle(std::move(i)) {}

  const Output output;  // called on the writer thread only
  const std::size_t capacity;
  const Notice notice;                               // idem
  const std::chrono::steady_clock::duration gather;  // see run()
  const Idle idle;                                   // called on the writer thread only

  std::mutex mutex;
  std::condition_variable work;  // lines queued or closing
  std::condition_variable done;  // lines written or the thread ended
  QueuedLines queue;
  std::uint64_t queued = 0;   // lines accepted so far
  std::uint64_t written = 0;  // of those, written or discarded
  std::uint64_t dropped_since_notice = 0;
  std::uint64_t dropped_total = 0;
  bool sleeping = false;          // the writer waits for work: the next line wakes it
  bool gathering = false;         // the writer pauses after a write (see run())
  std::size_t flush_waiters = 0;  // callers of flush_within() waiting now
  bool urgent = false;            // a line queued by push_always() waits
  bool closing = false;
  bool ended = false;
  std::thread thread;

  // Under the mutex; false when the line was dropped.
  bool accept(std::string_view line, std::int64_t tag, bool always, bool& wake, std::size_t count = 1) {
    if (closing || (!always && queue.lines >= capacity)) {
      if (!always) {
        ++dropped_since_notice;
        ++dropped_total;
      }
      return false;
    }
    const std::size_t before = queue.lines;
    queue.append(line, tag, count);
    ++queued;
    // A sleeping writer is woken by the first line; a gathering one only
    // once the queue is half full, so that a burst is written before the
    // queue has to drop lines.
    wake = std::exchange(sleeping, false) ||
           (gathering && before < batch_bound() && queue.lines >= batch_bound());
    return true;
  }

  // The lines that end a gather pause early.
  std::size_t batch_bound() const { return std::max<std::size_t>(1, capacity / 2); }
};

namespace {

// The writer wakes for lines that are already on their way: woken, it must not
// take the CPU from the thread that logged, which is most often in the middle of
// answering somebody. A batch thread is not run ahead of the thread that woke it.
void yield_to_producers() {
#ifdef SCHED_BATCH
  const sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

void run(const std::shared_ptr<LineWriter::State>& s, const char* thread_name) {
  async::detail::name_this_thread(thread_name);
  yield_to_producers();
  bool broken = false;
  QueuedLines batch;
  // Whether the output was told it is idle since its last write, and when
  // it wants to be told again.
  bool told_idle = true;
  std::chrono::steady_clock::duration again{};
  const auto tell_idle = [&](std::unique_lock<std::mutex>& held, bool last) {
    if (std::exchange(told_idle, true) || broken || !s->idle) return;
    held.unlock();
    again = s->idle(last);
    held.lock();
  };
  std::unique_lock lock(s->mutex);
  for (;;) {
    // Without lines the writer sleeps until one comes: it never looks for
    // lines on a timer, so an idle or lightly logging server costs it no
    // wakes (unless its output asked to be told again). The line that wakes
    // it is written at once.
    while (s->queue.lines == 0 && !s->closing) {
      if (!told_idle) {
        tell_idle(lock, false);
        continue;  // lines may have come meanwhile
      }
      s->sleeping = true;
      if (again <= std::chrono::steady_clock::duration::zero()) {
        s->work.wait(lock);
      } else if (!s->work.wait_for(lock, std::exchange(again, {}),
                                   [&] { return s->queue.lines > 0 || s->closing; })) {
        s->sleeping = false;
        told_idle = false;
      }
    }
    s->sleeping = false;
    if (s->queue.lines == 0) break;  // closing, all written
    std::swap(batch, s->queue);
    s->urgent = false;
    const std::uint64_t dropped = std::exchange(s->dropped_since_notice, 0);
    lock.unlock();
    if (!broken && dropped > 0 && s->notice) {
      const std::string notice = s->notice(dropped) + '\n';
      broken = !s->output(batch.runs.front().tag, notice);
    }
    std::size_t begin = 0;
    for (const auto& run : batch.runs) {
      if (broken) break;
      broken = !s->output(run.tag, std::string_view(batch.bytes).substr(begin, run.end - begin));
      begin = run.end;
    }
    const std::uint64_t count = batch.lines;
    batch.clear();
    told_idle = false;
    lock.lock();
    s->written += count;
    s->done.notify_all();
    // Lines that come now gather for a moment and are written together: the
    // producers wake the writer once per busy spell, not once per line, and
    // a line waits at most the pause in memory. A line somebody waits for
    // (push_always), a flush, the close or a half-full queue ends the pause.
    s->gathering = true;
    s->work.wait_for(lock, s->gather, [&] {
      return s->closing || s->flush_waiters > 0 || s->urgent || s->queue.lines >= s->batch_bound();
    });
    s->gathering = false;
  }
  told_idle = false;
  tell_idle(lock, true);
  s->ended = true;
  s->done.notify_all();
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity, Notice notice, const char* thread_name)
    : LineWriter([fd](std::int64_t, std::string_view bytes) { return write_all(fd, bytes); }, capacity,
                 std::move(notice), thread_name) {}

LineWriter::LineWriter(Output output, std::size_t capacity, Notice notice, const char* thread_name,
                       std::chrono::steady_clock::duration gather, Idle idle)
    : state_(
          std::make_shared<State>(std::move(output), capacity, std::move(notice), gather, std::move(idle))) {
  // The thread holds the state too: when it is left stuck in a write, the
  // state outlives this object.
  state_->thread = std::thread([s = state_, thread_name] { run(s, thread_name); });
}

LineWriter::~LineWriter() { close(std::chrono::seconds(1)); }

bool LineWriter::write_to(int fd, std::string_view bytes) { return write_all(fd, bytes); }

bool LineWriter::push(std::string_view line, std::int64_t tag) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->accept(line, tag, false, wake)) return false;
  }
  if (wake) state_->work.notify_one();
  return true;
}

bool LineWriter::push_unwoken(std::string_view line, bool& wake_wanted, std::int64_t tag) {
  std::lock_guard lock(state_->mutex);
  return state_->accept(line, tag, false, wake_wanted);
}

bool LineWriter::push_many_unwoken(std::string_view lines, std::size_t count, bool& wake_wanted) {
  std::lock_guard lock(state_->mutex);
  return state_->accept(lines, 0, false, wake_wanted, count);
}

void LineWriter::wake() { state_->work.notify_one(); }

bool LineWriter::push_always(std::string_view line, std::int64_t tag) {
  {
    std::lock_guard lock(state_->mutex);
    bool wake = false;
    if (!state_->accept(line, tag, true, wake)) return false;
    state_->urgent = true;
  }
  state_->work.notify_one();  // asleep or gathering, the writer goes on
  return true;
}

bool LineWriter::flush_within(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued;
  ++state_->flush_waiters;
  state_->work.notify_one();
  const bool flushed =
      state_->done.wait_for(lock, limit, [&] { return state_->written >= target || state_->ended; });
  --state_->flush_waiters;
  return flushed;
}

void LineWriter::close(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->thread.joinable()) return;
  state_->closing = true;
  state_->work.notify_one();
  const bool ended = state_->done.wait_for(lock, limit, [&] { return state_->ended; });
  std::thread thread = std::move(state_->thread);
  lock.unlock();
  if (ended) {
    thread.join();
  } else {
    thread.detach();
  }
}

bool LineWriter::asleep() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeping;
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

}  // namespace mirbex::common
