#include "plugins/wecom/connection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/common/white_space.hpp"
#include "plugins/wecom/connection_parts.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

using common::async::Clock;
using common::async::Event;

void PendingReplies::set(const std::string& chat_key, std::string req_id) {
  std::lock_guard hold(mutex_);
  map_[chat_key] = std::move(req_id);
}

std::optional<std::string> PendingReplies::get(const std::string& chat_key) const {
  std::lock_guard hold(mutex_);
  auto it = map_.find(chat_key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ReplyHealth::refused(std::string reason) {
  std::lock_guard hold(mutex_);
  refusal_ = std::move(reason);
}

void ReplyHealth::taken() {
  std::function<void()> hook;
  {
    std::lock_guard hold(mutex_);
    if (!refusal_) return;
    refusal_.reset();
    hook = on_taken_again_;
  }
  wecom_logger()->info("WeCom takes replies again");
  if (hook) hook();
}

std::optional<std::string> ReplyHealth::refusal() const {
  std::lock_guard hold(mutex_);
  return refusal_;
}

void ReplyHealth::set_on_taken_again(std::function<void()> hook) {
  std::lock_guard hold(mutex_);
  on_taken_again_ = std::move(hook);
}

void ReplyHealth::reset() {
  std::lock_guard hold(mutex_);
  refusal_.reset();
}

void StopNotice::give(std::chrono::steady_clock::duration within) {
  {
    std::lock_guard hold(mutex_);
    within_ = within_ ? std::min(*within_, within) : within;
  }
  given_.set();
}

std::optional<std::chrono::steady_clock::duration> StopNotice::within() const {
  std::lock_guard hold(mutex_);
  return within_;
}

namespace {

std::string ws_error_text(const http::WebSocketError& error) {
  std::string text(http::to_string(error.kind));
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// ---- subscribing ----

struct SubscribeOutcome {
  std::optional<ChannelResult<void>> result;
};

asio::awaitable<void> read_subscribe_answer(http::WebSocketConnection* conn, std::string req_id,
                                            std::shared_ptr<SubscribeOutcome> out) {
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await conn->read();
    if (!message) {
      const auto kind = message.error().kind;
      if (kind == http::WebSocketError::Kind::Closed || kind == http::WebSocketError::Kind::ConnectionLost) {
        out->result = std::unexpected(ChannelError::connection_failed("WeCom closed during subscribe"));
      } else {
        out->result = std::unexpected(
            ChannelError::connection_failed("WeCom subscribe read error: " + ws_error_text(message.error())));
      }
      co_return;
    }
    if (message->binary) continue;
    auto frame = read_in_frame(message->data);
    if (!frame) continue;
    if (!frame->headers || frame->headers->req_id != req_id || !frame->errcode) continue;
    if (*frame->errcode == 0) {
      out->result = ChannelResult<void>{};
    } else {
      ChannelError error =
          ChannelError::invalid_config("WeCom subscribe rejected (errcode " +
                                       std::to_string(*frame->errcode) + "): " + frame->errmsg.value_or(""));
      out->result =
          std::unexpected(*frame->errcode == kCredentialsRefused ? std::move(error).with_credential_refused()
                                                                 : std::move(error));
    }
    co_return;
  }
}

}  // namespace

asio::awaitable<ChannelResult<Connection>> connect_and_subscribe(WecomEndpoint endpoint, std::string bot_id,
                                                                 std::string secret, Subscribed* subscribed) {
  http::WebSocketOptions options;
  options.max_message_size = kMaxFrameBytes;
  if (subscribed != nullptr && subscribed->heard) {
    options.on_control = [heard = subscribed->heard] { heard->fetch_add(1, std::memory_order_relaxed); };
  }
  std::expected<Connection, http::WebSocketError> connected;
  connected = co_await http::websocket_connect(endpoint.url, options);
  if (!connected) {
    co_return std::unexpected(
        ChannelError::connection_failed("WeCom WS connect failed: " + ws_error_text(connected.error())));
  }
  Connection conn = std::move(*connected);

  SubscribeFrame frame;
  frame.headers.req_id = generate_id("sub");
  if (subscribed != nullptr) subscribed->req_id = frame.headers.req_id;
  frame.body.bot_id = std::move(bot_id);
  frame.body.secret = std::move(secret);
  std::string text = common::record::write_text(frame);
  std::expected<void, http::WebSocketError> sent;
  sent = co_await conn->write_text(std::move(text));
  if (!sent) {
    co_return std::unexpected(
        ChannelError::connection_failed("WeCom subscribe send failed: " + ws_error_text(sent.error())));
  }

  auto outcome = std::make_shared<SubscribeOutcome>();
  auto clock = endpoint.clock ? endpoint.clock : common::async::steady_clock_source();
  bool answered = false;
  answered = co_await common::async::within(clock, kSubscribeTimeout,
                                            read_subscribe_answer(conn.get(), frame.headers.req_id, outcome));
  if (!answered || !outcome->result) {
    co_return std::unexpected(ChannelError::connection_failed("WeCom subscribe timed out"));
  }
  if (!*outcome->result) co_return std::unexpected(outcome->result->error());
  co_return std::move(conn);
}

namespace {

// ---- one session ----

enum class EndKind { Lost, Fatal, Shutdown };
struct SessionClose {
  EndKind kind = EndKind::Lost;
  std::string text;
};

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

struct LoopState {
  LoopInputs in;
  // The messages of the callbacks, kept (and queued) in order beside the
  // sessions: WeCom waits for no acknowledgement of a callback, so the
  // session reads on while the journal keeps what it handed over. Each
  // entry's text is the bytes it holds, given back once it is kept.
  AckLine handed;
  std::size_t held_bytes = 0;  // guarded by held_mutex
  std::mutex held_mutex;
  common::async::WaitSet held_changed;
  std::uint32_t consecutive_errors = 0;
  Resends resends;  // across the loop's connections
  // Of the session now: what the connection received (every message, ping
  // and pong), the sign of life asked for while an answer is overdue (the
  // count then, and when it must have moved), when the next may be asked
  // for, and whether the connection lost an answer (it writes nothing more
  // and is replaced once the answers of its other writes are in).
  struct Probe {
    std::uint64_t heard = 0;
    std::chrono::steady_clock::time_point by{};
  };
  std::shared_ptr<std::atomic<std::uint64_t>> heard = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<Probe> probe;
  std::optional<std::chrono::steady_clock::time_point> next_probe;
  bool retiring = false;
  // Once the stop is coming (its notice, or the stop signal itself): the
  // answers to the frames written are awaited until then, and no frame
  // goes whose answer would come later.
  std::optional<std::chrono::steady_clock::time_point> answers_until;
  bool notice_seen = false;
  bool stop_seen = false;
};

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

asio::awaitable<void> handle_msg_callback(LoopState* state, InFrame frame) {
  const std::string req_id = frame.headers && frame.headers->req_id ? *frame.headers->req_id : std::string();
  if (!frame.body) co_return;
  auto body = read_callback_body(*frame.body);
  if (!body) {
    wecom_logger()->warn("Failed to parse WeCom message callback body error={}", body.error());
    co_return;
  }
  // A callback that comes again carries its msgid, by which intake's
  // journal takes it in once.
  const std::string msgid = body->msgid.value_or("");
  const std::string key = chat_key(*body);
  const std::string user_id = body->from && body->from->userid ? *body->from->userid : std::string();
  if (common::is_blank(user_id)) {
    // Nobody to pair or authorise: refused, not answered.
    wecom_logger()->warn("WeCom callback without a sender refused msgid={} chat_id={}", msgid, key);
    co_return;
  }
  if (!req_id.empty()) state->in.pending_replies->set(key, req_id);
  auto [kind, text] = extract_message_content(body->msgtype.value_or("text"), *body);
  wecom_logger()->debug("WeCom message received msgid={} chat_id={} user_id={}", msgid, key, user_id);

  UnifiedIncomingMessage message;
  message.id = msgid;
  message.chat_id = key;
  message.user.id = user_id;
  message.user.display_name = user_id;
  message.content.text = std::move(text);
  message.content.content_type = kind;
  message.timestamp = chrono_now();
  message.platform = PluginType::Wecom;
  // Bounded by the bytes held (the next pass waits past the bound), not by
  // the journal's count of messages: small callbacks never stop the reader.
  const std::size_t bytes = kHeldMessageBytes + message.content.text.size() + message.id.size() +
                            message.chat_id.size() + message.user.id.size();
  {
    std::lock_guard hold(state->held_mutex);
    state->held_bytes += bytes;
  }
  std::vector<IntakeTicket> tickets;
  tickets.push_back(state->in.incoming_tx.hand_over(std::move(message)));
  state->handed.push(std::move(tickets), std::to_string(bytes));
}

bool over_held_bound(LoopState* state) {
  std::lock_guard hold(state->held_mutex);
  return state->held_bytes >= kHeldBytesLimit;
}

// Until the messages held take less than the bound.
asio::awaitable<void> held_below_bound(LoopState* state) {
  for (;;) {
    const auto seen = state->held_changed.epoch();
    if (!over_held_bound(state)) co_return;
    co_await state->held_changed.wait(seen);
  }
}

// Nothing, or the fatal text of a takeover.
asio::awaitable<std::optional<std::string>> handle_frame(LoopState* state, std::string text) {
  auto frame = read_in_frame(text);
  if (!frame) {
    wecom_logger()->warn("Failed to parse WeCom frame error={} raw_len={}", frame.error(), text.size());
    co_return std::nullopt;
  }
  switch (classify(*frame)) {
    case FrameKind::Callback:
      co_await handle_msg_callback(state, std::move(*frame));
      break;
    case FrameKind::Takeover:
      co_return std::string(kTakeoverText);
    case FrameKind::Unhandled:
      wecom_logger()->debug("WeCom unhandled frame command cmd={}", *frame->cmd);
      break;
    case FrameKind::Reply: {
      const std::string req_id =
          frame->headers && frame->headers->req_id ? *frame->headers->req_id : std::string();
      if (frame->errcode && *frame->errcode != 0) {
        wecom_logger()->warn("WeCom command failed errcode={} errmsg={} req_id={}", *frame->errcode,
                             frame->errmsg.value_or(""), req_id);
      }
      on_answer(&state->resends, req_id, frame->errcode.value_or(0), frame->errmsg.value_or(""));
      break;
    }
  }
  co_return std::nullopt;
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

// A message handed over is kept: the bytes it held are free.
asio::awaitable<bool> give_back_held(LoopState* state, std::string bytes) {
  {
    std::lock_guard hold(state->held_mutex);
    state->held_bytes -= std::min<std::size_t>(state->held_bytes, std::stoull(bytes));
  }
  state->held_changed.notify_all();
  co_return true;
}

// Beside the sessions: a session that ends leaves its messages to the
// journal, which keeps them all the same, and to this, which counts them
// kept.
asio::awaitable<void> held_keeper(std::shared_ptr<LoopState> state) {
  AckLine::Write write = [raw = state.get()](std::string bytes) {
    return give_back_held(raw, std::move(bytes));
  };
  co_await state->handed.run(std::move(write));
}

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

void give_up(LoopState* state, std::string_view text) {
  state->in.shared->set_fatal(text);
  if (state->in.connection_lost) state->in.connection_lost(std::string(text));
}

// One connection, subscription and session; Done once the loop ends for
// good (stopped, taken over, or too many failures in a row).
asio::awaitable<common::async::SessionEnd> attempt(std::shared_ptr<LoopState> state) {
  using common::async::SessionEnd;
  if (state->in.stop->is_set()) {
    wecom_logger()->debug("WeCom WS loop received shutdown signal");
    co_return SessionEnd::Done;
  }
  SessionEnd out = SessionEnd::Failed;
  ChannelResult<Connection> connected = std::unexpected(ChannelError::connection_failed(""));
  Subscribed subscribed;
  // (Counted afresh for each connection: the session compares its moves.)
  state->heard = std::make_shared<std::atomic<std::uint64_t>>(0);
  subscribed.heard = state->heard;
  connected =
      co_await connect_and_subscribe(state->in.endpoint, state->in.bot_id, state->in.secret, &subscribed);
  if (!connected) {
    ++state->consecutive_errors;
    wecom_logger()->warn("WeCom connection failed error={} consecutive_errors={}",
                         connected.error().display(), state->consecutive_errors);
    state->in.shared->set_failing(connected.error().display());
    if (connected.error().credential_refused()) {
      // No later subscription passes with this bot id and secret.
      give_up(state.get(), "WeCom bot credentials refused: " + connected.error().text());
      co_return SessionEnd::Done;
    }
  } else {
    state->consecutive_errors = 0;
    state->in.shared->set_working();
    wecom_logger()->info("WeCom long connection established");
    SessionClose end;
    end = co_await run_session(state.get(), std::move(*connected), std::move(subscribed));
    if (end.kind == EndKind::Shutdown) co_return SessionEnd::Done;
    if (end.kind == EndKind::Fatal) {
      wecom_logger()->error("WeCom connection terminated fatally message={}", end.text);
      give_up(state.get(), kTakeoverText);
      co_return SessionEnd::Done;
    }
    ++state->consecutive_errors;
    wecom_logger()->warn("WeCom connection lost reason={} consecutive_errors={}", end.text,
                         state->consecutive_errors);
    // The subscription started the count again: this loss is its first.
    out = SessionEnd::Lost;
  }
  // (The service may be out for long: the loop tries on at the longest wait.)
  co_return out;
}

}  // namespace

asio::awaitable<void> ws_loop(LoopInputs inputs) {
  // However the task ends, the replies whose last frame it still holds are
  // told it was not taken.
  struct Abandon {
    std::shared_ptr<LastFrames> frames;
    ~Abandon() {
      if (frames) frames->abandon();
    }
  } abandon{inputs.last_frames};
  if (!inputs.endpoint.clock) inputs.endpoint.clock = common::async::steady_clock_source();
  auto state = std::make_shared<LoopState>();
  state->in = std::move(inputs);
  state->resends.clock = state->in.endpoint.clock;
  state->resends.retry_random = state->in.endpoint.retry_random;
  state->resends.last_frames = state->in.last_frames;
  state->resends.health = state->in.health;
  wecom_logger()->debug("WeCom WS loop started url={}", common::url_for_log(state->in.endpoint.url));
  // The session watches the stop signal itself (it closes the connection
  // properly); a stop ends the back-off waits.
  auto options = platform_reconnect(PlatformLoopSources{.stop = state->in.stop,
                                                        .clock = state->in.endpoint.clock,
                                                        .jitter = state->in.endpoint.retry_random},
                                    "wecom-ws", common::async::StopEnds::Waits);
  std::function<asio::awaitable<common::async::SessionEnd>()> session = [state] { return attempt(state); };
  co_await common::async::alongside(common::async::run_reconnecting(std::move(session), std::move(options)),
                                    held_keeper(state));
  wecom_logger()->debug("WeCom WS loop exited");
}

}  // namespace mirbex::channel::plugins::wecom
