#include "commands/team_exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/team/mcp/frame.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace mirbex::app {

namespace {

constexpr const char* kExchangeSubcommand = "mcp-team-stdio";

struct TeamCall {
  explicit TeamCall(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  boost::system::error_code connect_error;
  std::expected<void, team::mcp::IoError> written;
  std::expected<std::string, team::mcp::IoError> read;
};

CliBoundaryError exchange_failure(CliBoundaryCode code, std::string message) {
  return CliBoundaryError(code, kExchangeSubcommand, std::move(message));
}

// The two request texts; none when they cannot be written as JSON.
std::optional<std::pair<std::string, std::string>> team_requests(const std::string& token,
                                                                 const std::string& slot_id, std::string tool,
                                                                 Json arguments) {
  try {
    Json init_params = Json::object();
    init_params["auth_token"] = token;
    init_params["slot_id"] = slot_id;
    Json init = Json::object();
    init["jsonrpc"] = "2.0";
    init["id"] = 1;
    init["method"] = "initialize";
    init["params"] = std::move(init_params);
    Json call_params = Json::object();
    call_params["name"] = std::move(tool);
    call_params["arguments"] = std::move(arguments);
    Json call = Json::object();
    call["jsonrpc"] = "2.0";
    call["id"] = 2;
    call["method"] = "tools/call";
    call["params"] = std::move(call_params);
    return std::pair{common::json::to_text(init), common::json::to_text(call)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> connect_step(std::shared_ptr<TeamCall> call, tcp::endpoint endpoint) {
  co_await call->socket.async_connect(endpoint,
                                      asio::redirect_error(asio::use_awaitable, call->connect_error));
}

asio::awaitable<void> write_step(std::shared_ptr<TeamCall> call, std::string body) {
  call->written = co_await team::mcp::write_frame(call->socket, body);
}

asio::awaitable<void> read_step(std::shared_ptr<TeamCall> call) {
  call->read = co_await team::mcp::read_frame(call->socket);
}

asio::awaitable<bool> write_within(std::shared_ptr<TeamCall> call, std::string body) {
  auto writing = write_step(call, std::move(body));
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, kTeamWriteLimit, std::move(writing));
  co_return in_time && call->written.has_value();
}

asio::awaitable<bool> read_within(std::shared_ptr<TeamCall> call) {
  auto reading = read_step(call);
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, kTeamAnswerLimit, std::move(reading));
  co_return in_time && call->read.has_value();
}

}  // namespace

asio::awaitable<TeamAnswer> exchange_team_call(std::uint16_t port, std::string token, std::string slot_id,
                                               std::string tool, Json arguments) {
  TeamAnswer answer;
  auto requests = team_requests(token, slot_id, std::move(tool), std::move(arguments));
  auto call = std::make_shared<TeamCall>(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto connecting = connect_step(call, endpoint);
  bool ok = false;
  ok = co_await common::async::within(nullptr, kTeamConnectLimit, std::move(connecting));
  if (!ok || call->connect_error) {
    answer =
        exchange_failure(CliBoundaryCode::McpTcpConnectFailed, "failed to connect to local MCP TCP listener")
            .with_field("host", "127.0.0.1")
            .with_field("port", std::to_string(port));
  } else if (!requests) {
    answer = exchange_failure(CliBoundaryCode::McpJsonSerializeFailed, "failed to serialize MCP JSON frame");
  } else {
    boost::system::error_code ignored;
    call->socket.set_option(tcp::no_delay(true), ignored);
    const auto write_failed = [] {
      return exchange_failure(CliBoundaryCode::McpTcpWriteFailed,
                              "failed to write MCP frame to TCP listener");
    };
    const auto read_failed = [] {
      return exchange_failure(CliBoundaryCode::McpTcpReadFailed,
                              "failed to read MCP frame from TCP listener");
    };
    // The answer to "initialize" is read and dropped: a refused token shows
    // in the answer to the call.
    ok = co_await write_within(call, std::move(requests->first));
    if (!ok) {
      answer = write_failed();
    } else {
      ok = co_await read_within(call);
      if (!ok) answer = read_failed();
    }
    if (ok) {
      ok = co_await write_within(call, std::move(requests->second));
      if (!ok) answer = write_failed();
    }
    if (ok) {
      ok = co_await read_within(call);
      if (!ok) {
        answer = read_failed();
      } else {
        answer = read_team_answer(*call->read);
      }
    }
  }
  boost::system::error_code ignored;
  call->socket.close(ignored);
  co_return answer;
}

}  // namespace mirbex::app
