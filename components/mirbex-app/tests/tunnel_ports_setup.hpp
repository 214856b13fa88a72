#pragma once
// The remote ports of the application over a real SQLite file in a folder
// of their own, without a test framework: the main conversation service over
// the one runtime state, the tunnel repository with the idempotency store of
// remote calls, and a worker task manager that has no agents (a turn started
// here fails to get one and ends). Each call's Commit is made by claiming a
// key as the remote-call layer does. The tests' PortsFixture and the port
// benchmarks are both built on it.
//
//   PortsSetup s;
//   if (auto failed = s.open("turns")) ...;  // what could not be set up
//   auto page = s.run(s.ports().list(std::nullopt, 50));
//   s.close();                               // before the value goes

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "adapters/tunnel/adapters.hpp"

namespace mirbex::app::tunnel_adapters::testing {

inline constexpr const char* kUser = "system_default_user";

// No conversation has an agent; none can be built.
class NoAgentTasks final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("no agents here"));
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

class PortsSetup {
 public:
  // The folder's name starts with `folder_prefix`.
  explicit PortsSetup(std::string_view folder_prefix = "mirbex-tunnel-ports") : dir(folder_prefix) {}
  PortsSetup(const PortsSetup&) = delete;
  PortsSetup& operator=(const PortsSetup&) = delete;

  // Opens the database (with a second user, "someone-else"), makes the work
  // folder and the turns' task group named `turns_name`, and builds the
  // service; what could not be done, if anything.
  std::optional<std::string> open(const char* turns_name) {
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    if (!opened) return opened.error().to_string();
    database.emplace(std::move(*opened));
    if (!database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) "
                           "VALUES ('someone-else', 'someone-else', 'x', 1, 1)"))
      return "the second user could not be stored";
    std::filesystem::create_directories(work_dir);
    turns = std::make_shared<common::async::TaskGroup>(rt.executor(), turns_name);
    state = conversation::ConversationRuntimeStateService::create(turns);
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
    return std::nullopt;
  }

  // Drops the adapters and waits for the turns still running.
  void close() {
    adapters.reset();
    if (turns) rt.block_on(turns->shutdown(std::chrono::seconds(30)));
  }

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

  // A call of device `device` begun now under claim key `key` (its four low
  // bytes, lowest first) and digest `digest`; `claimed` tells whether the
  // key was free.
  struct Claim {
    bool claimed = false;
    mirbex::tunnel::rpc::Commit commit;
  };
  Claim begin_claim(std::uint8_t device, std::uint32_t key, std::uint8_t digest) {
    mirbex::tunnel::Bytes32 bytes{};
    bytes[0] = device;
    mirbex::tunnel::rpc::ClaimKey claim_key;
    claim_key.device = mirbex::tunnel::DeviceId(bytes);
    for (int i = 0; i < 4; ++i) claim_key.key[i] = static_cast<std::uint8_t>(key >> (8 * i));
    claim_key.digest[0] = digest;
    auto begun = run(idem->begin(claim_key));
    return Claim{begun.kind == mirbex::tunnel::rpc::Begun::Kind::Claimed,
                 mirbex::tunnel::rpc::Commit(idem, claim_key, begun.claim)};
  }

  common::async::Runtime rt{2};
  common::testing::TempDir dir;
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
};

}  // namespace mirbex::app::tunnel_adapters::testing
