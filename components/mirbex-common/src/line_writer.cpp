#include "line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "async/thread_name.hpp"

namespace mirbex::common::detail {

struct LineWriter::State {
  State(int f, std::size_t cap, Notice n) : fd(f), capacity(cap), notice(std::move(n)) {}

  const int fd;
  const std::size_t capacity;
  const Notice notice;  // called on the writer thread only

  std::mutex mutex;
  std::condition_variable work;  // lines queued or closing
  std::condition_variable done;  // lines written or the thread ended
  std::deque<std::string> queue;
  std::uint64_t queued = 0;   // lines accepted so far
  std::uint64_t written = 0;  // of those, written or discarded
  std::uint64_t dropped_since_notice = 0;
  std::uint64_t dropped_total = 0;
  bool closing = false;
  bool ended = false;
  std::thread thread;
};

namespace {

// False when the output failed for good.
bool write_all(int fd, const std::string& text) {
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

void run(const std::shared_ptr<LineWriter::State>& s, const char* thread_name) {
  async::detail::name_this_thread(thread_name);
  bool broken = false;
  std::deque<std::string> batch;
  std::string text;
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [&] { return !s->queue.empty() || s->closing; });
    if (s->queue.empty()) break;  // closing, all written
    batch.swap(s->queue);
    const std::uint64_t dropped = std::exchange(s->dropped_since_notice, 0);
    lock.unlock();
    if (!broken) {
      text.clear();
      if (dropped > 0 && s->notice) {
        text += s->notice(dropped);
        text += '\n';
      }
      for (const auto& line : batch) text += line;
      broken = !write_all(s->fd, text);
    }
    const std::uint64_t count = batch.size();
    batch.clear();
    lock.lock();
    s->written += count;
    s->done.notify_all();
  }
  s->ended = true;
  s->done.notify_all();
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity, Notice notice, const char* thread_name)
    : state_(std::make_shared<State>(fd, capacity, std::move(notice))) {
  // The thread holds the state too: when it is left stuck in a write, the
  // state outlives this object.
  state_->thread = std::thread([s = state_, thread_name] { run(s, thread_name); });
}

LineWriter::~LineWriter() { close(std::chrono::seconds(1)); }

bool LineWriter::push(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing || state_->queue.size() >= state_->capacity) {
      ++state_->dropped_since_notice;
      ++state_->dropped_total;
      return false;
    }
    state_->queue.push_back(std::move(line));
    ++state_->queued;
  }
  state_->work.notify_one();
  return true;
}

bool LineWriter::push_always(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return false;
    state_->queue.push_back(std::move(line));
    ++state_->queued;
  }
  state_->work.notify_one();
  return true;
}

bool LineWriter::flush_within(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued;
  return state_->done.wait_for(lock, limit, [&] { return state_->written >= target || state_->ended; });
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

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

}  // namespace mirbex::common::detail
