#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/ai_agent/manager/acp/catalog_forwarder.hpp"
#include "mirbex/ai_agent/manager/acp/stderr_error.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/ai_agent/protocol/translate.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using process_registry::register_session_process;
using process_registry::unregister_agent_process_off_thread;
using protocol::AcpError;
using protocol::AcpProtocol;
using protocol::CloseReason;

namespace {

constexpr std::size_t kNotificationCapacity = 256;
constexpr std::size_t kSessionEventCapacity = 256;
constexpr std::size_t kPermissionCapacity = 32;
constexpr std::size_t kStartupStderrLines = 64;
constexpr std::size_t kTurnStderrLines = 32;
// How long the last standard error of an agent that died during the
// handshake is waited for (a helper it left may hold the pipe open).
constexpr std::chrono::milliseconds kStderrDrainLimit{500};
// How long a turn that failed because the agent's output ended waits for
// the agent's exit to be seen: the two come in either order.
constexpr std::chrono::milliseconds kExitAfterOutputLimit{1000};

void log(spdlog::level::level_enum level, std::string_view message,
         std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

std::optional<std::string> text_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A session id as the agent sent it: a text, or any other JSON written out.
std::string id_text(const Json& response) {
  if (!response.is_object() || !response.contains("sessionId")) return {};
  const Json& id = response["sessionId"];
  return id.is_string() ? id.get<std::string>() : common::json::to_text(id);
}

// Whether a request failed because the connection is gone (the agent's
// output ended or its input closed) rather than by an answer of the agent.
bool connection_lost(const AgentError& error) {
  const AcpError* acp = error.acp();
  if (!acp) return false;
  switch (acp->kind) {
    case AcpError::Kind::NotConnected:
    case AcpError::Kind::Disconnected:
      return true;
    case AcpError::Kind::AgentInternal:
      return acp->message.starts_with("response to `") &&
             acp->message.find("` never received: ") != std::string::npos;
    default:
      return false;
  }
}

std::optional<std::string> initial_mode(const AcpSessionParams& params) {
  std::optional<std::string> candidate;
  if (params.persisted && params.persisted->mode)
    candidate = normalize_requested_mode(params.agent, *params.persisted->mode);
  else if (params.extra.session_mode)
    candidate = normalize_requested_mode(params.agent, *params.extra.session_mode);
  if (!candidate || candidate->empty()) return std::nullopt;
  return candidate;
}

DesiredState desired_from(const AcpSessionParams& params) {
  DesiredState desired;
  desired.mode = initial_mode(params);
  if (params.persisted && params.persisted->model)
    desired.model = params.persisted->model;
  else if (params.extra.current_model_id && !params.extra.current_model_id->empty())
    desired.model = params.extra.current_model_id;
  if (params.persisted) desired.config = params.persisted->config_selections;
  return desired;
}

std::optional<std::int32_t> exit_code_of(const ExitStatus& status) {
  if (status.exit_status) return *status.exit_status;
  return std::nullopt;
}

std::optional<std::string> signal_of(const ExitStatus& status) {
  if (status.signal) return fmt::format("signal:{}", *status.signal);
  return std::nullopt;
}

// Request bodies and event data are built by these plain functions: a braced
// JSON list inside a coroutine frame is one of the patterns GCC 12 frees
// twice.

// {"sessionId": id}, with `key` set to `value` when a key is given.
Json session_request(const std::string& session_id, const char* key, Json value) {
  Json body = Json::object();
  body["sessionId"] = session_id;
  if (key != nullptr) body[key] = std::move(value);
  return body;
}

Json config_option_request(const std::string& session_id, const std::string& config_id,
                           const std::string& value) {
  Json body = session_request(session_id, "configId", config_id);
  body["value"] = value;
  return body;
}

Json prompt_request(const std::string& session_id, const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  Json prompt = Json::array();
  prompt.push_back(std::move(block));
  return session_request(session_id, "prompt", std::move(prompt));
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

// The model state of a session whose agent listed no models.
Json bare_model_state(const std::string& model_id) {
  Json state = Json::object();
  state["currentModelId"] = model_id;
  state["availableModels"] = Json::array();
  return state;
}

// The race between the handshake and the process's exit.
struct Race {
  std::optional<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connected;
  bool exited = false;
};

asio::awaitable<void> connect_step(std::shared_ptr<Race> race, CliAgentProcess::Pipe in,
                                   CliAgentProcess::Pipe out, protocol::EventSender events,
                                   protocol::PermissionSender permissions,
                                   protocol::NotificationSender notifications) {
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> result = std::unexpected(AcpError::not_connected());
  result = co_await AcpProtocol::connect(std::move(in), std::move(out), std::move(events),
                                         std::move(permissions), std::move(notifications));
  race->connected = std::move(result);
}

asio::awaitable<void> exit_step(std::shared_ptr<Race> race, std::shared_ptr<CliAgentProcess> process) {
  std::optional<ExitStatus> status;
  status = co_await process->wait_for_exit();
  race->exited = true;
}

// A start that failed: the child and whatever it started go, and so does
// its registry entry.
asio::awaitable<void> discard_process(std::shared_ptr<const AcpSessionParams> params,
                                      std::shared_ptr<CliAgentProcess> process) {
  (void)force_kill(process->pid(), process->process_group());
  std::expected<void, runtime::IoError> removed;
  removed = co_await unregister_agent_process_off_thread(params->runtime_root, process->pid());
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

asio::awaitable<void> expiry(std::chrono::milliseconds limit) {
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The stop of a killed agent's process, in the background.
asio::awaitable<void> stop_process(std::string conversation_id, std::shared_ptr<CliAgentProcess> process) {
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
}

Json mode_snapshot(const Json& modes) {
  Json data = modes;
  common::normalize_keys_to_snake_case(data);
  return data;
}

std::string user_facing_message(const AgentError& error) {
  const std::string text = error.to_string();
  const auto sep = text.find(": ");
  return sep == std::string::npos ? text : text.substr(sep + 2);
}

}  // namespace

// ---- pure parts of a turn --------------------------------------------------

TurnEnd prompt_outcome_from_stop_reason(std::string_view stop_reason, bool empty) {
  if (stop_reason == "cancelled") return {TurnEnd::Kind::Cancelled, std::nullopt};
  if (!empty) return {TurnEnd::Kind::Completed, std::nullopt};
  auto tip = [](ev::TipType type, const char* code) {
    return ev::TipsEventData{"", type, std::string(code), std::nullopt};
  };
  if (stop_reason == "max_tokens")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_MAX_TOKENS")};
  if (stop_reason == "max_turn_requests")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_MAX_TURN_REQUESTS")};
  if (stop_reason == "refusal")
    return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Warning, "ACP_EMPTY_TURN_REFUSAL")};
  return {TurnEnd::Kind::EmptyResponse, tip(ev::TipType::Info, "ACP_EMPTY_TURN")};
}

bool is_empty_turn(EventReceiver& receiver) {
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) return true;
    if (!next->has_value()) return !next->error().is_lagged();
    switch ((*next)->type()) {
      case AgentStreamEventType::Content:
      case AgentStreamEventType::Thinking:
      case AgentStreamEventType::ToolCall:
      case AgentStreamEventType::AcpToolCall:
      case AgentStreamEventType::ToolGroup:
      case AgentStreamEventType::Plan:
      case AgentStreamEventType::Permission:
      case AgentStreamEventType::AcpPermission:
        return false;
      default:
        break;
    }
  }
}

Json AcpSessionParams::new_session_request() const {
  return Json{{"cwd", cwd}, {"mcpServers", mcp_servers.is_array() ? mcp_servers : Json::array()}};
}

// ---- construction ----------------------------------------------------------

AcpAgentManager::AcpAgentManager(std::shared_ptr<const AcpSessionParams> params)
    : params_(std::move(params)),
      session_(desired_from(*params_)),
      runtime_(params_->conversation_id, params_->workspace, kAcpEventCapacity) {}

AcpAgentManager::~AcpAgentManager() = default;

asio::awaitable<std::expected<AcpAgentManager::Built, AgentError>> AcpAgentManager::build(
    std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpCatalogPort> catalog,
    std::shared_ptr<AcpSkillManager> skill_manager) {
  const std::string& conversation_id = params->conversation_id;
  std::expected<std::shared_ptr<CliAgentProcess>, AgentError> spawned =
      std::unexpected(AgentError::internal("not started"));
  spawned = co_await CliAgentProcess::spawn_for_sdk(params->command, params->runtime_root);
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);

  std::expected<void, AgentError> registered;
  registered =
      co_await register_session_process(params->runtime_root, process, conversation_id,
                                        common::AgentType::Acp, params->agent.backend, params->command);
  if (!registered) {
    (void)force_kill(process->pid(), process->process_group());
    co_return std::unexpected(registered.error());
  }

  std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
  stdio = co_await process->take_stdio();
  if (!stdio) {
    log(spdlog::level::err, "Failed to take stdio from CLI process", {{"conversation_id", conversation_id}});
    co_await discard_process(params, process);
    co_return std::unexpected(AgentError::internal("Failed to take stdio from CLI process"));
  }

  auto [notification_tx, notification_rx] = protocol::Channel<Json>::make(kNotificationCapacity);
  auto [session_event_tx, session_event_rx] = SessionEventChannel::make(kSessionEventCapacity);
  auto [permission_tx, permission_rx] =
      protocol::Channel<protocol::PermissionRequest>::make(kPermissionCapacity);

  std::shared_ptr<AcpAgentManager> manager(new AcpAgentManager(params));
  manager->executor_ = co_await asio::this_coro::executor;

  auto race = std::make_shared<Race>();
  auto connecting =
      connect_step(race, std::move(stdio->first), std::move(stdio->second), manager->runtime_.broadcast(),
                   std::move(permission_tx), std::move(notification_tx));
  auto exiting = exit_step(race, process);
  co_await (std::move(exiting) || std::move(connecting));

  // An agent that closed its output during the handshake is on its way out:
  // its exit decides, as it does when both are ready at once.
  if (!race->exited && race->connected && !race->connected->has_value() &&
      race->connected->error().message.starts_with("response to `initialize` never received")) {
    bool ended = false;
    ended = co_await process->exit_watch().wait_within(kStderrDrainLimit);
    race->exited = ended;
  }
  if (race->exited || process->exit_status()) {
    co_await process->wait_stderr_end(kStderrDrainLimit);
    std::string tail;
    tail = co_await process->peek_stderr_tail(kStartupStderrLines);
    const auto status = process->exit_status().value_or(ExitStatus{});
    const auto code = exit_code_of(status);
    const auto signal = signal_of(status);
    log(spdlog::level::err, "Agent process exited before ACP handshake completed",
        {{"conversation_id", conversation_id},
         {"exit_code", code ? std::to_string(*code) : std::string("none")},
         {"signal", signal.value_or("none")},
         {"stderr", tail}});
    co_await discard_process(params, process);
    co_return std::unexpected(AgentError(AcpError::startup_crash(code, signal, std::move(tail))));
  }
  if (!race->connected || !race->connected->has_value()) {
    AcpError error = race->connected ? race->connected->error() : AcpError::not_connected();
    const auto text = error.to_string();
    log(spdlog::level::err, "Failed to establish ACP protocol connection",
        {{"conversation_id", conversation_id}, {"error", text}});
    co_await discard_process(params, process);
    co_return std::unexpected(AgentError(std::move(error)));
  }

  manager->protocol_ = std::move(**race->connected);
  manager->catalog_ = std::move(catalog);
  manager->permission_router_ = std::make_shared<PermissionRouter>(std::move(permission_rx));
  manager->skill_manager_ = std::move(skill_manager);
  manager->session_event_tx_ = std::move(session_event_tx);
  manager->process_ = std::move(process);

  // What the handshake told of the agent: to the catalogue and the session.
  std::optional<Json> capabilities = manager->protocol_->agent_capabilities();
  std::optional<Json> auth_methods = manager->protocol_->auth_methods();
  if ((capabilities || auth_methods) && manager->catalog_) {
    api_types::agent_discovery::AgentHandshake handshake;
    if (capabilities) {
      handshake.agent_capabilities = *capabilities;
      common::normalize_keys_to_snake_case(*handshake.agent_capabilities);
    }
    if (auth_methods) {
      handshake.auth_methods = *auth_methods;
      common::normalize_keys_to_snake_case(*handshake.auth_methods);
    }
    manager->catalog_->send_partial(params->agent.id, std::move(handshake));
  }
  {
    AsyncMutex::Guard guard;
    guard = co_await manager->session_lock_.lock();
    if (params->persisted) {
      manager->session_.preload_persisted(*params->persisted);
      (void)manager->session_.take_changes();
    }
    if (capabilities) manager->session_.advertised_mut().agent_capabilities = std::move(capabilities);
    if (auth_methods) manager->session_.apply_advertised_auth_methods(std::move(*auth_methods));
  }
  co_return Built{std::move(manager), std::move(session_event_rx), std::move(notification_rx)};
}

void AcpAgentManager::start_permission_handler(const std::shared_ptr<AcpAgentManager>& manager) {
  common::async::spawn(manager->executor_,
                       PermissionRouter::start(manager->permission_router_, manager->runtime_),
                       "acp-permissions");
}

void AcpAgentManager::start_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                                  protocol::Channel<Json>::Receiver notifications) {
  start_permission_handler(manager);
  start_event_tasks(manager, std::move(notifications));
}

void AcpAgentManager::start_event_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                                        protocol::Channel<Json>::Receiver notifications) {
  common::async::spawn(manager->executor_, start_session_event_tracker(manager, std::move(notifications)),
                       "acp-session-events");
  // The catalogue follows what the agent announces of its modes, models,
  // config options and commands.
  if (manager->catalog_)
    CatalogForwarder::spawn(manager->executor_, manager->params_->agent.id, manager->subscribe(),
                            manager->catalog_);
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
  const std::string session_id = id_text(*response);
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
    session_id = id_text(*response);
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

// ---- reconciliation --------------------------------------------------------

asio::awaitable<std::expected<Json, AcpError>> AcpAgentManager::change_request(std::string method,
                                                                               Json request) {
  auto state = std::make_shared<Limited>();
  auto requesting = limited_request(state, protocol_.get(), method, std::move(request));
  auto expiring = expiry(kSessionChangeLimit);
  co_await (std::move(requesting) || std::move(expiring));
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

// ---- the turn --------------------------------------------------------------

struct AcpAgentManager::Outcome {
  enum class Kind { Completed, Cancelled, EmptyTurnError, EmptyResponse, Failed };
  Kind kind = Kind::Failed;
  std::string session_id;
  std::optional<ev::TipsEventData> tip;
  std::optional<AgentSendError> empty_turn_error;
  // Failed: the failure; an ACP error is kept wrapped, unchanged.
  std::optional<AgentError> failure;
};

asio::awaitable<std::expected<void, AgentSendError>> AcpAgentManager::send_message(SendMessageData data) {
  runtime_.touch();
  const std::string& conversation_id = params_->conversation_id;
  log(spdlog::level::info, "ACP send_message started",
      {{"conversation_id", conversation_id},
       {"msg_id", data.msg_id},
       {"turn_id", data.turn_id.value_or("none")}});
  Outcome outcome;
  outcome = co_await ensure_session_and_send(std::move(data));
  switch (outcome.kind) {
    case Outcome::Kind::Completed:
      log(spdlog::level::info, "ACP send_message completed",
          {{"agent_type", "acp"}, {"terminal_kind", "finish"}, {"source", "prompt_outcome"}});
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::Cancelled:
      log(spdlog::level::info, "ACP send_message cancelled",
          {{"agent_type", "acp"}, {"terminal_kind", "finish"}, {"source", "prompt_cancelled"}});
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::EmptyTurnError: {
      const auto& stream_error = outcome.empty_turn_error->stream_error;
      const std::string code =
          stream_error.code ? common::json::to_text(common::record::write_json(*stream_error.code)) : "None";
      log(spdlog::level::info, "ACP send_message empty turn classified as terminal upstream error",
          {{"agent_type", "acp"},
           {"terminal_kind", "error"},
           {"source", "empty_response_stderr"},
           {"session_id", outcome.session_id},
           {"error_code", code}});
      runtime_.emit_error_data(stream_error);
      co_return std::expected<void, AgentSendError>{};
    }
    case Outcome::Kind::EmptyResponse:
      log(spdlog::level::info, "ACP send_message completed without visible output",
          {{"agent_type", "acp"},
           {"terminal_kind", "finish"},
           {"source", "empty_response"},
           {"session_id", outcome.session_id}});
      runtime_.send(AgentStreamEvent::make<AgentStreamEventType::Tips>(*outcome.tip));
      runtime_.emit_finish(outcome.session_id);
      co_return std::expected<void, AgentSendError>{};
    case Outcome::Kind::Failed:
      break;
  }
  const AgentError& error = *outcome.failure;
  AgentSendError send_error = error.acp() ? AgentSendError::from_acp_error_ref(*error.acp())
                                          : AgentSendError::from_agent_error_ref(error);
  CloseReason close_reason;
  close_reason = co_await close_reason_from_error(error);
  {
    // A kill during the turn is what ended it.
    std::lock_guard lock(kill_mutex_);
    if (kill_close_reason_) close_reason = *kill_close_reason_;
  }
  const std::string summary = close_reason.user_facing_message();
  const std::string error_text = error.to_string();
  log(spdlog::level::err, "ACP send_message failed",
      {{"conversation_id", conversation_id}, {"error", error_text}, {"close_reason_summary", summary}});
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    session_.set_close_reason(std::move(close_reason));
  }
  runtime_.emit_error_data(send_error.stream_error);
  co_return std::unexpected(std::move(send_error));
}

asio::awaitable<AcpAgentManager::Outcome> AcpAgentManager::ensure_session_and_send(SendMessageData data) {
  // The turn is running from here on, so that whatever ends it, a failed
  // opening included, reaches the clients as its one terminal event.
  runtime_.begin_turn();
  std::expected<std::string, AgentError> opened = std::unexpected(AgentError::internal(""));
  opened = co_await ensure_session_opened();
  if (!opened) {
    Outcome failed;
    failed.failure = opened.error();
    co_return failed;
  }
  std::string text;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    PreSendContext context{session_, *params_, skill_manager_, runtime_};
    text = co_await prompt_pipeline_.pre_send(context, data.content);
    co_await commit_session_changes(session_);
  }
  Outcome outcome;
  outcome = co_await prompt_existing_session(*opened, std::move(text));
  co_return outcome;
}

asio::awaitable<AcpAgentManager::Outcome> AcpAgentManager::prompt_existing_session(std::string session_id,
                                                                                   std::string text) {
  Outcome outcome;
  outcome.session_id = session_id;
  EventReceiver receiver = runtime_.subscribe();
  runtime_.send(AgentStreamEvent::make<AgentStreamEventType::Start>(ev::StartEventData{session_id}));
  co_await process_->clear_stderr();
  Json request = prompt_request(session_id, text);
  if (!protocol_->connected()) {
    outcome.failure = AgentError(AcpError::not_connected());
    co_return outcome;
  }
  std::expected<Json, AcpError> response = std::unexpected(AcpError::not_connected());
  response = co_await protocol_->prompt(std::move(request));
  if (!response) {
    outcome.failure = AgentError(response.error());
    co_return outcome;
  }
  const bool empty = is_empty_turn(receiver);
  if (empty) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    if (auto line = extract_error_message(tail)) {
      outcome.kind = Outcome::Kind::EmptyTurnError;
      outcome.empty_turn_error = AgentSendError::from_agent_error_ref(AgentError::bad_gateway(*line));
      co_return outcome;
    }
  }
  const auto end =
      prompt_outcome_from_stop_reason(text_of(*response, "stopReason").value_or("end_turn"), empty);
  switch (end.kind) {
    case TurnEnd::Kind::Completed:
      outcome.kind = Outcome::Kind::Completed;
      break;
    case TurnEnd::Kind::Cancelled:
      outcome.kind = Outcome::Kind::Cancelled;
      break;
    case TurnEnd::Kind::EmptyResponse:
      outcome.kind = Outcome::Kind::EmptyResponse;
      outcome.tip = end.tip;
      break;
  }
  co_return outcome;
}

asio::awaitable<CloseReason> AcpAgentManager::close_reason_from_error(const AgentError& error) {
  CloseReason reason;
  // An agent that dies closes its output and exits; the turn may see the
  // end of the output before the exit watch has seen the exit, and the
  // reason is the exit either way.
  if (!process_->exit_status() && (connection_lost(error) || (protocol_ && !protocol_->connected()))) {
    bool exited = false;
    exited = co_await process_->exit_watch().wait_within(kExitAfterOutputLimit);
    (void)exited;
  }
  if (const auto status = process_->exit_status()) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    reason.kind = CloseReason::Kind::ProcessExited;
    reason.exit_code = exit_code_of(*status);
    reason.signal = signal_of(*status);
    reason.stderr_text = extract_error_message(tail).value_or("");
    co_return reason;
  }
  reason.kind = CloseReason::Kind::Custom;
  const std::string text = error.to_string();
  constexpr std::string_view internal_prefix = "Bad gateway: Agent internal error (code ";
  if (text.size() >= 40 && text.starts_with(internal_prefix) && text.ends_with(")")) {
    std::string tail;
    tail = co_await process_->peek_stderr_tail(kTurnStderrLines);
    if (auto line = extract_error_message(tail)) {
      reason.text = std::move(*line);
      co_return reason;
    }
  }
  reason.text = user_facing_message(error);
  co_return reason;
}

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
  if (session_id)
    common::async::spawn(executor_, send_cancel(weak_from_this(), *session_id), "acp-kill-cancel");
  common::async::spawn(executor_, stop_process(params_->conversation_id, process_), "acp-kill");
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

asio::awaitable<void> AcpAgentManager::kill_and_wait(std::optional<AgentKillReason> reason) {
  (void)kill(reason);
  std::expected<void, AgentError> stopped;
  stopped = co_await process_->kill(kKillGrace);
}

// ---- mode and model switches ---------------------------------------------

asio::awaitable<std::expected<void, AgentError>> AcpAgentManager::set_mode(std::string requested) {
  const std::string mode = normalize_requested_mode(params_->agent, requested);
  if (mode.empty()) co_return std::unexpected(AgentError::bad_request("mode must not be empty"));
  const std::string& conversation_id = params_->conversation_id;
  const std::string backend = params_->agent.backend.value_or("");
  std::optional<std::string> session_id;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    if (!session_.can_select_mode(mode)) {
      log(spdlog::level::warn, "acp_set_mode_rejected_unavailable",
          {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_mode_id", mode}});
      co_return std::unexpected(
          AgentError::bad_request(fmt::format("Mode '{}' is not available for this ACP session", mode)));
    }
    session_id = session_.request_mode(mode);
    if (!session_id) {
      co_await commit_session_changes(session_);
      log(spdlog::level::info, "acp_set_mode_deferred_until_session",
          {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_mode_id", mode}});
      co_return std::expected<void, AgentError>{};
    }
  }
  log(spdlog::level::info, "acp_set_mode_requested",
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_mode_id", mode}});
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  Json request = session_request(*session_id, "modeId", mode);
  answer = co_await change_request("session/set_mode", std::move(request));
  if (!answer) {
    const auto text = answer.error().to_string();
    log(spdlog::level::warn, "acp_set_mode_failed",
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {"requested_mode_id", mode},
         {"error", text}});
    co_return std::unexpected(AgentError(answer.error()));
  }
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  if (session_.session_id() != session_id) {
    const auto active = session_.session_id().value_or("");
    log(spdlog::level::warn, "acp_set_mode_session_changed",
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {"requested_mode_id", mode},
         {"confirmed_session_id", *session_id},
         {"active_session_id", active}});
    co_return std::unexpected(AgentError::conflict("Active ACP session changed while applying mode"));
  }
  session_.confirm_mode(mode);
  co_await commit_session_changes(session_);
  log(spdlog::level::info, "acp_set_mode_confirmed",
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"confirmed_mode_id", mode}});
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<Json, AgentError>> AcpAgentManager::apply_confirmed_model_selection(
    std::string model_id) {
  const std::string& conversation_id = params_->conversation_id;
  const std::string backend = params_->agent.backend.value_or("");
  std::optional<std::string> session_id;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    if (!session_.can_select_model(model_id)) {
      log(spdlog::level::warn, "acp_set_model_rejected_unavailable",
          {{"conversation_id", conversation_id},
           {"agent_backend", backend},
           {"requested_model_id", model_id}});
      co_return std::unexpected(
          AgentError::bad_request(fmt::format("Model '{}' is not available for this ACP session", model_id)));
    }
    session_id = session_.session_id();
  }
  if (!session_id) {
    log(spdlog::level::warn, "acp_set_command_missing_session",
        {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_model_id", model_id}});
    co_return std::unexpected(AgentError::bad_request("No active session"));
  }
  log(spdlog::level::info, "acp_set_model_requested",
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"requested_model_id", model_id}});
  std::expected<std::vector<ModelTarget>, AcpError> written = std::unexpected(AcpError::not_connected());
  written = co_await apply_model_over_protocol(*session_id, model_id);
  if (!written) {
    const auto text = written.error().to_string();
    log(spdlog::level::warn, "acp_set_model_failed",
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {"requested_model_id", model_id},
         {"error", text}});
    co_return std::unexpected(AgentError(written.error()));
  }
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  if (session_.session_id() != session_id) {
    const auto active = session_.session_id().value_or("");
    log(spdlog::level::warn, "acp_set_model_session_changed",
        {{"conversation_id", conversation_id},
         {"agent_backend", backend},
         {"requested_model_id", model_id},
         {"confirmed_session_id", *session_id},
         {"active_session_id", active}});
    co_return std::unexpected(AgentError::conflict("Active ACP session changed while applying model"));
  }
  for (const auto& target : *written) session_.apply_observed_config(target.first, target.second);
  session_.confirm_model(model_id);
  if (params_->agent.behavior_policy.self_identity_sticky) session_.set_pending_model_notice(model_id);
  Json state = session_.advertised().models.value_or(bare_model_state(model_id));
  co_await commit_session_changes(session_);
  log(spdlog::level::info, "acp_set_model_confirmed",
      {{"conversation_id", conversation_id}, {"agent_backend", backend}, {"confirmed_model_id", model_id}});
  co_return state;
}

// ---- what clients read -----------------------------------------------------

asio::awaitable<AgentModeResponse> AcpAgentManager::get_mode() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  AgentModeResponse response;
  response.mode = session_.observed().mode.value_or(session_.desired().mode.value_or(""));
  response.initialized = session_.opened();
  co_return response;
}

asio::awaitable<bool> AcpAgentManager::mode_is_known() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  co_return session_.observed().mode.has_value();
}

asio::awaitable<std::optional<Json>> AcpAgentManager::model() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  co_return session_.advertised().models;
}

asio::awaitable<std::optional<ModelInfoPayload>> AcpAgentManager::get_model() {
  std::optional<Json> models;
  models = co_await model();
  if (!models) co_return std::nullopt;
  co_return map_sdk_model_to_payload(*models);
}

asio::awaitable<std::optional<Json>> AcpAgentManager::get_usage() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  co_return session_.advertised().context_usage;
}

asio::awaitable<std::vector<SlashCommandItem>> AcpAgentManager::get_slash_commands() {
  Json commands;
  {
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    if (session_.advertised().commands) commands = *session_.advertised().commands;
  }
  co_return slash_command_items(commands);
}

asio::awaitable<AcpSession> AcpAgentManager::session_snapshot() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  co_return session_;
}

// ---- the session event tracker --------------------------------------------

asio::awaitable<void> AcpAgentManager::start_session_event_tracker(
    std::weak_ptr<AcpAgentManager> weak, protocol::Channel<Json>::Receiver notifications) {
  for (;;) {
    std::optional<Json> notification;
    notification = co_await notifications.recv();
    if (!notification) break;
    // The tracker does not keep the manager alive: the manager owns the
    // connection whose end closes this channel.
    auto manager = weak.lock();
    if (!manager) break;
    const std::vector<AgentStreamEvent> events =
        protocol::events::session_notification_to_events(*notification);
    for (const auto& event : events) {
      const auto type = event.type();
      std::optional<Json> data;
      if (type == AgentStreamEventType::AcpModelInfo)
        data = event.data<AgentStreamEventType::AcpModelInfo>();
      else if (type == AgentStreamEventType::AcpModeInfo)
        data = event.data<AgentStreamEventType::AcpModeInfo>();
      else if (type == AgentStreamEventType::AcpConfigOption)
        data = event.data<AgentStreamEventType::AcpConfigOption>();
      else if (type == AgentStreamEventType::AcpContextUsage)
        data = event.data<AgentStreamEventType::AcpContextUsage>();
      AsyncMutex::Guard guard;
      guard = co_await manager->session_lock_.lock();
      AcpSession& session = manager->session_;
      switch (type) {
        case AgentStreamEventType::AcpModelInfo:
          if (text_of(*data, "currentModelId") && data->contains("availableModels") &&
              (*data)["availableModels"].is_array())
            session.apply_advertised_models(std::move(*data));
          break;
        case AgentStreamEventType::AcpModeInfo:
          if (data->contains("availableModes") && (*data)["availableModes"].is_array() &&
              text_of(*data, "currentModeId"))
            session.apply_advertised_modes(std::move(*data));
          else if (auto current = text_of(*data, "currentModeId"))
            session.apply_observed_mode(*current);
          break;
        case AgentStreamEventType::AcpConfigOption:
          if (auto options = extract_config_options_from_value(*data))
            session.apply_advertised_config_options(std::move(*options));
          break;
        case AgentStreamEventType::AcpContextUsage:
          if (data->is_object() && data->contains("used") && data->contains("size"))
            session.apply_context_usage(*data);
          break;
        case AgentStreamEventType::AvailableCommands:
          session.apply_advertised_commands(
              Json(event.data<AgentStreamEventType::AvailableCommands>().commands));
          break;
        default:
          continue;
      }
      co_await manager->commit_session_changes(session);
    }
  }
}

// ---- slash commands --------------------------------------------------------

SlashCommandItem slash_command_item(const Json& command) {
  SlashCommandItem item;
  item.command = text_of(command, "name").value_or("");
  item.description = text_of(command, "description").value_or("");
  const auto meta = command.is_object() ? command.find("_meta") : command.end();
  if (meta == command.end() || !meta->is_object() || meta->empty()) return item;
  if (const auto behavior = text_of(*meta, "completion_behavior")) {
    if (*behavior == "normal")
      item.completion_behavior = api_types::agent_build_extra::SlashCommandCompletionBehavior::Normal;
    else if (*behavior == "neutral_tip_on_empty")
      item.completion_behavior =
          api_types::agent_build_extra::SlashCommandCompletionBehavior::NeutralTipOnEmpty;
  }
  item.empty_turn_tip_code = text_of(*meta, "empty_turn_tip_code");
  if (const auto it = meta->find("empty_turn_tip_params"); it != meta->end() && it->is_object())
    item.empty_turn_tip_params = *it;
  return item;
}

std::vector<SlashCommandItem> slash_command_items(const Json& commands) {
  std::vector<SlashCommandItem> items;
  if (!commands.is_array()) return items;
  for (const auto& command : commands) items.push_back(slash_command_item(command));
  return items;
}

}  // namespace mirbex::ai_agent::manager::acp
