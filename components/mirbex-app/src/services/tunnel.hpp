#pragma once
// Remote control, in the shape the management routes and the container's
// stop need so far; the service grows here. Its stop is one of the
// container's (stopped within 15 s).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/secret.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::app {

// Remote control. Not running unless configured and started at start-up.
class TunnelService {
 public:
  TunnelService(std::optional<tunnel::AdminToken> admin_token,
                std::shared_ptr<const db::ITunnelRepository> repo)
      : admin_token_(std::move(admin_token)), repo_(std::move(repo)) {}

  bool is_running() const { return false; }
  // The key of the management routes; none: they refuse every request.
  const std::optional<tunnel::AdminToken>& admin_token() const { return admin_token_; }
  const std::shared_ptr<const db::ITunnelRepository>& repo() const { return repo_; }

  // Builds the one allow-list of the workspaces phones may use; false (and
  // nothing changed) when one was handed over already.
  bool provide_workspaces(std::shared_ptr<const db::ITunnelRepository> repo, tunnel::WorkspaceGuards guards);
  // The allow-list once handed over, else none.
  std::shared_ptr<const tunnel::WorkspaceAllowList> workspaces() const { return workspaces_->get(); }
  const std::shared_ptr<tunnel::WorkspaceCell>& workspace_cell() const { return workspaces_; }
  // Held shared by each management operation that runs to its end.
  const std::shared_ptr<common::async::WriteGate>& writes() const { return writes_; }

  // Waits at most `grace` for the management operations under way.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

 private:
  std::optional<tunnel::AdminToken> admin_token_;
  std::shared_ptr<const db::ITunnelRepository> repo_;
  std::shared_ptr<tunnel::WorkspaceCell> workspaces_ = std::make_shared<tunnel::WorkspaceCell>();
  std::shared_ptr<common::async::WriteGate> writes_ = std::make_shared<common::async::WriteGate>();
};

}  // namespace mirbex::app
