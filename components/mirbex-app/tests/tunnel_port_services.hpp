#pragma once
// The application's real services in-process for the remote approval and
// leftover ports: a database file, the conversation, scheduled-job and
// worker-task services, and a provider whose model service is the loopback
// stand-in of the built-in engine. Conversations of the built-in engine run
// real turns there; a tool the model calls asks for approval (mode
// "default"), and the turn waits for the answer.
//
//   TunnelPortServices s;
//   s.open();
//   const auto id = s.engine_conversation("Notes");
//   s.llm.push(ScriptedReply::tools({write_call("w1", "a.txt")}));
//   s.send(id, "write it");
//   s.wait_pending(id, 1);

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/confirmation.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::testing {

inline constexpr const char* kPortUser = "system_default_user";

inline engine_agent::testing::ScriptedToolCall write_call(const std::string& id, const std::string& file) {
  return engine_agent::testing::ScriptedToolCall{id, "Write", {{"file_path", file}, {"content", "x"}}};
}

inline tunnel::DeviceId phone_id(std::uint8_t b) {
  tunnel::Bytes32 key{};
  key.fill(b);
  return tunnel::device_id_of(key);
}

class TunnelPortServices {
 public:
  void open() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      env.set(name, std::nullopt);
    std::filesystem::create_directories(dir.path / "home");
    env.set("HOME", (dir.path / "home").native());
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    database.emplace(std::move(*opened));
    AppConfig config;
    config.data_dir = dir.path;
    config.work_dir = dir.path;
    // The agents' guide relay is the server's own program, not this test.
    config.relay_executable = std::filesystem::path(MIRBEX_CORE_BINARY);
    auto built = rt.block_on(AppServices::from_config(config, *database));
    ASSERT_TRUE(built) << built.error();
    services = *built;
    providers = std::make_shared<db::SqliteProviderRepository>(*database, services->data_key());
    db::CreateProviderParams params;
    params.platform = "anthropic";
    params.name = "stand-in";
    params.base_url = llm.base_url();
    params.api_key_encrypted = *common::encrypt_string("stand-in-key", services->data_key());
    params.models = R"(["stand-in-model"])";
    auto provider = rt.block_on(providers->create(params));
    ASSERT_TRUE(provider) << provider.error().to_string();
    provider_id = provider->id;
  }

  // Every agent stopped, so that no turn outlives the test.
  void close() {
    if (!services) return;
    for (const auto& id : made) rt.block_on(services->task_manager()->kill_and_wait(id, std::nullopt));
    for (const auto& id : made) EXPECT_TRUE(wait_idle(id)) << id;
    // What the turns left running (their completion, the relay's last
    // writes) ends before the services go.
    auto turns = conversations()->runtime_state()->turn_tasks(rt.executor());
    EXPECT_TRUE(common::testing::wait_until([&] { return turns->running() == 0; }, std::chrono::seconds(60)));
    // What waits in the services' task group (the job scheduler's workers
    // among them) ends on the running runtime, as at the server's stop, not
    // once the runtime has gone.
    (void)rt.block_on(services->tasks().shutdown(std::chrono::seconds(60)));
  }

  std::string engine_conversation(const std::string& name) {
    api_types::conversation::CreateConversationRequest request;
    request.type = common::AgentType::Mirbex;
    request.name = name;
    request.model = common::ProviderWithModel{provider_id, "stand-in-model", std::nullopt};
    request.extra = Json::object();
    auto created = rt.block_on(conversations()->create(kPortUser, request));
    EXPECT_TRUE(created) << created.error().to_string();
    if (!created) return {};
    made.push_back(created->id);
    return created->id;
  }

  // A user message; the turn it starts runs on.
  void send(const std::string& conversation_id, const std::string& text) {
    api_types::conversation::SendMessageRequest request;
    request.content = text;
    auto sent = rt.block_on(
        conversations()->send_message(kPortUser, conversation_id, request, services->task_manager()));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  // Waits until `count` tool approvals of the conversation are pending.
  bool wait_pending(const std::string& conversation_id, std::size_t count) {
    return common::testing::wait_until(
        [&] { return conversations()->pending_tools(conversation_id).size() == count; },
        std::chrono::seconds(60));
  }
  std::optional<std::string> active_turn(const std::string& conversation_id) const {
    return conversations()->runtime_state()->active_turn_id_for(conversation_id);
  }
  bool wait_idle(const std::string& conversation_id) {
    return common::testing::wait_until([&] { return !active_turn(conversation_id).has_value(); },
                                       std::chrono::seconds(60));
  }

  // A scheduled-job card parked in the conversation, as an agent's command
  // parks one; its id.
  std::string park_card(const std::string& conversation_id, const std::string& name) {
    cron::ConfirmationPayload payload;
    payload.name = name;
    payload.schedule = "0 9 * * *";
    payload.schedule_description = "every day at nine";
    payload.message = "report";
    payload.schedule_kind = "cron";
    auto parked = rt.block_on(cron()->request_confirmation(conversation_id, payload));
    EXPECT_TRUE(parked) << parked.error().to_string();
    return parked ? *parked : std::string();
  }

  const std::shared_ptr<conversation::ConversationService>& conversations() const {
    return services->conversation_service();
  }
  const std::shared_ptr<cron::CronService>& cron() const { return services->cron_service(); }
  bool written(const std::string& conversation_id, const std::string& file) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path / "conversations", ec)) {
      if (entry.path().filename() == file && entry.path().string().find(conversation_id) != std::string::npos)
        return true;
    }
    return false;
  }

  common::testing::ScopedEnv env;
  common::testing::TempDir dir{"mirbex-tunnel-ports"};
  engine_agent::testing::StandInLlm llm;
  std::optional<db::Database> database;
  std::shared_ptr<AppServices> services;
  std::shared_ptr<db::SqliteProviderRepository> providers;
  std::string provider_id;
  std::vector<std::string> made;
  // Last, so that its threads end before the services go.
  common::async::Runtime rt{3};
};

}  // namespace mirbex::app::testing
