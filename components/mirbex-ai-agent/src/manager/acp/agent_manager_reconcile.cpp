// AcpAgentManager: bringing the session to the desired mode, model and
// config options, each request limited to kSessionChangeLimit, and handing
// the session's changes to the session sync.
#include "agent_manager_parts.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using protocol::AcpError;
using protocol::AcpProtocol;

namespace {

Json config_option_request(const std::string& session_id, const std::string& config_id,
                           const std::string& value) {
  Json body = session_request(session_id, "configId", config_id);
  body["value"] = value;
  return body;
}

// The result of one protocol request raced against a time limit.
struct Limited {
  std::optional<std::expected<Json, AcpError>> answer;
};

asio::awaitable<void> limited_request(std::shared_ptr<Limited> state, AcpProtocol* protocol,
                                      std::string method, Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  if (method == "session/set_mode")
    answer = co_await protocol->set_mode(std::move(request));
  else if (method == "session/set_model")
    answer = co_await protocol->set_model(std::move(request));
  else
    answer = co_await protocol->set_config_option(std::move(request));
  state->answer = std::move(answer);
}

}  // namespace

// ---- reconciliation --------------------------------------------------------

asio::awaitable<std::expected<Json, AcpError>> AcpAgentManager::change_request(std::string method,
                                                                               Json request) {
  auto state = std::make_shared<Limited>();
  auto requesting = limited_request(state, protocol_.get(), method, std::move(request));
  (void)co_await common::async::within(nullptr, kSessionChangeLimit, std::move(requesting));
  if (state->answer) co_return std::move(*state->answer);
  co_return std::unexpected(AcpError::agent_internal(
      fmt::format("{} was not answered within {} s", method, kSessionChangeLimit.count()), -32603,
      std::nullopt));
}

asio::awaitable<std::expected<std::vector<ModelTarget>, AcpError>> AcpAgentManager::apply_model_over_protocol(
    std::string session_id, std::string model_id) {
  ModelWritePlan plan;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    plan =
        plan_model_write(session_.advertised().config_options, model_id, session_.advertised().listed_models);
  }
  if (plan.use_set_model) {
    std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
    Json request = session_request(session_id, "modelId", model_id);
    answer = co_await change_request("session/set_model", std::move(request));
    if (answer) co_return std::vector<ModelTarget>{};
    // An agent without session/set_model may still take the model option.
    if (answer.error().kind != AcpError::Kind::MethodNotFound || !plan.targets || plan.targets->empty())
      co_return std::unexpected(answer.error());
  }
  std::vector<ModelTarget> targets = *plan.targets;
  std::string listed;
  for (const auto& target : targets)
    listed += fmt::format("{}({}, {})", listed.empty() ? "" : ", ", target.first, target.second);
  log(spdlog::level::info, "acp_set_model_config_options",
      {{"conversation_id", params_->conversation_id},
       {"agent_backend", params_->agent.backend.value_or("None")},
       {"requested_model_id", model_id},
       {"targets", "[" + listed + "]"}});
  for (const auto& target : targets) {
    std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
    Json request = config_option_request(session_id, target.first, target.second);
    answer = co_await change_request("session/set_config_option", std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
  }
  co_return targets;
}

asio::awaitable<std::expected<void, AcpError>> AcpAgentManager::reconcile_session(std::string session_id) {
  const std::string& conversation_id = params_->conversation_id;
  std::vector<ReconcileAction> plan;
  std::optional<std::string> dropped_mode;
  std::optional<std::string> dropped_model;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    dropped_mode = session_.clear_invalid_desired_mode();
    dropped_model = session_.clear_invalid_desired_model();
    plan = session_.plan_reconcile();
  }
  if (dropped_mode)
    log(spdlog::level::warn, "reconcile_session: dropped unavailable desired mode",
        {{"conversation_id", conversation_id}, {"mode_id", *dropped_mode}});
  if (dropped_model)
    log(spdlog::level::warn, "reconcile_session: dropped unavailable desired model",
        {{"conversation_id", conversation_id}, {"model_id", *dropped_model}});

  for (const auto& action : plan) {
    if (const auto* step = std::get_if<reconcile::SetMode>(&action)) {
      const std::string mode = normalize_requested_mode(params_->agent, step->mode_id);
      if (mode.empty()) continue;
      std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
      Json request = session_request(session_id, "modeId", mode);
      answer = co_await change_request("session/set_mode", std::move(request));
      if (answer) {
        AsyncMutex::Guard guard;
        guard = co_await session_lock_.lock();
        session_.apply_observed_mode(mode);
        co_await commit_session_changes(session_);
        continue;
      }
      const auto text = answer.error().to_string();
      if (answer.error().kind == AcpError::Kind::SessionNotFound) {
        log(spdlog::level::warn, "reconcile_session: set_mode hit SessionNotFound; aborting reconcile",
            {{"conversation_id", conversation_id}, {"mode_id", mode}, {"error", text}});
        co_return std::unexpected(answer.error());
      }
      log(spdlog::level::err, "reconcile_session: set_mode failed",
          {{"conversation_id", conversation_id}, {"mode_id", mode}, {"error", text}});
    } else if (const auto* step = std::get_if<reconcile::SetModel>(&action)) {
      std::expected<std::vector<ModelTarget>, AcpError> written = std::unexpected(AcpError::not_connected());
      written = co_await apply_model_over_protocol(session_id, step->model_id);
      if (written) {
        AsyncMutex::Guard guard;
        guard = co_await session_lock_.lock();
        session_.apply_observed_model(step->model_id);
        for (const auto& target : *written) session_.apply_observed_config(target.first, target.second);
        if (params_->agent.behavior_policy.self_identity_sticky)
          session_.set_pending_model_notice(step->model_id);
        co_await commit_session_changes(session_);
        continue;
      }
      const auto text = written.error().to_string();
      if (written.error().kind == AcpError::Kind::SessionNotFound) {
        log(spdlog::level::warn, "reconcile_session: set_model hit SessionNotFound; aborting reconcile",
            {{"conversation_id", conversation_id}, {"model_id", step->model_id}, {"error", text}});
        co_return std::unexpected(written.error());
      }
      log(spdlog::level::err, "reconcile_session: set_model failed",
          {{"conversation_id", conversation_id}, {"model_id", step->model_id}, {"error", text}});
    } else {
      const auto& option = std::get<reconcile::SetConfigOption>(action);
      std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
      Json request = config_option_request(session_id, option.config_id, option.value);
      answer = co_await change_request("session/set_config_option", std::move(request));
      if (answer) {
        AsyncMutex::Guard guard;
        guard = co_await session_lock_.lock();
        session_.apply_observed_config(option.config_id, option.value);
        co_await commit_session_changes(session_);
        continue;
      }
      const auto text = answer.error().to_string();
      if (answer.error().kind == AcpError::Kind::SessionNotFound) {
        log(spdlog::level::warn,
            "reconcile_session: set_config_option hit SessionNotFound; aborting reconcile",
            {{"conversation_id", conversation_id},
             {"config_id", option.config_id},
             {"desired", option.value},
             {"error", text}});
        co_return std::unexpected(answer.error());
      }
      log(spdlog::level::info, "reconcile_session: set_config_option failed; skipping",
          {{"conversation_id", conversation_id},
           {"config_id", option.config_id},
           {"desired", option.value},
           {"error", text}});
    }
  }
  co_return std::expected<void, AcpError>{};
}

asio::awaitable<void> AcpAgentManager::commit_session_changes(AcpSession& session) {
  for (auto& change : session.take_changes()) {
    bool sent = false;
    sent = co_await session_event_tx_.send(std::move(change));
    (void)sent;  // a session sync that has stopped drops what comes
  }
}
}  // namespace mirbex::ai_agent::manager::acp
