#include "services/tunnel.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

asio::awaitable<void> TunnelService::shutdown(std::chrono::milliseconds /*grace*/) {
  if (!is_running()) co_return;
}

}  // namespace mirbex::app
