/*
 * Serves the team's tools to its agents as JSON-RPC over TCP on the loopback address. start opens
 * the port and spawns accept_loop, which gives an accepted socket its own connection_task. There
 * serve reads a request, has answer make the reply and writes it, one at a time, while watch
 * checks the time limits; the first of the two to end closes the connection. They meet in
 * ConnectionFlags, while State holds the server-wide counts. A connection has to pass "initialize"
 * before it can reach a tool. stop and the destructor set stopped before they cancel the tasks.
 */
#include "mirbex/team/mcp/server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/mcp/dispatch.hpp"
#include "mirbex/team/mcp/frame.hpp"
#include "mirbex/team/mcp/tools.hpp"
#include "mirbex/team/scheduler.hpp"

namespace mirbex::team::mcp {

namespace asio = boost::asio;
using api_types::team_mcp::TeamMcpPhase;
using api_types::team_mcp::TeamMcpStatusPayload;
using asio::ip::tcp;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// Raw ticks of the steady clock, so that a time fits in an atomic integer; watch turns them back
// with the same duration type.
std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// What one connection tells its watchdog and the accept loop.
struct ConnectionFlags {
  explicit ConnectionFlags(std::chrono::steady_clock::time_point now) : accepted_at(now) {}
  std::chrono::steady_clock::time_point accepted_at;
  // Goes from false to true once, in answer. From then on watch drops the time limit for logging
  // in and accept_loop no longer lists the connection as pending.
  std::atomic<bool> authenticated{false};
  std::atomic<std::int64_t> writing_since{0};  // steady time; 0 while no reply is being written
  // Time on the server's clock since which an authenticated connection has
  // waited for its next request; 0 while a request is read or answered.
  std::atomic<std::int64_t> idle_since{0};
  FrameProgress progress;
};

// A connection that hasn't authenticated yet, as accept_loop sees it: the handle to cancel it and
// the flags to notice that it has.
struct PendingConnection {
  common::async::TaskHandle task;
  std::shared_ptr<ConnectionFlags> flags;
};

}  // namespace

// What the accept loop and the connections share; the TaskGroup that runs
// them is kept apart (in the handle) so that no task keeps it alive.
struct TeamMcpServer::State {
  TeamMcpServerDeps deps;
  std::uint16_t port = 0;
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> accept_failures{0};
  // Set by stop or the destructor and not cleared again. It must be true before the tasks are
  // cancelled, because answer_to_thrown reads it to tell a stop from a failed tool.
  std::atomic<bool> stopped{false};
  std::shared_ptr<common::async::TaskGroup> tasks;
  std::mutex slots_mutex;
  std::map<std::string, std::size_t> per_slot;  // authenticated connections by slot, guarded by slots_mutex

  // limits.clock replaces the steady clock when it is set. It governs the login and idle limits
  // only; the limits on unfinished frames and unread replies use the real clock.
  std::chrono::steady_clock::time_point now() const {
    return deps.limits.clock ? deps.limits.clock() : std::chrono::steady_clock::now();
  }
};

namespace {

using State = TeamMcpServer::State;

// Counts an open connection for as long as it lives.
class OpenCount {
 public:
  explicit OpenCount(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->open; }
  ~OpenCount() { --state_->open; }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  std::shared_ptr<State> state_;
};

// {"jsonrpc":"2.0","id":<id>,"result":<raw>}: a result whose text is made
// already (the tool list keeps its descriptors' member order).
std::string success_with_raw_result(std::optional<std::uint64_t> id, std::string_view raw) {
  // raw goes in unescaped, so it has to be valid JSON. For id 7 the text starts with
  // {"jsonrpc":"2.0","id":7,"result":.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  if (id) {
    common::json::write_uint(out, *id);
  } else {
    out.append("null");
  }
  out.append(R"(,"result":)");
  out.append(raw);
  out.push_back('}');
  return out;
}

Json initialize_result() {
  Json result = Json::object();
  result["capabilities"] = Json::object();
  result["capabilities"]["tools"] = Json::object();
  result["protocolVersion"] = "2024-11-05";
  result["serverInfo"] = Json::object();
  result["serverInfo"]["name"] = "mirbex-team-mcp";
  result["serverInfo"]["version"] = "1.0.0";
  return result;
}

// A failed tool is still a JSON-RPC success: the error text takes the place of the output and
// isError marks it, so the agent can read what went wrong.
Json tool_result(const ToolOutcome& outcome) {
  Json item = Json::object();
  item["text"] = outcome ? *outcome : outcome.error();
  item["type"] = "text";
  Json result = Json::object();
  result["content"] = Json::array();
  result["content"].push_back(std::move(item));
  if (!outcome) result["isError"] = true;
  return result;
}

// The member `key`, else `alias`, when the params are an object.
const Json* param_member(const std::optional<Json>& params, const char* key, const char* alias) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  if (it == params->end()) it = params->find(alias);
  // The pointer leads into params and holds only as long as the request does. With both spellings
  // present, key wins.
  return it == params->end() ? nullptr : &*it;
}

// The slot an "initialize" authenticates, or none when it is refused.
std::optional<std::string> authenticate(const JsonRpcRequest& request, const SlotTokens& tokens) {
  const Json* token = param_member(request.params, "auth_token", "authToken");
  const Json* slot = param_member(request.params, "slot_id", "slotId");
  // A member that is missing or not text doesn't refuse by itself; a substitute goes to verify,
  // which alone decides.
  const std::string presented = token != nullptr && token->is_string() ? token->get<std::string>() : "";
  const std::string slot_id = slot != nullptr && slot->is_string() ? slot->get<std::string>() : "unknown";
  if (!tokens.verify(slot_id, presented)) return std::nullopt;
  return slot_id;
}

// One authenticated connection of a slot, counted for as long as it lives.
class SlotCount {
 public:
  SlotCount() = default;
  SlotCount(const SlotCount&) = delete;
  SlotCount& operator=(const SlotCount&) = delete;
  // An object whose take was refused or not called has no state_ and gives nothing back. The entry
  // is erased at zero so that slots without connections don't pile up in the map.
  ~SlotCount() {
    if (!state_) return;
    std::lock_guard hold(state_->slots_mutex);
    auto it = state_->per_slot.find(slot_);
    if (it != state_->per_slot.end() && --it->second == 0) state_->per_slot.erase(it);
  }
  // False when the slot holds its most connections already.
  bool take(std::shared_ptr<State> state, const std::string& slot) {
    // Test and increment run under one lock, so two connections can't both get the last place.
    // With a limit of 2 the third take sees 2 and returns false. It must not be called again after
    // a success: slot_ would be overwritten and the first count would stay.
    std::lock_guard hold(state->slots_mutex);
    auto& count = state->per_slot[slot];
    if (count >= state->deps.limits.max_connections_per_slot) return false;
    ++count;
    state_ = std::move(state);
    slot_ = slot;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
  std::string slot_;
};

// Lives in the frame of connection_task; serve and answer work on it by reference. Its end gives
// the slot's place back through counted.
struct Connection {
  std::shared_ptr<State> state;
  std::shared_ptr<ConnectionFlags> flags;
  std::optional<std::string> slot_id;  // set by the accepted "initialize"
  SlotCount counted;
  bool close_after_reply = false;
  // The call being answered was cancelled by the server's stop: its reply
  // goes out at once, without waiting, and the connection ends.
  bool stopped_mid_call = false;
};

// The answer to a tools/call whose work ended in an exception: a cancelled
// call when the server stops (a JSON-RPC error), any other failure as the
// tool's failed result. Either way the caller learns why.
std::string answer_to_thrown(Connection& conn, std::optional<std::uint64_t> id, const std::string& tool,
                             const std::string& caller, bool cancelled, const std::string& what) {
  const auto& deps = conn.state->deps;
  // Both conditions are needed: an operation aborted while the server runs on is the tool's own
  // failure and leaves the connection open.
  if (cancelled && conn.state->stopped.load()) {
    common::log_event(*mcp_server_logger(), warn, "MCP tool call ended by the server's stop",
                      {{"team_id", deps.team_id}, {"tool", tool}, {"caller", caller}});
    conn.stopped_mid_call = true;
    conn.close_after_reply = true;
    return serialize_response(JsonRpcResponse::failure(
        id, kInternalError, fmt::format("The team stopped before '{}' finished", tool)));
  }
  common::log_event(*mcp_server_logger(), warn, "MCP tool call failed",
                    {{"team_id", deps.team_id}, {"tool", tool}, {"caller", caller}, {"error", what}});
  const ToolOutcome failed = std::unexpected(fmt::format("{} failed: {}", tool, what));
  return serialize_response(JsonRpcResponse::success(id, tool_result(failed)));
}

// Writes a reply only as far as the socket takes it at once (after a stop,
// when nothing may wait any more).
void write_at_once(tcp::socket& socket, std::string_view body) {
  std::string frame(4, '\0');
  // The frame starts with the body length in four bytes, highest first: 300 bytes give 00 00 01
  // 2C.
  const auto n = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame.append(body);
  boost::system::error_code ec;
  // In non-blocking mode the synchronous write returns with an error once the socket takes no
  // more; otherwise it could hold up the thread. The error is ignored, since the connection ends
  // in any case.
  socket.non_blocking(true, ec);
  if (!ec) asio::write(socket, asio::buffer(frame), ec);
}

// The reply to one request with an id, as frame text.
asio::awaitable<std::string> answer(Connection& conn, JsonRpcRequest request) {
  const auto& deps = conn.state->deps;
  std::string text;
  // Until slot_id is set only "initialize" gets anywhere; after that a second "initialize" ends as
  // an unknown method.
  if (!conn.slot_id) {
    std::optional<std::string> accepted;
    if (request.method == "initialize") accepted = authenticate(request, *deps.slot_tokens);
    if (!accepted) {
      common::log_event(*mcp_server_logger(), warn, "MCP auth rejected",
                        {{"team_id", deps.team_id}, {"method", request.method}});
      const char* message = request.method == "initialize" ? "Authentication failed: invalid auth_token"
                                                           : "Expected 'initialize' as first request";
      text = serialize_response(JsonRpcResponse::failure(request.id, kInvalidRequest, message));
      co_return text;
    }
    // The login was valid but the slot is full: the client is told so, then serve closes the
    // connection.
    if (!conn.counted.take(conn.state, *accepted)) {
      common::log_event(*mcp_server_logger(), warn, "MCP connection refused: too many open connections for slot",
                        {{"team_id", deps.team_id},
                         {"slot_id", *accepted},
                         {"limit", deps.limits.max_connections_per_slot}});
      conn.close_after_reply = true;
      text = serialize_response(JsonRpcResponse::failure(
          request.id, kInvalidRequest,
          fmt::format("Too many open connections for slot '{}' (limit {}); close one before opening another",
                      *accepted, deps.limits.max_connections_per_slot)));
      co_return text;
    }
    common::log_event(*mcp_server_logger(), info, "MCP agent authenticated",
                      {{"team_id", deps.team_id}, {"slot_id", *accepted}});
    // slot_id switches the frame limit in serve and opens the other methods; the flag tells watch
    // and accept_loop. The two have to be set together.
    conn.slot_id = std::move(accepted);
    conn.flags->authenticated.store(true);
    text = serialize_response(JsonRpcResponse::success(request.id, initialize_result()));
    co_return text;
  }
  if (request.method == "tools/list") {
    text = success_with_raw_result(request.id, tools_list_result_text());
    co_return text;
  }
  if (request.method == "notifications/initialized") {
    text = serialize_response(JsonRpcResponse::success(request.id, Json::object()));
    co_return text;
  }
  if (request.method != "tools/call") {
    text = serialize_response(
        JsonRpcResponse::failure(request.id, kMethodNotFound, "Unknown method: " + request.method));
    co_return text;
  }
  if (!request.params) {
    text = serialize_response(
        JsonRpcResponse::failure(request.id, kInvalidParams, "Missing params for tools/call"));
    co_return text;
  }
  const Json& params = *request.params;
  const bool named = params.is_object() && params.contains("name") && params["name"].is_string();
  if (!named) {
    text = serialize_response(
        JsonRpcResponse::failure(request.id, kInvalidParams, "Missing 'name' in tools/call params"));
    co_return text;
  }
  std::string tool = params["name"].get<std::string>();
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  const std::string caller = *conn.slot_id;
  common::log_event(*mcp_server_logger(), info, "MCP tools/call invoked",
                    {{"team_id", deps.team_id}, {"caller", caller}, {"tool", tool}});
  ToolOutcome outcome;
  try {
    // The role is looked up for this call and not kept from the login; a caller the scheduler
    // can't find counts as a teammate, not as the lead.
    TeammateRole role = TeammateRole::Teammate;
    TeamResult<TeamAgent> agent;
    agent = co_await deps.scheduler->get_agent(caller);
    if (agent) role = agent->role;
    outcome = co_await dispatch_tool(tool, std::move(arguments), deps.team_id, caller, role, deps.scheduler,
                                     deps.service);
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so this handler has to stand first to see the
    // error code. Only here can a cancellation be recognised.
    text = answer_to_thrown(conn, request.id, tool, caller, e.code() == asio::error::operation_aborted,
                            e.what());
    co_return text;
  } catch (const std::exception& e) {
    text = answer_to_thrown(conn, request.id, tool, caller, false, e.what());
    co_return text;
  }
  if (outcome) {
    common::log_event(*mcp_server_logger(), info, "MCP tool call succeeded",
                      {{"team_id", deps.team_id}, {"tool", tool}, {"caller", caller}});
  } else {
    common::log_event(
        *mcp_server_logger(), warn, "MCP tool call failed",
        {{"team_id", deps.team_id}, {"tool", tool}, {"caller", caller}, {"error", outcome.error()}});
  }
  text = serialize_response(JsonRpcResponse::success(request.id, tool_result(outcome)));
  co_return text;
}

asio::awaitable<void> serve(Connection& conn, tcp::socket& socket) {
  const auto& deps = conn.state->deps;
  for (;;) {
    // Chosen again on each pass, so kMaxFrameBody applies from the first request after the login.
    const std::size_t limit = conn.slot_id ? kMaxFrameBody : deps.limits.first_frame_limit;
    std::expected<JsonRpcRequest, IoError> request;
    request = co_await read_request(socket, limit, &conn.flags->progress);
    if (!request) {
      const auto& error = request.error();
      const bool quiet = error.kind == IoErrorKind::UnexpectedEof ||
                         error.code == asio::error::operation_aborted ||
                         error.code == asio::error::connection_reset;
      if (!quiet) {
        common::log_event(*mcp_server_logger(), warn, fmt::format("Read error: {}", error.message),
                          {{"team_id", deps.team_id}});
      }
      break;
    }
    // idle_since stays as it is, so a request without an id doesn't restart the idle time.
    if (!request->id) continue;  // never answered
    // Zero switches the idle test off while the request is answered; a long tool call isn't
    // idleness.
    conn.flags->idle_since.store(0);
    std::string reply;
    reply = co_await answer(conn, std::move(*request));
    if (conn.stopped_mid_call) {
      write_at_once(socket, reply);
      break;
    }
    // The wait for the next request starts as the reply goes out; it is
    // marked once the reply is written (a reply not read is the write's own
    // limit), with the time read here: a client that answers at once must
    // not find the wait begun after its request.
    const auto replied_at = conn.state->now();
    // From here to the reset below watch measures how long the client takes to accept the reply,
    // by the real clock that steady_now reads.
    conn.flags->writing_since.store(steady_now());
    std::expected<void, IoError> wrote;
    try {
      wrote = co_await write_frame(socket, reply);
    } catch (const boost::system::system_error& e) {
      // Stopped with the reply made and not begun: it still goes out.
      if (e.code() != asio::error::operation_aborted) throw;
      write_at_once(socket, reply);
      break;
    }
    conn.flags->writing_since.store(0);
    if (!wrote) {
      common::log_event(*mcp_server_logger(), warn, "MCP connection write failed, closing",
                        {{"team_id", deps.team_id}, {"error", wrote.error().message}});
      break;
    }
    if (conn.close_after_reply) break;
    if (conn.slot_id) conn.flags->idle_since.store(replied_at.time_since_epoch().count());
  }
}

// Ends (and so closes the connection) when the client is too slow: not
// authenticated in time, a frame begun and left, a reply not taken.
asio::awaitable<void> watch(std::shared_ptr<State> state, std::shared_ptr<ConnectionFlags> flags) {
  using std::chrono::steady_clock;
  const auto& limits = state->deps.limits;
  // Without a set period it is a quarter of the smallest limit, at least 5 ms: limits of 30 s, 8 s
  // and 60 s give 2 s, while a smallest limit of 12 ms would give 3 ms and is raised to 5 ms. A
  // breach is noticed up to about one period late.
  const auto period = limits.watch_period > steady_clock::duration::zero()
                          ? limits.watch_period
                          : std::max<steady_clock::duration>(
                                std::min({limits.auth_time_limit, limits.frame_idle_limit, limits.idle_limit}) / 4,
                                std::chrono::milliseconds(5));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const char* reason = nullptr;
  for (;;) {
    // Two clocks: now goes with stamps of the real steady clock, through since; clock_now goes
    // with accepted_at and idle_since, which come from State::now. Mixing them would give wrong
    // spans when limits.clock is set.
    const auto now = steady_clock::now();
    const auto clock_now = state->now();
    const auto since = [&](std::int64_t at) {
      return now - steady_clock::time_point(steady_clock::duration(at));
    };
    // Loaded once, because serve may set it to 0 between the test and the subtraction, and a 0
    // taken as a time would give a meaningless span.
    const auto idle_since = flags->idle_since.load();
    if (state->stopped.load()) {
      reason = "server stopped";
    } else if (!flags->authenticated.load() && clock_now - flags->accepted_at > limits.auth_time_limit) {
      reason = "not authenticated in time";
    } else if (idle_since != 0 && !flags->progress.in_frame.load() &&
               clock_now - steady_clock::time_point(steady_clock::duration(idle_since)) > limits.idle_limit) {
      reason = "idle";
    } else if (flags->progress.in_frame.load() &&
               since(flags->progress.last_bytes_at.load()) > limits.frame_idle_limit) {
      reason = "frame left unfinished";
    } else if (const auto w = flags->writing_since.load(); w != 0 && since(w) > limits.frame_idle_limit) {
      reason = "reply not read";
    }
    if (reason != nullptr) break;
    boost::system::error_code ec;
    timer.expires_after(period);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  common::log_event(*mcp_server_logger(), warn, "MCP connection closed",
                    {{"team_id", state->deps.team_id}, {"reason", reason}});
}

asio::awaitable<void> connection_task(std::shared_ptr<State> state, tcp::socket socket,
                                      std::shared_ptr<ConnectionFlags> flags) {
  // Declared first and so destroyed last of the locals: open drops only after conn has released
  // the slot.
  OpenCount counted(state);
  Connection conn{state, flags, std::nullopt};
  // The connection ends with its reader, or when the watch closes it.
  auto serving = serve(conn, socket);
  // serve borrows conn and socket while watch shares ownership of what it reads, so the borrowed
  // two have to stay in this frame as long as serve runs.
  auto watching = watch(state, flags);
  (void)co_await common::async::first_to_end(std::move(serving), std::move(watching));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, std::shared_ptr<tcp::acceptor> acceptor) {
  const auto& deps = state->deps;
  std::weak_ptr<common::async::TaskGroup> group = state->tasks;
  std::deque<PendingConnection> pending;
  // These two keep a run of equal failures to one log line: 50 connections refused in a row give
  // one warning, and the next accepted one resets the flag.
  bool failing = false;
  bool refusing = false;
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor->get_executor());
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || state->stopped.load()) break;
    if (ec) {
      ++state->accept_failures;
      if (!failing) {
        common::log_event(*mcp_server_logger(), err, fmt::format("Accept error: {}", ec.message()),
                          {{"team_id", deps.team_id}});
      }
      failing = true;
      // A lasting fault such as a lack of file descriptors would make accept fail again at once
      // and turn the loop into a busy one.
      pause.expires_after(deps.limits.accept_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (failing) {
      // failures is the total since the start, not the length of this run.
      common::log_event(*mcp_server_logger(), info, "MCP accept recovered",
                        {{"team_id", deps.team_id}, {"failures", state->accept_failures.load()}});
    }
    failing = false;
    // The socket is closed without a reply. With a limit of 3 and 3 open, the fourth is turned
    // away; the loop keeps accepting.
    if (state->open.load() >= deps.limits.max_connections) {
      if (!refusing) {
        common::log_event(*mcp_server_logger(), warn, "MCP connection refused: too many open connections",
                          {{"team_id", deps.team_id}, {"limit", deps.limits.max_connections}});
      }
      refusing = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    refusing = false;
    // Has to run before the size is tested: ended and authenticated connections don't use up the
    // places for those still logging in.
    std::erase_if(pending,
                  [](const PendingConnection& p) { return p.task.done() || p.flags->authenticated.load(); });
    if (pending.size() >= deps.limits.max_unauthenticated) {
      // The newcomer takes the place of the one waiting longest instead of being refused: with a
      // limit of 4 and 4 pending, the list is at 4 again after the push below.
      pending.front().task.cancel();
      pending.pop_front();
    }
    // Replies go out at once: a request waits for its answer.
    boost::system::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    common::log_event(*mcp_server_logger(), debug, "New MCP connection",
                      {{"team_id", deps.team_id},
                       {"peer", peer_ec ? std::string("?")
                                        : fmt::format("{}:{}", peer.address().to_string(), peer.port())}});
    auto tasks = group.lock();
    if (!tasks) break;
    // The flags are made here and not in the task, because the pending list needs them too. The
    // time allowed for the login thus runs from the accept.
    auto flags = std::make_shared<ConnectionFlags>(state->now());
    auto handle = tasks->spawn(connection_task(state, std::move(socket), flags), "team-mcp-connection");
    pending.push_back({std::move(handle), std::move(flags)});
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

void broadcast_mcp_status(realtime::EventBroadcaster& events, const TeamMcpStatusPayload& payload,
                          std::optional<std::string> owner_id) {
  auto message = api_types::WebSocketMessage::make("team.mcpStatus", common::record::write_json(payload));
  message.owner_id = std::move(owner_id);
  events.broadcast(std::move(message));
}

std::expected<std::shared_ptr<TeamMcpServer>, std::string> TeamMcpServer::start(TeamMcpServerDeps deps) {
  const auto events = deps.events;
  const std::string team_id = deps.team_id;
  auto publish = [&](TeamMcpPhase phase, std::optional<std::uint16_t> port,
                     std::optional<std::string> error) {
    if (!events) return;
    TeamMcpStatusPayload payload;
    payload.team_id = team_id;
    payload.phase = phase;
    payload.port = port;
    payload.error = std::move(error);
    broadcast_mcp_status(*events, payload, deps.owner_id);
  };
  auto acceptor = std::make_shared<tcp::acceptor>(deps.executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address keeps other machines out.
  // The steps below run only while ec is clear, so the first failure is the one reported.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), ec);
  if (!ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    publish(TeamMcpPhase::TcpError, std::nullopt, ec.message());
    return std::unexpected("Failed to bind TCP: " + ec.message());
  }
  const auto local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return std::unexpected("Failed to get local addr: " + ec.message());
  }
  auto state = std::make_shared<State>();
  state->deps = std::move(deps);
  state->port = local.port();
  state->tasks = std::make_shared<common::async::TaskGroup>(state->deps.executor, "team-mcp-server");
  publish(TeamMcpPhase::TcpReady, state->port, std::nullopt);
  // The port has been listening since before this spawn, so a client that connects early waits in
  // the backlog.
  state->tasks->spawn(accept_loop(state, acceptor), "team-mcp-accept");
  common::log_event(*mcp_server_logger(), debug, "Team MCP Server started",
                    {{"team_id", state->deps.team_id}, {"tcp_port", state->port}});
  return std::shared_ptr<TeamMcpServer>(new TeamMcpServer(std::move(state)));
}

TeamMcpServer::TeamMcpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

TeamMcpServer::~TeamMcpServer() {
  // A destructor can't await the tasks; it only asks them to end. stopped comes first so that
  // calls cut off now report the stop.
  state_->stopped.store(true);
  if (state_->tasks) state_->tasks->cancel_all();
}

std::uint16_t TeamMcpServer::port() const { return state_->port; }

asio::awaitable<void> TeamMcpServer::stop() {
  // Same order as in the destructor, but here the caller can wait for the tasks, with kStopLimit
  // as the bound given to shutdown.
  state_->stopped.store(true);
  common::log_event(*mcp_server_logger(), debug, "Team MCP Server stop requested", {{"port", state_->port}});
  (void)co_await state_->tasks->shutdown(kStopLimit);
}

std::size_t TeamMcpServer::open_connections() const { return state_->open.load(); }

std::uint64_t TeamMcpServer::accept_failures() const { return state_->accept_failures.load(); }

std::size_t TeamMcpServer::running_tasks() const { return state_->tasks->running(); }

}  // namespace mirbex::team::mcp
