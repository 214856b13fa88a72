/*
 * Assembles what the tunnel service starts with: guards for the workspace folders, the allow-list
 * built on them, and the method table with its ports and hooks. A null allow-list is the signal
 * that runs through all of it: the builder returns null when there is no admin token or the guards
 * fail, and the remote interface then leaves its second batch of methods unset. The event pump is
 * started separately, as a task of the caller's group.
 */
#include "adapters/tunnel/wiring.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "mirbex/common/log.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/rpc/audit_db.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "mirbex/tunnel/service.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/adapters_build.hpp"
#include "adapters/tunnel/approval_port.hpp"
#include "adapters/tunnel/leftover_port.hpp"
#include "adapters/tunnel/log.hpp"
#include "services/app_services.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::app::tunnel_adapters {

namespace {

constexpr std::string_view kWithheld = "the directories phones may use cannot be guarded; none can be kept";

}  // namespace

// The home folder is looked up first, so without one this fails before any folder is made. The
// conversations folder has to exist before resolve_dir is asked for it: a work folder "/w" gives
// "/w/conversations".
std::expected<mirbex::tunnel::WorkspaceGuards, std::error_code> build_workspace_guards(
    const fs::path& data_dir, const fs::path& work_dir) {
  const auto home = common::user_dirs::home();
  if (!home) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path conversations = work_dir / "conversations";
  std::error_code ec;
  if (auto made = common::create_private_directories(conversations); !made) ec = made.error().code();
  if (ec) return std::unexpected(ec);
  auto temp_root = mirbex::tunnel::resolve_dir(conversations);
  if (!temp_root) return std::unexpected(temp_root.error());
  return mirbex::tunnel::WorkspaceGuards::make(*home, data_dir, std::move(*temp_root),
                                               mirbex::tunnel::app_data_of(*home));
}

// Comparing with std::errc goes through the error's category, so system codes match too: EACCES
// and EPERM both give "PermissionDenied". An error outside the list, such as EIO, gives "Other".
std::string_view io_kind_name(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return "NotFound";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "PermissionDenied";
  if (error == std::errc::file_exists) return "AlreadyExists";
  if (error == std::errc::not_a_directory) return "NotADirectory";
  if (error == std::errc::read_only_file_system) return "ReadOnlyFilesystem";
  if (error == std::errc::no_space_on_device) return "StorageFull";
  if (error == std::errc::invalid_argument) return "InvalidInput";
  return "Other";
}

asio::awaitable<std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList>> build_tunnel_workspaces(
    std::shared_ptr<mirbex::tunnel::TunnelService> tunnel, fs::path data_dir, fs::path work_dir) {
  std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> list;
  // Without a token this is no failure: nothing is logged and no folder is created.
  if (!tunnel->admin_token()) co_return list;
  // The closure owns both paths, so the work does not depend on this function's parameters, which
  // are moved from here on.
  auto build = [data_dir = std::move(data_dir), work_dir = std::move(work_dir)] {
    return build_workspace_guards(data_dir, work_dir);
  };
  // Two layers of failure: the outer one says that the blocking call gave no result, the inner one
  // that the guards could not be built. Only the inner one carries an I/O error, which is why just
  // the second warning has a "kind".
  std::expected<std::expected<mirbex::tunnel::WorkspaceGuards, std::error_code>, mirbex::tunnel::TunnelError>
      built = std::unexpected(mirbex::tunnel::TunnelError::no_answer());
  built = co_await mirbex::tunnel::blocking(std::move(build));
  if (!built) {
    common::log_event(*adapters_logger(), spdlog::level::warn, kWithheld,
                      {{"code", "TUNNEL_WORKSPACES_WITHHELD"}});
    co_return list;
  }
  if (!*built) {
    common::log_event(*adapters_logger(), spdlog::level::warn, kWithheld,
                      {{"code", "TUNNEL_WORKSPACES_WITHHELD"}, {"kind", io_kind_name(built->error())}});
    co_return list;
  }
  list = std::make_shared<const mirbex::tunnel::WorkspaceAllowList>(tunnel->repo(), std::move(**built));
  co_return list;
}

asio::awaitable<TunnelRemote> build_tunnel_remote(
    const AppServices& services, std::shared_ptr<mirbex::tunnel::TunnelService> tunnel,
    std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& tunnel_repo = tunnel->repo();
  std::shared_ptr<TunnelAdapters> adapters;
  // The allow-list is moved away here; further down it is read back through `held`, which refers
  // into the adapters.
  adapters = co_await build_tunnel_adapters(services, tunnel_repo, std::move(workspaces));
  const TunnelAdapterParts& held = adapters->parts();

  ApprovalDeps approval_deps;
  approval_deps.conversations = services.conversation_service();
  approval_deps.cron = held.cron;
  approval_deps.user_id = held.user_id;
  approval_deps.home_dir = held.home_dir;
  approval_deps.told = held.told;
  auto approvals = std::make_shared<TunnelApprovals>(std::move(approval_deps));

  LeftoverDeps leftover_deps;
  leftover_deps.conversations = services.conversation_service();
  leftover_deps.task_manager = held.task_manager;
  leftover_deps.cron = held.cron;
  leftover_deps.user_id = held.user_id;
  leftover_deps.work_dir = held.work_dir;
  // The leftover port and the audit writer below both get the executor this coroutine runs on, so
  // the caller's choice of executor decides theirs.
  leftover_deps.executor = executor;
  auto leftovers = std::make_shared<TunnelLeftovers>(std::move(leftover_deps));

  remote::MethodDeps deps;
  deps.sessions = adapters;
  deps.approvals = approvals;
  deps.streams = tunnel->streams();
  // One adapters object serves as the sessions, catalog, files and create ports. The last three
  // are offered only with an allow-list, whereas sessions, approvals and streams are set either
  // way.
  if (held.workspaces) {
    remote::Batch2Deps batch2;
    batch2.catalog = adapters;
    batch2.files = adapters;
    batch2.create = adapters;
    batch2.workspaces = held.workspaces;
    batch2.registry = tunnel->registry();
    batch2.allowances = tunnel->allowances();
    batch2.leftovers = leftovers;
    deps.batch2 = std::move(batch2);
  }
  mirbex::tunnel::rpc::RemoteParts parts;
  parts.methods = remote::methods(std::move(deps));
  parts.hooks.idempotency = std::make_shared<mirbex::tunnel::rpc::SqliteIdempotency>(tunnel_repo);
  parts.hooks.audit = mirbex::tunnel::rpc::DbAudit::spawn(executor, tunnel_repo);
  // The approval and leftover ports are the same objects that the methods were given, so both
  // routes act on one instance. These moves must stay after the copies made above. The leftover
  // port is handed over here even when the second batch was left out.
  parts.approvals = std::move(approvals);
  parts.leftover_port = std::move(leftovers);
  co_return TunnelRemote{std::move(adapters), std::move(parts)};
}

// Returns without waiting for the pump: the subscription is moved into the task, and the group
// given by the caller keeps track of it.
void forward_conversation_events(Subscribed subscribed,
                                 const std::shared_ptr<mirbex::tunnel::TunnelService>& tunnel,
                                 common::async::TaskGroup& tasks) {
  auto feed = std::make_shared<remote::RemoteFeed>(tunnel->streams());
  tasks.spawn(run_pump(std::move(subscribed), std::move(feed)), "tunnel-pump");
}

}  // namespace mirbex::app::tunnel_adapters
