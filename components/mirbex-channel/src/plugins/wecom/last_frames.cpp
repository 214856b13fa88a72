// The replies' closing frames their senders wait on, and the queueing of
// the plugin's frames (connection.hpp).

#include <algorithm>
#include <utility>

#include "plugins/wecom/connection.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

// Success means only that the text entered the task's queue, not that it was written or answered.
// A failed send becomes the connection error with kNotRunningText.
asio::awaitable<ChannelResult<void>> send_frame(OutboundSender tx, std::string text) {
  bool queued = false;
  queued = co_await tx.send(std::move(text));
  if (!queued) co_return std::unexpected(ChannelError::connection_failed(std::string(kNotRunningText)));
  co_return ChannelResult<void>{};
}

// Registers a frame under a new ticket before it is queued. The full text is kept as the key,
// because settle and pend are given the text and not the ticket.
std::uint64_t LastFrames::expect(const std::string& text, std::string message_id) {
  std::lock_guard hold(mutex_);
  const std::uint64_t ticket = ++next_;
  Entry entry{text, std::move(message_id), std::nullopt, false};
  // After abandon nobody will settle this entry, so it starts out ended and its waiter returns at
  // once instead of hanging.
  if (abandoned_) entry.end = End::TaskEnded;
  entries_.emplace(ticket, std::move(entry));
  // The oldest pending frames whose reply no longer waits go first.
  std::size_t pending = 0;
  for (const auto& [key, item] : entries_) pending += item.pending ? 1 : 0;
  for (auto it = entries_.begin(); pending > kKeptPending && it != entries_.end();) {
    // Both conditions are needed: a pending frame without an end is kept even above the limit,
    // since its outcome is still to come. With two frames too many and the oldest not ended, that
    // one is skipped and the next two ended ones are erased.
    if (it->second.pending && it->second.end) {
      it = entries_.erase(it);
      --pending;
    } else {
      ++it;
    }
  }
  return ticket;
}

// Ends the first entry with this text that has no end yet, so two equal frames are settled one per
// call, in ticket order. A text nobody registered is ignored. The entry itself stays until its
// waiter collects it.
void LastFrames::settle(const std::string& text, End end) {
  {
    std::lock_guard hold(mutex_);
    const auto it = std::ranges::find_if(
        entries_, [&text](const auto& item) { return !item.second.end && item.second.text == text; });
    if (it == entries_.end()) return;
    it->second.end = end;
  }
  changed_.notify_all();
}

void LastFrames::pend(const std::string& text) {
  {
    std::lock_guard hold(mutex_);
    const auto it = std::ranges::find_if(
        entries_, [&text](const auto& item) { return !item.second.end && item.second.text == text; });
    if (it == entries_.end() || it->second.pending) return;
    // Pending is not an end: the entry stays open, so a later settle with the same text still
    // finds it.
    it->second.pending = true;
  }
  changed_.notify_all();
}

void LastFrames::abandon() {
  {
    std::lock_guard hold(mutex_);
    abandoned_ = true;
    for (auto& [ticket, entry] : entries_) {
      // Outcomes already recorded but not yet collected are kept; only open entries become
      // TaskEnded.
      if (!entry.end) entry.end = End::TaskEnded;
    }
  }
  changed_.notify_all();
}

void LastFrames::forget(std::uint64_t ticket) {
  std::lock_guard hold(mutex_);
  // Erasing a ticket that wait_for already removed does nothing, so the caller need not know which
  // came first.
  entries_.erase(ticket);
}

asio::awaitable<LastFrames::End> LastFrames::wait_for(std::uint64_t ticket, bool until_pending) {
  for (;;) {
    // Read before the entry is looked at: a change between that look and the wait moves the epoch
    // on, so the wakeup is not missed. The lock is released before the wait.
    const auto seen = changed_.epoch();
    {
      std::lock_guard hold(mutex_);
      const auto it = entries_.find(ticket);
      if (it == entries_.end()) co_return End::TaskEnded;
      // Checked before pending, so a frame that was pended and then settled before the waiter woke
      // reports its real end. Collecting an end erases the entry, so it is handed out once.
      if (it->second.end) {
        const End end = *it->second.end;
        entries_.erase(it);
        co_return end;
      }
      if (until_pending && it->second.pending) co_return End::Pending;
    }
    co_await changed_.wait(seen);
  }
}

asio::awaitable<LastFrames::End> LastFrames::outcome(std::uint64_t ticket) {
  End end = End::TaskEnded;
  end = co_await wait_for(ticket, true);
  co_return end;
}

asio::awaitable<LastFrames::End> LastFrames::settled(const std::string& message_id) {
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard hold(mutex_);
    // Goes from the newest ticket back, so the latest pending frame of a message wins. Entries
    // that have ended meanwhile count too: their result was kept for this call.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second.pending && it->second.message_id == message_id) {
        ticket = it->first;
        break;
      }
    }
  }
  if (!ticket) co_return End::TaskEnded;
  End end = End::TaskEnded;
  // The entry is already pending, so waiting with true would return Pending at once instead of the
  // final end.
  end = co_await wait_for(*ticket, false);
  co_return end;
}

namespace {

// Taken is the one success. The error kinds differ because callers act on them: send_whole, for
// one, waits a second time only on edit_pending.
ChannelResult<void> last_frame_result(LastFrames::End end) {
  switch (end) {
    case LastFrames::End::Taken:
      break;
    case LastFrames::End::Refused:
      return std::unexpected(ChannelError::send_failed("WeCom refused the reply's closing frame"));
    case LastFrames::End::Later:
      return std::unexpected(ChannelError::send_failed("WeCom has not taken the reply's closing frame yet")
                                 .with_retries_spent());
    case LastFrames::End::TaskEnded:
      return std::unexpected(
          ChannelError::connection_failed(std::string(kNotRunningText)).with_retry_after(kServerFaultWait));
    case LastFrames::End::Pending:
      return std::unexpected(ChannelError::edit_pending(
          "WeCom has not taken the reply's closing frame yet; it is written again"));
  }
  return ChannelResult<void>{};
}

}  // namespace

// Registers, queues, then waits for the first outcome. `frames` must not be null here, and the
// coroutine's own shared_ptr keeps it alive for the guard's reference.
asio::awaitable<ChannelResult<void>> send_last_frame(OutboundSender tx, std::string text,
                                                     std::string message_id,
                                                     std::shared_ptr<LastFrames> frames) {
  // (A sender cancelled while it waits leaves nothing behind; a pending
  // frame stays for last_frame_settled.)
  struct Forget {
    LastFrames& frames;
    std::uint64_t ticket;
    bool keep = false;
    ~Forget() {
      if (!keep) frames.forget(ticket);
    }
  } forget{*frames, frames->expect(text, std::move(message_id))};
  ChannelResult<void> queued;
  // The entry exists before the frame can leave the queue, so even an immediate answer finds it.
  // If queueing fails, the guard removes the entry on return.
  queued = co_await send_frame(std::move(tx), std::move(text));
  if (!queued) co_return queued;
  LastFrames::End end = LastFrames::End::TaskEnded;
  end = co_await frames->outcome(forget.ticket);
  // Pending leaves the entry in place for last_frame_settled, which finds it by message id. After
  // any other end, wait_for has already erased it.
  forget.keep = end == LastFrames::End::Pending;
  co_return last_frame_result(end);
}

asio::awaitable<ChannelResult<void>> last_frame_settled(std::string message_id,
                                                        std::shared_ptr<LastFrames> frames) {
  if (!frames) co_return last_frame_result(LastFrames::End::TaskEnded);
  LastFrames::End end = LastFrames::End::TaskEnded;
  end = co_await frames->settled(message_id);
  co_return last_frame_result(end);
}

}  // namespace mirbex::channel::plugins::wecom
