// The stream relay's persistence driving for the open text segment: its row
// is written behind the stream, one write at a time and the newest text
// only, and the segment's close settles with the writer before its own
// final write.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

// The open text segment's row, written behind the stream: the relay hands
// over the text so far and goes on at once. One write runs at a time, and a
// newer text replaces one still waiting, so a burst of deltas costs a few
// writes instead of holding the stream for a write every kFlushEvery deltas.
// The rows are those the relay would write itself: inserted once, then
// updated with the whole text. Each write waits `window_length` first; the
// close of the segment cuts that wait short.
struct TextWriteBehind {
  TextWriteBehind(const asio::any_io_executor& executor, std::chrono::milliseconds length)
      : window_length(length), window(executor) {}

  std::mutex mutex;
  TextSegmentState segment;  // what the writer knows of the segment (stored or not)
  std::optional<std::string> pending;
  bool running = false;
  bool writing = false;  // a write of the writer's is in progress
  bool closed = false;   // the segment's close took over: the writer writes nothing more
  common::async::WaitSet idle;
  std::chrono::milliseconds window_length;
  // Touched only where the relay runs: the writer's strand runs over the
  // relay's, and the close is the relay's.
  asio::steady_timer window;
};

namespace {

asio::awaitable<void> write_text_behind(std::shared_ptr<TextWriteBehind> writes,
                                        StreamPersistenceAdapter persistence) {
  // However the writer ends, whoever waits for it is let go.
  struct Ending {
    TextWriteBehind& writes;
    ~Ending() {
      {
        std::lock_guard lock(writes.mutex);
        writes.running = false;
      }
      writes.idle.notify_all();
    }
  } ending{*writes};
  for (;;) {
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending) break;
    }
    // Nothing suspends between the look above and this wait, so a close
    // either took the text before it or cancels the wait.
    writes->window.expires_after(writes->window_length);
    (void)co_await writes->window.async_wait(asio::as_tuple(asio::use_awaitable));
    // The relay's run ended without closing the segment and stopped us.
    const auto stop = (co_await asio::this_coro::cancellation_state).cancelled();
    if (stop != asio::cancellation_type::none) break;
    TextSegmentState segment;
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending || writes->closed) break;
      segment = writes->segment;
      segment.content = std::move(*writes->pending);
      writes->pending.reset();
      writes->writing = true;
    }
    co_await persistence.flush_text_segment(segment);
    {
      std::lock_guard lock(writes->mutex);
      writes->segment.stored = segment.stored;
      writes->writing = false;
    }
    writes->idle.notify_all();
  }
}

}  // namespace

// Hands the open segment's text so far to its writer behind the stream,
// which runs on `executor` (the relay's).
void StreamRelay::Run::flush_behind(const TextSegmentState& segment, const asio::any_io_executor& executor) {
  if (!text_writes) {
    text_writes = std::make_shared<TextWriteBehind>(executor, relay.text_write_window_);
    text_writes->segment.msg_id = segment.msg_id;
    text_writes->segment.created_at = segment.created_at;
    text_writes->segment.stored = segment.stored;
  }
  bool start = false;
  {
    std::lock_guard lock(text_writes->mutex);
    text_writes->pending = segment.content;
    start = !std::exchange(text_writes->running, true);
  }
  if (start) {
    text_writer = common::async::spawn(executor, write_text_behind(text_writes, relay.persistence_),
                                       "relay-text-write");
  }
}

// Waits for the write behind the stream of the segment being closed, if
// one is in progress; true when its row was written. A text still waiting
// for the writer is dropped and the writer told to write nothing more (its
// wait is cut short, and it ends on its own): the close writes the whole
// text itself, without waiting for a writer that only waits.
asio::awaitable<bool> StreamRelay::Run::settle_text_writes() {
  auto writes = std::move(text_writes);
  if (!writes) co_return false;
  {
    std::lock_guard lock(writes->mutex);
    writes->pending.reset();
    writes->closed = true;
  }
  writes->window.cancel();
  bool stored = false;
  for (;;) {
    const auto seen = writes->idle.epoch();
    bool writing = false;
    {
      std::lock_guard lock(writes->mutex);
      writing = writes->running && writes->writing;
      stored = writes->segment.stored;
    }
    if (!writing) break;
    co_await writes->idle.wait(seen);
  }
  co_return stored;
}

}  // namespace mirbex::conversation
