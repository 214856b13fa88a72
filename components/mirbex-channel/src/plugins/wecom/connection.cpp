#include "plugins/wecom/connection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <utility>

#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/common/white_space.hpp"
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
                                                                 std::string secret) {
  http::WebSocketOptions options;
  options.max_message_size = kMaxFrameBytes;
  std::expected<Connection, http::WebSocketError> connected;
  connected = co_await http::websocket_connect(endpoint.url, options);
  if (!connected) {
    co_return std::unexpected(
        ChannelError::connection_failed("WeCom WS connect failed: " + ws_error_text(connected.error())));
  }
  Connection conn = std::move(*connected);

  SubscribeFrame frame;
  frame.headers.req_id = generate_id("sub");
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

asio::awaitable<ChannelResult<void>> send_frame(OutboundSender tx, std::string text) {
  bool queued = false;
  queued = co_await tx.send(std::move(text));
  if (!queued) co_return std::unexpected(ChannelError::connection_failed(std::string(kNotRunningText)));
  co_return ChannelResult<void>{};
}

static_assert(kClosingFrameLater > kLongestRetryWait, "the relay must not wait for a closing frame given up");

std::uint64_t LastFrames::expect(const std::string& text, std::string message_id) {
  std::lock_guard hold(mutex_);
  const std::uint64_t ticket = ++next_;
  Entry entry{text, std::move(message_id), std::nullopt, false};
  if (abandoned_) entry.end = End::TaskEnded;
  entries_.emplace(ticket, std::move(entry));
  // The oldest pending frames whose reply no longer waits go first.
  std::size_t pending = 0;
  for (const auto& [key, item] : entries_) pending += item.pending ? 1 : 0;
  for (auto it = entries_.begin(); pending > kKeptPending && it != entries_.end();) {
    if (it->second.pending && it->second.end) {
      it = entries_.erase(it);
      --pending;
    } else {
      ++it;
    }
  }
  return ticket;
}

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
    it->second.pending = true;
  }
  changed_.notify_all();
}

void LastFrames::abandon() {
  {
    std::lock_guard hold(mutex_);
    abandoned_ = true;
    for (auto& [ticket, entry] : entries_) {
      if (!entry.end) entry.end = End::TaskEnded;
    }
  }
  changed_.notify_all();
}

void LastFrames::forget(std::uint64_t ticket) {
  std::lock_guard hold(mutex_);
  entries_.erase(ticket);
}

asio::awaitable<LastFrames::End> LastFrames::wait_for(std::uint64_t ticket, bool until_pending) {
  for (;;) {
    const auto seen = changed_.epoch();
    {
      std::lock_guard hold(mutex_);
      const auto it = entries_.find(ticket);
      if (it == entries_.end()) co_return End::TaskEnded;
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
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second.pending && it->second.message_id == message_id) {
        ticket = it->first;
        break;
      }
    }
  }
  if (!ticket) co_return End::TaskEnded;
  End end = End::TaskEnded;
  end = co_await wait_for(*ticket, false);
  co_return end;
}

namespace {

ChannelResult<void> last_frame_result(LastFrames::End end) {
  switch (end) {
    case LastFrames::End::Taken:
      break;
    case LastFrames::End::Refused:
      return std::unexpected(ChannelError::send_failed("WeCom refused the reply's closing frame"));
    case LastFrames::End::Later:
      return std::unexpected(ChannelError::send_failed("WeCom has not taken the reply's closing frame yet")
                                 .with_retry_after(kClosingFrameLater));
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
  queued = co_await send_frame(std::move(tx), std::move(text));
  if (!queued) co_return queued;
  LastFrames::End end = LastFrames::End::TaskEnded;
  end = co_await frames->outcome(forget.ticket);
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

namespace {

// ---- one session ----

enum class EndKind { Lost, Fatal, Shutdown };
struct SessionClose {
  EndKind kind = EndKind::Lost;
  std::string text;
};

struct SessionEvent {
  enum class Kind { Message, Tick } kind = Kind::Message;
  std::expected<http::WebSocketMessage, http::WebSocketError> message;
};
using EventChannel = common::async::Channel<SessionEvent>;

// Reads the connection; one message waits in the channel until the session
// handled it, so a busy session reads nothing more.
asio::awaitable<void> session_reader(http::WebSocketConnection* conn, EventChannel::Sender events) {
  for (;;) {
    SessionEvent event;
    event.message = co_await conn->read();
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

// One frame the plugin queued: its request id, and whether it is the last
// one of a reply (a markdown message, a stream's closing frame), which is
// written again when its answer says it may pass later.
struct Written {
  std::string req_id;
  std::string text;
  bool last = false;
};

// The frames of one request id. WeCom's answer names only the request id,
// and every frame of one reply carries its callback's: so one frame of an id
// is on the connection at a time, and the next is written once it is
// answered (answers may come in any order across ids).
struct Lane {
  std::optional<Written> on_wire;  // written, its answer awaited
  DeliveryRetry retry;             // of the last frame on the wire
  // The frame on the wire is written again then (refused for now).
  std::optional<std::chrono::steady_clock::time_point> due;
  std::chrono::steady_clock::time_point answer_by{};  // going on without the answer then
  std::deque<Written> waiting;
};

struct Resends {
  std::map<std::string, Lane> lanes;  // by request id
};

struct LoopState {
  LoopInputs in;
  // The messages of the current session's callbacks, kept (and queued) in
  // order beside it: WeCom waits for no acknowledgement of a callback, so
  // the session reads on while the journal keeps what it handed over.
  AckLine* handed = nullptr;
  std::uint32_t consecutive_errors = 0;
  Resends resends;  // across the loop's connections
};

// What the frame `text` is.
Written written_of(std::string text) {
  Written out;
  auto frame = common::json::parse(text);
  if (!frame || !frame->is_object()) return out;
  const Json& f = *frame;
  if (auto headers = f.find("headers"); headers != f.end() && headers->is_object()) {
    if (auto id = headers->find("req_id"); id != headers->end() && id->is_string())
      out.req_id = id->get<std::string>();
  }
  const auto cmd = f.find("cmd");
  const std::string command = cmd != f.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
  bool last = command == "aibot_send_msg";
  if (command == "aibot_respond_msg") {
    const auto body = f.find("body");
    if (body != f.end() && body->is_object()) {
      const auto stream = body->find("stream");
      if (stream != body->end() && stream->is_object()) {
        const auto finish = stream->find("finish");
        last = finish != stream->end() && finish->is_boolean() && finish->get<bool>();
      }
    }
  }
  out.last = last;
  out.text = std::move(text);
  return out;
}

// The sender of the lane's frame on the wire, when it is a reply's last, is
// told how it ended.
void settle_last(const LoopState& state, const Lane& lane, LastFrames::End end) {
  if (lane.on_wire && lane.on_wire->last && state.in.last_frames) state.in.last_frames->settle(lane.on_wire->text, end);
}

// Its sender goes on while the lane's last frame on the wire is written
// again.
void pend_last(const LoopState& state, const Lane& lane) {
  if (lane.on_wire && lane.on_wire->last && state.in.last_frames)
    state.in.last_frames->pend(lane.on_wire->text);
}

// A frame's lane is free again: the next frame of its id may go.
void release(Lane& lane, const LoopState& state) {
  lane.on_wire.reset();
  lane.due.reset();
  lane.retry = DeliveryRetry(state.in.endpoint.retry_random);
}

// The answer of WeCom to the frame of `req_id` on the wire: a last frame
// refused for now (over the rate, the service busy) is due again after the
// retry's wait.
void on_answer(LoopState* state, const std::string& req_id, std::int64_t errcode) {
  auto& lanes = state->resends.lanes;
  const auto it = lanes.find(req_id);
  if (it == lanes.end() || !it->second.on_wire || it->second.due) return;
  Lane& lane = it->second;
  LastFrames::End end = errcode == 0 ? LastFrames::End::Taken : LastFrames::End::Refused;
  if (may_pass_later(errcode) && lane.on_wire->last) {
    const auto wait = lane.retry.next_transient(std::nullopt);
    if (wait) {
      wecom_logger()->info(
          "WeCom reply refused for now, writing it again req_id={} errcode={} attempt={} wait_ms={}", req_id,
          errcode, lane.retry.failures(), wait->count());
      lane.due = state->in.endpoint.clock->now() + *wait;
      pend_last(*state, lane);
      return;
    }
    wecom_logger()->warn("WeCom reply still refused, given up req_id={} errcode={} attempts={}", req_id,
                         errcode, lane.retry.failures());
    end = LastFrames::End::Later;
  }
  settle_last(*state, lane, end);
  release(lane, *state);
}

// A frame taken from the plugin's queue: the text to write now, or none
// when its id has a frame on the wire (it waits in the lane).
std::optional<std::string> admit(LoopState* state, std::string text) {
  Written frame = written_of(std::move(text));
  if (frame.req_id.empty()) return std::move(frame.text);
  Lane& lane = state->resends.lanes[frame.req_id];
  if (!lane.on_wire && lane.waiting.empty()) {
    release(lane, *state);
    lane.answer_by = state->in.endpoint.clock->now() + kAnswerWait;
    lane.on_wire = std::move(frame);
    return lane.on_wire->text;
  }
  // A lane whose answers are slow drops its oldest streaming frames (each
  // later one carries the whole text); a last frame always stays.
  if (lane.waiting.size() >= kLaneDepth) {
    const auto streaming = std::ranges::find_if(lane.waiting, [](const Written& w) { return !w.last; });
    if (streaming != lane.waiting.end()) lane.waiting.erase(streaming);
  }
  lane.waiting.push_back(std::move(frame));
  return std::nullopt;
}

// The next frame of a lane due now (written again, or the next one once the
// one before was answered or waited for too long), and the earliest time a
// lane is due otherwise. Lanes left with nothing are dropped.
struct LaneStep {
  std::optional<std::string> text;
  std::optional<std::chrono::steady_clock::time_point> next_due;
};
LaneStep step_lanes(LoopState* state) {
  const auto now = state->in.endpoint.clock->now();
  LaneStep out;
  auto& lanes = state->resends.lanes;
  for (auto it = lanes.begin(); it != lanes.end();) {
    Lane& lane = it->second;
    if (lane.on_wire && !lane.due && now >= lane.answer_by) {
      // A reply's last frame without an answer may not have been taken: it
      // is written again as a refused one is (the reply would never close).
      const auto wait = lane.on_wire->last ? lane.retry.next_transient(std::nullopt) : std::nullopt;
      if (wait) {
        wecom_logger()->warn(
            "WeCom answer not received, writing the reply's last frame again req_id={} wait_ms={}", it->first,
            wait->count());
        lane.due = now + *wait;
        pend_last(*state, lane);
      } else {
        wecom_logger()->warn("WeCom answer not received, going on req_id={}", it->first);
        settle_last(*state, lane, LastFrames::End::Later);
        release(lane, *state);
      }
    }
    if (!out.text && lane.due && now >= *lane.due) {
      lane.due.reset();
      lane.answer_by = now + kAnswerWait;
      out.text = lane.on_wire->text;
    } else if (!out.text && !lane.on_wire && !lane.waiting.empty()) {
      lane.on_wire = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lane.answer_by = now + kAnswerWait;
      out.text = lane.on_wire->text;
    }
    if (!lane.on_wire && lane.waiting.empty()) {
      it = lanes.erase(it);
      continue;
    }
    if (lane.on_wire) {
      const auto at = lane.due ? *lane.due : lane.answer_by;
      if (!out.next_due || at < *out.next_due) out.next_due = at;
    }
    ++it;
  }
  return out;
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
  std::vector<IntakeTicket> tickets;
  co_await state->in.incoming_tx.room();
  tickets.push_back(state->in.incoming_tx.hand_over(std::move(message)));
  state->handed->push(std::move(tickets), std::string());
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
      on_answer(state, req_id, frame->errcode.value_or(0));
      break;
    }
  }
  co_return std::nullopt;
}

// What one pass of the session found: an event, a frame to write, or the
// stop. The reader's end (every sender gone) is an empty event.
struct Taken {
  std::optional<std::optional<SessionEvent>> event;
  std::optional<std::string> outbound;
};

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
    // Too much behind, or stopping: what was handed over is kept first.
    // (Waiting for each message's commit before the next frame would make
    // a burst one commit a message.)
    if (const std::size_t behind = state->handed->pending();
        behind > 0 && (stop->is_set() || behind >= kHandedAhead)) {
      co_await state->handed->drained();
      continue;
    }
    if (stop->is_set()) break;
    if (auto event = events->try_recv()) {
      taken.event.emplace(std::move(event));
    } else if (events->ended()) {
      taken.event.emplace(std::nullopt);
    }
    LaneStep lanes = step_lanes(state);
    if (lanes.text) {
      taken.outbound = std::move(lanes.text);
    } else if (outbound_open) {
      if (auto text = outbound.try_recv()) {
        taken.outbound = admit(state, std::move(*text));
        // Held in its lane: looked at again at once.
        if (!taken.outbound && !taken.event) continue;
      } else if (outbound.ended()) {
        outbound_open = false;
      }
    }
    if (taken.event || taken.outbound) break;
    common::async::WaitSet closed;
    auto& outbound_waits = outbound_open ? outbound.waits() : closed;
    if (!lanes.next_due) {
      resend_due.clear();
    } else {
      resend_due.set(co_await asio::this_coro::executor, *lanes.next_due);
    }
    (void)co_await common::async::wait_any(events->waits(), events_seen, outbound_waits,
                                           outbound_open ? outbound_seen : closed.epoch(), stop->waits(), 0,
                                           resend_due.waits(), resend_due.seen());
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
                                   EventChannel::Receiver* events, std::shared_ptr<SessionClose> end) {
  bool outbound_open = true;
  // The answers of an earlier connection never come: what it wrote is
  // forgotten, what still waits goes on this one, first of all a reply's
  // last frame that it wrote and that was not taken (refused for now, or not
  // answered): written again here, the reply would otherwise never close.
  for (auto& [req_id, lane] : state->resends.lanes) {
    if (lane.on_wire && lane.on_wire->last) lane.waiting.push_front(std::move(*lane.on_wire));
    release(lane, *state);
  }
  common::async::Alarm resend_due(state->in.endpoint.clock);
  for (;;) {
    Taken taken;
    taken = co_await next_step(state, events, outbound_open, resend_due);
    if (!taken.event && !taken.outbound) {
      // Stopped.
      std::expected<void, http::WebSocketError> closed;
      closed = co_await conn->close(1000);
      (void)closed;
      end->kind = EndKind::Shutdown;
      co_return;
    }
    if (taken.event) {
      std::optional<SessionClose> ended;
      ended = co_await on_event(state, conn, std::move(*taken.event));
      if (ended) {
        *end = std::move(*ended);
        co_return;
      }
    }
    if (taken.outbound) {
      std::expected<void, http::WebSocketError> written;
      written = co_await conn->write_text(std::move(*taken.outbound));
      if (!written) {
        *end = {EndKind::Lost, "write error: " + ws_error_text(written.error())};
        co_return;
      }
    }
  }
}

asio::awaitable<bool> keep_nothing_to_write(std::string) { co_return true; }

asio::awaitable<void> session_keeper(AckLine* handed) {
  AckLine::Write write = keep_nothing_to_write;
  co_await handed->run(std::move(write));
}

asio::awaitable<SessionClose> run_session(LoopState* state, Connection conn) {
  auto clock = state->in.endpoint.clock;
  auto [events_tx, events_rx] = EventChannel::make(1);
  auto end = std::make_shared<SessionClose>();
  // What a session that ended left unkept, the journal keeps all the same.
  AckLine handed;
  state->handed = &handed;
  // The reader, the keeper and the ticker end with the session.
  auto main = session_main(state, conn.get(), &events_rx, end);
  auto reading = session_reader(conn.get(), events_tx);
  auto keeping = session_keeper(&handed);
  auto ticking = session_ticker(clock, std::move(events_tx));
  auto with_reader = common::async::alongside(std::move(main), std::move(reading));
  auto with_keeper = common::async::alongside(std::move(with_reader), std::move(keeping));
  co_await common::async::alongside(std::move(with_keeper), std::move(ticking));
  state->handed = nullptr;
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
  connected = co_await connect_and_subscribe(state->in.endpoint, state->in.bot_id, state->in.secret);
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
    end = co_await run_session(state.get(), std::move(*connected));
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
  auto state = std::make_shared<LoopState>(LoopState{std::move(inputs)});
  wecom_logger()->debug("WeCom WS loop started url={}", common::url_for_log(state->in.endpoint.url));
  common::async::ReconnectOptions options;
  options.policy = kReconnectPolicy;
  options.random = state->in.endpoint.retry_random;
  // The session watches the stop signal itself (it closes the connection
  // properly); a stop ends the back-off waits.
  options.clock = state->in.endpoint.clock;
  options.stop = state->in.stop;
  options.stop_ends = common::async::StopEnds::Waits;
  options.name = "wecom-ws";
  std::function<asio::awaitable<common::async::SessionEnd>()> session = [state] { return attempt(state); };
  co_await common::async::run_reconnecting(std::move(session), std::move(options));
  wecom_logger()->debug("WeCom WS loop exited");
}

}  // namespace mirbex::channel::plugins::wecom
