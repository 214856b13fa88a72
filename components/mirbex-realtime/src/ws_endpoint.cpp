#include "mirbex/realtime/ws_endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::realtime {

namespace {

using ReceiverPtr = std::shared_ptr<BroadcastEventBus::Receiver>;

// Bus events to the client, in order, one text frame each.
asio::awaitable<void> forward_events(http::WebSocketSession& session, ReceiverPtr receiver) {
  for (;;) {
    auto event = co_await receiver->recv();
    if (!event) {
      if (event.error().is_closed()) co_return;
      logger()->warn("WebSocket client fell behind the event bus, events skipped skipped={}",
                     event.error().skipped);
      continue;
    }
    auto sent = co_await session.send_text(event->to_text());
    if (!sent) co_return;
  }
}

// Client frames: read as the envelope; no client event is handled yet.
asio::awaitable<void> read_client_frames(http::WebSocketSession& session) {
  for (;;) {
    auto frame = co_await session.receive_text();
    if (!frame) co_return;
    auto message = api_types::WebSocketMessage::read_client_text(*frame);
    if (!message) {
      logger()->debug("client frame is not a realtime envelope error={}", message.error().message);
      continue;
    }
    logger()->debug("client message ignored message_name={}", message->name);
  }
}

asio::awaitable<void> run_session(http::WebSocketSession& session, ReceiverPtr receiver) {
  // Either side ending ends the session; the other is cancelled.
  auto forwarding = forward_events(session, receiver);
  auto reading = read_client_frames(session);
  (void)co_await common::async::first_to_end(std::move(forwarding), std::move(reading));
}

}  // namespace

asio::awaitable<http::Result<http::Response>> ws_upgrade_handler(std::shared_ptr<BroadcastEventBus> bus,
                                                                 http::RouteContext& ctx) {
  const http::Request& request = ctx.request();
  if (!request.websocket_upgrade) co_return http::accept_websocket(request, {});
  // Subscribed before the handshake reply, so that no event published after
  // the client sees the upgrade is missed.
  auto receiver = std::make_shared<BroadcastEventBus::Receiver>(bus->subscribe());
  http::WebSocketHandler handler = [receiver](http::WebSocketSession& session) {
    return run_session(session, receiver);
  };
  co_return http::accept_websocket(request, std::move(handler));
}

void add_ws_route(http::Router& router, std::shared_ptr<BroadcastEventBus> bus) {
  router.group(std::move(bus)).get("/ws", ws_upgrade_handler);
}

// ---- the endpoint over the client registry ----

// The tokens of the open connections and the one task that checks them
// again every interval, running while any connection is open. Once a token
// is refused (revoked, expired, or signed under an old secret) each of its
// connections gets the refusal event and a close frame 1008.
struct TokenRechecks {
  void add(const WsHandlerState& state, const asio::any_io_executor& executor, const std::string& token,
           ConnectionId id);
  void remove(const std::string& token, ConnectionId id);

  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> open;
  std::optional<common::async::TaskHandle> sweeping;  // while a connection is open, in the state's group
  std::weak_ptr<TokenRechecks> self;
};

std::shared_ptr<TokenRechecks> make_token_rechecks() {
  auto rechecks = std::make_shared<TokenRechecks>();
  rechecks->self = rechecks;
  return rechecks;
}

namespace {

// What a sweep needs of the handler's state (not the state itself, which
// holds the rechecks).
struct SweepParts {
  std::shared_ptr<WebSocketManager> manager;
  std::function<bool(const std::string&)> token_validator;
  std::chrono::milliseconds interval;
};

asio::awaitable<void> sweep_tokens(std::weak_ptr<TokenRechecks> weak, SweepParts parts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(parts.interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    const auto rechecks = weak.lock();
    if (!rechecks) co_return;
    std::vector<std::string> tokens;
    {
      std::lock_guard lock(rechecks->mutex);
      tokens.reserve(rechecks->open.size());
      for (const auto& [token, ids] : rechecks->open) tokens.push_back(token);
    }
    for (const auto& token : tokens) {
      if (parts.token_validator(token)) continue;
      std::unordered_set<std::uint64_t> refused;
      {
        std::lock_guard lock(rechecks->mutex);
        const auto it = rechecks->open.find(token);
        if (it == rechecks->open.end()) continue;
        refused = std::move(it->second);
        rechecks->open.erase(it);
      }
      for (const auto id : refused) {
        parts.manager->send_final_to(
            ConnectionId{id},
            WsOutbound::TextThenClose(RealtimeError(RealtimeError::Kind::AuthExpired).into_event().to_text(),
                                      "authentication failed", 1008));
      }
    }
  }
}

}  // namespace

void TokenRechecks::add(const WsHandlerState& state, const asio::any_io_executor& executor,
                        const std::string& token, ConnectionId id) {
  std::lock_guard lock(mutex);
  open[token].insert(id.value);
  if (sweeping || state.tasks == nullptr) return;
  sweeping = state.tasks->spawn(
      executor, sweep_tokens(self, SweepParts{state.manager, state.token_validator, state.recheck_interval}),
      "websocket-token-recheck");
}

void TokenRechecks::remove(const std::string& token, ConnectionId id) {
  std::lock_guard lock(mutex);
  if (const auto it = open.find(token); it != open.end()) {
    it->second.erase(id.value);
    if (it->second.empty()) open.erase(it);
  }
  // The last connection gone (or refused): nothing to check until the next.
  if (open.empty() && sweeping) {
    sweeping->cancel();
    sweeping.reset();
  }
}

namespace registry_ws {

using StatePtr = std::shared_ptr<const WsHandlerState>;

bool visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// "host:port" without the scheme's default port.
std::string authority_without_default_port(std::string authority, std::string_view scheme) {
  const std::string_view port = scheme == "https" || scheme == "wss" ? ":443" : ":80";
  if (authority.ends_with(port)) authority.erase(authority.size() - port.size());
  return authority;
}

// Waits until the connection's other tasks end it.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Before registration: the error event, then a close frame 1008.
asio::awaitable<void> send_realtime_error_and_close(http::WebSocketSession& session, RealtimeError error,
                                                    std::string reason) {
  auto sent = co_await session.send_text(error.into_event().to_text());
  (void)sent;
  co_await session.close(1008, std::move(reason));
}

asio::awaitable<void> recv_loop(http::WebSocketSession& session, ConnectionId id, StatePtr state) {
  for (;;) {
    auto frame = co_await session.receive_text();
    if (!frame) {
      if (frame.error().kind == http::WsError::Kind::Failed) {
        handler_logger()->debug("recv error, closing conn_id={} error={}", id.to_string(),
                                frame.error().message);
      } else if (frame.error().close_code != 0) {
        handler_logger()->debug("received close frame conn_id={}", id.to_string());
      }
      co_return;
    }
    handle_text_message(id, *frame, *state);
  }
}

asio::awaitable<bool> write_item(http::WebSocketSession& session, WsOutbound item) {
  if (item.kind != WsOutbound::Kind::Close) {
    std::string text = item.text();  // the frame may be shared with other clients
    auto sent = co_await session.send_text(std::move(text));
    if (!sent) co_return false;
  }
  if (item.kind != WsOutbound::Kind::Text) co_await session.close(item.code, std::move(item.reason));
  co_return true;
}

// The write in progress on one connection and whether its drop was logged,
// as its send loop and its watch see them (both on the connection's strand).
// The watch's timer is armed only while there is something to watch (a
// write in progress, a drop to close), never for an idle connection: the
// send loop wakes it when a write starts and it sleeps on nothing (the timer
// is lazy: it fires at the stall limit of the write it was armed for, and
// is armed again for a later one, so that writes cost no timer operation
// each), and when the send loop sees a drop.
struct WriteWatch {
  using Clock = std::chrono::steady_clock;
  explicit WriteWatch(const asio::any_io_executor& executor) : timer(executor, Clock::time_point::max()) {}

  void write_started(std::size_t write_bytes) {
    since = Clock::now();
    bytes = write_bytes;
    if (armed_for == Clock::time_point::max()) wake();
  }
  void write_ended() { since.reset(); }
  // The watch looks again now.
  void wake() {
    armed_for = Clock::now();
    timer.expires_at(armed_for);
  }

  std::optional<Clock::time_point> since;
  std::size_t bytes = 0;
  bool drop_logged = false;
  asio::steady_timer timer;
  Clock::time_point armed_for = Clock::time_point::max();
};

// Logs a client that fell behind, once per connection.
void log_drop(ConnectionId id, const OutboundOverflow& drop, WriteWatch& watch,
              std::chrono::milliseconds stall_limit) {
  if (std::exchange(watch.drop_logged, true)) return;
  if (drop.stalled) {
    handler_logger()->warn(
        "websocket client fell behind, closing conn_id={} reason=stopped_reading stalled_ms={} "
        "write_bytes={}",
        id.to_string(), stall_limit.count(), watch.bytes);
    return;
  }
  handler_logger()->warn(
      "websocket client fell behind, closing conn_id={} reason=queue_full queued_bytes={} dropped_events={}",
      id.to_string(), drop.queued_bytes, drop.dropped_items);
}

// A client that fell behind, once the write in progress at its drop has
// ended: the close frame 1013 (it reconnects and reads the state over HTTP),
// then the peer's answer. The connection's watch cuts it at the close limit.
asio::awaitable<void> close_fallen_behind(http::WebSocketSession& session) {
  std::string reason = "client fell behind";
  co_await session.close(1013, std::move(reason));
}

asio::awaitable<void> send_loop(OutboundReceiver receiver, http::WebSocketSession& session, ConnectionId id,
                                WriteWatch& watch, std::chrono::milliseconds stall_limit) {
  std::optional<OutboundOverflow> overflow;
  {
    // Dropped at the end of this block: later sends find the queue closed.
    OutboundReceiver owned = std::move(receiver);
    std::vector<WsOutbound> pending;  // taken from the queue, in order
    std::vector<std::string_view> texts;
    SendPacing pacing;
    for (;;) {
      if (pending.empty()) {
        auto first = owned.try_recv();
        if (!first) {
          first = co_await owned.recv();
          if (!first) break;
          pacing.woke(std::chrono::steady_clock::now());
        }
        pending.push_back(std::move(*first));
        // Not in a burst (see SendPacing): what comes until the next write
        // is due goes out with this item, in one write. A burst of events
        // ends the pause early (kOutboundGatherItems), and so does an urgent
        // item; an urgent item taken here has none.
        if (const auto until = pacing.next_write();
            !pending.back().urgent && std::chrono::steady_clock::now() < until) {
          const bool gathered = co_await owned.gather(until);
          if (!gathered) break;  // the session is ending
        }
        owned.take_queued(pending);
      }
      // Dropped meanwhile: what was taken goes too, and nothing more is
      // written before the close frame.
      if (owned.overflow()) break;
      // The text items at the front go out together, in one write of at
      // most kOutboundWriteBytes (or one larger frame).
      std::size_t n = 0;
      std::size_t bytes = 0;
      texts.clear();
      while (n < pending.size() && pending[n].kind == WsOutbound::Kind::Text &&
             (n == 0 || bytes + pending[n].text().size() <= kOutboundWriteBytes)) {
        bytes += pending[n].text().size();
        texts.push_back(pending[n++].text());
      }
      watch.write_started(bytes);
      bool written = false;
      if (n > 0) {
        written = (co_await session.send_texts(texts)).has_value();
      } else {
        written = co_await write_item(session, std::move(pending.front()));
        n = 1;
      }
      watch.write_ended();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      pacing.wrote(std::chrono::steady_clock::now());
      if (!written) {
        handler_logger()->debug("send loop: socket write failed, exiting conn_id={}", id.to_string());
        break;
      }
    }
    overflow = owned.overflow();
  }
  // Ending here ends the connection; otherwise its other tasks do.
  if (overflow) {
    log_drop(id, *overflow, watch, stall_limit);
    watch.wake();  // it cuts the connection should the close not end in time
    co_return co_await close_fallen_behind(session);
  }
  co_await park();
}

// Watches a connection's writes and drops. A write in progress that has not
// finished for `limits.stall` drops the client (it stopped reading its
// socket); a drop, by that or by its queue's byte cap, is logged once. Ends,
// and the connection is cut, when the closing handshake has not ended
// `limits.close` after the drop.
struct WatchLimits {
  std::chrono::milliseconds stall;
  std::chrono::milliseconds close;
};

asio::awaitable<void> watch_writes(WriteWatch& watch, OutboundProbe queue, ConnectionId id,
                                   WatchLimits limits) {
  using Clock = WriteWatch::Clock;
  std::optional<OutboundOverflow> dropped;
  for (;;) {
    // Woken by the timer or by the send loop (which cancels the wait).
    auto [ec] = co_await watch.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    const bool stopped =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (stopped) co_return;
    dropped = queue.overflow();
    if (!dropped && watch.since && Clock::now() - *watch.since >= limits.stall) dropped = queue.drop();
    if (dropped) break;
    // The stall limit of the write in progress, or nothing to watch.
    watch.armed_for = watch.since ? *watch.since + limits.stall : Clock::time_point::max();
    watch.timer.expires_at(watch.armed_for);
  }
  log_drop(id, *dropped, watch, limits.stall);
  watch.armed_for = dropped->at + limits.close;
  watch.timer.expires_at(watch.armed_for);
  for (;;) {
    auto [ec] = co_await watch.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    const bool stopped =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (stopped) co_return;
    if (Clock::now() >= dropped->at + limits.close) break;
    watch.timer.expires_at(dropped->at + limits.close);  // woken early by the send loop
  }
  handler_logger()->warn("websocket client took no close frame in time, cut conn_id={} close_limit_ms={}",
                         id.to_string(), limits.close.count());
}

// A connection taken in before its upgrade is answered: the events published
// from then on wait in its queue, so a client that acts as soon as it reads
// the answer misses none. Let go (the client removed) when the upgrade is
// never run.
struct TakenIn {
  TakenIn(StatePtr s, ConnectionId i, OutboundReceiver r)
      : state(std::move(s)), id(i), receiver(std::move(r)) {}
  ~TakenIn() {
    if (receiver) state->manager->remove_client(id);
  }
  TakenIn(const TakenIn&) = delete;
  TakenIn& operator=(const TakenIn&) = delete;
  StatePtr state;
  ConnectionId id;
  std::optional<OutboundReceiver> receiver;  // until the connection's send task takes it
};

// The client of a valid token, added to those events go to; none otherwise
// (with `over_cap` set when the token holds its most connections already).
struct Admission {
  std::shared_ptr<TakenIn> taken;
  bool over_cap = false;
};

Admission take_in(const StatePtr& state, const std::optional<std::string>& token) {
  if (!token || !state->token_validator(*token)) return {};
  auto queue = make_outbound_queue(state->outbound_byte_cap);
  std::optional<std::string> user_id;
  if (state->user_of_token) user_id = state->user_of_token(*token);
  const auto id = state->manager->add_client_within(state->connections_per_token, *token,
                                                    std::move(queue.sender), std::move(user_id));
  if (!id) return {nullptr, true};
  return {std::make_shared<TakenIn>(state, *id, std::move(queue.receiver)), false};
}

// Seconds a client refused at the cap per token is told to wait.
constexpr std::string_view kPerTokenRetryAfter = "5";

// The refusal of an upgrade past the cap per token.
http::Response too_many_for_token(std::size_t limit) {
  auto reply = http::error_response_reply(
      429, api_types::ErrorResponse::new_with_details(
               fmt::format("Too many WebSocket connections for this session: at most {} at once; close one "
                           "and try again.",
                           limit),
               "RATE_LIMITED", Json{{"limit", limit}}));
  reply.headers.set("Retry-After", std::string(kPerTokenRetryAfter));
  return reply;
}

// Keeps the connection among those whose token is checked again, for its
// life.
struct Rechecked {
  // (The token is kept only where it is checked again.)
  Rechecked(const StatePtr& state, const asio::any_io_executor& executor, std::string given, ConnectionId id)
      : rechecks(state->recheck_interval.count() > 0 && state->tasks != nullptr
                     ? state->rechecks
                     : std::shared_ptr<TokenRechecks>()),
        id(id) {
    if (!rechecks) return;
    rechecks->add(*state, executor, given, id);
    token = std::move(given);
  }
  ~Rechecked() {
    if (rechecks) rechecks->remove(token, id);
  }
  Rechecked(const Rechecked&) = delete;
  Rechecked& operator=(const Rechecked&) = delete;
  std::shared_ptr<TokenRechecks> rechecks;
  std::string token;
  ConnectionId id;
};

asio::awaitable<void> handle_socket(http::WebSocketSession& session, StatePtr state,
                                    std::optional<std::string> token, std::shared_ptr<TakenIn> taken) {
  if (!taken || !taken->receiver) {
    if (!token) {
      co_await send_realtime_error_and_close(session, RealtimeError(RealtimeError::Kind::AuthMissing),
                                             "authentication required");
      co_return;
    }
    co_await send_realtime_error_and_close(session, RealtimeError(RealtimeError::Kind::AuthExpired),
                                           "authentication failed");
    co_return;
  }
  const ConnectionId id = taken->id;
  OutboundReceiver receiver = std::move(*taken->receiver);
  taken->receiver.reset();
  handler_logger()->info("websocket connection established conn_id={}", id.to_string());
  WriteWatch writes(co_await asio::this_coro::executor);
  auto probe = receiver.probe();
  auto receiving = recv_loop(session, id, state);
  auto sending = send_loop(std::move(receiver), session, id, writes, state->stall_limit);
  auto watching = watch_writes(writes, probe, id, WatchLimits{state->stall_limit, state->close_limit});
  const Rechecked rechecked(state, co_await asio::this_coro::executor, std::move(*token), id);
  std::size_t ended = 0;
  ended = co_await common::async::first_to_end(std::move(receiving), std::move(sending), std::move(watching));
  // Cut: the write in progress or the close frame was not taken in time.
  if (ended == 2) session.abort();
  state->manager->remove_client(id);
  handler_logger()->info("websocket connection closed conn_id={}", id.to_string());
}

asio::awaitable<http::Result<http::Response>> upgrade(StatePtr state, http::RouteContext& ctx) {
  const http::Request& request = ctx.request();
  if (!request.websocket_upgrade) co_return http::accept_websocket(request, {});
  if (state->same_origin_only && !same_origin(request.headers))
    co_return std::unexpected(common::ApiError::Forbidden("Cross-site WebSocket upgrade refused"));
  auto token = state->token_extractor(request.headers);
  // The first Sec-WebSocket-Protocol value is offered back whole; it is
  // selected only when it is one of the protocols the client asked for.
  std::optional<std::string> protocol;
  if (auto offered = request.headers.get("sec-websocket-protocol"); offered && visible_text(*offered)) {
    for (auto values : request.headers.get_all("sec-websocket-protocol")) {
      std::string_view rest = values;
      while (!protocol) {
        const auto comma = rest.find(',');
        if (trim_ascii(rest.substr(0, comma)) == *offered) protocol = std::string(*offered);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  auto admission = take_in(state, token);
  if (admission.over_cap) {
    handler_logger()->debug("websocket upgrade refused: the token holds its most connections limit={}",
                            state->connections_per_token);
    co_return too_many_for_token(state->connections_per_token);
  }
  auto taken = std::move(admission.taken);
  // (Run once: the session takes the token, which the handler keeps no copy of.)
  http::WebSocketHandler handler = [state, token = std::move(token),
                                    taken](http::WebSocketSession& session) mutable {
    return handle_socket(session, state, std::move(token), taken);
  };
  auto response = http::accept_websocket(request, std::move(handler));
  if (protocol) response.headers.set("Sec-WebSocket-Protocol", *protocol);
  co_return response;
}

}  // namespace registry_ws

void add_ws_route(http::Router& router, std::shared_ptr<const WsHandlerState> state) {
  router.group(std::move(state)).get("/ws", registry_ws::upgrade);
}

bool same_origin(const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin) return true;
  auto host = headers.get("host");
  if (!host || !registry_ws::visible_text(*origin)) return false;
  const auto scheme_end = origin->find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto scheme = registry_ws::lower(origin->substr(0, scheme_end));
  auto authority = origin->substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  return registry_ws::authority_without_default_port(registry_ws::lower(authority), scheme) ==
         registry_ws::authority_without_default_port(registry_ws::lower(registry_ws::trim_ascii(*host)),
                                                     scheme);
}

// The most properties of an open dialog that a reply echoes (a dialog has a
// handful).
constexpr std::size_t kEchoedProperties = 32;

namespace {

void answer_pong(ConnectionId id, const Json&, const WsHandlerState& state) { state.manager->touch(id); }

void answer_show_open(ConnectionId id, const Json& data, const WsHandlerState& state) {
  Json reply = Json::object();
  const auto id_it = data.is_object() ? data.find("id") : data.end();
  // What the reply echoes of the request is quoted by its start.
  reply["id"] = id_it != data.end() && id_it->is_string()
                    ? common::text::quoted_start(id_it->get_ref<const std::string&>())
                    : std::string();
  Json properties = Json::array();
  if (data.is_object()) {
    auto inner = data.find("data");
    if (inner != data.end() && inner->is_object()) {
      auto found = inner->find("properties");
      if (found != inner->end() && found->is_array()) {
        for (const auto& p : *found) {
          if (properties.size() == kEchoedProperties) break;
          if (p.is_string()) {
            properties.push_back(common::text::quoted_start(p.get_ref<const std::string&>()));
          } else {
            properties.push_back(p.is_structured() ? Json() : p);
          }
        }
      }
    }
  }
  const auto has = [&](std::string_view value) {
    for (const auto& p : properties) {
      if (p.is_string() && p.get_ref<const std::string&>() == value) return true;
    }
    return false;
  };
  reply["isFileMode"] = has("openFile") && !has("openDirectory");
  reply["properties"] = std::move(properties);
  state.manager->send_to(id, api_types::WebSocketMessage::make("show-open-request", std::move(reply)));
}

constexpr std::array<ClientMessage, 2> kClientMessages{{
    {"pong", &answer_pong},
    {"subscribe-show-open", &answer_show_open},
}};

}  // namespace

std::span<const ClientMessage> client_messages() { return kClientMessages; }

void handle_text_message(ConnectionId id, const std::string& text, const WsHandlerState& state) {
  auto message = api_types::WebSocketMessage::read_client_text(text);
  if (!message || common::is_blank(message->name)) {
    state.manager->send_to(id, RealtimeError(RealtimeError::Kind::InvalidMessage).into_event());
    return;
  }
  for (const auto& known : kClientMessages) {
    if (known.name == message->name) {
      known.answer(id, message->data, state);
      return;
    }
  }
  if (!state.router->route(id, message->name, std::move(message->data)))
    state.manager->send_to(id, RealtimeError(RealtimeError::Kind::UnsupportedMessage).into_event());
}

}  // namespace mirbex::realtime
