// Operations on a conversation's live agent: session mode, model, slash
// commands, context usage and the side question. Each looks the agent task up
// in the worker task manager and never builds one.

#include <spdlog/spdlog.h>

#include "../log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "ops.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using ai_agent::AgentInstance;
using api_types::acp::AgentModeResponse;
using api_types::acp::ModelInfoPayload;
using api_types::acp::SideQuestionRequest;
using api_types::acp::SideQuestionResponse;
using api_types::agent_build_extra::SlashCommandItem;

namespace ops {

// Without an owner the check passes and the store is not read. With one, a missing conversation
// and another user's conversation both end in the caller's not_owned error, so the two look alike
// from outside.
asio::awaitable<std::expected<void, ConversationError>> check_owner(const ConversationService& service,
                                                                    std::string conversation_id,
                                                                    std::optional<std::string> owner,
                                                                    ConversationError not_owned) {
  if (!owner) co_return std::expected<void, ConversationError>{};
  auto row = co_await service.conversation_repo()->get(conversation_id);
  // A failing store is reported as itself and not as a missing owner.
  if (!row) co_return std::unexpected(ConversationError(row.error()));
  if (!*row || (*row)->user_id != *owner) co_return std::unexpected(std::move(not_owned));
  co_return std::expected<void, ConversationError>{};
}

// The common entry of the operations below. The owner is checked before the task manager is asked,
// and a conversation that is not owned gives the same error as one with no running agent.
asio::awaitable<std::expected<AgentInstance, ConversationError>> live_agent(
    const ConversationService& service, std::string conversation_id, std::optional<std::string> owner) {
  auto missing = ConversationError::active_agent_not_found(conversation_id);
  // missing is copied into the check because it is needed again below when there is no task.
  auto owned = co_await check_owner(service, conversation_id, std::move(owner), missing);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = service.task_manager()->get_task(conversation_id);
  if (!agent) co_return std::unexpected(std::move(missing));
  co_return std::move(*agent);
}

}  // namespace ops

namespace {

// Gives the protocol's name of the mode that is in force for the requested text, which is the form
// set_mode stores as session_mode.
std::string_view engine_mode_name(const std::string& mode) {
  return engine_protocol::commands::to_string(ai_agent::mode_in_force(mode));
}

}  // namespace

// The mode is read from the running agent, not from stored settings, so a conversation without a
// live agent gets an error and not its last known mode.
asio::awaitable<std::expected<AgentModeResponse, ConversationError>> ConversationService::get_mode(
    std::string conversation_id, std::optional<std::string> owner) const {
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto mode = co_await agent->get_mode();
  if (!mode) co_return std::unexpected(ConversationError(std::move(mode.error())));
  co_return std::move(*mode);
}

// Validates the text, switches the agent, announces the change, then carries the mode into the
// assistant snapshot and preferences. The order matters: a mode the ACP agent rejects must not
// reach the stored rows.
asio::awaitable<std::expected<AgentModeResponse, ConversationError>> ConversationService::set_mode(
    std::string conversation_id, std::string mode, std::optional<std::string> owner) const {
  // Both text checks come before the agent lookup, so a bad mode is reported as such even when no
  // agent is running.
  if (auto fault = common::bounds::bounded_mode("mode", mode))
    co_return std::unexpected(
        ConversationError::invalid_field(std::move(fault->field), std::move(fault->text)));
  if (common::is_blank(mode))
    co_return std::unexpected(ConversationError::bad_request("mode must not be empty"));
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));

  // mirbex() gives null for an agent of the other kind; the else branch relies on acp() being
  // present then.
  if (const auto* engine = agent->mirbex()) {
    Json patch = Json::object();
    patch["session_mode"] = std::string(engine_mode_name(mode));
    // Stored before the engine is switched, so a failed write leaves the running engine in its old
    // mode. This variant of the merge leaves updated_at as it was.
    auto kept = co_await update_extra_keeping_time(conversation_id, std::move(patch));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    (*engine)->set_mode(mode);
  } else {
    auto switched = co_await (*agent->acp())->set_mode(mode);
    if (!switched) co_return std::unexpected(ConversationError(std::move(switched.error())));
  }

  // The runtime state may be absent, in which case no event is sent. The event goes out once the
  // agent has switched, ahead of the two writes below.
  if (runtime_state()) runtime_state()->events().publish(conversation_id, event::Changed{});
  // The empty model argument means the stored model is kept; only the mode is replaced.
  auto snapshot = co_await persist_runtime_assistant_snapshot(conversation_id, std::nullopt, mode);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto preferences = co_await persist_runtime_assistant_preferences(conversation_id, std::nullopt, mode);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));

  // The answer is read back from the agent, so it shows the mode the agent reports and not merely
  // the text that was asked for.
  auto now = co_await agent->get_mode();
  if (!now) co_return std::unexpected(ConversationError(std::move(now.error())));
  co_return std::move(*now);
}

// Success with an empty optional means the agent has no model to report; an error means the agent
// could not be reached for this caller.
asio::awaitable<std::expected<std::optional<ModelInfoPayload>, ConversationError>>
ConversationService::get_model(std::string conversation_id, std::optional<std::string> owner) const {
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  std::optional<ModelInfoPayload> model;
  model = co_await agent->get_model();
  co_return model;
}

// Works only on ACP agents. Blank ids are turned away first, then the agent is switched, and the
// stored rows follow.
asio::awaitable<std::expected<ModelInfoPayload, ConversationError>> ConversationService::set_model(
    std::string conversation_id, std::string model_id, std::optional<std::string> owner) const {
  if (common::is_blank(model_id))
    co_return std::unexpected(ConversationError::bad_request("model_id must not be empty"));
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) {
    common::log_event(
        *logger(), spdlog::level::warn, "Set model skipped because active agent task is unavailable",
        {{"conversation_id", conversation_id}, {"model_id", model_id}, {"error", agent.error().to_string()}});
    co_return std::unexpected(std::move(agent.error()));
  }
  // Engine agents leave here, which is what allows acp() to be dereferenced below.
  if (agent->mirbex() != nullptr)
    co_return std::unexpected(
        ConversationError::bad_request("Model switching is not supported for this agent type"));
  std::expected<Json, ai_agent::AgentError> state;
  // Nothing is stored until the agent has accepted the model. The returned payload is mapped from
  // the state the agent gives back, not from model_id.
  state = co_await (*agent->acp())->apply_confirmed_model_selection(model_id);
  if (!state) co_return std::unexpected(ConversationError(std::move(state.error())));
  ModelInfoPayload payload = ai_agent::map_sdk_model_to_payload(*state);

  // The agent already runs on the new model here, so an error from these writes does not switch it
  // back. The empty mode argument keeps the stored permission value.
  auto snapshot = co_await persist_runtime_assistant_snapshot(conversation_id, model_id, std::nullopt);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto preferences = co_await persist_runtime_assistant_preferences(conversation_id, model_id, std::nullopt);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  co_return payload;
}

// Apart from the lookup there is no error path: an agent without commands gives an empty list.
asio::awaitable<std::expected<std::vector<SlashCommandItem>, ConversationError>>
ConversationService::get_slash_commands(std::string conversation_id, std::optional<std::string> owner) const {
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  std::vector<SlashCommandItem> commands;
  commands = co_await agent->get_slash_commands();
  co_return commands;
}

// An empty optional is a success and means that the agent has no usage to report.
asio::awaitable<std::expected<std::optional<Json>, ConversationError>> ConversationService::get_usage(
    std::string conversation_id, std::optional<std::string> owner) const {
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  std::optional<Json> usage;
  usage = co_await agent->get_usage();
  co_return usage;
}

// The question goes to the agent that is already running; a failure there is wrapped as a
// conversation error.
asio::awaitable<std::expected<SideQuestionResponse, ConversationError>>
ConversationService::handle_side_question(std::string conversation_id, SideQuestionRequest request,
                                          std::optional<std::string> owner) const {
  auto agent = co_await ops::live_agent(*this, conversation_id, std::move(owner));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto answer = co_await agent->handle_side_question(std::move(request.question));
  if (!answer) co_return std::unexpected(ConversationError(std::move(answer.error())));
  co_return std::move(*answer);
}

}  // namespace mirbex::conversation
