#pragma once
// The server path of the process: environment, lock, port vetting, binding,
// the ready line, data layer, services, router, serving and the graceful
// shutdown on SIGINT, SIGTERM or the end of the desktop parent.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap_error.hpp"
#include "bootstrap/tracing_init.hpp"
#include "commands/cli.hpp"
#include "config/app_config.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "router/state.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

// The bad-port list of the Fetch standard.
bool is_fetch_forbidden_backend_port(std::uint16_t port);

// MIRBEX_CORE_LISTENING {"host":"127.0.0.1","port":25808} (keys sorted,
// compact; "guard":"local-token" first when the local guard applies).
std::string listening_line(const boost::asio::ip::tcp::endpoint& bound, bool guard);
// Writes the line on standard output, after the log lines before it (never
// dropped, see common::write_stdout_line).
void emit_listening_event(const boost::asio::ip::tcp::endpoint& bound, bool guard);

// What raise_open_file_limit does with the soft and hard limits of open
// files: raise the soft limit to min(hard, 4096) when it is below 1024 and
// below that target; otherwise keep it.
struct OpenFileLimitPlan {
  bool raise = false;
  std::uint64_t target = 0;  // min(hard, 4096)
  bool operator==(const OpenFileLimitPlan&) const = default;
};
OpenFileLimitPlan plan_open_file_limit(std::uint64_t soft, std::uint64_t hard);
// Reads RLIMIT_NOFILE and follows plan_open_file_limit; says what it did at
// debug level. Never fails the start.
void raise_open_file_limit();

// Refuses a fixed port on the bad-port list, then binds host:port (for port
// 0 up to 50 attempts, giving back bad ports the system hands out). Stores
// the bound port into `config`.
boost::asio::awaitable<std::expected<std::unique_ptr<http::Server>, BootstrapError>> bind_http_listener(
    AppConfig& config);

// The running server of the application.
class AppServer {
 public:
  using OnListening = std::function<void(const boost::asio::ip::tcp::endpoint&)>;
  // Asked between the start-up steps: the signal that ends the start-up
  // there, or 0 to go on.
  using StartupStop = std::function<int()>;

  // Vets the port, binds, brings up the data layer, calls `on_listening`
  // with the bound address (the ready line), builds the service container,
  // runs the preflight, raises the open-file limit, then builds the router.
  // The server does not accept connections before serve(). When `stop`
  // names a signal between two steps, the server is returned as far as it
  // got (stopped_by() and stopped_before() say so): it is never served, and
  // shutdown() releases what was built.
  static boost::asio::awaitable<std::expected<std::unique_ptr<AppServer>, BootstrapError>> create(
      AppConfig config, OnListening on_listening, StartupStop stop = {});

  // The signal that ended create() early, or 0; the step it ended before:
  // "data.init", "services.init", "router.build" or "server.serve".
  int stopped_by() const { return stopped_by_; }
  std::string_view stopped_before() const { return stopped_before_; }

  // Starts serving, then the start-up preparation of the managed runtimes
  // in the background.
  void serve();
  // Runs `work` once the first reply is out (or a second after this call
  // when no request comes first): what the first answer does not need (the
  // start's sweeps, the random generator's seeding, the managed runtimes,
  // the former run's leftovers) never takes the CPU from it.
  boost::asio::awaitable<void> after_first_answer(boost::asio::awaitable<void> work) const;
  // Graceful stop, the one way down: the modules stop in reverse table order
  // (router/module.hpp; the conversation module refuses new turns and clears
  // the agent tasks, unless `cause` says the signal handler failed), then
  // requests in flight finish (bounded, so that one stuck request cannot
  // hold the data folder forever) and every connection is closed, then the
  // services stop in reverse order (the database last). Once.
  boost::asio::awaitable<void> shutdown(StopCause cause = StopCause::Graceful);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return server_->local_endpoint(); }
  const AppConfig& config() const { return config_; }
  const std::shared_ptr<realtime::BroadcastEventBus>& event_bus() const { return services_->event_bus(); }
  const db::Database& database() const { return services_->db(); }
  AppServices& services() const { return *services_; }
  // The built router (after create() went through "router.build").
  const http::Router& router() const { return *router_; }

 private:
  AppServer() = default;
  // True (and noted) when `stop` names a signal.
  bool stop_requested(const StartupStop& stop, std::string_view next_step);
  AppConfig config_;
  std::unique_ptr<http::Server> server_;
  // The database between the data layer and the service container, which
  // takes it over.
  std::optional<db::Database> database_;
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<const http::Router> router_;
  // The built modules' stops (none before the router is built).
  std::shared_ptr<ModuleStops> modules_;
  bool shut_down_ = false;
  int stopped_by_ = 0;
  std::string_view stopped_before_;
};

// The server path of the asynchronous main: environment and logging, the
// data-folder lock, the server, serving until SIGINT, SIGTERM or the end of
// the parent process, the graceful shutdown and the release of the lock.
//
// What a start does about a former run is listed, whole, in
// bootstrap/former_run.hpp. The stop is bounded from its first signal
// (bootstrap/stop_bound.hpp).
// Returns 0 after a clean shutdown, and after a SIGINT or SIGTERM caught
// during the start-up (catch_startup_signals), which ends it at the next
// step. Logging is set up into `log_guards`; on a failure they are left
// running, so that the caller's report of it reaches the log.
struct ServerInputs {
  Cli cli;
  std::optional<std::string> local_token;
  RemoteControlEnv remote;
  MarketEnvironment market;
  std::optional<std::string> jwt_secret;
  // The hold of child starts until the keeper's (none: run_server takes it).
  std::shared_ptr<common::ChildStartHold> child_starts;
};
boost::asio::awaitable<std::expected<int, BootstrapError>> run_server(ServerInputs inputs,
                                                                      LogGuards& log_guards);

}  // namespace mirbex::app
