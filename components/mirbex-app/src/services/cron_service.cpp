// The scheduled-job service of the container (services/app_services.hpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_cron.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// The scheduler's timer and workers, then the executor's background checks,
// end before the background tasks' group they run in is stopped (the stop
// steps run last added first).
boost::asio::awaitable<void> stop_scheduled_jobs(std::shared_ptr<cron::CronScheduler> scheduler,
                                                 std::shared_ptr<cron::JobExecutor> executor) {
  co_await scheduler->stop();
  co_await executor->stop();
}

// A due job's tick, run by one of the scheduler's workers to its end.
boost::asio::awaitable<void> run_cron_tick(std::weak_ptr<cron::CronService> weak, std::string job_id) {
  if (auto service = weak.lock()) co_await service->tick(std::move(job_id));
}

}  // namespace

void AppServices::build_cron_service() {
  // The scheduler reaches the service through this slot, filled once the
  // service exists (no job runs earlier: none is armed before).
  auto slot = std::make_shared<std::weak_ptr<cron::CronService>>();
  auto run = [slot](std::string job_id) { return run_cron_tick(*slot, std::move(job_id)); };
  auto scheduler = std::make_shared<cron::CronScheduler>(tasks_, std::move(run));
  cron::JobExecutorContext context;
  context.workspace_root = work_dir_;
  context.data_dir = data_dir_;
  context.event_bus = event_bus_;
  context.agent_registry = agent_registry_;
  context.tasks = tasks_;
  context.assistant_definition_repo = std::make_shared<db::SqliteAssistantDefinitionRepository>(db_);
  context.market_install_repo = std::make_shared<db::SqliteMarketInstallRepository>(db_);
  context.settings_repo = std::make_shared<db::SqliteSettingsRepository>(db_);
  cron::CronServiceDeps deps;
  deps.cron_repo = std::make_shared<db::SqliteCronRepository>(db_);
  context.runs = deps.cron_repo;
  deps.scheduler = std::move(scheduler);
  deps.executor = std::make_shared<cron::JobExecutor>(task_manager_, conversation_repo_,
                                                      cron_conversation_service_, std::move(context));
  stops_.add("scheduled jobs",
             std::chrono::duration_cast<std::chrono::milliseconds>(cron::CronScheduler::kStopGrace) +
                 std::chrono::seconds(2),
             [scheduler = deps.scheduler, executor = deps.executor] {
               return stop_scheduled_jobs(scheduler, executor);
             });
  deps.broadcaster = event_bus_;
  deps.data_dir = data_dir_;
  deps.local_mode = local_;
  deps.conversation_events = runtime_state_;
  deps.remote_conversations = conversation_service_;
  cron_service_ = std::make_shared<cron::CronService>(std::move(deps));
  *slot = cron_service_;
  // Deleting a conversation through the routes or a chat removes its jobs:
  // the cron line keeps those instances' promise of their late delete hooks
  // with the service.
}

}  // namespace mirbex::app
