#include "commands/cmd_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "bootstrap/child_processes.hpp"
#include "bootstrap/data_dir_lock.hpp"
#include "bootstrap/data_layer.hpp"
#include "bootstrap/environment.hpp"
#include "bootstrap/parent_exit.hpp"
#include "bootstrap/startup_signals.hpp"
#include "bootstrap/stop_bound.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/assistant/builtin.hpp"
#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/held_folder.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/system/runtime_prepare.hpp"
#include "router/create_router.hpp"
#include "services/start_keys.hpp"
#include "services/start_keys_layer.hpp"
#include "services/startup_sweeps.hpp"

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
// Skill links younger than this may belong to a conversation being made.
constexpr std::chrono::seconds kSkillLinkMinAge{600};

// How long the work a first answer does not need waits for one.
constexpr std::chrono::seconds kFirstAnswerWait{1};

// The first reply written, or kFirstAnswerWait passed.
asio::awaitable<void> first_reply_or_bound(asio::awaitable<void> reply_written) {
  (void)co_await common::async::within(nullptr, kFirstAnswerWait, std::move(reply_written));
}

asio::awaitable<void> after_reply(asio::awaitable<void> reply_written, asio::awaitable<void> work) {
  co_await first_reply_or_bound(std::move(reply_written));
  co_await std::move(work);
}

asio::awaitable<void> seed_random_generator() {
  auto seed = [] { (void)RAND_get0_primary(nullptr); };
  co_await common::async::run_blocking(seed);
}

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
            .with_field("port", std::to_string(config.port))
            .with_source(fmt::format("port {} is on the Fetch standard's list of bad ports, which browsers "
                                     "refuse to connect to; choose another port, or 0 for any free one",
                                     config.port)));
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
    http::ServerOptions options;
    // In local mode the local guard answers a request with two Host lines.
    options.refuse_repeated_host = !config.local;
    for (const auto& endpoint : *endpoints) {
      auto bound = http::Server::bind(executor, endpoint, options);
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

bool AppServer::stop_requested(const StartupStop& stop, std::string_view next_step) {
  if (!stop) return false;
  stopped_by_ = stop();
  if (stopped_by_ == 0) return false;
  stopped_before_ = next_step;
  return true;
}

asio::awaitable<std::expected<std::unique_ptr<AppServer>, BootstrapError>> AppServer::create(
    AppConfig config, OnListening on_listening, StartupStop stop) {
  std::unique_ptr<AppServer> app(new AppServer());
  app->config_ = std::move(config);
  auto bound = co_await bind_http_listener(app->config_);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  app->server_ = std::move(*bound);
  // Two tables the program carries are read once per process: the
  // migrations' checksums, which the data layer compares once the database
  // file is open, and the built-in assistants, which the service container
  // takes. They are worked out beside the opening of the file, the longest
  // step before serving, rather than after it on its path.
  common::async::post_blocking([] { (void)db::embedded_migrations(); });
  common::async::post_blocking([] { (void)assistant::BuiltinAssistantRegistry::load_embedded(); });
  if (app->stop_requested(stop, "data.init")) co_return app;

  // The port is held from the bind on (a clash ends the start before the
  // data folder is touched), but it is announced only once the store is
  // open: a client that read the ready line always finds a server behind
  // it. A store that cannot be opened (a full disk, a broken file) ends the
  // start with its report before any line, as a port clash does.
  auto database = co_await init_data_layer(app->config_);
  if (!database) co_return std::unexpected(std::move(database.error()));
  app->database_ = std::move(*database);
  if (app->stop_requested(stop, "services.init")) co_return app;
  if (on_listening) on_listening(app->server_->local_endpoint());
  // (The server outlives the container: its stop comes before the services'.)
  AppServices::FirstAnswer first_answer = [server = app->server_.get()] {
    return first_reply_or_bound(server->first_reply_written());
  };
  auto services = co_await AppServices::from_config(app->config_, *app->database_, std::move(first_answer));
  app->database_.reset();
  if (!services) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServiceInitFailed, "services.init",
                                             "failed to initialize application services")
                                  .with_source(std::move(services.error())));
  }
  app->services_ = std::move(*services);
  if (app->stop_requested(stop, "router.build")) co_return app;
  const auto started = std::chrono::steady_clock::now();

  auto has_users = co_await app->services_->user_repo()->has_users();
  if (!has_users) {
    co_await app->services_->stop();
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServerFailed, "server.preflight",
                                             "server startup preflight failed")
                                  .with_source(has_users.error().to_string()));
  }
  if (!*has_users)
    logger()->info("No configured users detected \u2014 initial setup required via /api/auth/status");
  raise_open_file_limit();
  auto router = co_await create_router(app->services_);
  if (!router) {
    co_return std::unexpected(
        BootstrapError(BootstrapErrorKind::ServerFailed, router.error().stage, router.error().message)
            .with_source(router.error().to_string()));
  }
  // The keys a new installation's start made are written once it serves
  // (serve()); until they are on the disk only /health is answered.
  router->router->layer(
      start_keys_layer(app->services_->data_key_saved(), app->services_->jwt_secret_saved()));
  app->router_ = std::move(router->router);
  app->modules_ = std::move(router->modules);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  logger()->info("startup: router ready for bound socket elapsed_ms={}", elapsed_ms);
  logger()->info("Server listening on {} elapsed_ms={}", endpoint_text(app->server_->local_endpoint()),
                 elapsed_ms);
  if (app->stop_requested(stop, "server.serve")) co_return app;

  // Leftovers of conversations deleted while the server was down; they never
  // hold up serving and end with the services at shutdown.
  auto& tasks = app->services_->tasks();
  const auto& conversations = app->services_->conversation_repo();
  tasks.spawn(app->after_first_answer(sweep_engine_sessions(app->services_->data_dir(), conversations)),
              "engine-session-sweep");
  tasks.spawn(app->after_first_answer(
                  sweep_skill_links(app->services_->work_dir(), conversations,
                                    std::filesystem::file_time_type::clock::now() - kSkillLinkMinAge)),
              "skill-link-sweep");
  // Staging folders of managed tool preparations that a killed run left in
  // the data folder (npm's cache and a half project), under the install
  // locks: the same tool may never be prepared again to remove them.
  tasks.spawn(app->after_first_answer(sweep_managed_tool_staging()), "managed-tool-staging-sweep");
  co_return app;
}

void AppServer::serve() {
  server_->start(router_);
  // Their commit and syncs run beside the first answers, after the start's
  // own reads of the store (which would wait for the commit).
  services_->write_start_keys();
  // OpenSSL seeds its random generator once per process, building its
  // algorithm tables for it (some milliseconds of work). The way to the
  // first answer does without it (identifiers and tokens come from the
  // kernel's generator; only the one-time sealing of secrets that a former
  // version stored as plain text sets it up on its own); its first users
  // come once serving begins, such as the managed runtimes' download below.
  // The seeding runs on the blocking pool once the first answer is out.
  services_->tasks().spawn(after_first_answer(seed_random_generator()), "random-seed");
  // The managed runtimes are prepared once in the background, and only once
  // the first answer is out: what it reaches out for (a download, the
  // trusted roots of its TLS) never holds it up. It ends with the services
  // at shutdown.
  if (services_->prepare_managed_runtimes())
    services_->tasks().spawn(after_first_answer(prepare_managed_runtimes(services_->event_bus())),
                             "runtime-prepare-startup");
}

asio::awaitable<void> AppServer::after_first_answer(asio::awaitable<void> work) const {
  return after_reply(server_->first_reply_written(), std::move(work));
}

asio::awaitable<void> AppServer::shutdown(StopCause cause) {
  if (shut_down_) co_return;
  shut_down_ = true;
  if (modules_) {
    StopStep step("modules");
    co_await modules_->stop_all(co_await asio::this_coro::executor, cause);
  }
  {
    StopStep step("http server");
    co_await server_->shutdown();
  }
  if (services_) {
    StopStep step("services");
    co_await services_->stop();
  }
  if (database_) {
    // Ended between the data layer and the service container.
    StopStep step("database close");
    database_->close();
    database_.reset();
  }
}

namespace {

// StartKeyUnsaved: a key a new installation's start made could not be
// written once it served; the start fails as it would have before serving.
enum class ShutdownReason { Interrupt, Terminate, ParentExit, StartKeyUnsaved };

// Never completes unless cancelled: the stand-in for an absent parent watch.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

ShutdownReason reason_of_signal(int signal) {
  return signal == SIGINT ? ShutdownReason::Interrupt : ShutdownReason::Terminate;
}

BootstrapError signal_handler_error(std::string source) {
  return BootstrapError(BootstrapErrorKind::ShutdownFailed, "shutdown.signal_handler",
                        "failed to install shutdown signal handler")
      .with_source(std::move(source));
}

// The first SIGINT or SIGTERM the process's one handler caught
// (startup_signals.hpp), awaited on its descriptor.
asio::awaitable<void> signal_into(std::optional<std::expected<ShutdownReason, BootstrapError>>* out) {
  auto executor = co_await asio::this_coro::executor;
  const int caught = caught_signal_descriptor();
  const int own = caught < 0 ? -1 : ::fcntl(caught, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    *out = std::unexpected(signal_handler_error(caught < 0 ? "no signal handler" : std::strerror(errno)));
    co_return;
  }
  asio::posix::stream_descriptor ready(executor, own);
  while (startup_signal() == 0) {
    auto [ec] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {  // (cancelled too: another end came first)
      *out = std::unexpected(signal_handler_error(ec.message()));
      co_return;
    }
  }
  *out = reason_of_signal(startup_signal());
}

asio::awaitable<std::expected<ShutdownReason, BootstrapError>> shutdown_signal(
    std::optional<std::uint32_t> parent_pid, std::shared_ptr<common::async::DurableWrite> data_key,
    std::shared_ptr<common::async::DurableWrite> secret, std::optional<std::string>* unsaved) {
  // A signal caught while the server was starting counts as the first.
  if (const int early = startup_signal(); early != 0) co_return reason_of_signal(early);
  auto parent = parent_pid ? wait_for_parent_exit(*parent_pid) : wait_forever();
  std::optional<std::expected<ShutdownReason, BootstrapError>> signalled;
  auto signalling = signal_into(&signalled);
  auto key_failed = start_key_failed(std::move(data_key), std::move(secret), unsaved);
  std::size_t first = 0;
  first =
      co_await common::async::first_to_end(std::move(signalling), std::move(parent), std::move(key_failed));
  // The stop's bound runs from here, or from the signal (bootstrap/stop_bound.hpp);
  // a later signal ends the process at once, naming the step that holds the
  // stop.
  stop_began();
  if (first == 1) co_return ShutdownReason::ParentExit;
  if (first == 2) co_return ShutdownReason::StartKeyUnsaved;
  co_return std::move(*signalled);
}

}  // namespace

namespace {

// Logs why the start-up ends before `next_step`.
void log_startup_signal(int signal, std::string_view next_step) {
  logger()->info("Received {} during start-up, shutting down... next_step={}", signal_name(signal),
                 next_step);
}

// Waits for `task` to end, however it ends (a task never started: at once).
asio::awaitable<void> task_ended(common::async::TaskHandle task) {
  if (task.valid()) (void)co_await task.join();
}
asio::awaitable<void> tell_job_containment_on_pool() {
  auto tell = [] { common::tell_job_containment(); };
  co_await common::async::run_blocking(tell);
}
// The keeper's start, then what former runs left (which it reads) ended.
// The sweep, which may outlive its stop's limit, holds the keeper no longer
// than its start: the keeper goes with the server's own end.
asio::awaitable<void> keeper_and_former_run_leftovers(std::shared_ptr<KeeperStart> keeper_start,
                                                      std::filesystem::path data_dir,
                                                      std::shared_ptr<std::atomic<bool>> stop) {
  co_await keeper_start->run_on_pool();
  FormerRun former = keeper_start->take_former();
  keeper_start.reset();
  co_await end_former_run_leftovers(std::move(data_dir), std::move(former), std::move(stop));
}
// Cancels `task` and waits for it to end.
asio::awaitable<void> cancelled_and_ended(common::async::TaskHandle task) {
  task.cancel();
  (void)co_await task.join();
}

}  // namespace

asio::awaitable<std::expected<int, BootstrapError>> run_server(ServerInputs inputs, LogGuards& log_guards) {
  auto child_starts = inputs.child_starts
                          ? std::move(inputs.child_starts)
                          : std::make_shared<common::ChildStartHold>(common::hold_child_starts());
  auto env =
      init_environment(inputs.cli, std::move(inputs.local_token), std::move(inputs.remote), log_guards);
  if (!env) co_return std::unexpected(std::move(env.error()));
  if (const int signal = startup_signal(); signal != 0) {
    log_startup_signal(signal, "data.lock");
    co_return 0;
  }
  DataDirLockTiming lock_timing;
  lock_timing.stop = [] { return startup_signal() != 0; };
  auto lock = acquire_data_dir_lock(env->config.data_dir, lock_timing);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // What the server writes below its data folder goes where the folder is,
  // by its descriptor: moved while the server runs (a job's `mv`), it is
  // written on where it is now, and nothing is made again at its old path.
  auto held = common::HeldFolder::hold(env->config.data_dir, [](const common::HeldFolderMove& move) {
    if (move.now.empty()) {
      logger()->error("the data folder was removed while the server ran path={}", move.given.string());
      return;
    }
    logger()->warn(
        "the data folder was moved while the server ran; the server goes on keeping its state where it is "
        "now, and nothing is written at its old path; the next start needs --data-dir set to where it is "
        "path={} now={}",
        move.given.string(), move.now.string());
  });
  if (!held) {
    co_return std::unexpected(
        BootstrapError(BootstrapErrorKind::DataInitFailed, "data.lock", "failed to open the data directory")
            .with_source(std::generic_category().message(held.error())));
  }
  // The log files are written out before the lock is released.
  auto release = [&] {
    log_guards = LogGuards();
    lock->release();
  };
  // What former runs left is read (their agents' registry entries and their
  // record of children, to be ended once this run serves) before this one
  // starts any child; then the keeper, which ends what this run starts as
  // soon as the process is gone (killed too), is the first child started.
  // A first answer needs neither (the files read, this run's record begun,
  // the spawner's thread and the keeper's program executed: about a
  // millisecond of CPU), so they run once the first answer is out; until
  // then every other child start waits for them (hold_child_starts),
  // wherever it is asked for, and the first that waits begins them itself
  // (the login shell's, where the PATH is learnt from one).
  mark_children_of_this_run(env->config.data_dir);
  const auto executor = co_await asio::this_coro::executor;
  const auto keeper_start = std::make_shared<KeeperStart>(executor, env->config.data_dir, std::move(child_starts));
  keeper_start->begin_when_waited_for();
  if (const int signal = startup_signal(); signal != 0) {
    log_startup_signal(signal, "bind.listener");
    co_await keeper_start->run_on_pool();
    release();
    co_return 0;
  }
  env->config.market_config_path = std::move(inputs.market.config_path);
  env->config.market_brand = std::move(inputs.market.brand);
  env->config.jwt_secret = std::move(inputs.jwt_secret);

  std::optional<BootstrapError> failure;
  {
    const bool guard = env->config.guarded();
    // The log says which containment jobs get once, just after the ready
    // line: by then its files are open (what a child started earlier, the
    // login shell's, would have logged went nowhere) and no job has run.
    // The look it takes (the process's control group, which waits for the
    // keeper's start) runs on the blocking pool beside the rest of the
    // start, and every end of the run waits for it before its log closes.
    common::async::TaskHandle containment_told;
    auto announce = [guard, executor, &containment_told](const tcp::endpoint& bound) {
      emit_listening_event(bound, guard);
      containment_told = common::async::spawn(executor, tell_job_containment_on_pool(), "job-containment");
    };
    auto reaper = common::async::spawn(co_await asio::this_coro::executor, reap_adopted_orphans(),
                                       "adopted-orphan-reaper");
    std::optional<StopStep> starting;
    starting.emplace("start-up");
    auto created = co_await AppServer::create(env->config, announce, startup_signal);
    starting.reset();
    // (A start-up that ended early has the keeper for what ends now.)
    if (!created || (*created)->stopped_by() != 0) {
      co_await keeper_start->run_on_pool();
      co_await task_ended(containment_told);
    }
    if (!created) {
      co_await cancelled_and_ended(reaper);
      co_await end_remaining_processes(env->config.data_dir);
      co_return std::unexpected(std::move(created.error()));
    }
    auto& app = *created;
    if (app->stopped_by() != 0) {
      // (Its bound runs from the signal, caught during the start-up.)
      log_startup_signal(app->stopped_by(), app->stopped_before());
      {
        StopStep step("app shutdown");
        co_await app->shutdown();
        app.reset();
      }
      {
        StopStep step("adopted-orphan-reaper");
        co_await cancelled_and_ended(reaper);
      }
      {
        StopStep step("remaining processes");
        co_await end_remaining_processes(env->config.data_dir);
      }
      release();
      co_return 0;
    }
    app->serve();
    // The keeper's start, then the rest of what former runs left, beside
    // the serving once its first answer is out; the sweep stops when the
    // server does.
    auto sweep_stop = std::make_shared<std::atomic<bool>>(false);
    auto leftovers = common::async::spawn(
        co_await asio::this_coro::executor,
        app->after_first_answer(keeper_and_former_run_leftovers(keeper_start, env->config.data_dir, sweep_stop)),
        "former-run-leftovers");
    std::optional<std::string> unsaved;
    auto reason = co_await shutdown_signal(inputs.cli.parent_pid, app->services().data_key_saved(),
                                           app->services().jwt_secret_saved(), &unsaved);
    // (Begun by the signal's own road; here too for a signal handling that
    // failed.)
    stop_began();
    // Asked at once: the sweep looks at every process, and the stop must not
    // wait for that.
    sweep_stop->store(true);
    const StopStep whole_stop("stop");
    if (!reason) set_stop_status(reason.error().exit_code());
    if (reason) {
      switch (*reason) {
        case ShutdownReason::Interrupt:
          logger()->info("Received SIGINT, shutting down...");
          break;
        case ShutdownReason::Terminate:
          logger()->info("Received SIGTERM, shutting down...");
          break;
        case ShutdownReason::ParentExit:
          logger()->info("Detected desktop parent exit, shutting down...");
          break;
        case ShutdownReason::StartKeyUnsaved:
          failure = BootstrapError(BootstrapErrorKind::ServiceInitFailed, "services.init",
                                   "failed to initialize application services")
                        .with_source(unsaved.value_or("a key of the start could not be written"));
          set_stop_status(failure->exit_code());
          logger()->error("a key this start made could not be written, shutting down... error={}",
                          failure->stderr_line());
          break;
      }
      StopStep step("app shutdown");
      co_await app->shutdown();
    } else {
      reason.error().log_source();
      logger()->error("shutdown signal handler failed error={}", reason.error().stderr_line());
      failure = std::move(reason.error());
      // Turns and agent tasks are left as they are on this path.
      StopStep step("app shutdown");
      co_await app->shutdown(StopCause::SignalHandlerFailed);
    }
    {
      StopStep step("adopted-orphan-reaper");
      co_await cancelled_and_ended(reaper);
    }
    {
      // (Run now when no first answer came: the stop ends what it started.)
      StopStep step("child keeper start");
      co_await keeper_start->run_on_pool();
      co_await task_ended(containment_told);
    }
    {
      StopStep step("former-run-leftovers");
      leftovers.cancel();
      const auto swept = co_await leftovers.join_for(kFormerRunSweepStopLimit);
      if (!swept) {
        logger()->warn(
            "shutdown: the former run's sweep did not stop in time; left to the next start limit_ms={}",
            kFormerRunSweepStopLimit.count());
      }
    }
    {
      StopStep step("remaining processes");
      co_await end_remaining_processes(env->config.data_dir);
    }
    logger()->info("Server shut down gracefully");
  }
  release();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return 0;
}

}  // namespace mirbex::app
