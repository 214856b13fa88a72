/*
 * Keeps the WeCom long connection up. ws_loop moves its inputs into one shared LoopState and runs
 * attempt again and again under the reconnect policy, beside the keeper that frees the bytes of
 * messages already kept. Each attempt connects, subscribes and waits for the answer, then hands
 * the connection to run_session and turns the way it ended into retry or finish. Refused
 * credentials and a takeover finish the loop through give_up, a stop finishes it quietly, and
 * other failures are tried again. The small classes at the top guard their state with a mutex of
 * their own.
 */
#include "plugins/wecom/connection.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/common/async/reconnect.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/url_log.hpp"
#include "plugins/wecom/connection_parts.hpp"
#include "plugins/wecom/types.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::wecom {

// One req_id is held per chat: a newer callback from the same chat replaces the older id.
void PendingReplies::set(const std::string& chat_key, std::string req_id) {
  std::lock_guard hold(mutex_);
  map_[chat_key] = std::move(req_id);
}

// Returns a copy and leaves the entry in place, so the same id can be handed out again until a
// newer callback replaces it.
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

// Acts on the change from refused to taken, not on every reply taken: with no refusal standing it
// returns at once, and of two callers racing here one clears the refusal and runs the hook.
void ReplyHealth::taken() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook that calls
    // refusal() or reset() does not block on a mutex its own caller holds.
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

// A taken() that has already copied the old hook still calls it after this returns, so what the
// old hook captured must stay valid until then.
void ReplyHealth::set_on_taken_again(std::function<void()> hook) {
  std::lock_guard hold(mutex_);
  on_taken_again_ = std::move(hook);
}

// Forgets the refusal without running the hook or logging, unlike taken().
void ReplyHealth::reset() {
  std::lock_guard hold(mutex_);
  refusal_.reset();
}

// The shortest time given wins: give(10s), then give(3s), then give(5s) leaves 3s.
void StopNotice::give(std::chrono::steady_clock::duration within) {
  {
    std::lock_guard hold(mutex_);
    within_ = within_ ? std::min(*within_, within) : within;
  }
  // Set after the time is stored, so a waiter woken by the event finds within() filled.
  given_.set();
}

std::optional<std::chrono::steady_clock::duration> StopNotice::within() const {
  std::lock_guard hold(mutex_);
  return within_;
}

std::string ws_error_text(const http::WebSocketError& error) {
  std::string text(http::to_string(error.kind));
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

namespace {

// ---- subscribing ----

struct SubscribeOutcome {
  // None until the reader has settled the subscription either way.
  std::optional<ChannelResult<void>> result;
};

// Reads until the answer to req_id arrives or the read fails, and leaves the verdict in out. It
// has no time limit of its own; connect_and_subscribe sets one around it.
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
    // A frame without a req_id compares unequal and is passed over like one that carries another
    // id; so is a matching frame without an errcode, which says neither yes nor no.
    if (!frame->headers || frame->headers->req_id != req_id || !frame->errcode) continue;
    if (*frame->errcode == 0) {
      out->result = ChannelResult<void>{};
    } else {
      ChannelError error =
          ChannelError::invalid_config("WeCom subscribe rejected (errcode " +
                                       std::to_string(*frame->errcode) + "): " + frame->errmsg.value_or(""));
      // This mark is what makes attempt give up for good; a rejection with another errcode is an
      // ordinary failure and is tried again.
      out->result =
          std::unexpected(*frame->errcode == kCredentialsRefused ? std::move(error).with_credential_refused()
                                                                 : std::move(error));
    }
    co_return;
  }
}

}  // namespace

// The connection is returned once WeCom has answered with errcode 0; on any earlier failure it
// goes out of scope here. subscribed may be null, and then neither control frames are counted nor
// the req_id passed back.
asio::awaitable<ChannelResult<Connection>> connect_and_subscribe(WecomEndpoint endpoint, std::string bot_id,
                                                                 std::string secret, Subscribed* subscribed) {
  http::WebSocketOptions options;
  options.max_message_size = kMaxFrameBytes;
  // The callback holds its own reference to the counter, so the counter lives as long as the
  // callback does. Relaxed order is enough for a bare count that guards no other data.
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

  // The reader borrows the connection by raw pointer, so conn has to stay in this coroutine until
  // the wait is over; the outcome is shared by both sides.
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

// ---- the loop over the sessions ----

void give_up(LoopState* state, std::string_view text) {
  // The status turns fatal before the callback runs, so a callback that looks at the status
  // already finds the reason there.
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
  // Stays Failed when the connection or subscription does not succeed; it becomes Lost once a
  // subscribed session has ended, which lets the reconnect loop tell the two apart.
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
    // Comes before the credentials check, so that the fatal status set by give_up is the last one
    // written.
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
    // A shutdown was asked for, so the loop ends without a fatal status and without calling
    // connection_lost.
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
    // Holds its own reference, since inputs is moved into the state below. As a destructor it also
    // runs when an exception leaves the coroutine or its frame is destroyed while suspended.
    std::shared_ptr<LastFrames> frames;
    ~Abandon() {
      if (frames) frames->abandon();
    }
  } abandon{inputs.last_frames};
  // Filled in before the move, so the resends, the reconnect waits and each subscription's time
  // limit all run on the same clock.
  if (!inputs.endpoint.clock) inputs.endpoint.clock = common::async::steady_clock_source();
  auto state = std::make_shared<LoopState>();
  state->in = std::move(inputs);
  // Taken from state->in, because inputs has been moved from by now.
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
  // The lambda and held_keeper each hold the state by shared pointer. The keeper runs beside the
  // whole loop and not inside one session, so bytes taken by a session that has ended are still
  // given back during the next.
  std::function<asio::awaitable<common::async::SessionEnd>()> session = [state] { return attempt(state); };
  co_await common::async::alongside(common::async::run_reconnecting(std::move(session), std::move(options)),
                                    held_keeper(state));
  wecom_logger()->debug("WeCom WS loop exited");
}

}  // namespace mirbex::channel::plugins::wecom
