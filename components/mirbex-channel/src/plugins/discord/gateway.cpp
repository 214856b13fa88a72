#include "plugins/discord/gateway.hpp"

#include <boost/asio/this_coro.hpp>

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace asio = boost::asio;
namespace record = common::record;
using common::async::SessionEnd;

struct ResumeState {
  std::optional<std::int64_t> seq;
  std::string session_id;
  std::string resume_gateway_url;
};

struct LoopState {
  GatewayLoop loop;
  std::uint32_t consecutive_errors = 0;
  std::optional<ResumeState> resume;
  bool healthy = false;  // the current session reached READY or RESUMED
};

struct Session {
  std::shared_ptr<LoopState> state;
  std::unique_ptr<http::WebSocketConnection> conn;
  common::async::Mutex writes;  // heartbeats and answers share the socket
  // The messages read, kept (and queued) in order beside the reader.
  AckLine kept;
  std::optional<std::int64_t> last_seq;
  bool awaiting_ack = false;
  std::chrono::milliseconds interval{0};
  std::optional<DiscordSessionEnd> end;
  bool hello = false;
};

// The first end of a session holds: the loop that loses the race is
// cancelled, and its own failure (a cancelled read) must not replace it.
void finish(Session& s, DiscordSessionEnd end) {
  if (!s.end) s.end = std::move(end);
}

DiscordSessionEnd ended(SessionEndKind kind, std::string text) {
  return {.kind = kind, .text = std::move(text), .fatal = {}};
}

asio::awaitable<std::expected<void, http::WebSocketError>> send_text(std::shared_ptr<Session> s,
                                                                     std::string text) {
  common::async::Mutex::Guard turn;
  turn = co_await s->writes.lock();
  std::expected<void, http::WebSocketError> sent;
  sent = co_await s->conn->write_text(std::move(text));
  co_return sent;
}

// The end of a read that failed. A connection that broke before the
// gateway's HELLO never heard of the session: it is resumed next time, so
// that an outage over several attempts loses none of its events.
DiscordSessionEnd read_failure(const http::WebSocketError& error, bool before_hello) {
  if (error.kind == http::WebSocketError::Kind::Closed) return close_end(error.close_code);
  if (error.kind == http::WebSocketError::Kind::ConnectionLost) {
    return ended(SessionEndKind::Resume, before_hello ? "stream ended before HELLO" : "stream ended");
  }
  return ended(SessionEndKind::Resume,
               (before_hello ? "read error before HELLO: " : "read error: ") + error.message);
}

asio::awaitable<void> wait_hello(std::shared_ptr<Session> s) {
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await s->conn->read();
    if (!message) {
      finish(*s, read_failure(message.error(), true));
      co_return;
    }
    if (message->binary) continue;
    auto payload = record::read_text<GatewayPayload>(message->data);
    if (!payload || payload->op != 10 || !payload->d) continue;
    auto hello = record::read_json<HelloData>(*payload->d);
    if (!hello) continue;
    if (hello->heartbeat_interval == 0) {
      finish(*s, ended(SessionEndKind::Reidentify, "HELLO without a heartbeat interval"));
      co_return;
    }
    s->interval = std::chrono::milliseconds(hello->heartbeat_interval);
    s->hello = true;
    co_return;
  }
}

void handle_ready(LoopState& state, const GatewayPayload& payload) {
  if (!payload.d) return;
  auto ready = record::read_json<ReadyData>(*payload.d);
  if (!ready) return;
  state.resume = ResumeState{.seq = payload.s,
                             .session_id = ready->session_id,
                             .resume_gateway_url = ready->resume_gateway_url.value_or("")};
  state.healthy = true;
  state.loop.shared->set_working();
  discord_logger()->info("Discord gateway READY session_id={}", ready->session_id);
}

asio::awaitable<void> handle_dispatch(std::shared_ptr<Session> s, GatewayPayload payload) {
  LoopState& state = *s->state;
  if (!payload.t) co_return;
  const std::string& t = *payload.t;
  if (t == "READY") {
    handle_ready(state, payload);
  } else if (t == "RESUMED") {
    state.healthy = true;
    state.loop.shared->set_working();
    discord_logger()->info("Discord gateway session resumed");
  } else if (t == "MESSAGE_CREATE") {
    if (!payload.d) co_return;
    auto data = record::read_json<MessageCreateData>(*payload.d);
    if (!data) {
      discord_logger()->warn("Failed to parse Discord MESSAGE_CREATE error={}", data.error().message);
      co_return;
    }
    auto message = to_unified_message(*data, state.loop.bot_user_id);
    if (message) {
      std::vector<IntakeTicket> handed;
      co_await state.loop.incoming.room();
      handed.push_back(state.loop.incoming.hand_over(std::move(*message)));
      s->kept.push(std::move(handed), std::string());
    }
  } else {
    discord_logger()->debug("Discord dispatch ignored event={}", t);
  }
}

asio::awaitable<bool> keep_nothing_to_write(std::string) { co_return true; }

asio::awaitable<void> keep_read(std::shared_ptr<Session> s) {
  AckLine::Write write = keep_nothing_to_write;
  co_await s->kept.run(std::move(write));
}

asio::awaitable<void> read_loop(std::shared_ptr<Session> s) {
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await s->conn->read();
    if (!message) {
      finish(*s, read_failure(message.error(), false));
      co_return;
    }
    if (message->binary) continue;
    auto payload = record::read_text<GatewayPayload>(message->data);
    if (!payload) {
      discord_logger()->warn("Failed to parse Discord gateway payload, skipped error={}",
                             payload.error().message);
      // Its sequence number still counts: a resume asks for what came after.
      if (auto raw = common::json::parse(message->data); raw && raw->is_object()) {
        const auto seq = raw->find("s");
        if (seq != raw->end() && seq->is_number_integer()) {
          s->last_seq = seq->get<std::int64_t>();
          if (s->state->resume) s->state->resume->seq = s->last_seq;
        }
      }
      continue;
    }
    if (payload->s) {
      s->last_seq = payload->s;
      if (s->state->resume) s->state->resume->seq = payload->s;
    }
    switch (payload->op) {
      case 0:
        co_await handle_dispatch(s, std::move(*payload));
        break;
      case 1: {
        std::expected<void, http::WebSocketError> sent;
        std::string beat = build_heartbeat(s->last_seq);
        sent = co_await send_text(s, std::move(beat));
        if (!sent) {
          finish(*s, ended(SessionEndKind::Resume, "heartbeat send failed: " + sent.error().message));
          co_return;
        }
        break;
      }
      case 7:
        finish(*s, ended(SessionEndKind::Resume, "server requested reconnect (op 7)"));
        co_return;
      case 9: {
        const bool resumable = payload->d && payload->d->is_boolean() && payload->d->get<bool>();
        finish(*s, resumable ? ended(SessionEndKind::Resume, "invalid session (resumable)")
                             : ended(SessionEndKind::Reidentify, "invalid session"));
        co_return;
      }
      case 11:
        s->awaiting_ack = false;
        break;
      default:
        discord_logger()->debug("Discord unhandled gateway opcode op={}", payload->op);
        break;
    }
  }
}

// A stop during the session: a close frame, then the end. The read that
// is under way ends with the closing handshake.
asio::awaitable<void> close_on_stop(std::shared_ptr<Session> s) {
  finish(*s, {.kind = SessionEndKind::Shutdown, .text = {}, .fatal = {}});
  std::string reason;
  std::expected<void, http::WebSocketError> closed;
  closed = co_await s->conn->close(1000, std::move(reason));
  (void)closed;
}

// The heartbeats at the announced interval, until the stop signal comes
// (which closes the connection) or an acknowledgement is missing.
asio::awaitable<void> heartbeats_until_stop(std::shared_ptr<Session> s) {
  const auto& stop = s->state->loop.stop;
  common::async::Alarm beat(s->state->loop.clock);
  auto due = beat.clock()->now();
  for (;;) {
    // Ticks missed while the task was busy fall due one after another.
    due += s->interval;
    beat.set(co_await asio::this_coro::executor, due);
    std::size_t woken = 0;
    // The stop's epoch is 0 until it is set; when both are ready, the stop
    // wins.
    woken = co_await common::async::wait_either(stop->waits(), 0, beat.waits(), beat.seen());
    if (woken == 0) {
      co_await close_on_stop(s);
      co_return;
    }
    if (s->awaiting_ack) {
      finish(*s, ended(SessionEndKind::Resume, "heartbeat ack missing"));
      co_return;
    }
    // Marked before the send: the acknowledgement can be read while the
    // send is still finishing, and must not be overwritten by it.
    s->awaiting_ack = true;
    std::expected<void, http::WebSocketError> sent;
    std::string beat_text = build_heartbeat(s->last_seq);
    sent = co_await send_text(s, std::move(beat_text));
    if (!sent) {
      finish(*s, ended(SessionEndKind::Resume, "heartbeat send failed: " + sent.error().message));
      co_return;
    }
  }
}

asio::awaitable<DiscordSessionEnd> run_session(std::shared_ptr<LoopState> state, std::string url) {
  auto s = std::make_shared<Session>();
  s->state = state;
  DiscordSessionEnd out;
  // The session carries the bot token: never over a connection in clear.
  if (url.rfind("wss://", 0) != 0) {
    out = ended(SessionEndKind::Reidentify, "connect failed: the gateway address is not a wss:// URL");
    co_return out;
  }
  http::WebSocketOptions options;
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> conn;
  conn = co_await http::websocket_connect(std::move(url), std::move(options));
  if (!conn) {
    // (A refused connection or a 5xx upgrade: the session is still Discord's.)
    out = ended(SessionEndKind::Resume, "connect failed: " + conn.error().message);
    co_return out;
  }
  s->conn = std::move(*conn);
  discord_logger()->info("Discord gateway connected");
  auto waiting = wait_hello(s);
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, kHelloLimit, std::move(waiting));
  if (!in_time) finish(*s, ended(SessionEndKind::Resume, "no HELLO in time"));
  if (!s->hello) {
    out = s->end ? *s->end : ended(SessionEndKind::Resume, "no HELLO in time");
    co_return out;
  }
  const std::string& token = state->loop.api->token();
  std::string auth = state->resume && !state->resume->session_id.empty()
                         ? build_resume(token, state->resume->session_id, state->resume->seq.value_or(0))
                         : build_identify(token);
  std::expected<void, http::WebSocketError> sent;
  sent = co_await send_text(s, std::move(auth));
  if (!sent) {
    // The gateway never answered the Resume: it has not failed.
    out = ended(SessionEndKind::Resume, "auth send failed: " + sent.error().message);
    co_return out;
  }
  if (state->resume) s->last_seq = state->resume->seq;
  auto reading = read_loop(s);
  auto keeping = keep_read(s);
  auto beating = heartbeats_until_stop(s);
  (void)co_await common::async::first_to_end(std::move(reading), std::move(keeping), std::move(beating));
  out = s->end ? *s->end : ended(SessionEndKind::Resume, "stream ended");
  co_return out;
}

// `text` is one of the fixed texts of this file (the shared state keeps a view of it).
void give_up(LoopState& state, std::string_view text) {
  state.loop.shared->set_fatal(text);
  if (state.loop.connection_lost) state.loop.connection_lost(std::string(text));
}

// One pass: the address, one connection, and what its end means for the loop.
asio::awaitable<SessionEnd> attempt(std::shared_ptr<LoopState> state) {
  SessionEnd out = SessionEnd::Failed;
  if (state->loop.stop->is_set()) {
    discord_logger()->debug("Discord gateway loop received shutdown signal");
    co_return SessionEnd::Done;
  }
  std::string base;
  if (state->resume && !state->resume->resume_gateway_url.empty()) {
    base = state->resume->resume_gateway_url;
  } else {
    ChannelResult<GatewayBotResponse> gateway = std::unexpected(ChannelError::platform_api(""));
    gateway = co_await state->loop.api->get_gateway_bot();
    if (!gateway) {
      ++state->consecutive_errors;
      discord_logger()->warn("Discord gateway/bot failed error={} consecutive_errors={}",
                             gateway.error().display(), state->consecutive_errors);
      state->loop.shared->set_failing(gateway.error().display());
    } else {
      base = gateway->url;
    }
  }
  if (!base.empty()) {
    state->healthy = false;
    DiscordSessionEnd end;
    std::string url = base + "/?v=10&encoding=json";
    end = co_await run_session(state, std::move(url));
    // A session that came up (READY or RESUMED) ends no streak of failures:
    // its loss is not one, and the waits start over.
    const bool came_up = state->healthy;
    if (came_up) out = SessionEnd::Healthy;
    switch (end.kind) {
      case SessionEndKind::Resume:
        state->consecutive_errors = came_up ? 0 : state->consecutive_errors + 1;
        discord_logger()->warn("Discord gateway lost — will resume reason={} consecutive_errors={}", end.text,
                               state->consecutive_errors);
        if (!came_up) state->loop.shared->set_failing(end.text);
        break;
      case SessionEndKind::Reidentify:
        state->consecutive_errors = came_up ? 0 : state->consecutive_errors + 1;
        state->resume.reset();
        discord_logger()->warn("Discord gateway lost — will re-identify reason={} consecutive_errors={}",
                               end.text, state->consecutive_errors);
        if (!came_up) state->loop.shared->set_failing(end.text);
        break;
      case SessionEndKind::Fatal:
        discord_logger()->error("Discord gateway terminated fatally message={}", end.text);
        give_up(*state, end.fatal);
        co_return SessionEnd::Done;
      case SessionEndKind::Shutdown:
        co_return SessionEnd::Done;
    }
  }
  // (The loop tries again for as long as the gateway is out.)
  co_return out;
}

}  // namespace

DiscordSessionEnd close_end(std::uint16_t code) {
  if (code == 1005 || code == 0) return ended(SessionEndKind::Resume, "gateway closed");
  // The gateway refused the session's sequence number or let the session
  // expire: resuming it again would fail again.
  if (code == 4007 || code == 4009)
    return ended(SessionEndKind::Reidentify, "gateway closed (code " + std::to_string(code) + ")");
  if (code == 4004)
    return {.kind = SessionEndKind::Fatal, .text = std::string(kTokenRejected), .fatal = kTokenRejected};
  if (code == 4013 || code == 4014) {
    return {.kind = SessionEndKind::Fatal, .text = std::string(kIntentsRejected), .fatal = kIntentsRejected};
  }
  return ended(SessionEndKind::Resume, "gateway closed (code " + std::to_string(code) + ")");
}

asio::awaitable<void> gateway_loop(GatewayLoop loop) {
  auto state = std::make_shared<LoopState>();
  state->loop = std::move(loop);
  // The session watches the stop signal itself (it closes the socket
  // properly); a stop ends the back-off waits.
  auto options = platform_reconnect(state->loop, "discord-gateway", common::async::StopEnds::Waits);
  std::function<asio::awaitable<SessionEnd>()> session = [state] { return attempt(state); };
  co_await common::async::run_reconnecting(std::move(session), std::move(options));
  discord_logger()->debug("Discord gateway loop exited");
}

}  // namespace mirbex::channel::plugins::discord
