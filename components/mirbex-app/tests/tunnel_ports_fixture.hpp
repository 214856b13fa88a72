#pragma once
// The remote ports of the application over a real SQLite file: the main
// conversation service over the one runtime state, the tunnel repository
// with the idempotency store of remote calls, and a worker task manager
// that has no agents (a turn started here fails to get one and ends). Each
// call's Commit is made by claiming a key as the remote-call layer does.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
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
#include "router/tunnel/adapters.hpp"

namespace mirbex::app::tunnel_adapters::testing {

inline constexpr const char* kUser = "system_default_user";

// No conversation has an agent; none can be built.
class NoAgentTasks final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("no agents in this test"));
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

class PortsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    database.emplace(std::move(*opened));
    ASSERT_TRUE(
        database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) "
                          "VALUES ('someone-else', 'someone-else', 'x', 1, 1)"));
    std::filesystem::create_directories(work_dir);
    turns = std::make_shared<common::async::TaskGroup>(rt.executor(), "test-turns");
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

  // The service again over `deps` (change them first), before ports().
  void rebuild_service() {
    service = std::make_shared<conversation::ConversationService>(deps);
    parts.conversations = service;
    parts.conversation_actions = service;
  }

  void TearDown() override {
    adapters.reset();
    rt.block_on(turns->shutdown(std::chrono::seconds(30)));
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

  // A stored conversation.
  void store(const std::string& id, const std::string& extra = "{}", const std::string& user = kUser,
             const std::string& type = "mirbex", std::int64_t updated_at = 1) {
    db::ConversationRow row;
    row.id = id;
    row.user_id = user;
    row.name = "conversation " + id;
    row.type = type;
    row.extra = extra;
    row.created_at = 1;
    row.updated_at = updated_at;
    row.status = common::ConversationStatus::Finished;
    auto made = run(rows->create(row));
    ASSERT_TRUE(made) << made.error().to_string();
  }

  // The Commit of a call of device `device` under key `key` (0: a key of
  // its own), claimed now.
  mirbex::tunnel::rpc::Commit claim(std::uint8_t device, std::uint8_t key = 0, std::uint8_t digest = 1) {
    if (key == 0) key = ++fresh_keys;
    mirbex::tunnel::Bytes32 bytes{};
    bytes[0] = device;
    mirbex::tunnel::rpc::ClaimKey claim_key;
    claim_key.device = mirbex::tunnel::DeviceId(bytes);
    claim_key.key[0] = key;
    claim_key.digest[0] = digest;
    auto begun = run(idem->begin(claim_key));
    EXPECT_EQ(begun.kind, mirbex::tunnel::rpc::Begun::Kind::Claimed);
    return mirbex::tunnel::rpc::Commit(idem, claim_key, begun.claim);
  }

  // The visible stored messages of a conversation, oldest first.
  std::vector<db::MessageRow> stored_messages(const std::string& id) {
    auto page = run(rows->get_messages_before(id, std::nullopt, 200));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->items : std::vector<db::MessageRow>{};
  }

  // Waits (60 s at most, as a failure bound) until no turn holds `id`.
  bool wait_free(const std::string& id) {
    return common::testing::wait_until([&] { return !state->active_turn_id_for(id); });
  }

  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-tunnel-ports"};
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
  std::uint8_t fresh_keys = 100;
};

}  // namespace mirbex::app::tunnel_adapters::testing
