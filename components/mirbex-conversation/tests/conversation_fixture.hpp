#pragma once
// The conversation service over a real SQLite file, with the confirmation
// routes on a loopback server behind the authentication layer in local mode
// (every request is the system user's), a recorder of the WebSocket events
// the service sends, and a worker task manager whose agents the test puts in:
// a stand-in ACP agent task that keeps permission requests and takes answers
// as an ACP agent does.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace conversation_testing {

using mirbex::Json;
using mirbex::http::testing::Reply;

// The record that keeps a service's promise of its late delete hooks.
inline std::shared_ptr<mirbex::conversation::LateDeleteHooks> late_hooks(
    std::vector<std::shared_ptr<mirbex::common::OnConversationDelete>> hooks) {
  return std::make_shared<mirbex::conversation::LateDeleteHooks>(
      mirbex::conversation::LateDeleteHooks{std::move(hooks)});
}

// An ACP agent task holding permission requests. confirm takes the option id
// as the ACP agent manager does (the reply itself when a string, else the
// first present of "option_id", "optionId", "value") and answers the request.
class StandInAcpTask final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  explicit StandInAcpTask(std::string conversation_id);

  // A permission request as the agent raises it.
  void raise(mirbex::common::Confirmation confirmation, std::optional<Json> args);
  // The answers taken, in order: (call id, option id).
  std::vector<std::pair<std::string, std::string>> answers() const;
  // The next confirm fails with this error.
  void fail_next_confirm(mirbex::ai_agent::AgentError error);
  // The next cancel fails with this error; cancels() counts every cancel asked.
  void fail_next_cancel(mirbex::ai_agent::AgentError error);
  int cancels() const;

  boost::asio::awaitable<std::expected<void, mirbex::ai_agent::AgentSendError>> send_message(
      mirbex::ai_agent::SendMessageData data) override;
  std::int64_t last_activity_at() const override { return 0; }
  std::expected<void, mirbex::ai_agent::AgentError> kill(
      std::optional<mirbex::ai_agent::AgentKillReason> reason) override;
  boost::asio::awaitable<std::expected<void, mirbex::ai_agent::AgentError>> cancel() override;
  std::optional<mirbex::common::ConversationStatus> status() const override {
    return mirbex::common::ConversationStatus::Running;
  }
  mirbex::ai_agent::EventReceiver subscribe() const override { return events_.subscribe(); }
  mirbex::ai_agent::EventReceiver subscribe_lossless() const override { return events_.subscribe_lossless(); }
  mirbex::common::AgentType agent_type() const override { return mirbex::common::AgentType::Acp; }
  const std::string& conversation_id() const override { return conversation_id_; }
  const std::string& workspace() const override { return workspace_; }
  boost::asio::awaitable<void> stop(std::optional<mirbex::ai_agent::AgentKillReason> reason) override;
  bool always_allowed() const override { return false; }
  std::vector<mirbex::common::Confirmation> get_confirmations() const override;
  std::optional<Json> confirmation_args(std::string_view call_id) const override;
  boost::asio::awaitable<std::expected<void, mirbex::ai_agent::AgentError>> confirm(std::string call_id,
                                                                                    Json answer,
                                                                                    bool always) override;
  boost::asio::awaitable<mirbex::ai_agent::AgentModeResponse> get_mode() override;
  boost::asio::awaitable<bool> mode_is_known() override;
  boost::asio::awaitable<std::optional<mirbex::ai_agent::ModelInfoPayload>> get_model() override;
  boost::asio::awaitable<std::optional<Json>> get_usage() override;
  boost::asio::awaitable<std::vector<mirbex::ai_agent::SlashCommandItem>> get_slash_commands() override;
  bool supports_side_question() const override { return false; }

 private:
  std::string conversation_id_;
  std::string workspace_ = "/tmp";
  mirbex::ai_agent::EventBroadcast events_{16};
  mutable std::mutex mutex_;
  std::vector<mirbex::common::Confirmation> pending_;
  std::map<std::string, Json> args_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::optional<mirbex::ai_agent::AgentError> fail_next_;
  std::optional<mirbex::ai_agent::AgentError> fail_next_cancel_;
  int cancels_ = 0;
};

// A worker task manager that never builds: it hands out the agents put in.
class HeldTasks final : public mirbex::ai_agent::IWorkerTaskManager {
 public:
  void put(const std::string& conversation_id, mirbex::ai_agent::AgentInstance agent);
  std::optional<mirbex::ai_agent::AgentInstance> get_task(std::string_view conversation_id) const override;
  boost::asio::awaitable<std::expected<mirbex::ai_agent::AgentInstance, mirbex::ai_agent::AgentError>>
  get_or_build_task(std::string conversation_id, mirbex::ai_agent::BuildTaskOptions options) override;
  std::expected<void, mirbex::ai_agent::AgentError> kill(
      std::string_view conversation_id, std::optional<mirbex::ai_agent::AgentKillReason> reason) override;
  boost::asio::awaitable<void> kill_and_wait(
      std::string conversation_id, std::optional<mirbex::ai_agent::AgentKillReason> reason) override;
  void clear() override;
  std::size_t active_count() const override;
  std::vector<std::string> collect_idle(std::int64_t threshold_ms) const override;
  // Stops every agent it was given, those killed or cleared since too, and
  // waits for each: no agent process outlives the test (or writes into its
  // folder while the folder is removed).
  boost::asio::awaitable<void> end_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, mirbex::ai_agent::AgentInstance, std::less<>> tasks_;
  std::vector<mirbex::ai_agent::AgentInstance> dropped_;
};

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  // The service again, over `deps`. The routes keep the service they were
  // given: serve again after it.
  void rebuild_service();
  // A new user; its id.
  std::string store_user(const std::string& username);
  // A stored conversation of `user_id` (the system user by default).
  void store_conversation(const std::string& id, const std::string& user_id = "system_default_user",
                          const std::string& type = "acp");
  // The routes `mount` registers (the confirmation routes by default) on a
  // loopback server (in place of the one running).
  void serve(void (*mount)(mirbex::http::StateGroup<mirbex::conversation::ConversationRouterState>) =
                 mirbex::conversation::confirmation_routes);
  Reply request(std::string method, std::string target, std::string json_body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});
  // A stand-in ACP agent running for the conversation.
  std::shared_ptr<StandInAcpTask> run_acp_agent(const std::string& conversation_id);
  // The WebSocket events sent so far with this name, in order.
  std::vector<Json> sent(std::string_view name);

  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-conversation"};
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::realtime::BroadcastEventBus> bus =
      std::make_shared<mirbex::realtime::BroadcastEventBus>();
  std::optional<mirbex::realtime::BroadcastEventBus::Receiver> ws;
  std::vector<mirbex::api_types::WebSocketMessage> seen;
  std::shared_ptr<HeldTasks> tasks = std::make_shared<HeldTasks>();
  std::shared_ptr<mirbex::conversation::ConversationRuntimeStateService> state =
      mirbex::conversation::ConversationRuntimeStateService::create();
  // The approval clock the service reads; tests move it.
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(1'700'000'000'000);
  // What the service is built over; a test changes it, then rebuild_service().
  mirbex::conversation::ConversationServiceDeps deps;
  // Where the service's new conversation ids come from while set.
  std::function<std::string()> next_ids;
  std::shared_ptr<mirbex::conversation::ConversationService> service;
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
};

// A reply's JSON body (a test failure when it is not JSON).
Json body_of(const Reply& reply);

}  // namespace conversation_testing
