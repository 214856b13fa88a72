#pragma once
// Shared setup of the remote port benchmarks: a database file in a folder of
// its own, and either the conversation service with the tunnel repository
// and the idempotency store of remote calls under a worker task manager that
// has no agents (PortsBench: a turn started there fails to get one and
// ends), or the application's whole service container (RealServices: the
// scheduled-job service and its cards, the approval registry).
//
//   PortsBench f;                      // throws when the database cannot be opened
//   f.insert_rows(rows);               // many conversations in one transaction
//   auto page = f.run(f.ports().list(std::nullopt, 50));

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "router/tunnel/adapters.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::tunnel_adapters::bench {

inline constexpr const char* kUser = "system_default_user";

inline void quiet_logs() { spdlog::set_level(spdlog::level::critical); }

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The value below which `p` of the samples lie (nearest rank).
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

inline mirbex::tunnel::DeviceId device_of(std::uint8_t b) {
  mirbex::tunnel::Bytes32 key{};
  key.fill(b);
  return mirbex::tunnel::device_id_of(key);
}

// A fresh folder, removed with everything in it at the end.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirbex-ports-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = tmpl;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
};

// No conversation has an agent; none can be built.
class NoAgentTasks final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("no agents in this benchmark"));
  }
  std::expected<void, ai_agent::AgentError> kill(std::string_view,
                                                 std::optional<ai_agent::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<ai_agent::AgentKillReason>) override {
    co_return;
  }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }
};

// A conversation row as the benchmarks store it.
struct Row {
  std::string id;
  std::string user = kUser;
  std::string type = "mirbex";
  std::string extra = "{}";
  std::optional<std::string> source;
  std::int64_t updated_at = 1;
};

inline void insert_rows(db::Database& database, const std::vector<Row>& rows) {
  auto fill = [&](db::Connection& c) -> std::expected<void, db::DbError> {
    for (const auto& r : rows) {
      auto done = r.source
                      ? c.execute(
                            "INSERT INTO conversations (id, user_id, name, type, extra, status, source, "
                            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'finished', ?, 1, ?)",
                            r.id, r.user, "conversation " + r.id, r.type, r.extra, *r.source, r.updated_at)
                      : c.execute(
                            "INSERT INTO conversations (id, user_id, name, type, extra, status, "
                            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'finished', 1, ?)",
                            r.id, r.user, "conversation " + r.id, r.type, r.extra, r.updated_at);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
  };
  if (auto done = database.with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());
}

// The session, create and file ports over the conversation service alone.
class PortsBench {
 public:
  PortsBench() {
    quiet_logs();
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    if (!database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) "
                           "VALUES ('someone-else', 'someone-else', 'x', 1, 1)"))
      throw std::runtime_error("the second user could not be stored");
    std::filesystem::create_directories(work_dir);
    turns = std::make_shared<common::async::TaskGroup>(rt.executor(), "bench-turns");
    state->set_turn_tasks(turns);
    rows = std::make_shared<db::SqliteConversationRepository>(*database);
    tunnel_repo = std::make_shared<db::SqliteTunnelRepository>(*database);
    idem = std::make_shared<mirbex::tunnel::rpc::SqliteIdempotency>(tunnel_repo);
    deps.work_dir = work_dir.string();
    deps.broadcaster = bus;
    deps.task_manager = tasks;
    deps.conversation_repo = rows;
    deps.agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(*database, std::nullopt);
    deps.acp_session_repo = std::make_shared<db::SqliteAcpSessionRepository>(*database);
    deps.runtime_state = state;
    rebuild_service();
    parts.conversation_rows = rows;
    parts.runtime = state;
    parts.task_manager = tasks;
    parts.tunnel_repo = tunnel_repo;
    parts.user_id = kUser;
    parts.work_dir = work_dir;
  }
  ~PortsBench() {
    adapters.reset();
    rt.block_on(turns->shutdown(std::chrono::seconds(30)));
  }
  PortsBench(const PortsBench&) = delete;
  PortsBench& operator=(const PortsBench&) = delete;

  // The service again over `deps` (change them first), before ports().
  void rebuild_service() {
    service = std::make_shared<conversation::ConversationService>(deps);
    parts.conversations = service;
    parts.conversation_actions = service;
  }
  // The adapters over `parts` (change them first).
  TunnelAdapters& ports() {
    if (!adapters) adapters = TunnelAdapters::make(parts);
    return *adapters;
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  void insert(const std::vector<Row>& conversations) { insert_rows(*database, conversations); }

  // The Commit of a call of `device` under a key of its own, claimed now.
  mirbex::tunnel::rpc::Commit claim(std::uint8_t device) {
    const std::uint32_t key = ++fresh_keys;
    mirbex::tunnel::Bytes32 bytes{};
    bytes[0] = device;
    mirbex::tunnel::rpc::ClaimKey claim_key;
    claim_key.device = mirbex::tunnel::DeviceId(bytes);
    for (int i = 0; i < 4; ++i) claim_key.key[i] = static_cast<std::uint8_t>(key >> (8 * i));
    claim_key.digest[0] = 1;
    auto begun = run(idem->begin(claim_key));
    if (begun.kind != mirbex::tunnel::rpc::Begun::Kind::Claimed) throw std::runtime_error("a key was taken");
    return mirbex::tunnel::rpc::Commit(idem, claim_key, begun.claim);
  }

  // Waits until no turn holds `id` (the benchmark's setup, not a figure).
  bool wait_free(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state->active_turn_id_for(id)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

  common::async::Runtime rt{2};
  BenchFolder dir;
  std::filesystem::path work_dir = dir.path / "work";
  std::optional<db::Database> database;
  std::shared_ptr<common::async::TaskGroup> turns;
  std::shared_ptr<realtime::BroadcastEventBus> bus = std::make_shared<realtime::BroadcastEventBus>();
  std::shared_ptr<NoAgentTasks> tasks = std::make_shared<NoAgentTasks>();
  std::shared_ptr<conversation::ConversationRuntimeStateService> state =
      conversation::ConversationRuntimeStateService::create();
  std::shared_ptr<db::SqliteConversationRepository> rows;
  std::shared_ptr<db::SqliteTunnelRepository> tunnel_repo;
  std::shared_ptr<mirbex::tunnel::rpc::SqliteIdempotency> idem;
  conversation::ConversationServiceDeps deps;
  std::shared_ptr<conversation::ConversationService> service;
  TunnelAdapterParts parts;
  std::shared_ptr<TunnelAdapters> adapters;
  std::uint32_t fresh_keys = 0;
};

// The application's service container over a database file of its own.
class RealServices {
 public:
  RealServices() {
    quiet_logs();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      ::unsetenv(name);
    std::filesystem::create_directories(dir.path / "home");
    ::setenv("HOME", (dir.path / "home").c_str(), 1);
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    AppConfig config;
    config.data_dir = dir.path;
    config.work_dir = dir.path;
    auto built = rt.block_on(AppServices::from_config(config, *database));
    if (!built) throw std::runtime_error(built.error());
    services = *built;
  }
  RealServices(const RealServices&) = delete;
  RealServices& operator=(const RealServices&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  void insert(const std::vector<Row>& conversations) { insert_rows(*database, conversations); }
  const std::shared_ptr<conversation::ConversationService>& conversations() const {
    return services->conversation_service();
  }
  const std::shared_ptr<cron::CronService>& cron() const { return services->cron_service(); }

  BenchFolder dir;
  std::optional<db::Database> database;
  std::shared_ptr<AppServices> services;
  // Last, so that its threads end before the services go.
  common::async::Runtime rt{3};
};

}  // namespace mirbex::app::tunnel_adapters::bench
