/*
 * Supplies the tunnel service's workspace allow list, and on shutdown waits a bounded time for its
 * management operations.
 */
#include "services/tunnel.hpp"

#include "log.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

bool TunnelService::provide_workspaces(std::shared_ptr<const db::ITunnelRepository> repo,
                                       tunnel::WorkspaceGuards guards) {
  // The first allow list stays: a later call returns false and builds nothing.
  if (workspaces_->get()) return false;
  return workspaces_->set(std::make_shared<tunnel::WorkspaceAllowList>(std::move(repo), std::move(guards)));
}

asio::awaitable<void> TunnelService::shutdown(std::chrono::milliseconds grace) {
  bool drained = false;
  // Operations that outlast the grace are only logged; shutdown returns either way.
  drained = co_await writes_->drain_within(grace);
  if (!drained)
    services_logger()->warn(
        "remote control management operations were still running when the wait for them ended");
}

}  // namespace mirbex::app
