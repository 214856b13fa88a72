#pragma once
// AcpAgentManager: the ACP agent of one conversation. It owns the agent's
// child process, the ACP connection to it, the session state (desired,
// observed and advertised) and the run state whose broadcast carries every
// stream event of its turns.
//
//   auto built = co_await AcpAgentManager::build(params, catalog, skill_manager);
//   AcpAgentManager::start_permission_handler(built->manager);
//   AcpAgentManager::start_event_tasks(built->manager, std::move(built->notifications));
//   // hand built->session_events to the session sync
//   co_await built->manager->warmup_session();
//   co_await built->manager->send_message(message);   // one turn
//
// Building spawns the process, registers it, and races the initialize
// handshake against the process's exit (an exit wins a tie). A build that
// fails leaves no process and no registry entry behind. A built agent's job
// (the agent with everything it started) ends as soon as the agent is done,
// not when the conversation lets it go (deleted, gone idle, the server's
// stop), which may be long after: once it has exited, or once its output
// has ended (the connection with it) and it has not exited within
// kOutputEndedGrace.
//
// Locks: session_open_lock_ serialises session openings and is taken before
// the session lock; the session lock is never held while a request to the
// agent is in flight; kill only ever tries it.
//
// Requests that change the mode, the model or a config option wait at most
// kSessionChangeLimit for the agent's answer, so that an agent that never
// answers (for example one waiting on its own permission question) ends the
// change with an error. A prompt has no limit: cancel makes the agent answer.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/ai_agent/manager/acp/permission_router.hpp"
#include "mirbex/ai_agent/manager/acp/prompt_pipeline.hpp"
#include "mirbex/ai_agent/manager/acp/session_params.hpp"
#include "mirbex/ai_agent/manager/acp/session_state.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/ai_agent/session_event.hpp"
#include "mirbex/ai_agent/skill_manager.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::ai_agent::manager::acp {

// The session locks are the common fair mutex (mirbex/common/async/mutex.hpp).
using AsyncMutex = common::async::Mutex;

inline constexpr std::chrono::milliseconds kKillGrace{500};
// How long the tasks of a stopped agent get to end once its process is gone.
inline constexpr std::chrono::seconds kTaskStopLimit{2};
// How long an agent whose output has ended is given to exit by itself
// before it is killed with its job: longer than a failed turn waits for the
// exit, so that the turn reports the agent's own exit, not the kill.
inline constexpr std::chrono::seconds kOutputEndedGrace{5};
inline constexpr std::chrono::seconds kSessionChangeLimit{30};

// Where what the agent reports of itself goes: the agent catalogue.
class AcpCatalogPort {
 public:
  virtual ~AcpCatalogPort() = default;
  // One or more members of the agent's handshake record changed.
  virtual void send_partial(const std::string& agent_id,
                            api_types::agent_discovery::AgentHandshake update) = 0;
  // Whether opening a session failed on authentication.
  virtual void send_auth_state(const std::string& agent_id, bool auth_failed) = 0;
};

// The protocol's stop reason and whether the turn showed anything, as the
// turn's end: "cancelled" and turns with output finish plainly; an empty turn
// gets a tip (none for other stop reasons).
struct TurnEnd {
  enum class Kind { Completed, Cancelled, EmptyResponse } kind = Kind::Completed;
  std::optional<protocol::events::TipsEventData> tip;
};
TurnEnd prompt_outcome_from_stop_reason(std::string_view stop_reason, bool empty);

// Drains what the receiver holds without waiting: true when none of it was
// visible output (text, thinking, tools, plans, permission questions); a
// receiver that fell behind counts as having seen output.
bool is_empty_turn(EventReceiver& receiver);

// A command the agent advertised as the conversation's slash-command item,
// with the presentation hints its "_meta" may carry.
SlashCommandItem slash_command_item(const Json& command);
std::vector<SlashCommandItem> slash_command_items(const Json& commands);

class AcpAgentManager final : public IAcpAgentTask, public std::enable_shared_from_this<AcpAgentManager> {
 public:
  struct Built {
    std::shared_ptr<AcpAgentManager> manager;
    SessionEventChannel::Receiver session_events;
    protocol::Channel<Json>::Receiver notifications;
  };

  static boost::asio::awaitable<std::expected<Built, AgentError>> build(
      std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpCatalogPort> catalog,
      std::shared_ptr<AcpSkillManager> skill_manager);

  // Starts one task routing the agent's permission requests to the clients;
  // it ends when the permission channel closes.
  static void start_permission_handler(const std::shared_ptr<AcpAgentManager>& manager);
  // Starts the session event tracker over the notifications and the
  // catalogue forwarder; both end when their channels close.
  static void start_event_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                                protocol::Channel<Json>::Receiver notifications);
  // Both of the above, permission handler first.
  static void start_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                          protocol::Channel<Json>::Receiver notifications);

  // The conversation's stored session id, placed before the first opening.
  boost::asio::awaitable<void> set_session_id(std::string session_id);
  boost::asio::awaitable<std::expected<void, AgentError>> warmup_session();
  boost::asio::awaitable<std::expected<std::string, AgentError>> ensure_session_opened();


  // IAgentTask
  boost::asio::awaitable<std::expected<void, AgentSendError>> send_message(SendMessageData data) override;
  std::int64_t last_activity_at() const override { return runtime_.last_activity_ms(); }
  std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) override;
  boost::asio::awaitable<std::expected<void, AgentError>> cancel() override;
  std::optional<common::ConversationStatus> status() const override { return runtime_.status(); }
  EventReceiver subscribe() const override { return runtime_.subscribe(); }
  EventReceiver subscribe_lossless() const override { return runtime_.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override { return params_->conversation_id; }
  const std::string& workspace() const override { return params_->workspace; }

  // IAcpAgentTask
  // After the process, its own tasks end, at most kTaskStopLimit; the
  // manager takes no work after it.
  boost::asio::awaitable<void> stop(std::optional<AgentKillReason> reason) override;
  bool always_allowed() const override { return permission_router_->always_allowed(); }
  std::vector<common::Confirmation> get_confirmations() const override {
    return permission_router_->get_confirmations();
  }
  std::optional<Json> confirmation_args(std::string_view call_id) const override {
    return permission_router_->confirmation_args(call_id);
  }
  boost::asio::awaitable<std::expected<void, AgentError>> confirm(std::string call_id, Json answer,
                                                                  bool always) override;
  boost::asio::awaitable<AgentModeResponse> get_mode() override;
  // Recorded once the agent confirmed on the same session it was asked on.
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(std::string mode_id) override;
  std::string backend() const override { return params_->agent.backend.value_or(""); }
  boost::asio::awaitable<bool> mode_is_known() override;
  boost::asio::awaitable<std::optional<ModelInfoPayload>> get_model() override;
  boost::asio::awaitable<std::expected<Json, AgentError>> apply_confirmed_model_selection(
      std::string model_id) override;
  boost::asio::awaitable<std::optional<Json>> get_usage() override;
  boost::asio::awaitable<std::vector<SlashCommandItem>> get_slash_commands() override;
  bool supports_side_question() const override {
    return params_->agent.behavior_policy.supports_side_question;
  }

  // Synchronous form of confirm.
  std::expected<void, AgentError> confirm_option(const std::string& call_id, const Json& answer);

  // A copy of the model state the agent advertised, if it advertised one.
  boost::asio::awaitable<std::optional<Json>> model();
  // A copy of the session state, for callers that only look.
  boost::asio::awaitable<AcpSession> session_snapshot();
  std::uint32_t pid() const { return process_->pid(); }
  // The names of its own tasks still running (for tests and diagnostics).
  std::vector<std::string> running_task_names() const { return tasks_->running_names(); }
  const AcpSessionParams& params() const { return *params_; }

  AcpAgentManager(const AcpAgentManager&) = delete;
  AcpAgentManager& operator=(const AcpAgentManager&) = delete;
  ~AcpAgentManager() override;

 private:
  struct Outcome;
  explicit AcpAgentManager(std::shared_ptr<const AcpSessionParams> params);

  boost::asio::awaitable<std::expected<std::string, AgentError>> open_session_new();
  boost::asio::awaitable<std::expected<std::string, AgentError>> open_session_resume(std::string stored_id);
  boost::asio::awaitable<std::expected<std::string, AgentError>> rebuild_after_acp_session_not_found(
      std::string stale_id, protocol::AcpError error);
  boost::asio::awaitable<void> emit_snapshot_events();
  boost::asio::awaitable<std::expected<void, protocol::AcpError>> reconcile_session(std::string session_id);
  boost::asio::awaitable<std::expected<std::vector<ModelTarget>, protocol::AcpError>>
  apply_model_over_protocol(std::string session_id, std::string model_id);
  boost::asio::awaitable<void> commit_session_changes(AcpSession& session);
  boost::asio::awaitable<Outcome> ensure_session_and_send(SendMessageData data);
  boost::asio::awaitable<Outcome> prompt_existing_session(std::string session_id, std::string text);
  boost::asio::awaitable<protocol::CloseReason> close_reason_from_error(const AgentError& error);
  void remember_kill(const protocol::CloseReason& reason);
  // The one path of the mode and model switches: checked against what the
  // session offers, written to the agent, confirmed on the session it was
  // written to. A mode's answer is null, a model's the model state after.
  enum class Switch { Mode, Model };
  boost::asio::awaitable<std::expected<Json, AgentError>> switch_session(Switch what, std::string id);
  // A request that changes the session, limited to kSessionChangeLimit.
  boost::asio::awaitable<std::expected<Json, protocol::AcpError>> change_request(std::string method,
                                                                                 Json request);
  static boost::asio::awaitable<void> send_cancel(std::weak_ptr<AcpAgentManager> weak,
                                                  std::string session_id);
  static boost::asio::awaitable<void> start_session_event_tracker(std::weak_ptr<AcpAgentManager> weak,
                                                           protocol::Channel<Json>::Receiver notifications);

  std::shared_ptr<const AcpSessionParams> params_;
  AcpSession session_;
  AsyncMutex session_lock_;
  AgentRuntime runtime_;
  std::unique_ptr<protocol::AcpProtocol> protocol_;
  std::shared_ptr<AcpCatalogPort> catalog_;
  std::shared_ptr<PermissionRouter> permission_router_;
  // The close reason of the first kill: a turn that fails because of the
  // kill keeps it rather than naming its own failure.
  mutable std::mutex kill_mutex_;
  std::optional<protocol::CloseReason> kill_close_reason_;
  std::shared_ptr<AcpSkillManager> skill_manager_;
  // The new-session prelude, then the model reminder.
  PromptPipeline prompt_pipeline_ = PromptPipeline::standard();
  SessionEventChannel::Sender session_event_tx_;
  std::shared_ptr<CliAgentProcess> process_;
  AsyncMutex session_open_lock_;
  boost::asio::any_io_executor executor_;
  // The manager's tasks (permission handler, event tracking, catalogue
  // forwarding, a kill's steps, the end of a done agent's job), made with
  // executor_; the manager's end cancels those still running, except a
  // kill's process stop, which keeps the manager until the process is
  // stopped.
  std::unique_ptr<common::async::TaskGroup> tasks_;
};

}  // namespace mirbex::ai_agent::manager::acp
