#pragma once
// The team MCP server of one running team: a TCP listener on 127.0.0.1 at a
// port the system picks, through which the team's agents call the team
// tools. A connection first authenticates with "initialize" naming its slot
// and that slot's token; then "tools/list" and "tools/call" are answered,
// each call run with that slot as caller and with its role. Requests without
// id are never answered; tool failures are results flagged "isError", never
// JSON-RPC errors.
//
//   auto server = TeamMcpServer::start({.slot_tokens = tokens, .team_id = id,
//                                       .scheduler = scheduler, .events = bus,
//                                       .service = weak_service, .executor = ex});
//   config.port = (*server)->port();
//   co_await (*server)->stop();   // the listener closes, connections end
//
// The accept loop and every connection are tasks of the server's TaskGroup;
// stopping the server cancels them all, releases the port and returns once
// they have ended (at most kStopLimit); dropping it only cancels them.
// Requests of one connection are handled one at a time, in order.
//
// Limits against hostile local clients (all in TeamMcpServerLimits):
// - a connection must authenticate within `auth_time_limit` (10 s), and
//   before it has, a frame may hold at most `first_frame_limit` bytes
//   (64 KiB; an initialize is far smaller): otherwise it is closed;
// - at most `max_connections` (256) are open at once: a further one is
//   closed on accept; of the connections not yet authenticated at most
//   `max_unauthenticated` (32) are kept: a new one drops the oldest, so a
//   flood of idle connections cannot lock the agents out;
// - a frame begun and not finished within `frame_idle_limit` (30 s) of its
//   last bytes closes the connection;
// - one slot holds at most `max_connections_per_slot` (8) authenticated
//   connections: a further "initialize" for it is answered with an error
//   and the connection closed; an authenticated connection that waits
//   `idle_limit` (60 s) for its next request is closed. With the teammate
//   limit (mirbex/team/limits.hpp) the slots together stay far below
//   `max_connections`, so one slot never locks another (the lead) out;
// - a failed accept (descriptors exhausted, ...) pauses `accept_pause`
//   before the next one and is logged once per run of failures.
//
// Thread-safe: port, stop and the counters may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/team/session.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::team {
class TeammateManager;
class TeamSessionService;
}  // namespace mirbex::team

namespace mirbex::team::mcp {

struct TeamMcpServerLimits {
  std::chrono::steady_clock::duration auth_time_limit = std::chrono::seconds(10);
  std::size_t first_frame_limit = std::size_t{64} * 1024;
  std::size_t max_connections = 256;
  std::size_t max_unauthenticated = 32;
  std::chrono::steady_clock::duration frame_idle_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
  std::size_t max_connections_per_slot = 8;
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
  // How often a connection's watchdog looks; zero: a quarter of the
  // shortest limit, at least 5 ms.
  std::chrono::steady_clock::duration watch_period{};
  // The time the watchdog reads for the auth and idle limits; empty: the
  // steady clock. A test clock must run on steady time (start from now).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct TeamMcpServerDeps {
  std::shared_ptr<SlotTokens> slot_tokens;
  std::string team_id;
  std::shared_ptr<TeammateManager> scheduler;
  std::shared_ptr<realtime::EventBroadcaster> events;
  std::weak_ptr<TeamSessionService> service;
  boost::asio::any_io_executor executor;  // where the accept loop and connections run
  TeamMcpServerLimits limits{};
  // The team's owner: its status events reach that user's sockets only.
  std::optional<std::string> owner_id;
};

class TeamMcpServer final : public TeamMcpEndpoint {
 public:
  // Binds 127.0.0.1:0 and starts accepting; publishes "tcp_ready" with the
  // port, or "tcp_error" and "Failed to bind TCP: {error}".
  static std::expected<std::shared_ptr<TeamMcpServer>, std::string> start(TeamMcpServerDeps deps);
  ~TeamMcpServer() override;
  TeamMcpServer(const TeamMcpServer&) = delete;
  TeamMcpServer& operator=(const TeamMcpServer&) = delete;

  // How long stop() waits for the accept loop and the connections.
  static constexpr std::chrono::steady_clock::duration kStopLimit = std::chrono::seconds(5);

  std::uint16_t port() const override;
  boost::asio::awaitable<void> stop() override;

  // Connections open now, and accepts that failed so far.
  std::size_t open_connections() const;
  std::uint64_t accept_failures() const;
  // Tasks of the server (the accept loop, the connections) not ended yet.
  std::size_t running_tasks() const;

  struct State;

 private:
  explicit TeamMcpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Publishes "team.mcpStatus" with the payload as its data, to the owner's
// sockets (to every socket only when no owner is known: a team that could
// not be loaded).
void broadcast_mcp_status(realtime::EventBroadcaster& events,
                          const api_types::team_mcp::TeamMcpStatusPayload& payload,
                          std::optional<std::string> owner_id);

}  // namespace mirbex::team::mcp
