#include "plugins/slack/socket.hpp"

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace mirbex::channel::plugins::slack {
namespace {

namespace asio = boost::asio;
using common::async::SessionEnd;

struct LoopState {
  SocketLoop loop;
  std::uint32_t consecutive_errors = 0;
  bool hello = false;  // the current connection got its hello
  // Rotations in a row, each after a short session.
  std::uint32_t rotations = 0;
};

// A session at least this long before Slack rotates it ends a streak of rotations.
constexpr std::chrono::seconds kSteadySession{60};

enum class EndKind { Rotated, Lost, Shutdown };
struct End {
  EndKind kind = EndKind::Lost;
  std::string reason;
};

End lost(std::string reason) { return {.kind = EndKind::Lost, .reason = std::move(reason)}; }

struct Session {
  std::shared_ptr<LoopState> state;
  std::unique_ptr<http::WebSocketConnection> conn;
  std::optional<End> end;
  // Each envelope is acknowledged once its message is kept.
  AckLine acks;
};

// The first end holds (the side that loses the race is cancelled).
void finish(Session& s, End end) {
  if (!s.end) s.end = std::move(end);
}

asio::awaitable<void> reads(std::shared_ptr<Session> s) {
  LoopState& state = *s->state;
  for (;;) {
    std::expected<http::WebSocketMessage, http::WebSocketError> message;
    message = co_await s->conn->read();
    if (!message) {
      const auto& e = message.error();
      if (e.kind == http::WebSocketError::Kind::Closed) {
        finish(*s, lost("server closed connection"));
      } else if (e.kind == http::WebSocketError::Kind::ConnectionLost) {
        finish(*s, lost("stream ended"));
      } else {
        finish(*s, lost("read error: " + e.message));
      }
      co_return;
    }
    if (message->binary) continue;
    EnvelopeStep step = handle_envelope(message->data, state.loop.bot_user_id);
    if (step.hello) {
      state.hello = true;
      state.loop.shared->set_working();
    }
    std::vector<IntakeTicket> handed;
    if (step.message) {
      // Read on while it is kept, but no further than the journal holds.
      co_await state.loop.incoming.room();
      handed.push_back(state.loop.incoming.hand_over(std::move(*step.message)));
    }
    if (step.kind == EnvelopeStep::Reconnect) {
      // What was read on this socket is acknowledged on it before it goes.
      co_await s->acks.drained();
      finish(*s, {.kind = EndKind::Rotated, .reason = {}});
      co_return;
    }
    std::string ack;
    if (step.kind == EnvelopeStep::Acknowledge)
      ack = common::record::write_text(Acknowledgement{.envelope_id = step.envelope_id});
    if (!ack.empty() || !handed.empty()) s->acks.push(std::move(handed), std::move(ack));
  }
}

asio::awaitable<bool> write_ack(std::shared_ptr<Session> s, std::string ack) {
  std::expected<void, http::WebSocketError> sent;
  sent = co_await s->conn->write_text(std::move(ack));
  if (!sent) finish(*s, lost("ack send failed: " + sent.error().message));
  co_return sent.has_value();
}

asio::awaitable<void> acknowledge(std::shared_ptr<Session> s) {
  AckLine::Write write = [s](std::string ack) { return write_ack(s, std::move(ack)); };
  co_await s->acks.run(std::move(write));
}

// A stop during the session: a close frame, then the end.
asio::awaitable<void> stop_watch(std::shared_ptr<Session> s) {
  co_await s->state->loop.stop->wait();
  finish(*s, {.kind = EndKind::Shutdown, .reason = {}});
  std::string reason;
  std::expected<void, http::WebSocketError> closed;
  closed = co_await s->conn->close(1000, std::move(reason));
  (void)closed;
}

asio::awaitable<End> run_session(std::shared_ptr<LoopState> state, std::string url) {
  End out;
  http::WebSocketOptions options;
  std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError> conn;
  conn = co_await http::websocket_connect(std::move(url), std::move(options));
  if (!conn) {
    out = lost("connect failed: " + conn.error().message);
    co_return out;
  }
  slack_logger()->info("Slack Socket Mode connected");
  auto s = std::make_shared<Session>();
  s->state = state;
  s->conn = std::move(*conn);
  auto reading = reads(s);
  auto acking = acknowledge(s);
  auto watching = stop_watch(s);
  (void)co_await common::async::first_to_end(std::move(reading), std::move(acking), std::move(watching));
  out = s->end ? *s->end : lost("stream ended");
  co_return out;
}

void give_up(LoopState& state, std::string_view why) {
  slack_logger()->error("Slack socket loop gave up reason={}", why);
  state.loop.shared->set_fatal(why);
  if (state.loop.connection_lost) state.loop.connection_lost(std::string(why));
}

// Connections until one fails (rotations reconnect at once, within one pass).
asio::awaitable<SessionEnd> attempt(std::shared_ptr<LoopState> state) {
  SessionEnd out = SessionEnd::Failed;
  bool came_up = false;
  bool rotating = false;  // ends with a rotation that waits
  for (;;) {
    if (state->loop.stop->is_set()) {
      slack_logger()->debug("Slack socket loop received shutdown signal");
      out = SessionEnd::Done;
      break;
    }
    ChannelResult<std::string> url = std::unexpected(ChannelError::platform_api(""));
    url = co_await state->loop.api->connections_open();
    if (!url) {
      ++state->consecutive_errors;
      slack_logger()->warn("Slack connections.open failed error={} consecutive_errors={}",
                           url.error().display(), state->consecutive_errors);
      state->loop.shared->set_failing(url.error().display());
      if (url.error().credential_refused()) {
        // No later attempt passes with this token.
        give_up(*state, std::string(kTokenRefused) + url.error().text());
        out = SessionEnd::Done;
      }
      break;
    }
    state->hello = false;
    const auto began = state->loop.clock->now();
    End end;
    end = co_await run_session(state, std::move(*url));
    if (state->hello) {
      // A connection that came up starts a new streak.
      came_up = true;
      state->consecutive_errors = 0;
    }
    if (end.kind == EndKind::Rotated) {
      // The first rotation of a streak reconnects at once; one after every
      // hello waits the back-off like a loss (without counting towards
      // giving up: the connection worked).
      if (state->loop.clock->now() - began >= kSteadySession) state->rotations = 0;
      ++state->rotations;
      state->consecutive_errors = 0;
      if (state->rotations == 1) {
        slack_logger()->debug("Slack socket rotation requested — reconnecting");
        came_up = true;
        continue;
      }
      slack_logger()->info("Slack socket rotated again, backing off rotations={}", state->rotations);
      rotating = true;
      break;
    }
    state->rotations = 0;
    if (end.kind == EndKind::Shutdown) {
      out = SessionEnd::Done;
      break;
    }
    ++state->consecutive_errors;
    slack_logger()->warn("Slack socket connection lost reason={} consecutive_errors={}", end.reason,
                         state->consecutive_errors);
    if (!state->hello) state->loop.shared->set_failing(end.reason);
    break;
  }
  if (out != SessionEnd::Done) {
    // A pass in which a connection came up ends no streak of failures: the
    // loss that ended it is not one, and the waits start over.
    if (came_up) state->consecutive_errors = 0;
    if (came_up && !rotating) {
      out = SessionEnd::Healthy;
    }
  }
  co_return out;
}

}  // namespace

std::optional<UnifiedIncomingMessage> accept_event(const SlackEvent& event, std::string_view bot_user_id) {
  const std::string type = event.type.value_or("");
  if (type != "message" && type != "app_mention") {
    slack_logger()->debug("Slack event ignored kind={}", type);
    return std::nullopt;
  }
  if (event.bot_id || event.subtype) return std::nullopt;
  const std::string user = event.user.value_or("");
  if (user.empty() || user == bot_user_id) return std::nullopt;
  const std::string channel = event.channel.value_or("");
  const std::string ts = event.ts.value_or("");
  if (channel.empty() || ts.empty()) return std::nullopt;
  UnifiedIncomingMessage out;
  out.id = ts;
  out.chat_id = channel;
  out.user = {.id = user, .display_name = user, .username = std::nullopt};
  out.content.text = strip_self_mention(event.text.value_or(""), bot_user_id);
  if (event.files) {
    out.content.content_type = MessageContentType::File;
  } else if (!out.content.text.empty() && out.content.text.front() == '/') {
    out.content.content_type = MessageContentType::Command;
  } else {
    out.content.content_type = MessageContentType::Text;
  }
  const auto seconds = ts_seconds(ts);
  out.timestamp = seconds && *seconds >= 0 ? static_cast<std::uint64_t>(*seconds) : chrono_now();
  out.platform = PluginType::Slack;
  slack_logger()->debug("Slack message received channel={} ts={} user={}", channel, ts, user);
  return out;
}

EnvelopeStep handle_envelope(std::string_view text, std::string_view bot_user_id) {
  EnvelopeStep step;
  auto envelope = common::record::read_text<SocketEnvelope>(text);
  if (!envelope) {
    slack_logger()->warn("Failed to parse Slack envelope, skipped error={} raw_len={}",
                         envelope.error().message, text.size());
    // Acknowledged where its id can be read: Slack would send it again.
    if (auto raw = common::json::parse(text); raw && raw->is_object()) {
      const auto id = raw->find("envelope_id");
      if (id != raw->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        step.kind = EnvelopeStep::Acknowledge;
        step.envelope_id = id->get<std::string>();
      }
    }
    return step;
  }
  if (!envelope->type) return step;
  const std::string& type = *envelope->type;
  const std::string id = envelope->envelope_id.value_or("");
  if (type == "hello") {
    slack_logger()->debug("Slack Socket Mode hello received");
    step.hello = true;
  } else if (type == "disconnect") {
    slack_logger()->debug("Slack disconnect frame reason={}", envelope->reason.value_or(""));
    step.kind = EnvelopeStep::Reconnect;
  } else {
    if (type == "events_api") {
      if (envelope->payload) {
        auto event = extract_event(*envelope->payload);
        if (event) step.message = accept_event(*event, bot_user_id);
      }
    } else {
      slack_logger()->debug("Slack unhandled envelope type kind={}", type);
    }
    if (!id.empty()) {
      step.kind = EnvelopeStep::Acknowledge;
      step.envelope_id = id;
    }
  }
  return step;
}

asio::awaitable<void> socket_loop(SocketLoop loop) {
  auto state = std::make_shared<LoopState>();
  state->loop = std::move(loop);
  // The session watches the stop signal itself (it closes the socket
  // properly); a stop ends the back-off waits.
  auto options = platform_reconnect(state->loop, "slack-socket", common::async::StopEnds::Waits);
  std::function<asio::awaitable<SessionEnd>()> session = [state] { return attempt(state); };
  co_await common::async::run_reconnecting(std::move(session), std::move(options));
  slack_logger()->debug("Slack socket loop exited");
}

}  // namespace mirbex::channel::plugins::slack
