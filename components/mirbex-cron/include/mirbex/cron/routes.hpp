#pragma once
// The routes under /api/cron that this component serves: the job routes
// (list, create, read, change, delete, the caller's conversations of a job),
// the skill routes of a job, run-now and the system-resume notice. The application mounts them behind the
// authentication layer.

#include <memory>
#include <string>
#include <string_view>

#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::cron {

// The header and value that mark the desktop client's internal calls.
inline constexpr std::string_view kInternalCallHeader = "x-mirbex-internal";
inline constexpr std::string_view kInternalCallMarker = "1";

struct CronRouterState {
  std::shared_ptr<CronService> cron_service;
  // For the conversations of a job: the repository and the working folder
  // the conversation records are shown against.
  std::shared_ptr<const db::IConversationRepository> conversation_repo;
  std::string work_dir;
};

void cron_routes(http::StateGroup<CronRouterState> group);
// POST /api/cron/confirmations/{artifactId}/approve and .../reject.
void cron_confirmation_routes(http::StateGroup<CronRouterState> group);

}  // namespace mirbex::cron
