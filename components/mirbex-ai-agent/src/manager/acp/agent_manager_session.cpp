// AcpAgentManager: opening the conversation's session: a new one, one
// resumed by the agent's own way (a marker on session/new, session/load, or
// adopted as it is), and a new one in place of a session the agent no longer
// knows; each followed by the snapshot events and the reconciliation.
#include <boost/asio/this_coro.hpp>

#include "agent_manager_parts.hpp"
#include "mirbex/common/case_convert.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using protocol::AcpError;

namespace {

// A session id as the agent sent it: a text, or any other JSON written out.
std::string session_id_text(const Json& response) {
  if (!response.is_object() || !response.contains("sessionId")) return {};
  const Json& id = response["sessionId"];
  return id.is_string() ? id.get<std::string>() : common::json::to_text(id);
}

Json load_request(const std::string& session_id, const AcpSessionParams& params) {
  Json body = session_request(session_id, "cwd", params.cwd);
  body["mcpServers"] =
      params.mcp_servers.is_array() && !params.mcp_servers.empty() ? params.mcp_servers : Json::array();
  return body;
}

// The "_meta" of a session/new that resumes `stored_id`.
Json resume_marker(const std::string& stored_id) {
  Json meta;
  meta["claudeCode"]["options"]["resume"] = stored_id;
  return meta;
}

Json config_option_event_data(const ConfigOptions& options) {
  Json data = Json::object();
  data["config_options"] = Json(options);
  common::normalize_keys_to_snake_case(data);
  return data;
}

Json mode_snapshot(const Json& modes) {
  Json data = modes;
  common::normalize_keys_to_snake_case(data);
  return data;
}

}  // namespace

Json AcpSessionParams::new_session_request() const {
  return Json{{"cwd", cwd}, {"mcpServers", mcp_servers.is_array() ? mcp_servers : Json::array()}};
}

// ---- session opening -------------------------------------------------------

asio::awaitable<void> AcpAgentManager::set_session_id(std::string session_id) {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  session_.set_session_id(std::move(session_id));
  (void)session_.take_changes();
}

asio::awaitable<std::expected<void, AgentError>> AcpAgentManager::warmup_session() {
  log(spdlog::level::info, "Warming up ACP session", {{"conversation_id", params_->conversation_id}});
  std::expected<std::string, AgentError> opened = std::unexpected(AgentError::internal(""));
  opened = co_await ensure_session_opened();
  if (!opened) {
    const auto text = opened.error().to_string();
    log(spdlog::level::warn, "ACP session warmup failed",
        {{"conversation_id", params_->conversation_id}, {"error", text}});
    co_return std::unexpected(opened.error());
  }
  log(spdlog::level::info, "ACP session warmed up", {{"conversation_id", params_->conversation_id}});
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<std::string, AgentError>> AcpAgentManager::ensure_session_opened() {
  log(spdlog::level::debug, "Ensuring ACP session is opened",
      {{"conversation_id", params_->conversation_id}});
  AsyncMutex::Guard open_guard;
  open_guard = co_await session_open_lock_.lock();
  std::optional<std::string> stored;
  bool opened = false;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    stored = session_.session_id();
    opened = session_.opened();
  }
  std::expected<std::string, AgentError> result = std::unexpected(AgentError::internal(""));
  if (!stored)
    result = co_await open_session_new();
  else if (opened)
    result = *stored;
  else
    result = co_await open_session_resume(*stored);

  if (catalog_) {
    if (result)
      catalog_->send_auth_state(params_->agent.id, false);
    else if (result.error().acp() && result.error().acp()->kind == AcpError::Kind::AuthRequired)
      catalog_->send_auth_state(params_->agent.id, true);
  }
  if (result) {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_.mark_opened();
    co_await commit_session_changes(session_);
  }
  co_return result;
}

namespace {
void apply_session_response(AcpSession& session, const Json& response,
                            const std::optional<std::string>& mode_override) {
  if (!response.is_object()) return;
  if (const auto it = response.find("models"); it != response.end() && it->is_object())
    session.apply_advertised_models(*it);
  if (const auto it = response.find("modes"); it != response.end() && it->is_object()) {
    Json modes = *it;
    if (mode_override) modes["currentModeId"] = *mode_override;
    session.apply_advertised_modes(std::move(modes));
  }
  if (const auto it = response.find("configOptions"); it != response.end())
    if (auto options = decode_config_options(*it))
      session.apply_advertised_config_options(std::move(*options));
}
}  // namespace

asio::awaitable<std::expected<std::string, AgentError>> AcpAgentManager::open_session_new() {
  std::expected<Json, AcpError> response = std::unexpected(AcpError::not_connected());
  Json request = params_->new_session_request();
  response = co_await protocol_->new_session(std::move(request));
  if (!response) co_return std::unexpected(AgentError(response.error()));
  const std::string session_id = session_id_text(*response);
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    apply_session_response(session_, *response, std::nullopt);
    session_.set_session_id(session_id);
    session_.set_new_session_prelude_pending();
    co_await commit_session_changes(session_);
  }
  co_await emit_snapshot_events();
  runtime_.send(AgentStreamEvent::make<AgentStreamEventType::SessionAssigned>(
      ev::SessionAssignedEventData{session_id}));
  std::expected<void, AcpError> reconciled;
  reconciled = co_await reconcile_session(session_id);
  if (!reconciled) co_return std::unexpected(AgentError(reconciled.error()));
  co_return session_id;
}

asio::awaitable<std::expected<std::string, AgentError>> AcpAgentManager::open_session_resume(
    std::string stored_id) {
  enum class Way { Meta, Load, Adopt } way = Way::Adopt;
  std::optional<std::string> mode_override;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    const auto& capabilities = session_.advertised().agent_capabilities;
    if (params_->agent.behavior_policy.session_load_via_meta_field)
      way = Way::Meta;
    else if (capabilities && capabilities->is_object() && capabilities->value("loadSession", false) == true)
      way = Way::Load;
    if (const auto& modes = session_.advertised().modes)
      if (auto current = text_of(*modes, "currentModeId")) {
        auto normalized = normalize_requested_mode(params_->agent, *current);
        if (!normalized.empty()) mode_override = std::move(normalized);
      }
  }

  std::string session_id = stored_id;
  if (way == Way::Meta) {
    Json request = params_->new_session_request();
    request["_meta"] = resume_marker(stored_id);
    std::expected<Json, AcpError> response = std::unexpected(AcpError::not_connected());
    response = co_await protocol_->new_session(std::move(request));
    if (!response) {
      if (response.error().kind == AcpError::Kind::SessionNotFound) {
        std::expected<std::string, AgentError> rebuilt = std::unexpected(AgentError::internal(""));
        rebuilt = co_await rebuild_after_acp_session_not_found(stored_id, response.error());
        co_return rebuilt;
      }
      co_return std::unexpected(AgentError(response.error()));
    }
    session_id = session_id_text(*response);
    {
      AsyncMutex::Guard guard;
      guard = co_await session_lock_.lock();
      apply_session_response(session_, *response, std::nullopt);
      if (session_id != stored_id) {
        // The agent continues under another id: that id is the session now.
        session_.clear_session_id();
      }
      session_.set_session_id(session_id);
      co_await commit_session_changes(session_);
    }
    co_await emit_snapshot_events();
    if (session_id != stored_id)
      runtime_.send(AgentStreamEvent::make<AgentStreamEventType::SessionAssigned>(
          ev::SessionAssignedEventData{session_id}));
  } else if (way == Way::Load) {
    Json request = load_request(stored_id, *params_);
    std::expected<Json, AcpError> response = std::unexpected(AcpError::not_connected());
    response = co_await protocol_->load_session(std::move(request));
    if (!response) {
      if (response.error().kind == AcpError::Kind::SessionNotFound) {
        std::expected<std::string, AgentError> rebuilt = std::unexpected(AgentError::internal(""));
        rebuilt = co_await rebuild_after_acp_session_not_found(stored_id, response.error());
        co_return rebuilt;
      }
      co_return std::unexpected(AgentError(response.error()));
    }
    {
      AsyncMutex::Guard guard;
      guard = co_await session_lock_.lock();
      apply_session_response(session_, *response, mode_override);
      session_.set_session_id(stored_id);
      co_await commit_session_changes(session_);
    }
    co_await emit_snapshot_events();
  } else {
    {
      AsyncMutex::Guard guard;
      guard = co_await session_lock_.lock();
      session_.set_session_id(stored_id);
      co_await commit_session_changes(session_);
    }
    co_await emit_snapshot_events();
  }

  std::expected<void, AcpError> reconciled;
  reconciled = co_await reconcile_session(session_id);
  if (!reconciled) {
    if (reconciled.error().kind == AcpError::Kind::SessionNotFound) {
      std::expected<std::string, AgentError> rebuilt = std::unexpected(AgentError::internal(""));
      rebuilt = co_await rebuild_after_acp_session_not_found(session_id, reconciled.error());
      co_return rebuilt;
    }
    co_return std::unexpected(AgentError(reconciled.error()));
  }
  co_return session_id;
}

asio::awaitable<std::expected<std::string, AgentError>> AcpAgentManager::rebuild_after_acp_session_not_found(
    std::string stale_id, AcpError error) {
  const auto text = error.to_string();
  log(spdlog::level::warn,
      "open_session_resume: stale session id rejected by CLI; rebuilding via session/new",
      {{"conversation_id", params_->conversation_id}, {"stale_session_id", stale_id}, {"error", text}});
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_.clear_session_id();
    co_await commit_session_changes(session_);
  }
  {
    std::expected<std::string, AgentError> rebuilt = std::unexpected(AgentError::internal(""));
    rebuilt = co_await open_session_new();
    co_return rebuilt;
  }
}

asio::awaitable<void> AcpAgentManager::emit_snapshot_events() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  const auto& advertised = session_.advertised();
  if (advertised.models) {
    const auto payload = map_sdk_model_to_payload(*advertised.models);
    runtime_.send(
        AgentStreamEvent::make<AgentStreamEventType::AcpModelInfo>(common::record::write_json(payload)));
  }
  if (advertised.modes)
    runtime_.send(
        AgentStreamEvent::make<AgentStreamEventType::AcpModeInfo>(mode_snapshot(*advertised.modes)));
  if (advertised.config_options) {
    Json data = config_option_event_data(*advertised.config_options);
    runtime_.send(AgentStreamEvent::make<AgentStreamEventType::AcpConfigOption>(std::move(data)));
  }
  if (advertised.commands && advertised.commands->is_array()) {
    ev::AvailableCommandsEventData data;
    for (const auto& command : *advertised.commands) data.commands.push_back(command);
    runtime_.send(AgentStreamEvent::make<AgentStreamEventType::AvailableCommands>(std::move(data)));
  }
}
}  // namespace mirbex::ai_agent::manager::acp
