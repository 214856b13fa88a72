#pragma once
// What a paired phone left running on the desktop, as the tunnel asks about
// it after the phone was revoked or removed: the turns it started, the
// scheduled jobs it approved and the always rules it granted. The tunnel
// knows only ids; the answers come from the conversation and scheduled-job
// services, for the one user the adapters act for.
//
//   LeftoverDeps deps;
//   deps.conversations = services.conversation_service();
//   deps.task_manager = services.task_manager();
//   deps.cron = services.cron_service();
//   deps.user_id = user_id;
//   deps.work_dir = services.work_dir();
//   auto leftovers = std::make_shared<TunnelLeftovers>(std::move(deps));
//
// A session that cannot be read counts as running its tools without asking
// and has an empty title; a turn that is gone has nothing left to stop.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::conversation {
class ConversationService;
}
namespace mirbex::cron {
class CronService;
}
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::app::tunnel_adapters {

namespace remote = mirbex::tunnel::remote;

struct LeftoverDeps {
  std::shared_ptr<conversation::ConversationService> conversations;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<cron::CronService> cron;
  std::string user_id;
  // The folder whose "conversations" subfolder holds temporary workspaces.
  std::filesystem::path work_dir;
  // Where a stop runs to its end; none: where the call runs.
  boost::asio::any_io_executor executor;
};

// A session's title as phones see it, and whether it runs its tools without
// asking.
struct TitleAndUnasked {
  std::string title;
  bool auto_approve = true;
};

class TunnelLeftovers final : public remote::LeftoverPort {
 public:
  explicit TunnelLeftovers(LeftoverDeps deps) : deps_(std::move(deps)) {}

  remote::PortTask<std::vector<remote::LeftTurn>> running(std::vector<remote::TurnRef> turns) override;
  // An Internal failure when the runtime state cannot be read.
  remote::PortTask<std::vector<remote::TurnRef>> ended(std::vector<remote::TurnRef> turns) override;
  remote::PortTask<bool> stop_turn(std::string session_id, std::string turn_id) override;
  remote::PortTask<std::vector<remote::LeftJob>> jobs_approved_by(mirbex::tunnel::DeviceId device) override;
  remote::PortTask<bool> disable_job(std::string job_id) override;
  // Never fails.
  remote::PortTask<std::vector<bool>> always_in_force(std::vector<remote::AlwaysGrant> grants) override;
  // Never fails.
  remote::PortTask<remote::RuleRevoked> revoke_always(std::string session_id, remote::AlwaysScope scope,
                                                      std::uint64_t grant) override;
  // The title; empty when the session cannot be read. Never fails.
  remote::PortTask<std::optional<std::string>> session_title(std::string session_id) override;

  boost::asio::awaitable<TitleAndUnasked> title_and_unasked(std::string session_id) const;

 private:
  LeftoverDeps deps_;
};

}  // namespace mirbex::app::tunnel_adapters
