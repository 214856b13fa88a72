// The relay link's running loop: one pass looks at the commands, the
// reader's messages, the relay's pings and pongs and the timers, and a pass
// that found nothing waits for any of them.

#include <boost/asio/this_coro.hpp>
#include <map>
#include <vector>

#include "link_parts.hpp"
#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/together.hpp"

namespace mirbex::tunnel::link_parts {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A request that the relay has yet to answer: where its outcome goes, and the time at which the
// loop gives up on it.
struct PendingRequest {
  common::async::Oneshot<RequestOutcome>::Sender reply;
  Clock::time_point deadline;
};

}  // namespace

// Owns an authenticated connection until its end. The reader coroutine passes messages through a
// one-place inbox to serve(), which does all the other work: it alone changes the pending
// requests, seals and opens, and writes. These members therefore need no lock; the shared Heard is
// the part that the WebSocket callback writes. Whatever ends the link becomes a LinkEnd, and
// finish() settles all that is still open.
class Running {
 public:
  // The clock is taken from the member timings_, so timings_ must stay declared before clock_.
  Running(std::unique_ptr<http::WebSocketConnection> ws, Transport transport, LinkTimings timings,
          std::shared_ptr<Heard> heard, common::async::Channel<Command>::Receiver commands,
          common::async::Channel<LinkEvent>::Sender events, common::async::Oneshot<LinkClosed>::Sender report,
          std::shared_ptr<common::async::Event> ended)
      : ended_(std::move(ended)),
        ws_(std::move(ws)),
        transport_(std::move(transport)),
        timings_(timings),
        clock_(timings_.clock),
        heard_(std::move(heard)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        report_(std::move(report)) {}

  // A link task that was aborted ends here too.
  ~Running() { ended_->set(); }

  // Static and given a shared pointer, so that the object lives as long as the coroutine that uses
  // it. The inbox must be in place before serve() first looks at it.
  static asio::awaitable<void> run(std::shared_ptr<Running> self) {
    auto [inbox_tx, inbox_rx] = common::async::Channel<ReadItem>::make(1);
    self->inbox_ = std::move(inbox_rx);
    auto reading = read_loop(self, std::move(inbox_tx));
    auto serving = self->serve();
    co_await common::async::alongside(std::move(serving), std::move(reading));
  }

 private:
  // Reads one message at a time into the loop's inbox (which holds one), so
  // that a loop that stops taking them stops the reading too.
  static asio::awaitable<void> read_loop(std::shared_ptr<Running> self,
                                         common::async::Channel<ReadItem>::Sender inbox) {
    ReadItem item;
    bool queued = true;
    for (;;) {
      item = co_await self->ws_->read();
      // Noted before the item is moved into the queue, after which it can no longer be asked.
      const bool ended = !item.has_value();
      queued = co_await inbox.send(std::move(item));
      // A read failure is queued first and then ends the reading, so the loop learns the reason. A
      // queue that takes nothing more means that the loop has gone.
      if (!queued || ended) break;
    }
    // The loop decides the end: it reads what was queued before it sees
    // the inbox's end.
  }

  // A ping or pong from the relay counts as hearing from it.
  void note_heard() {
    const auto at = heard_->at.load();
    // The lowest value is the mark for nothing heard yet, not a time.
    if (at == std::numeric_limits<Clock::rep>::min()) return;
    const Clock::time_point when{Clock::duration(at)};
    // The time moves forward only: a message may have come after the ping noted here.
    if (when > last_received_) last_received_ = when;
  }

  // The next value of `rx` into `out`, or an empty one once its senders
  // are gone (every handle: the link closes; the reader: it dropped). False
  // when there is none yet.
  template <class T>
  static bool take_or_end(typename common::async::Channel<T>::Receiver& rx, std::optional<T>& out) {
    // Waiting values are taken before the end is looked at, so what was queued before the senders
    // went is still handled.
    if (auto value = rx.try_recv()) {
      out = std::move(value);
      return true;
    }
    if (!rx.ended()) return false;
    out.reset();
    return true;
  }

  // One pass looks at every source without waiting (the epochs first, so
  // that what comes after a look wakes the wait) and handles what is
  // there; a pass that found nothing waits for any source to move on.
  asio::awaitable<void> serve() {
    using TrySend = common::async::Channel<LinkEvent>::Sender::TrySend;
    started_ = clock_->now();
    // Both timers count from the start of the loop, so neither a ping nor the silence limit is due
    // at once.
    last_sent_ = last_received_ = started_;
    common::async::Alarm due(clock_);
    std::optional<LinkEnd> end;
    bool commands_first = false;
    while (!end) {
      const auto commands_seen = commands_.waits().epoch();
      const auto inbox_seen = inbox_.waits().epoch();
      const auto room_seen = events_.waits().epoch();
      const auto heard_seen = heard_->wake.waits().epoch();
      note_heard();
      // A ping or pong only moves the silence limit on (at the next pass).
      bool handled = heard_->wake.try_take();
      // The parked event goes first, before another message could produce a newer one.
      if (parked_) {
        // A copy is offered because try_send takes its argument away; with the queue still full
        // the original has to stay parked.
        LinkEvent copy = *parked_;
        if (events_.try_send(std::move(copy)) != TrySend::Full) {
          parked_.reset();  // sent, or the queue is closed and drops it
          handled = true;
        }
      }
      // Alternate which source is looked at first, so that neither starves;
      // the reader's messages wait while an event is parked.
      commands_first = !commands_first;
      for (int turn = 0; turn < 2 && !end; ++turn) {
        // With commands first, turn 0 takes a command and turn 1 a message; otherwise the other
        // way round. A pass handles at most one of each.
        if ((turn == 0) == commands_first) {
          std::optional<Command> cmd;
          if (!take_or_end<Command>(commands_, cmd)) continue;
          end = on_command(std::move(cmd));
          // The writes go out before the next source is looked at, so a message handled after a
          // command finds its request already sent.
          if (!end) end = co_await flush_writes();
        } else {
          if (parked_) continue;
          std::optional<ReadItem> item;
          if (!take_or_end<ReadItem>(inbox_, item)) continue;
          // The inbox ended without a failure in it, so there is no close to classify.
          if (!item) {
            end = LinkEnd{LinkEnd::Kind::Dropped};
          } else {
            end = on_message(std::move(*item));
            if (!end) end = co_await flush_writes();
          }
        }
        handled = true;
      }
      // Timers are looked at when the pass found nothing else, so waiting commands and messages go
      // ahead of them. The clock is asked as well as the alarm, in case the time passed before the
      // alarm was set.
      if (!handled && !end && (due.rang() || clock_->now() >= next_due())) {
        end = co_await on_timer();
        due.clear();
        handled = true;
      }
      // Acted on after the sources, when the writes of earlier commands are already out.
      if (closing_ && !end) {
        co_await close_locally();
        end = LinkEnd{LinkEnd::Kind::Local};
      }
      // Something was handled, so there may be more: look again before waiting.
      if (handled || end) continue;
      // Set anew before each wait, because writes, messages and new requests move the next due
      // time.
      due.set(co_await asio::this_coro::executor, next_due());
      // The room for the parked event, or the next message of the reader.
      auto& second = parked_ ? events_.waits() : inbox_.waits();
      (void)co_await common::async::wait_any(commands_.waits(), commands_seen, second,
                                             parked_ ? room_seen : inbox_seen, heard_->wake.waits(),
                                             heard_seen, due.waits(), due.seen());
    }
    // The loop is left only with an end set, so this access has a value.
    finish(*end);
  }

  // The earliest of the next ping, the silence limit and the request deadlines. With a last write
  // at 100 s and ping_after 20 s, a last message at 95 s and silence 50 s, and one request due at
  // 112 s, it is the least of 120, 145 and 112, so 112 s.
  Clock::time_point next_due() const {
    auto due = std::min(last_sent_ + timings_.ping_after, last_received_ + timings_.silence);
    for (const auto& [rid, p] : pending_) due = std::min(due, p.deadline);
    return due;
  }

  // An empty result keeps the link going; a returned end stops the loop.
  std::optional<LinkEnd> on_message(ReadItem item) {
    using K = LinkEnd::Kind;
    if (!item) {
      if (item.error().kind == http::WebSocketError::Kind::Closed)
        return classify_close(CloseFrame{item.error().close_code, item.error().close_reason});
      if (item.error().kind == http::WebSocketError::Kind::TooBig) return LinkEnd{K::ProtocolError};
      return LinkEnd{K::Dropped};
    }
    // Any message counts as hearing from the relay, before its content is looked at.
    last_received_ = clock_->now();
    const auto& m = *item;
    if (!m.binary) return LinkEnd{K::ProtocolError};
    if (m.data.empty() || m.data.size() > kMaxLinkFrame) return LinkEnd{K::ProtocolError};
    const auto body = bytes_of(m.data).subspan(1);
    switch (static_cast<std::uint8_t>(m.data[0])) {
      case kFrameCtl:
        return on_control(body);
      case kFrameData: {
        // The body starts with a channel number of four bytes. Exactly four are allowed and give
        // an event with empty data.
        if (body.size() < 4) return LinkEnd{K::ProtocolError};
        // The highest byte comes first: 0, 0, 1, 2 gives 1 * 256 + 2 = 258. on_command writes the
        // number the same way.
        const std::uint32_t channel = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                                      (std::uint32_t{body[2]} << 8) | body[3];
        // Channel 0 is passed over without an event, and the link goes on.
        if (channel == 0) return std::nullopt;
        deliver(link_event::Data{channel, std::vector<std::uint8_t>(body.begin() + 4, body.end())});
        return std::nullopt;
      }
      // An auth frame lands here too; after authentication it ends the link.
      default:
        return LinkEnd{K::ProtocolError};
    }
  }

  // Opens the sealed body and sorts the message: answers go to their waiting request, events to
  // the caller's queue. A body that does not open or parse ends the link, while a refused request
  // does not.
  std::optional<LinkEnd> on_control(std::span<const std::uint8_t> sealed) {
    using K = LinkEnd::Kind;
    auto opened = transport_.open(sealed);
    if (!opened) return LinkEnd{K::ProtocolError};
    auto inbound = ctl::parse_inbound(*opened);
    if (!inbound) return LinkEnd{K::ProtocolError};
    if (auto* ok = std::get_if<inbound::Ok>(&*inbound)) {
      answer(ok->rid, RequestOutcome(std::move(ok->rest)));
    } else if (auto* err = std::get_if<inbound::Err>(&*inbound)) {
      RequestError refused{RequestError::Kind::Refused, parse_err_code(err->code), std::nullopt};
      // Caps the relay's wait at kMaxRetryMs, 24 hours: 100'000'000 ms becomes 86'400'000.
      if (err->retry_ms) refused.retry_ms = std::min(*err->retry_ms, kMaxRetryMs);
      answer(err->rid, std::unexpected(refused));
    } else if (auto* opened_channel = std::get_if<inbound::ChannelOpened>(&*inbound)) {
      deliver(
          link_event::ChannelOpened{opened_channel->channel, opened_channel->device, opened_channel->mode});
    } else if (auto* closed = std::get_if<inbound::ChannelClosed>(&*inbound)) {
      deliver(link_event::ChannelClosed{closed->channel, parse_closed_reason(closed->reason)});
    } else if (auto* invalid = std::get_if<inbound::PushTokenInvalid>(&*inbound)) {
      deliver(link_event::PushTokenInvalid{invalid->device});
    } else if (auto* bye = std::get_if<inbound::Bye>(&*inbound)) {
      // A bye does not end the link by itself. Its wait is kept for the report in finish(), and a
      // later bye without one leaves the earlier value.
      if (bye->retry_ms) retry_ms_ = bye->retry_ms;
    }
    return std::nullopt;
  }

  void answer(std::uint32_t rid, RequestOutcome outcome) {
    auto it = pending_.find(rid);
    // An answer may come after its request timed out and was removed; it is dropped.
    if (it == pending_.end()) return;
    it->second.reply.send(std::move(outcome));
    pending_.erase(it);
  }

  void deliver(LinkEvent event) {
    using TrySend = common::async::Channel<LinkEvent>::Sender::TrySend;
    // The event is passed as a copy so that it can still be parked. One place is enough, because
    // no message is taken while an event is parked and a message gives at most one event. A closed
    // queue drops the event.
    if (events_.try_send(event) == TrySend::Full) parked_ = std::move(event);
  }

  // Commands queue their writes; they are made after the step.
  std::optional<LinkEnd> on_command(std::optional<Command> cmd) {
    // No command means that the last handle is gone, which closes the link just as an explicit
    // close does.
    if (!cmd) {
      closing_ = true;
      return std::nullopt;
    }
    if (auto* request = std::get_if<command::Request>(&*cmd)) {
      // Refusing here bounds the pending map, and the search for a free number below relies on
      // that to end.
      if (pending_.size() >= kMaxPending) {
        request->reply.send(std::unexpected(RequestError{RequestError::Kind::Busy}));
        return std::nullopt;
      }
      std::uint32_t rid = next_rid_;
      do {
        // next_rid_ holds the number used last, so the first request gets 2, after the hello's 1.
        // At 4'294'967'295 it goes on with 0, and numbers still awaiting an answer are skipped.
        rid = rid == std::numeric_limits<std::uint32_t>::max() ? 0 : rid + 1;
      } while (pending_.contains(rid));
      next_rid_ = rid;
      // Built here because the text contains the number just chosen.
      std::string text = request->build(rid);
      // Refused before it is entered as pending, so there is nothing to take back; the number is
      // simply used up.
      if (text.size() >= kMaxCtlText) {
        common::log_event(*logger(), spdlog::level::err, "a control message does not fit one frame; not sent",
                          {{"bytes", text.size()}});
        request->reply.send(std::unexpected(RequestError{RequestError::Kind::TooLarge}));
        return std::nullopt;
      }
      // Entered before the write. If the write fails, finish() finds the request here and answers
      // Offline.
      pending_.emplace(rid, PendingRequest{std::move(request->reply), clock_->now() + request->limit});
      writes_.push_back(Write{Write::Kind::Ctl, std::move(text), {}});
    } else if (auto* data = std::get_if<command::SendData>(&*cmd)) {
      if (data->payload.size() > kMaxDataPayload) {
        common::log_event(*logger(), spdlog::level::err, "a frame is too long; not sent",
                          {{"channel", data->channel}, {"bytes", data->payload.size()}});
        data->reply.send(std::unexpected(RequestError{RequestError::Kind::TooLarge}));
        return std::nullopt;
      }
      std::string f;
      f.reserve(5 + data->payload.size());
      f.push_back(static_cast<char>(kFrameData));
      // Channel 258 becomes the bytes 0, 0, 1, 2, the highest first, as on_message reads them.
      for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(data->channel >> shift));
      f.append(reinterpret_cast<const char*>(data->payload.data()), data->payload.size());
      // The reply travels with the write, so the sender is answered once the frame is out.
      writes_.push_back(Write{Write::Kind::Frame, std::move(f), std::move(data->reply)});
    } else if (auto* close_channel = std::get_if<command::CloseChannel>(&*cmd)) {
      writes_.push_back(
          Write{Write::Kind::Ctl, ctl::channel_close(close_channel->channel, close_channel->reason), {}});
    } else {
      closing_ = true;
    }
    return std::nullopt;
  }

  // A write waiting its turn. For Ctl the bytes are the plain text, sealed when written; for Frame
  // they are the complete frame; for Ping they stay empty. The reply is filled for Frame alone.
  struct Write {
    enum class Kind { Ctl, Frame, Ping };
    Kind kind;
    std::string bytes;
    common::async::Oneshot<std::expected<void, RequestError>>::Sender reply;
  };

  // Writes the queue in order and stops at the first failure, which ends the link as Dropped. A
  // frame that was not written gets no answer, and send_data turns that into Offline.
  asio::awaitable<std::optional<LinkEnd>> flush_writes() {
    while (!writes_.empty()) {
      Write w = std::move(writes_.front());
      writes_.erase(writes_.begin());
      std::expected<void, http::WebSocketError> wrote;
      if (w.kind == Write::Kind::Ping) {
        std::string empty;
        wrote = co_await ws_->ping(std::move(empty));
      } else if (w.kind == Write::Kind::Ctl) {
        // Sealed right before the write, so messages are sealed in the order in which the relay
        // receives them.
        auto sealed = transport_.seal(bytes_of(w.bytes));
        if (!sealed) {
          failed_write_ = true;
          break;
        }
        std::string sealed_frame = frame(kFrameCtl, *sealed);
        wrote = co_await ws_->write_binary(std::move(sealed_frame));
      } else {
        wrote = co_await ws_->write_binary(std::move(w.bytes));
      }
      if (!wrote) {
        failed_write_ = true;
        break;
      }
      // Any successful write puts off the next ping, not just a ping.
      last_sent_ = clock_->now();
      if (w.kind == Write::Kind::Frame) w.reply.send(std::expected<void, RequestError>{});
    }
    std::optional<LinkEnd> end;
    if (failed_write_) end = LinkEnd{LinkEnd::Kind::Dropped};
    co_return end;
  }

  asio::awaitable<std::optional<LinkEnd>> on_timer() {
    // A pong may have come since the pass began, and must count before the silence is judged.
    note_heard();
    const auto now = clock_->now();
    // Checked first: on a silent link neither timeouts nor a ping matter, and finish() answers the
    // open requests.
    if (now >= last_received_ + timings_.silence) {
      std::optional<LinkEnd> silent = LinkEnd{LinkEnd::Kind::Dropped};
      co_return silent;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        it->second.reply.send(std::unexpected(RequestError{RequestError::Kind::Timeout}));
        // erase returns the next entry; advancing the erased iterator would be invalid.
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    // Sent when nothing was written for ping_after. The relay's pong comes back through Heard and
    // moves the silence limit on.
    if (now >= last_sent_ + timings_.ping_after) writes_.push_back(Write{Write::Kind::Ping, {}, {}});
    std::optional<LinkEnd> end;
    end = co_await flush_writes();
    co_return end;
  }

  asio::awaitable<void> close_locally() {
    std::string no_reason;
    (void)co_await ws_->close(1000, std::move(no_reason));
  }

  // Settles everything that others wait for: the report, the open requests and the end event. The
  // event comes last, so whoever wakes from closed() finds the report sent and the command queue
  // closed.
  void finish(const LinkEnd& end) {
    const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_);
    const std::string shown(link_end_name(end));
    common::log_event(
        *logger(), end.kind == LinkEnd::Kind::ProtocolError ? spdlog::level::warn : spdlog::level::info,
        "the connection to the relay ended", {{"end", shown}, {"lifetime_ms", lifetime.count()}});
    report_.send(LinkClosed{retry_ms_, end, lifetime});
    // These requests may have reached the relay, but no answer can come any more.
    for (auto& [rid, p] : pending_) p.reply.send(std::unexpected(RequestError{RequestError::Kind::Offline}));
    pending_.clear();
    parked_.reset();
    // Later commands fail at the handle; closed() completes.
    commands_.close();
    ended_->set();
  }

  std::shared_ptr<common::async::Event> ended_;
  std::unique_ptr<http::WebSocketConnection> ws_;
  Transport transport_;
  LinkTimings timings_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<Heard> heard_;
  common::async::Channel<Command>::Receiver commands_;
  common::async::Channel<LinkEvent>::Sender events_;
  common::async::Oneshot<LinkClosed>::Sender report_;
  // Filled by run(), not by the constructor.
  common::async::Channel<ReadItem>::Receiver inbox_;
  std::map<std::uint32_t, PendingRequest> pending_;
  std::vector<Write> writes_;
  // An event that found the queue full; while it is set, the reader's messages wait.
  std::optional<LinkEvent> parked_;
  std::optional<std::uint64_t> retry_ms_;
  std::uint32_t next_rid_ = 1;
  bool closing_ = false;
  // Stays set once a write or a sealing failed; the connection is not used for writing after that.
  bool failed_write_ = false;
  Clock::time_point started_{};
  Clock::time_point last_sent_{};
  // The later of the last message and the last ping or pong noted; the silence limit counts from
  // here.
  Clock::time_point last_received_{};
};

std::shared_ptr<Running> make_running(std::unique_ptr<http::WebSocketConnection> ws, Transport transport,
                                      LinkTimings timings, std::shared_ptr<Heard> heard,
                                      common::async::Channel<Command>::Receiver commands,
                                      common::async::Channel<LinkEvent>::Sender events,
                                      common::async::Oneshot<LinkClosed>::Sender report,
                                      std::shared_ptr<common::async::Event> ended) {
  return std::make_shared<Running>(std::move(ws), std::move(transport), timings, std::move(heard),
                                   std::move(commands), std::move(events), std::move(report),
                                   std::move(ended));
}

asio::awaitable<void> run(std::shared_ptr<Running> running) { co_await Running::run(std::move(running)); }

}  // namespace mirbex::tunnel::link_parts
