#pragma once
// AgentInstance: the agent task the worker task manager keeps per
// conversation and hands out. It holds a shared reference to one of the two
// managers and passes each operation to it; copies share the manager.
//
// The ACP arm is held through IAcpAgentTask, the operations the ACP agent
// manager offers beyond IAgentTask.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/ai_agent/agent_task.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/api_types/acp.hpp"

namespace mirbex::ai_agent {

using api_types::acp::AgentModeResponse;
using api_types::acp::ModelInfoPayload;
using api_types::acp::SideQuestionResponse;

class IAcpAgentTask : public IAgentTask {
 public:
  // Kills with the reason, waits for the process to end (closed input, a
  // grace period, then the process group killed), then ends the agent's own
  // tasks; none of them runs once it returns.
  virtual boost::asio::awaitable<void> stop(std::optional<AgentKillReason> reason) = 0;
  // Whether the user has once answered a permission request "always".
  virtual bool always_allowed() const = 0;
  virtual std::vector<common::Confirmation> get_confirmations() const = 0;
  virtual std::optional<Json> confirmation_args(std::string_view call_id) const = 0;
  virtual boost::asio::awaitable<std::expected<void, AgentError>> confirm(std::string call_id, Json answer,
                                                                          bool always) = 0;
  virtual boost::asio::awaitable<AgentModeResponse> get_mode() = 0;
  // Switches the session mode: asked of the agent when a session exists,
  // recorded once it confirmed; before the first session only desired.
  virtual boost::asio::awaitable<std::expected<void, AgentError>> set_mode(std::string mode_id) = 0;
  // The backend the agent was launched as ("claude", "codex", "custom", ...;
  // empty when its settings name none).
  virtual std::string backend() const = 0;
  virtual boost::asio::awaitable<bool> mode_is_known() = 0;
  virtual boost::asio::awaitable<std::optional<ModelInfoPayload>> get_model() = 0;
  // Switches the model of the open session; the agent's model state after.
  virtual boost::asio::awaitable<std::expected<Json, AgentError>> apply_confirmed_model_selection(
      std::string model_id) = 0;
  virtual boost::asio::awaitable<std::optional<Json>> get_usage() = 0;
  virtual boost::asio::awaitable<std::vector<SlashCommandItem>> get_slash_commands() = 0;
  virtual bool supports_side_question() const = 0;
};

class AgentInstance {
 public:
  using Acp = std::shared_ptr<IAcpAgentTask>;
  using Mirbex = std::shared_ptr<MirbexAgentManager>;

  AgentInstance(Acp acp) : agent_(std::move(acp)) {}           // NOLINT(google-explicit-constructor)
  AgentInstance(Mirbex mirbex) : agent_(std::move(mirbex)) {}  // NOLINT(google-explicit-constructor)

  // The built-in engine agent inside, or null.
  const Mirbex* mirbex() const { return std::get_if<Mirbex>(&agent_); }
  const Acp* acp() const { return std::get_if<Acp>(&agent_); }
  IAgentTask& task() const;

  boost::asio::awaitable<std::expected<void, AgentSendError>> send_message(SendMessageData data) const;
  std::int64_t last_activity_at() const { return task().last_activity_at(); }
  std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) const {
    return task().kill(reason);
  }
  boost::asio::awaitable<std::expected<void, AgentError>> cancel() const;
  std::optional<common::ConversationStatus> status() const { return task().status(); }
  EventReceiver subscribe() const { return task().subscribe(); }
  EventReceiver subscribe_lossless() const { return task().subscribe_lossless(); }
  common::AgentType agent_type() const { return task().agent_type(); }
  const std::string& conversation_id() const { return task().conversation_id(); }
  const std::string& workspace() const { return task().workspace(); }

  // Stops the agent and waits for it (the engine: its turn, at most 5 s).
  boost::asio::awaitable<void> kill_and_wait(std::optional<AgentKillReason> reason) const;

  bool grant_always(std::string_view category) const;
  bool revoke_always(std::string_view category) const;
  std::vector<std::string> always_categories() const;
  bool check_approval(std::string_view category) const;
  std::vector<common::Confirmation> get_confirmations() const;
  std::optional<Json> confirmation_args(std::string_view call_id) const;
  boost::asio::awaitable<std::expected<void, AgentError>> confirm(std::string call_id, Json answer,
                                                                  bool always) const;
  boost::asio::awaitable<std::expected<AgentModeResponse, AgentError>> get_mode() const;
  boost::asio::awaitable<bool> mode_is_known() const;
  boost::asio::awaitable<std::optional<ModelInfoPayload>> get_model() const;
  boost::asio::awaitable<std::optional<Json>> get_usage() const;
  boost::asio::awaitable<std::vector<SlashCommandItem>> get_slash_commands() const;
  // BadRequest "question must not be empty" for a blank question; the
  // question is never sent to the agent.
  boost::asio::awaitable<std::expected<SideQuestionResponse, AgentError>> handle_side_question(
      std::string question) const;

 private:
  std::variant<Acp, Mirbex> agent_;
};

// The model list of an ACP agent's advertised model state
// ({"currentModelId", "availableModels": [{"modelId", "name", ...}]}): one
// entry per model in order, labelled with its name; the current id as text,
// labelled as the first entry with that id, else with the id itself.
ModelInfoPayload map_sdk_model_to_payload(const Json& models);

// The first when present, else the second.
std::optional<ModelInfoPayload> merge_model_info(std::optional<ModelInfoPayload> first,
                                                 std::optional<ModelInfoPayload> second);

}  // namespace mirbex::ai_agent
