#include "commands/cmd_server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "bootstrap/data_key.hpp"
#include "bootstrap/data_layer.hpp"
#include "log.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"
#include "router/auth_wiring.hpp"
#include "router/create_router.hpp"
#include "services/seal_secrets.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace mirbex::app {

namespace {

constexpr std::array<std::uint16_t, 80> kBadPorts = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
    53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
    119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,
    530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,
    1720, 1723, 2049, 3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};

constexpr int kDynamicAttempts = 50;

// The soft limit of open files is raised to this (or the hard limit) when it
// is below the floor.
constexpr std::uint64_t kOpenFileTarget = 4096;
constexpr std::uint64_t kOpenFileFloor = 1024;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

BootstrapError bind_error(std::string address, const std::error_code& ec) {
  return BootstrapError(BootstrapErrorKind::BindFailed, "bind.listener", "failed to bind HTTP listener")
      .with_field("address", std::move(address))
      .with_source(ec.message());
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> resolve(const std::string& host,
                                                                                    std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(std::error_code(rec.value(), std::system_category()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

bool is_fetch_forbidden_backend_port(std::uint16_t port) {
  return std::binary_search(kBadPorts.begin(), kBadPorts.end(), port);
}

std::string listening_line(const tcp::endpoint& bound, bool guard) {
  Json ready = Json::object();
  if (guard) ready["guard"] = "local-token";
  ready["host"] = bound.address().to_string();
  ready["port"] = bound.port();
  return "MIRBEX_CORE_LISTENING " + common::json::to_text(ready);
}

void emit_listening_event(const tcp::endpoint& bound, bool guard) {
  // A failure to write it is ignored: the port is bound either way.
  common::write_stdout_line(listening_line(bound, guard));
}

OpenFileLimitPlan plan_open_file_limit(std::uint64_t soft, std::uint64_t hard) {
  const std::uint64_t target = std::min<std::uint64_t>(hard, kOpenFileTarget);
  return {soft < kOpenFileFloor && soft < target, target};
}

void raise_open_file_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    logger()->debug("startup: the open file limit could not be read");
    return;
  }
  const auto plan = plan_open_file_limit(limits.rlim_cur, limits.rlim_max);
  if (!plan.raise) {
    logger()->debug("startup: open file limit kept soft={} hard={}", limits.rlim_cur, limits.rlim_max);
    return;
  }
  const rlimit raised{static_cast<rlim_t>(plan.target), limits.rlim_max};
  const bool set = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  logger()->debug("startup: open file limit raised soft={} raised={} set={}", limits.rlim_cur, plan.target,
                  set);
}

asio::awaitable<std::expected<std::unique_ptr<http::Server>, BootstrapError>> bind_http_listener(
    AppConfig& config) {
  if (config.port != 0 && is_fetch_forbidden_backend_port(config.port)) {
    co_return std::unexpected(
        BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.port", "invalid startup configuration")
            .with_field("port", std::to_string(config.port)));
  }
  const bool dynamic = config.port == 0;
  const int attempts = dynamic ? kDynamicAttempts : 1;
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const std::string address = fmt::format("{}:{}", config.host, config.port);
    logger()->info("startup: socket bind started address={} attempt={}", address, attempt);
    auto endpoints = co_await resolve(config.host, config.port);
    if (!endpoints) co_return std::unexpected(bind_error(address, endpoints.error()));
    if (endpoints->empty()) {
      co_return std::unexpected(bind_error(address, std::make_error_code(std::errc::invalid_argument))
                                    .with_source("could not resolve to any address"));
    }
    std::unique_ptr<http::Server> server;
    std::error_code last;
    for (const auto& endpoint : *endpoints) {
      auto bound = http::Server::bind(executor, endpoint);
      if (bound) {
        server = std::move(*bound);
        break;
      }
      last = bound.error();
    }
    if (!server) co_return std::unexpected(bind_error(address, last));
    const auto local = server->local_endpoint();
    if (dynamic && is_fetch_forbidden_backend_port(local.port())) {
      logger()->warn("startup: skipped Fetch-forbidden dynamic backend port port={} attempt={}", local.port(),
                     attempt);
      continue;  // the socket closes with `server`
    }
    config.port = local.port();
    logger()->info("startup: socket bind completed address={}", endpoint_text(local));
    co_return server;
  }
  co_return std::unexpected(
      BootstrapError(BootstrapErrorKind::BindFailed, "bind.dynamic_port", "failed to bind HTTP listener"));
}

asio::awaitable<std::expected<std::unique_ptr<AppServer>, BootstrapError>> AppServer::create(
    AppConfig config, OnListening on_listening) {
  std::unique_ptr<AppServer> app(new AppServer());
  app->config_ = std::move(config);
  {
    std::error_code ec;
    std::filesystem::create_directories(app->config_.data_dir, ec);
    if (ec) {
      co_return std::unexpected(BootstrapError(BootstrapErrorKind::DataInitFailed, "data.dir",
                                               "failed to initialize application data")
                                    .with_field("dataDir", app->config_.data_dir.string())
                                    .with_source(ec.message()));
    }
  }
  auto bound = co_await bind_http_listener(app->config_);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  app->server_ = std::move(*bound);
  if (on_listening) on_listening(app->server_->local_endpoint());

  // The data layer and the service container come up once the client knows
  // the port.
  const auto started = std::chrono::steady_clock::now();
  auto database = co_await init_data_layer(app->config_.data_dir);
  if (!database) co_return std::unexpected(std::move(database.error()));
  // Secrets older versions left as plaintext are sealed once the data key is known.
  if (const auto key = read_data_key(app->config_.data_dir))
    co_await seal_legacy_secrets_at_startup(*database, *key);
  auto services = co_await AppServices::from_config(app->config_, std::move(*database));
  if (!services) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServiceInitFailed, "services.init",
                                             "failed to initialize application services")
                                  .with_source(std::move(services.error())));
  }
  app->services_ = std::move(*services);
  raise_open_file_limit();
  RouterDeps router_deps;
  router_deps.event_bus = app->services_->event_bus();
  co_await wire_authentication(router_deps, app->services_->db(), app->config_.data_dir);
  auto router = co_await create_router(std::move(router_deps));
  if (!router) {
    co_return std::unexpected(
        BootstrapError(BootstrapErrorKind::ServerFailed, router.error().stage, router.error().message)
            .with_source(router.error().to_string()));
  }
  app->router_ = std::move(*router);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  logger()->info("startup: router ready for bound socket elapsed_ms={}", elapsed_ms);
  logger()->info("Server listening on {} elapsed_ms={}", endpoint_text(app->server_->local_endpoint()),
                 elapsed_ms);
  co_return app;
}

void AppServer::serve() { server_->start(router_); }

asio::awaitable<void> AppServer::shutdown() {
  co_await server_->shutdown();
  if (services_) co_await services_->stop();
}

namespace {

asio::awaitable<std::expected<int, BootstrapError>> serve_until_signal(AppConfig config) {
  auto announce = [](const tcp::endpoint& bound) { emit_listening_event(bound, false); };
  auto created = co_await AppServer::create(std::move(config), announce);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto& app = *created;
  // The handlers exist from the moment the server accepts requests.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  app->serve();
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto failure = BootstrapError(BootstrapErrorKind::ShutdownFailed, "shutdown.signal_handler",
                                  "failed to install shutdown signal handler")
                       .with_source(ec.message());
    logger()->error("shutdown signal handler failed error={}", failure.stderr_line());
    co_await app->shutdown();
    co_return std::unexpected(std::move(failure));
  }
  logger()->info(signal == SIGINT ? "Received SIGINT, shutting down..."
                                  : "Received SIGTERM, shutting down...");
  // Further signals stay with the signal set and are ignored: the shutdown
  // runs to its end.
  co_await app->shutdown();
  logger()->info("Server shut down gracefully");
  co_return 0;
}

asio::awaitable<void> run_to_end(AppConfig config, std::expected<int, BootstrapError>* result) {
  *result = co_await serve_until_signal(std::move(config));
}

}  // namespace

int run_server(AppConfig config) {
  // Standard output first: every later line goes through its writer thread.
  // Dropping the guard at the end writes out what is left, bounded in time.
  const common::StdoutLogGuard log = common::start_stdout_log();
  std::expected<int, BootstrapError> result = 0;
  {
    // The main thread is one of the runtime's threads (see runtime.hpp).
    common::async::Runtime runtime(common::async::Runtime::default_thread_count() - 1);
    try {
      runtime.run_main(run_to_end(std::move(config), &result));
    } catch (const std::exception& e) {
      result = std::unexpected(
          BootstrapError(BootstrapErrorKind::ServerFailed, "server.serve", "server runtime failed")
              .with_source(e.what()));
    }
  }
  if (!result) {
    result.error().report();
    return result.error().exit_code();
  }
  return *result;
}

}  // namespace mirbex::app
