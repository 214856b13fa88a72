#pragma once
// The service container of the server: a shared handle to every process-wide
// service, built once per start from the launch configuration and the open
// database, in a fixed order, and stopped in the reverse order.
//
//   start (from_config)               stop (stop(), reverse order)
//   1. database (handed in)           3. background tasks: cancelled, joined within 5 s
//   2. event bus (capacity 256)       2. event bus: nothing to stop
//   3. background task group          1. database: closed within 5 s
//
// A service that needs stopping registers its stop step right after it has
// started (ServiceStops), so a start that fails halfway stops exactly what
// was started. A new service takes its place in this list.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "services/service_stops.hpp"

namespace mirbex::app {

class AppServices {
 public:
  // Builds the container on the calling coroutine's executor. The error is
  // the text of the failed step.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AppServices>, std::string>> from_config(
      AppConfig config, db::Database db);

  // Stops every service, last started first, each within its own limit; a
  // step that fails or overruns is logged and the others still stop. Once.
  boost::asio::awaitable<void> stop();

  const db::Database& db() const { return db_; }
  const std::shared_ptr<realtime::BroadcastEventBus>& event_bus() const { return event_bus_; }
  // The group of every background loop of the services.
  common::async::TaskGroup& tasks() const { return *tasks_; }

 private:
  AppServices(db::Database db, boost::asio::any_io_executor executor);

  db::Database db_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<realtime::BroadcastEventBus> event_bus_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  ServiceStops stops_;
};

}  // namespace mirbex::app
