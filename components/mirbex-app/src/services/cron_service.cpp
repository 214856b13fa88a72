// The scheduled-job service of the container (services/app_services.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_cron.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// A fired timer's tick, in its own task: a timer never waits for a run.
boost::asio::awaitable<void> run_cron_tick(std::weak_ptr<cron::CronService> weak, std::string job_id) {
  if (auto service = weak.lock()) co_await service->tick(std::move(job_id));
}

}  // namespace

void AppServices::build_cron_service() {
  // The fire callback reaches the service through this slot, filled once the
  // service exists (a timer cannot fire earlier: none is armed before).
  auto slot = std::make_shared<std::weak_ptr<cron::CronService>>();
  auto tasks = tasks_;
  std::weak_ptr<common::async::TaskGroup> weak_tasks = tasks;
  auto on_fire = [slot, weak_tasks](std::string job_id) {
    auto group = weak_tasks.lock();
    if (!group) return;
    group->spawn(run_cron_tick(*slot, std::move(job_id)), "cron-tick");
  };
  auto scheduler = std::make_shared<cron::CronScheduler>(tasks_, std::move(on_fire));
  auto executor = std::make_shared<cron::JobExecutor>(conversation_repo_, runtime_state_, data_dir_,
                                                      cron::unwired_job_runs());
  cron_service_ = std::make_shared<cron::CronService>(std::make_shared<db::SqliteCronRepository>(db_),
                                                      std::move(scheduler), std::move(executor), event_bus_,
                                                      data_dir_, local_);
  cron_service_->set_market_install_repo(std::make_shared<db::SqliteMarketInstallRepository>(db_));
  cron_service_->set_conversation_events(runtime_state_);
  *slot = cron_service_;
}

}  // namespace mirbex::app
