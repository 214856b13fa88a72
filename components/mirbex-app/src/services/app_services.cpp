#include "services/app_services.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "mirbex/common/async/run_blocking.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr std::chrono::milliseconds kStopLimit{5000};

// Waits for the connections in use and closes every pooled one.
asio::awaitable<void> close_database(db::Database db) {
  auto close = [&db] { db.close(); };
  co_await common::async::run_blocking(close);
}

asio::awaitable<void> stop_tasks(std::shared_ptr<common::async::TaskGroup> tasks) {
  co_await tasks->shutdown(kStopLimit);
}

}  // namespace

AppServices::AppServices(db::Database db, asio::any_io_executor executor)
    : db_(std::move(db)), executor_(std::move(executor)) {}

asio::awaitable<std::expected<std::shared_ptr<AppServices>, std::string>> AppServices::from_config(
    AppConfig /*config*/, db::Database db) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<AppServices> services(new AppServices(std::move(db), executor));
  services->stops_.add("database", kStopLimit, [db = services->db_] { return close_database(db); });

  services->event_bus_ =
      std::make_shared<realtime::BroadcastEventBus>(realtime::BroadcastEventBus::kDefaultCapacity);

  services->tasks_ = std::make_shared<common::async::TaskGroup>(executor, "services");
  // The group's own limit bounds the join; the step's limit leaves it room
  // to log the tasks that overran.
  services->stops_.add("background tasks", kStopLimit + std::chrono::seconds(1),
                       [tasks = services->tasks_] { return stop_tasks(tasks); });
  co_return services;
}

asio::awaitable<void> AppServices::stop() { co_await stops_.run(executor_); }

}  // namespace mirbex::app
