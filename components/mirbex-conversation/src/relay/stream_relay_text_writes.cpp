// The stream relay's writes behind the stream: the open text segment's row
// (one write at a time and the newest text only; the segment's close
// settles with the writer before its own final write) and the turn's tips
// (each stored unless the next event or the turn's end takes it first).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

// What a writer behind the stream shares with the relay that hands it its
// work. Each write waits `window_length` first; the relay taking the work
// over cuts that wait short.
struct WriterBehind {
  WriterBehind(const asio::any_io_executor& executor, std::chrono::milliseconds length)
      : window_length(length), window(executor) {}

  std::mutex mutex;
  bool running = false;
  bool writing = false;  // a write of the writer's is in progress
  common::async::WaitSet idle;
  std::chrono::milliseconds window_length;
  // Touched only where the relay runs: the writer's strand runs over the
  // relay's, and the take-over is the relay's.
  asio::steady_timer window;

  // Waits the window out; false when the relay's run ended without taking
  // the work over and stopped the writer.
  asio::awaitable<bool> wait_window() {
    window.expires_after(window_length);
    (void)co_await window.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
  }
  void begin_write() { writing = true; }
  void end_write() {
    {
      std::lock_guard lock(mutex);
      writing = false;
    }
    idle.notify_all();
  }
  // The relay's side: waits until no write of the writer's is in progress.
  asio::awaitable<void> settle() {
    for (;;) {
      const auto seen = idle.epoch();
      {
        std::lock_guard lock(mutex);
        if (!running || !writing) co_return;
      }
      co_await idle.wait(seen);
    }
  }
};

// However a writer ends, whoever waits for it is let go.
struct WriterEnding {
  WriterBehind& writes;
  ~WriterEnding() {
    {
      std::lock_guard lock(writes.mutex);
      writes.running = false;
    }
    writes.idle.notify_all();
  }
};

// The open text segment's row, written behind the stream: the relay hands
// over the text so far and goes on at once. One write runs at a time, and a
// newer text replaces one still waiting, so a burst of deltas costs a few
// writes instead of holding the stream for a write every kFlushEvery deltas.
// The rows are those the relay would write itself: inserted once, then
// updated with the whole text. The close of the segment takes over.
struct TextWriteBehind : WriterBehind {
  using WriterBehind::WriterBehind;
  TextSegmentState segment;  // what the writer knows of the segment (stored or not)
  std::optional<std::string> pending;
  bool closed = false;  // the segment's close took over: the writer writes nothing more
};

// The turn's tips not stored yet, in their order. The relay goes on at once
// after a tip; the writer stores it once the window passes, unless the relay
// took it first (before the next event it handles, or into the transaction
// of the turn's end), so a tip right before the end costs no commit of its
// own, and one before a long tool run is stored all the same.
struct TipWritesBehind : WriterBehind {
  using WriterBehind::WriterBehind;
  std::vector<db::MessageRow> pending;
};

namespace {

asio::awaitable<void> write_text_behind(std::shared_ptr<TextWriteBehind> writes,
                                        StreamPersistenceAdapter persistence) {
  WriterEnding ending{*writes};
  for (;;) {
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending) break;
    }
    // Nothing suspends between the look above and this wait, so a close
    // either took the text before it or cancels the wait.
    const bool window_open = co_await writes->wait_window();
    if (!window_open) break;
    TextSegmentState segment;
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending || writes->closed) break;
      segment = writes->segment;
      segment.content = std::move(*writes->pending);
      writes->pending.reset();
      writes->begin_write();
    }
    co_await persistence.flush_text_segment(segment);
    {
      std::lock_guard lock(writes->mutex);
      writes->segment.stored = segment.stored;
    }
    writes->end_write();
  }
}

// Stores `rows` one after the other and announces each stored one.
asio::awaitable<void> store_tip_rows(std::vector<db::MessageRow> rows,
                                     const StreamPersistenceAdapter& persistence,
                                     ConversationRuntimeStateService* state) {
  for (auto& row : rows) {
    auto stored = co_await persistence.persist_tip_row(std::move(row));
    if (stored && state != nullptr)
      state->events().publish(persistence.conversation_id(), event::MessageUpserted{std::move(*stored)});
  }
}

asio::awaitable<void> write_tips_behind(std::shared_ptr<TipWritesBehind> writes,
                                        StreamPersistenceAdapter persistence,
                                        std::shared_ptr<ConversationRuntimeStateService> state) {
  WriterEnding ending{*writes};
  for (;;) {
    {
      std::lock_guard lock(writes->mutex);
      if (writes->pending.empty()) break;
    }
    const bool window_open = co_await writes->wait_window();
    if (!window_open) break;
    std::vector<db::MessageRow> rows;
    {
      std::lock_guard lock(writes->mutex);
      if (writes->pending.empty()) break;
      rows = std::exchange(writes->pending, {});
      writes->begin_write();
    }
    co_await store_tip_rows(std::move(rows), persistence, state.get());
    writes->end_write();
  }
}

}  // namespace

// Hands the open segment's text so far to its writer behind the stream,
// which runs on `executor` (the relay's).
void StreamRelay::Run::flush_behind(const TextSegmentState& segment, const asio::any_io_executor& executor) {
  if (!text_writes) {
    text_writes = std::make_shared<TextWriteBehind>(executor, relay.write_window_);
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
  co_await writes->settle();
  std::lock_guard lock(writes->mutex);
  co_return writes->segment.stored;
}

// Keeps the tip's row (made now: its place in the history) for the writer
// behind the stream, which runs on `executor` (the relay's).
void StreamRelay::Run::hold_tip(const ev::TipsEventData& tip, const asio::any_io_executor& executor) {
  if (!tip_writes) tip_writes = std::make_shared<TipWritesBehind>(executor, relay.write_window_);
  bool start = false;
  {
    std::lock_guard lock(tip_writes->mutex);
    tip_writes->pending.push_back(relay.persistence_.tip_row(tip));
    start = !std::exchange(tip_writes->running, true);
  }
  if (start) {
    tip_writer = common::async::spawn(
        executor, write_tips_behind(tip_writes, relay.persistence_, relay.runtime_state_), "relay-tip-write");
  }
}

// The tips the writer has not taken, taken from it, once a write of its in
// progress (whose rows were announced before those) is done.
asio::awaitable<std::vector<db::MessageRow>> StreamRelay::Run::take_held_tips() {
  if (!tip_writes) co_return std::vector<db::MessageRow>{};
  std::vector<db::MessageRow> rows;
  {
    std::lock_guard lock(tip_writes->mutex);
    rows = std::exchange(tip_writes->pending, {});
  }
  tip_writes->window.cancel();
  co_await tip_writes->settle();
  co_return rows;
}

asio::awaitable<void> StreamRelay::Run::store_tips(std::vector<db::MessageRow> rows) const {
  co_await store_tip_rows(std::move(rows), relay.persistence_, state());
}

asio::awaitable<void> StreamRelay::Run::store_held_tips() {
  auto rows = co_await take_held_tips();
  if (!rows.empty()) co_await store_tips(std::move(rows));
}

}  // namespace mirbex::conversation
