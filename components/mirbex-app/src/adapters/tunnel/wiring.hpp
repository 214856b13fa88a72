#pragma once
// Remote control at start-up, in the tunnel module's build: the workspaces
// phones may use and the application's remote interface over the adapters,
// handed to the tunnel service in the one record it starts with, and, once it
// runs, the pump of conversation events to the phones' streams.
//
//   auto workspaces = co_await build_tunnel_workspaces(tunnel, data_dir, work_dir);   // with a key only
//   auto remote = co_await build_tunnel_remote(services, tunnel, workspaces);
//   auto subscribed = subscribe_conversation_events(remote.adapters);
//   co_await tunnel->start({workspaces, std::move(remote.parts)});
//   if (tunnel->is_running()) forward_conversation_events(std::move(subscribed), tunnel, tasks);
//
// Every failure is logged and leaves the server running without the part
// concerned: without guards no allow-list is built, and the catalog,
// creation and file methods are withheld from phones.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "adapters/tunnel/pump.hpp"

namespace mirbex::tunnel {
class TunnelService;
}
namespace mirbex::app {
class AppServices;
}

namespace mirbex::app::tunnel_adapters {

class TunnelAdapters;

// The guards of the workspaces phones may use: the user's home folder, the
// data folder, the temporary-workspaces root (the folder "conversations" of
// the work folder, made with its parents when missing) and the application
// data folder below the home folder. Blocking.
std::expected<mirbex::tunnel::WorkspaceGuards, std::error_code> build_workspace_guards(
    const std::filesystem::path& data_dir, const std::filesystem::path& work_dir);

// The name of an I/O error's kind as the logs tell it.
std::string_view io_kind_name(const std::error_code& error);

// The allow-list of the workspaces phones may use, when the tunnel holds a
// management key and the guards could be built; none otherwise.
boost::asio::awaitable<std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList>> build_tunnel_workspaces(
    std::shared_ptr<mirbex::tunnel::TunnelService> tunnel, std::filesystem::path data_dir,
    std::filesystem::path work_dir);

// The adapters over the container and the remote interface over them.
struct TunnelRemote {
  std::shared_ptr<TunnelAdapters> adapters;
  mirbex::tunnel::rpc::RemoteParts parts;
};

// Builds the adapters over the container (with `workspaces`) and the remote
// interface over them: the methods on the tunnel's device streams, the
// second batch only with an allow-list, the SQLite idempotency store, the
// database audit writer, the approval and the leftover ports.
boost::asio::awaitable<TunnelRemote> build_tunnel_remote(
    const AppServices& services, std::shared_ptr<mirbex::tunnel::TunnelService> tunnel,
    std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces);

// Starts the pump on the tunnel's device streams, as a task of `tasks`.
void forward_conversation_events(Subscribed subscribed,
                                 const std::shared_ptr<mirbex::tunnel::TunnelService>& tunnel,
                                 common::async::TaskGroup& tasks);

}  // namespace mirbex::app::tunnel_adapters
