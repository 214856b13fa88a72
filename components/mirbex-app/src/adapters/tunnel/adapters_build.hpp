#pragma once
// The adapters over the service container, once, in the tunnel module's
// build (over the allow-list of the workspaces phones may use, before the
// tunnel starts with its remote interface):
//
//   auto adapters = co_await build_tunnel_adapters(services, tunnel_repo, workspaces);
//   auto subscribed = subscribe_conversation_events(adapters);   // pump.hpp

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "adapters/tunnel/adapters.hpp"

namespace mirbex::app {
class AppServices;
}

namespace mirbex::app::tunnel_adapters {

// Over the main conversation instance and its repositories, the runtime
// state, the worker task manager, the scheduled jobs and assistants of the
// container; the user of the primary web user; a provider service over the
// provider repository and a model key, both from the data key; the home
// folder as the platform reports it. `workspaces` is the allow-list as the
// tunnel holds it now (none: no files, no creates).
boost::asio::awaitable<std::shared_ptr<TunnelAdapters>> build_tunnel_adapters(
    const AppServices& services, std::shared_ptr<const db::ITunnelRepository> tunnel_repo,
    std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces);

}  // namespace mirbex::app::tunnel_adapters
