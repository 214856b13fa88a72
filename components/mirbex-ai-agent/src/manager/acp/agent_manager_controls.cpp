// AcpAgentManager: what a client asks of a running agent: cancel, answers to
// permission questions, kill, and the mode and model switches, which go one
// path (switch_session).
#include "agent_manager_parts.hpp"
#include "mirbex/common/async/task.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using protocol::AcpError;
using protocol::CloseReason;

namespace {

// The model state of a session whose agent listed no models.
Json bare_model_state(const std::string& model_id) {
  Json state = Json::object();
  state["currentModelId"] = model_id;
  state["availableModels"] = Json::array();
  return state;
}

// The stop of a killed agent's process, in the background. It keeps its
// manager (`owner`), whose group it runs in, so that the manager's end does
// not cut the stop short.
asio::awaitable<void> stop_process(std::string conversation_id, std::shared_ptr<CliAgentProcess> process,
                                   std::shared_ptr<const void> owner) {
  const auto pid = process->pid();
  std::expected<void, AgentError> stopped;
  stopped = co_await process->kill(kKillGrace);
  if (stopped) {
    log(spdlog::level::debug, "ACP process kill completed",
        {{"conversation_id", conversation_id}, {"pid", pid}});
  } else {
    const auto error = stopped.error().to_string();
    log(spdlog::level::err, "Failed to kill ACP process",
        {{"conversation_id", conversation_id}, {"pid", pid}, {"error", error}});
  }
  owner.reset();  // the manager may go now
}

// The log events and texts of one kind of switch.
struct SwitchTexts {
  const char* rejected_unavailable;
  const char* requested;
  const char* failed;
  const char* session_changed;
  const char* confirmed;
  const char* requested_field;
  const char* confirmed_field;
  const char* unavailable;  // the refusal, with the requested id
  const char* changed_conflict;
};

constexpr SwitchTexts kModeSwitchTexts{"acp_set_mode_rejected_unavailable",
                                       "acp_set_mode_requested",
                                       "acp_set_mode_failed",
                                       "acp_set_mode_session_changed",
                                       "acp_set_mode_confirmed",
                                       "requested_mode_id",
                                       "confirmed_mode_id",
                                       "Mode '{}' is not available for this ACP session",
                                       "Active ACP session changed while applying mode"};

constexpr SwitchTexts kModelSwitchTexts{"acp_set_model_rejected_unavailable",
                                        "acp_set_model_requested",
                                        "acp_set_model_failed",
                                        "acp_set_model_session_changed",
                                        "acp_set_model_confirmed",
                                        "requested_model_id",
                                        "confirmed_model_id",
                                        "Model '{}' is not available for this ACP session",
                                        "Active ACP session changed while applying model"};
}  // namespace

// ---- cancel, permissions, kill --------------------------------------------

asio::awaitable<std::expected<void, AgentError>> AcpAgentManager::cancel() {
  log(spdlog::level::info, "Cancelling ACP session", {{"conversation_id", params_->conversation_id}});
  std::optional<std::string> session_id;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_id = session_.session_id();
  }
  if (session_id) {
    Json notification = session_request(*session_id, nullptr, Json());
    co_await protocol_->cancel(std::move(notification));
  }
  permission_router_->cancel_all();
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_.set_close_reason(CloseReason{CloseReason::Kind::Cancelled});
    runtime_.touch();
  }
  log(spdlog::level::info, "ACP cancel requested; waiting for prompt outcome before terminal finish",
      {{"agent_type", "acp"}, {"source", "cancel_request"}, {"session_id", session_id.value_or("none")}});
  co_return std::expected<void, AgentError>{};
}

std::expected<void, AgentError> AcpAgentManager::confirm_option(const std::string& call_id,
                                                                const Json& answer) {
  std::optional<std::string> option_id;
  if (answer.is_object()) {
    for (const char* key : {"option_id", "optionId", "value"}) {
      const auto it = answer.find(key);
      if (it == answer.end()) continue;
      if (it->is_string()) option_id = it->get<std::string>();
      break;
    }
  } else if (answer.is_string()) {
    option_id = answer.get<std::string>();
  }
  if (!option_id)
    return std::unexpected(AgentError::bad_request("ACP confirmation requires an option_id string"));
  return permission_router_->confirm(call_id, *option_id, params_->conversation_id);
}

asio::awaitable<std::expected<void, AgentError>> AcpAgentManager::confirm(std::string call_id, Json answer,
                                                                          bool /*always*/) {
  co_return confirm_option(call_id, answer);
}

asio::awaitable<void> AcpAgentManager::send_cancel(std::weak_ptr<AcpAgentManager> weak,
                                                   std::string session_id) {
  auto manager = weak.lock();
  if (!manager) co_return;
  Json notification = session_request(session_id, nullptr, Json());
  co_await manager->protocol_->cancel(std::move(notification));
}

void AcpAgentManager::remember_kill(const CloseReason& reason) {
  std::lock_guard lock(kill_mutex_);
  if (!kill_close_reason_) kill_close_reason_ = reason;
}

std::expected<void, AgentError> AcpAgentManager::kill(std::optional<AgentKillReason> reason) {
  const AgentKillReason why = reason.value_or(AgentKillReason::UserCancel);
  log(spdlog::level::info, "Killing ACP agent",
      {{"conversation_id", params_->conversation_id}, {"reason", protocol::debug_name(why)}});
  permission_router_->stop();
  // The session lock is only tried: a kill never waits.
  std::optional<std::string> session_id;
  if (auto guard = session_lock_.try_lock()) session_id = session_.session_id();
  if (session_id) tasks_->spawn(send_cancel(weak_from_this(), *session_id), "acp-kill-cancel");
  tasks_->spawn(stop_process(params_->conversation_id, process_, shared_from_this()), "acp-kill");
  permission_router_->cancel_all();
  // A cancel that did not drain in time ends the turn as the cancel would
  // have: finished, not failed.
  if (why == AgentKillReason::UserCancel || why == AgentKillReason::UserCancelTimeout) {
    remember_kill(CloseReason{CloseReason::Kind::Cancelled});
    if (auto guard = session_lock_.try_lock())
      session_.set_close_reason(CloseReason{CloseReason::Kind::Cancelled});
    runtime_.emit_finish(std::nullopt);
  } else {
    CloseReason close_reason;
    close_reason.kind = CloseReason::Kind::Killed;
    close_reason.kill_reason = why;
    const std::string text = close_reason.user_facing_message();
    remember_kill(close_reason);
    if (auto guard = session_lock_.try_lock()) session_.set_close_reason(close_reason);
    runtime_.emit_error_data(AgentStreamErrorData::message_only(text));
  }
  return {};
}

asio::awaitable<void> AcpAgentManager::stop(std::optional<AgentKillReason> reason) {
  // The group ends here, so it must outlive its own shutdown.
  const auto self = shared_from_this();
  (void)kill(reason);
  std::expected<void, AgentError> stopped;
  stopped = co_await process_->kill(kKillGrace);
  // The process is gone: its channels are closed, so the tasks reading them
  // end by themselves; what still runs at the limit is cancelled (and
  // logged by the group).
  co_await tasks_->shutdown(kTaskStopLimit);
}

// ---- mode and model switches ---------------------------------------------

asio::awaitable<std::expected<void, AgentError>> AcpAgentManager::set_mode(std::string requested) {
  const std::string mode = normalize_requested_mode(params_->agent, requested);
  if (mode.empty()) co_return std::unexpected(AgentError::bad_request("mode must not be empty"));
  std::expected<Json, AgentError> switched = std::unexpected(AgentError::internal(""));
  switched = co_await switch_session(Switch::Mode, mode);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<Json, AgentError>> AcpAgentManager::apply_confirmed_model_selection(
    std::string model_id) {
  std::expected<Json, AgentError> switched = std::unexpected(AgentError::internal(""));
  switched = co_await switch_session(Switch::Model, std::move(model_id));
  co_return switched;
}

asio::awaitable<std::expected<Json, AgentError>> AcpAgentManager::switch_session(Switch what,
                                                                                 std::string id) {
  const bool mode = what == Switch::Mode;
  const SwitchTexts& texts = mode ? kModeSwitchTexts : kModelSwitchTexts;
  const std::string& conversation_id = params_->conversation_id;
  const std::string backend = params_->agent.backend.value_or("");
  std::optional<std::string> session_id;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    if (!(mode ? session_.can_select_mode(id) : session_.can_select_model(id))) {
      log(spdlog::level::warn, texts.rejected_unavailable,
          {{"conversation_id", conversation_id}, {"agent_backend", backend}, {texts.requested_field, id}});
      co_return std::unexpected(AgentError::bad_request(fmt::format(fmt::runtime(texts.unavailable), id)));
    }
    // Before the first session a mode is only desired; a model needs one.
    session_id = mode ? session_.request_mode(id) : session_.session_id();
    if (!session_id && mode) {
      co_await commit_session_changes(session_);
      log(spdlog::level::info, "acp_set_mode_deferred_until_session",
          {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_mode_id", id}});
      co_return Json();
    }
  }
  if (!session_id) {
    log(spdlog::level::warn, "acp_set_command_missing_session",
        {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_model_id", id}});
    co_return std::unexpected(AgentError::bad_request("No active session"));
  }
  log(spdlog::level::info, texts.requested,
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {texts.requested_field, id}});
  // The config options a model was written through (none for a mode).
  std::expected<std::vector<ModelTarget>, AcpError> written = std::unexpected(AcpError::not_connected());
  if (mode) {
    std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
    Json request = session_request(*session_id, "modeId", id);
    answer = co_await change_request("session/set_mode", std::move(request));
    if (answer)
      written = std::vector<ModelTarget>{};
    else
      written = std::unexpected(answer.error());
  } else {
    written = co_await apply_model_over_protocol(*session_id, id);
  }
  if (!written) {
    const auto text = written.error().to_string();
    log(spdlog::level::warn, texts.failed,
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {texts.requested_field, id},
         {"error", text}});
    co_return std::unexpected(AgentError(written.error()));
  }
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  if (session_.session_id() != session_id) {
    const auto active = session_.session_id().value_or("");
    log(spdlog::level::warn, texts.session_changed,
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {texts.requested_field, id},
         {"confirmed_session_id", *session_id},
         {"active_session_id", active}});
    co_return std::unexpected(AgentError::conflict(texts.changed_conflict));
  }
  Json state;
  if (mode) {
    session_.confirm_mode(id);
  } else {
    for (const auto& target : *written) session_.apply_observed_config(target.first, target.second);
    session_.confirm_model(id);
    if (params_->agent.behavior_policy.self_identity_sticky) session_.set_pending_model_notice(id);
    state = session_.advertised().models.value_or(bare_model_state(id));
  }
  co_await commit_session_changes(session_);
  log(spdlog::level::info, texts.confirmed,
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {texts.confirmed_field, id}});
  co_return state;
}
}  // namespace mirbex::ai_agent::manager::acp
