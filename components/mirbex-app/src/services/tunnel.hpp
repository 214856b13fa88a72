#pragma once
// Remote control, in the least shape the container's stop needs; the service
// grows here. Its stop is one of the container's (stopped within 15 s).

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace mirbex::app {

// Remote control. Not running unless configured and started at start-up.
class TunnelService {
 public:
  bool is_running() const { return false; }
  // Returns at once when remote control is not running.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);
};

}  // namespace mirbex::app
