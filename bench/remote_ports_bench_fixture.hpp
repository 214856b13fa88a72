#pragma once
// Shared setup of the remote port benchmarks: a database file in a folder of
// its own, and either the conversation service with the tunnel repository
// and the idempotency store of remote calls under a worker task manager that
// has no agents (PortsBench, the tests' PortsSetup of tunnel_ports_setup.hpp:
// a turn started there fails to get one and ends), or the application's
// whole service container (RealServices: the scheduled-job service and its
// cards, the approval registry).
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
#include "adapters/tunnel/adapters.hpp"
#include "services/app_services.hpp"
#include "tunnel_ports_setup.hpp"

namespace mirbex::app::tunnel_adapters::bench {

using testing::kUser;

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
class PortsBench : public testing::PortsSetup {
 public:
  PortsBench() : PortsSetup("mirbex-ports-bench") {
    quiet_logs();
    if (auto failed = open("bench-turns")) throw std::runtime_error(*failed);
  }
  ~PortsBench() { close(); }
  PortsBench(const PortsBench&) = delete;
  PortsBench& operator=(const PortsBench&) = delete;

  void insert(const std::vector<Row>& conversations) { insert_rows(*database, conversations); }

  // The Commit of a call of `device` under a key of its own, claimed now.
  mirbex::tunnel::rpc::Commit claim(std::uint8_t device) {
    Claim begun = begin_claim(device, ++fresh_keys, 1);
    if (!begun.claimed) throw std::runtime_error("a key was taken");
    return std::move(begun.commit);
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
