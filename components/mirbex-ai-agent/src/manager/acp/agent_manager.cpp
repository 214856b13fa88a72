// AcpAgentManager's start (the process spawned and registered, the handshake
// raced against its exit, the tasks that follow the agent) and what clients
// read of the session. The other concerns have files of their own (see
// agent_manager_parts.hpp).
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_manager_parts.hpp"
#include "mirbex/ai_agent/manager/acp/catalog_forwarder.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/case_convert.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;
using process_registry::register_session_process;
using process_registry::unregister_agent_process_off_thread;
using protocol::AcpError;
using protocol::AcpProtocol;

namespace {

constexpr std::size_t kNotificationCapacity = 256;
constexpr std::size_t kSessionEventCapacity = 256;
constexpr std::size_t kPermissionCapacity = 32;
constexpr std::size_t kStartupStderrLines = 64;
// How long the last standard error of an agent that died during the
// handshake is waited for (a helper it left may hold the pipe open).
constexpr std::chrono::milliseconds kHandshakeStderrDrainLimit{500};

// A persisted mode shuts out the requested one even when it normalizes to nothing: the result is
// then no mode, not a fall back to session_mode. An empty text counts as no mode.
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
  // The persisted model is taken as it stands, while an empty current_model_id is passed over. The
  // config selections below have no source but the persisted state.
  if (params.persisted && params.persisted->model)
    desired.model = params.persisted->model;
  else if (params.extra.current_model_id && !params.extra.current_model_id->empty())
    desired.model = params.extra.current_model_id;
  if (params.persisted) desired.config = params.persisted->config_selections;
  return desired;
}

// The race between the handshake and the process's exit.
struct HandshakeRace {
  // Empty until connect returns, so three cases can be told apart: no result because the exit cut
  // the handshake off, an error, and a live connection.
  std::optional<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connected;
  bool exited = false;
};

// The pipes and senders are moved in and belong to this step. Its outcome goes into the shared
// race, because the caller's wait reports only which side ended first, not what the handshake
// produced.
asio::awaitable<void> handshake_step(std::shared_ptr<HandshakeRace> race, CliAgentProcess::Pipe in,
                                     CliAgentProcess::Pipe out, protocol::EventSender events,
                                     protocol::PermissionSender permissions,
                                     protocol::NotificationSender notifications) {
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> result = std::unexpected(AcpError::not_connected());
  result = co_await AcpProtocol::connect(std::move(in), std::move(out), std::move(events),
                                         std::move(permissions), std::move(notifications));
  race->connected = std::move(result);
}

// A start that failed: the child and whatever it started go, and so does
// its registry entry.
asio::awaitable<void> discard_process(std::shared_ptr<const AcpSessionParams> params,
                                      std::shared_ptr<CliAgentProcess> process) {
  (void)process->force_kill();
  // Neither the kill nor this removal reports its failure: the caller goes on to return the error
  // that made the start fail, which is the one worth showing.
  std::expected<void, runtime::IoError> removed;
  removed = co_await unregister_agent_process_off_thread(params->runtime_root, process->pid());
}

// The coroutine owns a share of the event, so the event lives at least as long as the wait on it.
asio::awaitable<void> until_set(std::shared_ptr<common::async::Event> event) { co_await event->wait(); }

// Ends the agent's job once the agent is done: it has exited, or its output
// has ended (the connection with it is gone, and it is of no more use). The
// stop sequence does it: an agent that has exited has what it left
// running, wherever it went below its reaper, ended at once; one whose
// output has ended is given kOutputEndedGrace to exit by itself first, then
// killed with the rest. The process is held only while it is stopped: the
// manager's end cancels the wait, and the process's release then ends it.
asio::awaitable<void> end_job_when_done(std::string conversation_id, std::weak_ptr<CliAgentProcess> agent,
                                        ExitWatch exit, std::shared_ptr<common::async::Event> output_ended) {
  auto output_end = until_set(std::move(output_ended));
  bool output_first = false;
  // True when the output ended first, false when the process exited first. It only chooses the
  // logged reason; the same stop follows in both cases.
  output_first = co_await exit.unless_exited(std::move(output_end));
  // An empty pointer means the process has already been released, which leaves nothing to stop.
  const std::shared_ptr<CliAgentProcess> process = agent.lock();
  if (!process) co_return;
  log(spdlog::level::info, "ACP agent is done; its job ends now",
      {{"conversation_id", conversation_id},
       {"pid", process->pid()},
       {"reason", output_first ? "output ended" : "exited"}});
  std::expected<void, AgentError> stopped;
  stopped = co_await process->kill(kOutputEndedGrace);
  if (!stopped) {
    const auto error = stopped.error().to_string();
    log(spdlog::level::err, "Failed to end the job of a done ACP agent",
        {{"conversation_id", conversation_id}, {"pid", process->pid()}, {"error", error}});
  }
}

}  // namespace

// ---- construction ----------------------------------------------------------

AcpAgentManager::AcpAgentManager(std::shared_ptr<const AcpSessionParams> params)
    : params_(std::move(params)),
      session_(desired_from(*params_)),
      runtime_(params_->conversation_id, params_->workspace, kAcpEventCapacity) {}

AcpAgentManager::~AcpAgentManager() = default;

asio::awaitable<std::expected<AcpAgentManager::Built, AgentError>> AcpAgentManager::build(
    std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpCatalogPort> catalog,
    std::shared_ptr<AcpSkillManager> skill_manager) {
  // This refers into *params, which the coroutine holds to its end. That is why params is only
  // ever copied in this function and never moved away.
  const std::string& conversation_id = params->conversation_id;
  std::expected<std::shared_ptr<CliAgentProcess>, AgentError> spawned =
      std::unexpected(AgentError::internal("not started"));
  spawned = co_await CliAgentProcess::spawn_for_sdk(params->command, params->runtime_root);
  // Nothing has been started yet, so this failure needs no clean-up. Each later failure kills the
  // child before it returns, and each one after a successful registration also removes the
  // registry entry.
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);

  std::shared_ptr<AcpAgentManager> manager(new AcpAgentManager(params));
  // The manager's tasks will run on the executor that runs this build.
  manager->executor_ = co_await asio::this_coro::executor;
  manager->tasks_ = std::make_unique<common::async::TaskGroup>(manager->executor_, "acp-agent");

  std::expected<void, AgentError> registered;
  // The caller's group is used when it gave one, otherwise the manager's own, which is why tasks_
  // has to be created before the registration.
  common::async::TaskGroup& watches = params->process_watches ? *params->process_watches : *manager->tasks_;
  registered = co_await register_session_process(params->runtime_root, process, conversation_id,
                                                 common::AgentType::Acp, params->agent.backend,
                                                 params->command, watches);
  // There is no registry entry to take back here, so the child is killed directly and not through
  // discard_process.
  if (!registered) {
    (void)process->force_kill();
    co_return std::unexpected(registered.error());
  }

  std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
  stdio = co_await process->take_stdio();
  if (!stdio) {
    log(spdlog::level::err, "Failed to take stdio from CLI process", {{"conversation_id", conversation_id}});
    co_await discard_process(params, process);
    co_return std::unexpected(AgentError::internal("Failed to take stdio from CLI process"));
  }

  // The channels exist before the handshake, so what the agent sends during it has somewhere to go
  // although no task reads it yet. The senders of notifications and permissions go to the
  // connection, and their receivers stay here.
  auto [notification_tx, notification_rx] = protocol::Channel<Json>::make(kNotificationCapacity);
  auto [session_event_tx, session_event_rx] = SessionEventChannel::make(kSessionEventCapacity);
  auto [permission_tx, permission_rx] =
      protocol::Channel<protocol::PermissionRequest>::make(kPermissionCapacity);

  auto race = std::make_shared<HandshakeRace>();
  auto connecting =
      handshake_step(race, std::move(stdio->first), std::move(stdio->second), manager->runtime_.broadcast(),
                     std::move(permission_tx), std::move(notification_tx));
  bool handshake_ended = false;
  // True means that the handshake came to an end, well or badly, before the process exited. False
  // means the exit came first and the handshake was given up.
  handshake_ended = co_await process->exit_watch().unless_exited(std::move(connecting));
  race->exited = !handshake_ended;

  // An agent that closed its output during the handshake is on its way out:
  // its exit decides, as it does when both are ready at once.
  if (!race->exited && race->connected && !race->connected->has_value() &&
      race->connected->error().message.starts_with("response to `initialize` never received")) {
    // The exit is given up to 500 ms to follow the closed output. If it does, the failure is
    // reported as a startup crash with exit code and standard error, which tells more than the
    // missing response. If not, it stays a connection error.
    bool ended = false;
    ended = co_await process->exit_watch().wait_within(kHandshakeStderrDrainLimit);
    race->exited = ended;
  }
  // The exit status is asked for once more because the process may have gone just after the
  // handshake ended. Even a connection that succeeded is then worthless, and the start fails as a
  // crash.
  if (race->exited || process->exit_status()) {
    // The last lines of standard error can arrive after the exit itself, so the pipe gets a moment
    // to end before the tail is read.
    co_await process->wait_stderr_end(kHandshakeStderrDrainLimit);
    std::string tail;
    tail = co_await process->peek_stderr_tail(kStartupStderrLines);
    // If no status can be had by now, a default one stands in, so the report can still be made.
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
  // The process is still running here but there is no usable connection, so it has to be killed. A
  // race without any result counts as not connected.
  if (!race->connected || !race->connected->has_value()) {
    AcpError error = race->connected ? race->connected->error() : AcpError::not_connected();
    // The text is made now because the error itself is moved into the result below.
    const auto text = error.to_string();
    log(spdlog::level::err, "Failed to establish ACP protocol connection",
        {{"conversation_id", conversation_id}, {"error", text}});
    co_await discard_process(params, process);
    co_return std::unexpected(AgentError(std::move(error)));
  }

  // No step from here on returns an error, so the parts can move into the manager for good.
  manager->protocol_ = std::move(**race->connected);
  manager->catalog_ = std::move(catalog);
  manager->permission_router_ = std::make_shared<PermissionRouter>(
      std::move(permission_rx), server_naming_of(params->agent.backend.value_or("")));
  manager->skill_manager_ = std::move(skill_manager);
  manager->session_event_tx_ = std::move(session_event_tx);
  manager->process_ = std::move(process);
  // This reads the process and the connection from the manager and so must come after both are
  // set; the local process pointer has been moved from. The task receives only a weak pointer to
  // the process.
  manager->tasks_->spawn(end_job_when_done(conversation_id, manager->process_,
                                           manager->process_->exit_watch(), manager->protocol_->ended()),
                         "acp-agent-done");

  // What the handshake told of the agent: to the catalogue and the session.
  std::optional<Json> capabilities = manager->protocol_->agent_capabilities();
  std::optional<Json> auth_methods = manager->protocol_->auth_methods();
  if ((capabilities || auth_methods) && manager->catalog_) {
    api_types::agent_discovery::AgentHandshake handshake;
    if (capabilities) {
      // The catalogue gets a copy whose keys are turned to snake case. The original keeps the
      // agent's own spelling and goes to the session further down.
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
    // The persisted state goes in first, so that what the agent advertised just now is applied
    // over it and not the other way round. The lock is held for this block alone.
    if (params->persisted) {
      // The changes taken right after the preload are thrown away: they only repeat what was
      // already stored, and left in place they would come out with the next changes taken.
      manager->session_.preload_persisted(*params->persisted);
      (void)manager->session_.take_changes();
    }
    if (capabilities) manager->session_.advertised_mut().agent_capabilities = std::move(capabilities);
    if (auth_methods) manager->session_.apply_advertised_auth_methods(std::move(*auth_methods));
  }
  co_return Built{std::move(manager), std::move(session_event_rx), std::move(notification_rx)};
}

// Can be called before start_event_tasks when permissions must be answered first. Each call spawns
// another handler, so a caller uses either start_tasks or the two separate starts, not both.
void AcpAgentManager::start_permission_handler(const std::shared_ptr<AcpAgentManager>& manager) {
  manager->tasks_->spawn(PermissionRouter::start(manager->permission_router_, manager->runtime_),
                         "acp-permissions");
}

void AcpAgentManager::start_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                                  protocol::Channel<Json>::Receiver notifications) {
  start_permission_handler(manager);
  start_event_tasks(manager, std::move(notifications));
}

// The notifications must be the receiver that build returned; it moves into the tracker, which
// becomes its reader. The forwarder's subscription is taken during this call, not once its task
// first runs, so events sent after this call returns are not lost to it.
void AcpAgentManager::start_event_tasks(const std::shared_ptr<AcpAgentManager>& manager,
                                        protocol::Channel<Json>::Receiver notifications) {
  manager->tasks_->spawn(start_session_event_tracker(manager, std::move(notifications)),
                         "acp-session-events");
  // The catalogue follows what the agent announces of its modes, models,
  // config options and commands.
  if (manager->catalog_)
    CatalogForwarder::spawn(*manager->tasks_, manager->params_->agent.id, manager->subscribe(),
                            manager->catalog_);
}

// ---- what clients read -----------------------------------------------------

asio::awaitable<AgentModeResponse> AcpAgentManager::get_mode() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  AgentModeResponse response;
  // The mode the agent reported comes first, then the desired one, then an empty text. With
  // nothing observed and "plan" desired, the answer is "plan"; mode_is_known tells whether the
  // agent itself has reported one.
  response.mode = session_.observed().mode.value_or(session_.desired().mode.value_or(""));
  response.initialized = session_.opened();
  co_return response;
}

// Stays false while get_mode can already answer with a mode that is merely desired.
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

// The lock is taken inside model() and gone again when it returns, so the mapping works on a copy
// and does not hold up other users of the session.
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
    // The lock covers only the copying of the list. If the agent advertised none, commands stays a
    // null value, which slash_command_items turns into an empty list.
    AsyncMutex::Guard guard;
    guard = co_await session_lock_.lock();
    if (session_.advertised().commands) commands = *session_.advertised().commands;
  }
  co_return slash_command_items(commands);
}

// The copy is made whole under the lock, so it shows the session at one moment. Later changes do
// not reach it, and changing it does not touch the session.
asio::awaitable<AcpSession> AcpAgentManager::session_snapshot() {
  AsyncMutex::Guard guard;
  guard = co_await session_lock_.lock();
  co_return session_;
}

// ---- slash commands --------------------------------------------------------

SlashCommandItem slash_command_item(const Json& command) {
  SlashCommandItem item;
  item.command = text_of(command, "name").value_or("");
  item.description = text_of(command, "description").value_or("");
  // For a command that is no object, end() stands in for "not found", so the next line returns
  // before anything is dereferenced. Without a filled _meta object the item keeps just its name
  // and description.
  const auto meta = command.is_object() ? command.find("_meta") : command.end();
  if (meta == command.end() || !meta->is_object() || meta->empty()) return item;
  // A behavior other than the two known texts leaves completion_behavior as it was, so an agent
  // may send a newer value without losing the command.
  if (const auto behavior = text_of(*meta, "completion_behavior")) {
    if (*behavior == "normal")
      item.completion_behavior = api_types::agent_build_extra::SlashCommandCompletionBehavior::Normal;
    else if (*behavior == "neutral_tip_on_empty")
      item.completion_behavior =
          api_types::agent_build_extra::SlashCommandCompletionBehavior::NeutralTipOnEmpty;
  }
  item.empty_turn_tip_code = text_of(*meta, "empty_turn_tip_code");
  // The parameters are passed on as raw JSON, but only when they form an object; any other shape
  // is left out while the tip code above is kept.
  if (const auto it = meta->find("empty_turn_tip_params"); it != meta->end() && it->is_object())
    item.empty_turn_tip_params = *it;
  return item;
}

std::vector<SlashCommandItem> slash_command_items(const Json& commands) {
  std::vector<SlashCommandItem> items;
  // Anything but an array, null included, gives an empty list. Otherwise each element gives one
  // item, in the agent's order.
  if (!commands.is_array()) return items;
  for (const auto& command : commands) items.push_back(slash_command_item(command));
  return items;
}
}  // namespace mirbex::ai_agent::manager::acp
