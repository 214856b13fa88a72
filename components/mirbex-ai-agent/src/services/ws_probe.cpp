/*
 * Opens a WebSocket connection to a URL and reports success or the error's message; the connection
 * itself is released when the coroutine ends.
 */
#include "mirbex/ai_agent/services/ws_probe.hpp"

#include "mirbex/http/websocket_client.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

asio::awaitable<std::expected<void, std::string>> websocket_connect(std::string url) {
  auto connected = co_await http::websocket_connect(std::move(url));
  if (!connected) co_return std::unexpected(std::move(connected.error().message));
  co_return std::expected<void, std::string>{};
}

}  // namespace mirbex::ai_agent
