// One session of the WeCom connection (connection_parts.hpp): the reads,
// the heartbeat, the writes of the lanes and the plugin's queue, and how
// the connection answers (a late answer asks for a sign of life, never a
// frame written again on it).

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/record_impl.hpp"
#include "plugins/wecom/connection_parts.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

using common::async::Clock;

namespace {

// ---- one session ----

struct SessionEvent {
  // A message read (or the read's end), a heartbeat tick, or the server's
  // stop notice (looked at by the session's next pass).
  enum class Kind { Message, Tick, Notice } kind = Kind::Message;
  std::expected<http::WebSocketMessage, http::WebSocketError> message;
};
using EventChannel = common::async::Channel<SessionEvent>;

// Reads the connection; one message waits in the channel until the session
// handled it, so a busy session reads nothing more. Each message read counts
// as a sign of life.
asio::awaitable<void> session_reader(http::WebSocketConnection* conn,
                                     std::shared_ptr<std::atomic<std::uint64_t>> heard,
                                     EventChannel::Sender events) {
  for (;;) {
    SessionEvent event;
    event.message = co_await conn->read();
    heard->fetch_add(1, std::memory_order_relaxed);
    const bool failed = !event.message.has_value();
    bool sent = false;
    sent = co_await events.send(std::move(event));
    if (failed || !sent) co_return;
  }
}

// A ping a full heartbeat period after the session began, and every period
// after that.
asio::awaitable<void> session_ticker(std::shared_ptr<Clock> clock, EventChannel::Sender events) {
  auto began = std::make_shared<bool>(true);
  std::function<asio::awaitable<void>()> tick = [began, events]() mutable -> asio::awaitable<void> {
    if (std::exchange(*began, false)) co_return;
    SessionEvent ping;
    ping.kind = SessionEvent::Kind::Tick;
    bool sent = false;
    sent = co_await events.send(std::move(ping));
    (void)sent;  // the session has ended
  };
  co_await common::async::run_periodic_async(kHeartbeatPeriod, std::move(tick), nullptr, std::move(clock));
}

// Wakes the session once the server's stop is noticed.
asio::awaitable<void> session_notice(std::shared_ptr<StopNotice> notice, EventChannel::Sender events) {
  co_await notice->given().wait();
  SessionEvent noticed;
  noticed.kind = SessionEvent::Kind::Notice;
  bool sent = false;
  sent = co_await events.send(std::move(noticed));
  (void)sent;  // the session has ended
}

// Whether a frame may be written now. From the stop's notice on, none:
// WeCom may answer however late, and a frame whose answer comes after the
// stop is written again by the next start (the stop waits for the answers
// of the frames written already, until the notice's end or, from the stop
// signal on, at most kStopAnswerWait). What will not be written is let go
// at once, so that nobody waits for it.
bool may_write(LoopState* state, std::chrono::steady_clock::time_point now) {
  const auto until = [&](std::chrono::steady_clock::duration within) {
    state->answers_until =
        state->answers_until ? std::min(*state->answers_until, now + within) : now + within;
  };
  if (!state->notice_seen && state->in.stop_notice) {
    if (const auto within = state->in.stop_notice->within()) {
      state->notice_seen = true;
      until(*within);
    }
  }
  const bool stopped = state->in.stop->is_set();
  if (stopped && !std::exchange(state->stop_seen, true)) until(kStopAnswerWait);
  if (!state->answers_until) return true;
  give_up_unwritten(&state->resends);
  return false;
}

// What one pass of the session found: an event, a frame to write, a sign
// of life to ask for, the connection taken as lost (its reason), or the
// stop. The reader's end (every sender gone) is an empty event.
struct Taken {
  std::optional<std::optional<SessionEvent>> event;
  std::optional<std::string> outbound;
  bool probe = false;
  std::optional<std::string> lost;
};

void earliest(std::optional<std::chrono::steady_clock::time_point>& due,
              std::chrono::steady_clock::time_point at) {
  if (!due || at < *due) due = at;
}

// How the connection answers: an answer overdue asks for a sign of life,
// and a connection that sends nothing at all after that is lost; one that
// lives but left a write unanswered past kAnswerLimit writes nothing more
// and is lost once its other writes are answered or as overdue. A late
// answer alone never ends a connection. Sets `taken` (a probe, the loss)
// and moves `due` to the next time this must be looked at.
void judge_liveness(LoopState* state, std::chrono::steady_clock::time_point now, Taken& taken,
                    std::optional<std::chrono::steady_clock::time_point>& due) {
  const Awaited awaited = answers_awaited(state->resends);
  const std::uint64_t heard = state->heard->load(std::memory_order_relaxed);
  if (state->probe && now >= state->probe->by) {
    if (heard == state->probe->heard) {
      wecom_logger()->warn("WeCom sent nothing at all with answers overdue, replacing the connection");
      taken.lost = "nothing received with answers overdue";
      return;
    }
    state->probe.reset();
    state->next_probe = now + kAnswerWait;
  }
  if (!awaited.oldest) {
    state->next_probe.reset();
  } else {
    const auto overdue_at = *awaited.oldest + kAnswerWait;
    const auto ask_at = state->next_probe ? std::max(*state->next_probe, overdue_at) : overdue_at;
    if (!state->probe && now >= ask_at) {
      state->probe = LoopState::Probe{.heard = heard, .by = now + kAnswerWait};
      taken.probe = true;
    } else if (!state->probe) {
      earliest(due, ask_at);
    }
    if (!state->retiring && now >= *awaited.oldest + kAnswerLimit) {
      wecom_logger()->warn(
          "WeCom answer not received in {} s on a live connection, replacing it once the others are in",
          kAnswerLimit.count());
      state->retiring = true;
    }
    if (!state->retiring) earliest(due, *awaited.oldest + kAnswerLimit);
  }
  if (state->probe) earliest(due, state->probe->by);
  if (state->retiring) {
    if (!awaited.youngest || now >= *awaited.youngest + kAnswerLimit) {
      taken.lost = "an answer not received in " + std::to_string(kAnswerLimit.count()) + " s";
      return;
    }
    earliest(due, *awaited.youngest + kAnswerLimit);
  }
}

// Looks at every source without waiting; when none has anything, waits for
// any of them to move on (wait_any: the side that loses throws nothing).
asio::awaitable<Taken> next_step(LoopState* state, EventChannel::Receiver* events, bool& outbound_open,
                                 common::async::Alarm& resend_due) {
  auto& outbound = state->in.outbound_rx;
  const auto& stop = state->in.stop;
  Taken taken;
  for (;;) {
    const auto events_seen = events->waits().epoch();
    const auto outbound_seen = outbound.waits().epoch();
    // Stopping: what was handed over is kept first. Too much held: some of
    // it is. (Waiting for each message's commit before the next frame would
    // make a burst one commit a message.)
    if (stop->is_set() && state->handed.pending() > 0) {
      co_await state->handed.drained();
      continue;
    }
    if (over_held_bound(state)) {
      co_await held_below_bound(state);
      continue;
    }
    const auto now = state->in.endpoint.clock->now();
    const bool writes = may_write(state, now);
    // Stopped: once the answers to the replies' last frames written are in,
    // or not in time.
    if (stop->is_set() && (!awaits_last_answers(state->resends) || now >= *state->answers_until)) break;
    LaneStep lanes;
    if (writes) {
      lanes = step_lanes(&state->resends, !state->retiring);
    } else if (stop->is_set()) {
      lanes.next_due = state->answers_until;
    }
    judge_liveness(state, now, taken, lanes.next_due);
    if (taken.lost || taken.probe) break;
    // A connection that lost an answer writes nothing more: the frames
    // queued meanwhile wait for the next one.
    const bool reads_queue = outbound_open && !state->retiring;
    if (auto event = events->try_recv()) {
      taken.event.emplace(std::move(event));
    } else if (events->ended()) {
      taken.event.emplace(std::nullopt);
    }
    if (lanes.text) {
      taken.outbound = std::move(lanes.text);
    } else if (reads_queue) {
      if (auto text = outbound.try_recv()) {
        if (writes) {
          taken.outbound = admit(&state->resends, std::move(*text));
        } else {
          not_written(&state->resends, std::move(*text));
        }
        // Held in its lane (or not written): looked at again at once.
        if (!taken.outbound && !taken.event) continue;
      } else if (outbound.ended()) {
        outbound_open = false;
      }
    }
    if (taken.event || taken.outbound) break;
    // (A source that cannot move any more is waited on as a set nobody
    // rings: the closed queue, the stop once it is set.)
    common::async::WaitSet closed;
    common::async::WaitSet stopped;
    auto& outbound_waits = reads_queue ? outbound.waits() : closed;
    auto& stop_waits = stop->is_set() ? stopped : stop->waits();
    if (!lanes.next_due) {
      resend_due.clear();
    } else {
      resend_due.set(co_await asio::this_coro::executor, *lanes.next_due);
    }
    (void)co_await common::async::wait_any(
        events->waits(), events_seen, outbound_waits, reads_queue ? outbound_seen : closed.epoch(),
        stop_waits, stop->is_set() ? stopped.epoch() : 0, resend_due.waits(), resend_due.seen());
  }
  co_return taken;
}

asio::awaitable<std::optional<SessionClose>> on_event(LoopState* state, http::WebSocketConnection* conn,
                                                      std::optional<SessionEvent> taken) {
  std::optional<SessionClose> end;
  if (!taken) {
    end = SessionClose{EndKind::Lost, "stream ended"};
    co_return end;
  }
  SessionEvent& event = *taken;
  if (event.kind == SessionEvent::Kind::Notice) co_return end;
  if (event.kind == SessionEvent::Kind::Tick) {
    PingFrame ping;
    ping.headers.req_id = generate_id("ping");
    std::expected<void, http::WebSocketError> written;
    std::string text = common::record::write_text(ping);
    written = co_await conn->write_text(std::move(text));
    if (!written) end = SessionClose{EndKind::Lost, "ping failed: " + ws_error_text(written.error())};
    co_return end;
  }
  if (!event.message) {
    const auto& error = event.message.error();
    if (error.kind == http::WebSocketError::Kind::Closed) {
      end = SessionClose{EndKind::Lost, "server closed connection"};
    } else if (error.kind == http::WebSocketError::Kind::ConnectionLost) {
      end = SessionClose{EndKind::Lost, "stream ended"};
    } else {
      end = SessionClose{EndKind::Lost, "read error: " + ws_error_text(error)};
    }
    co_return end;
  }
  if (event.message->binary) co_return end;
  std::optional<std::string> fatal;
  fatal = co_await handle_frame(state, std::move(event.message->data));
  if (fatal) end = SessionClose{EndKind::Fatal, std::move(*fatal)};
  co_return end;
}

asio::awaitable<void> session_main(LoopState* state, http::WebSocketConnection* conn,
                                   EventChannel::Receiver* events, std::shared_ptr<SessionClose> end,
                                   Subscribed subscribed) {
  bool outbound_open = true;
  carry_over(&state->resends);
  state->resends.subscribe_id = std::move(subscribed.req_id);
  state->probe.reset();
  state->next_probe.reset();
  state->retiring = false;
  common::async::Alarm resend_due(state->in.endpoint.clock);
  for (;;) {
    Taken taken;
    taken = co_await next_step(state, events, outbound_open, resend_due);
    if (taken.lost) {
      *end = {EndKind::Lost, std::move(*taken.lost)};
      co_return;
    }
    if (taken.probe) {
      // A ping: its pong, or anything else the connection sends, is the
      // sign of life.
      std::expected<void, http::WebSocketError> pinged;
      pinged = co_await conn->ping("alive?");
      if (!pinged) {
        *end = {EndKind::Lost, "ping failed: " + ws_error_text(pinged.error())};
        co_return;
      }
      continue;
    }
    if (!taken.event && !taken.outbound) {
      // Stopped.
      std::expected<void, http::WebSocketError> closed;
      closed = co_await conn->close(1000);
      (void)closed;
      end->kind = EndKind::Shutdown;
      co_return;
    }
    // The frame the lanes count as written goes out before the event is
    // handled: an answer read meanwhile is never taken for a frame not
    // written yet.
    if (taken.outbound) {
      std::expected<void, http::WebSocketError> written;
      std::string text = *taken.outbound;
      written = co_await conn->write_text(std::move(*taken.outbound));
      if (!written) {
        unwritten(&state->resends, text);
        *end = {EndKind::Lost, "write error: " + ws_error_text(written.error())};
        co_return;
      }
    }
    if (taken.event) {
      std::optional<SessionClose> ended;
      ended = co_await on_event(state, conn, std::move(*taken.event));
      if (ended) {
        *end = std::move(*ended);
        co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<SessionClose> run_session(LoopState* state, Connection conn, Subscribed subscribed) {
  auto clock = state->in.endpoint.clock;
  auto [events_tx, events_rx] = EventChannel::make(1);
  auto end = std::make_shared<SessionClose>();
  // The reader, the ticker and the notice's watch end with the session.
  auto heard = subscribed.heard;
  auto main = session_main(state, conn.get(), &events_rx, end, std::move(subscribed));
  auto reading = session_reader(conn.get(), std::move(heard), events_tx);
  auto with_reader = common::async::alongside(std::move(main), std::move(reading));
  if (state->in.stop_notice) {
    auto noticing = session_notice(state->in.stop_notice, events_tx);
    with_reader = common::async::alongside(std::move(with_reader), std::move(noticing));
  }
  auto ticking = session_ticker(clock, std::move(events_tx));
  co_await common::async::alongside(std::move(with_reader), std::move(ticking));
  co_return *end;
}

}  // namespace mirbex::channel::plugins::wecom
