// The user turn task: builds or reuses the conversation's agent task, records
// the agent's authentication outcome and a workspace it resolved, sends the
// message (and the follow-ups the relay collects) while the stream relay
// forwards and stores the reply, recovers a failed ACP agent, then withdraws
// the turn's approvals, releases the claim and completes the turn. Every road
// ends in that release and completion.

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <limits>

#include "log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/within.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/persistence/send_failure_tip.hpp"
#include "mirbex/conversation/relay/stream_relay.hpp"
#include "mirbex/conversation/turn/orchestrator.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using ai_agent::AgentError;
using ai_agent::AgentInstance;
using ai_agent::AgentSendError;
using ai_agent::SendMessageData;
using api_types::agent_error::AgentErrorCode;
using api_types::agent_error::AgentErrorOwnership;

api_types::agent_error::AgentErrorOwnership turn_error_ownership(std::optional<AgentErrorCode> code) {
  using C = AgentErrorCode;
  if (!code) return AgentErrorOwnership::UnknownUpstream;
  switch (*code) {
    case C::UserLlmProviderAuthFailed:
    case C::UserLlmProviderPermissionDenied:
    case C::UserLlmProviderConfigError:
    case C::UserLlmProviderModelNotFound:
    case C::UserLlmProviderUnsupportedModel:
    case C::UserLlmProviderEndpointNotFound:
    case C::UserLlmProviderInvalidRequest:
    case C::UserLlmProviderInvalidToolSchema:
    case C::UserLlmProviderTimeout:
    case C::UserLlmProviderNetworkError:
    case C::UserLlmProviderEmptyResponse:
    case C::UserLlmProviderGatewayError:
      return AgentErrorOwnership::Mirbex;
    case C::UserLlmProviderBillingRequired:
    case C::UserLlmProviderContextTooLarge:
    case C::UserLlmProviderRateLimited:
      return AgentErrorOwnership::UserLlmProvider;
    case C::UnknownUpstreamError:
      return AgentErrorOwnership::UnknownUpstream;
    default:
      return AgentErrorOwnership::UserAgent;
  }
}

std::string_view agent_error_code_text(const AgentError& error) {
  using K = AgentError::Kind;
  switch (error.kind()) {
    case K::BadRequest:
      return "BAD_REQUEST";
    case K::Unauthorized:
      return "UNAUTHORIZED";
    case K::Forbidden:
      return "FORBIDDEN";
    case K::NotFound:
      return "NOT_FOUND";
    case K::Conflict:
      return "CONFLICT";
    case K::BadGateway:
    case K::Acp:
      return "BAD_GATEWAY";
    case K::Timeout:
      return "TIMEOUT";
    case K::RateLimited:
      return "RATE_LIMITED";
    case K::ConversationArchived:
      return "CONVERSATION_ARCHIVED";
    case K::WorkspacePathRuntimeUnavailable:
      return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
    case K::Internal:
      return "INTERNAL_ERROR";
  }
  return "INTERNAL_ERROR";
}

namespace {

// The row's extra member "backend" when it is a string; empty otherwise.
std::string backend_of(const db::ConversationRow& row) {
  auto extra = common::json::parse(row.extra);
  if (!extra || !extra->is_object()) return {};
  const auto it = extra->find("backend");
  return it != extra->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t turn_elapsed_since(std::int64_t start) {
  const std::int64_t now = common::now_ms();
  if (start < 0 && now > std::numeric_limits<std::int64_t>::max() + start)
    return std::numeric_limits<std::int64_t>::max();
  if (start > 0 && now < std::numeric_limits<std::int64_t>::min() + start)
    return std::numeric_limits<std::int64_t>::min();
  return now - start;
}

std::string_view type_name(common::AgentType type) { return common::record::to_string(type); }

// get_or_build_task, a failure of its own (an exception) answered as a
// build that ended without a result; a cancel goes on as one.
asio::awaitable<std::expected<AgentInstance, AgentError>> build_answered(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string conversation_id,
    ai_agent::BuildTaskOptions options) {
  std::expected<AgentInstance, AgentError> built =
      std::unexpected(AgentError::internal("Agent task build ended without a result"));
  std::string failure;
  try {
    built = co_await task_manager->get_or_build_task(conversation_id, std::move(options));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    common::log_event(*turn_logger(), spdlog::level::err, "Agent task build failed by an exception",
                      {{"conversation_id", conversation_id}, {"error", failure}});
  co_return built;
}

// get_or_build_task within `limit`. Past it the build is cancelled and
// waited for, and the conversation's slot removed, so no half-built agent
// is kept and the next turn builds afresh.
asio::awaitable<std::expected<AgentInstance, AgentError>> build_within(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string conversation_id,
    ai_agent::BuildTaskOptions options, std::chrono::milliseconds limit) {
  auto building = build_answered(task_manager, conversation_id, std::move(options));
  std::optional<std::expected<AgentInstance, AgentError>> built;
  built = co_await common::async::result_within(nullptr, limit, std::move(building));
  if (built) co_return std::move(*built);
  (void)task_manager->kill(conversation_id, std::nullopt);
  common::log_event(*turn_logger(), spdlog::level::warn, "Agent task build exceeded its time limit",
                    {{"conversation_id", conversation_id}, {"limit_ms", limit.count()}});
  // Reported as an agent that did not finish starting, like a handshake
  // that timed out.
  const auto secs = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
  co_return std::unexpected(
      AgentError(ai_agent::protocol::AcpError::init_timeout(static_cast<std::uint64_t>(secs))));
}

// One send of the turn: the agent's output arrives on its broadcast; a
// refused send that the agent did not end itself is handed to the relay.
asio::awaitable<void> send_task(AgentInstance agent, SendMessageData data, std::string conversation_id,
                                std::string turn_id, SendErrorSender failure) {
  std::expected<void, AgentSendError> sent;
  sent = co_await agent.send_message(std::move(data));
  if (sent) co_return;
  const auto status = agent.status();
  const std::string agent_type(type_name(agent.agent_type()));
  const std::string status_text =
      status ? fmt::format("Some({})", common::record::to_string(*status)) : std::string("None");
  common::log_event(*turn_logger(), spdlog::level::err, "Agent send_message failed",
                    {{"conversation_id", conversation_id},
                     {"turn_id", turn_id},
                     {"agent_type", agent_type},
                     {"task_status", status_text},
                     {"error", sent.error().to_string()}});
  if (status == common::ConversationStatus::Finished) {
    common::log_event(
        *turn_logger(), spdlog::level::debug,
        "Agent send_message failure already published runtime terminal; skipping fallback "
        "stream error",
        {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"agent_type", agent_type}});
    co_return;
  }
  const auto& error = sent.error().stream_error;
  const std::string code = error.code ? std::string(common::record::to_string(*error.code)) : "none";
  const std::string owner =
      error.ownership ? std::string(common::record::to_string(*error.ownership)) : "none";
  common::log_event(
      *turn_logger(), spdlog::level::warn,
      "Agent send_message returned error without runtime terminal; injecting fallback stream error",
      {{"conversation_id", conversation_id},
       {"turn_id", turn_id},
       {"agent_type", agent_type},
       {"code", code},
       {"ownership", owner}});
  (void)failure.send(error);
}

// Releases the claim and records the turn's end. The owner is the one of the
// row the turn started from, so the end does not read the row again.
// `recorded`: the last answer wrote the end with its last segment.
asio::awaitable<void> finish(const ConversationService& service, TurnStartInput& input,
                             const std::string& cid, const std::string& tid, TurnOutcome outcome,
                             std::optional<AgentErrorOwnership> owner, bool recorded = false) {
  const auto report = input.claim.release_report_for_turn(tid);
  std::optional<std::string> owner_id{input.row.user_id};
  co_await service.complete_released(cid, tid, outcome, owner, report, std::move(owner_id), recorded);
}

// A turn that could not start: its failure tip, then the end as Error.
asio::awaitable<void> fail_before_send(const ConversationService& service, TurnStartInput& input,
                                       const std::string& cid, const std::string& tid, AgentSendError error,
                                       std::string code, AgentErrorOwnership owner) {
  co_await persist_and_broadcast_send_failure_tip(service, cid, tid, error, std::move(code), input.user_id);
  co_await finish(service, input, cid, tid, TurnOutcome::Error, owner);
}

// The turn as a task of the turns' group.
asio::awaitable<void> user_turn_task(ConversationTurnOrchestrator orchestrator, TurnStartInput input) {
  co_await ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), std::move(input));
}

}  // namespace

asio::awaitable<void> ConversationTurnOrchestrator::spawn_user_turn(ConversationTurnOrchestrator orchestrator,
                                                                    TurnStartInput input) {
  auto executor = co_await asio::this_coro::executor;
  const std::string name = "user-turn " + input.turn_id;
  const auto tasks = orchestrator.service_.runtime_state()->turn_tasks(executor);
  tasks->spawn(user_turn_task(std::move(orchestrator), std::move(input)), name);
}

asio::awaitable<bool> ConversationTurnOrchestrator::run_user_turn(ConversationTurnOrchestrator orchestrator,
                                                                  TurnStartInput input) {
  const ConversationService& service = orchestrator.service_;
  const std::string cid = input.row.id;
  const std::string tid = input.turn_id;
  const std::int64_t started_at = common::now_ms();
  bool stopped_before_send = false;
  bool saw_terminal_error = false;
  std::optional<AgentErrorCode> last_error_code;
  auto& state = *service.runtime_state();

  common::log_event(*turn_logger(), spdlog::level::info, "conversation turn orchestrator started",
                    {{"conversation_id", cid}, {"turn_id", tid}});
  common::log_event(*turn_logger(), spdlog::level::info, "Agent task build started",
                    {{"conversation_id", cid}, {"turn_id", tid}});
  const std::string backend = backend_of(input.row);

  if (state.is_cancelling(cid)) {
    common::log_event(*turn_logger(), spdlog::level::debug,
                      "turn stopped before its task was built; it does not start",
                      {{"conversation_id", cid}, {"turn_id", tid}});
    co_await finish(service, input, cid, tid, TurnOutcome::Cancelled, std::nullopt);
    co_return false;
  }

  std::expected<AgentInstance, AgentError> built = std::unexpected(AgentError::internal(""));
  built = co_await build_within(orchestrator.task_manager_, cid, std::move(input.task_options),
                                orchestrator.build_limit_);
  if (!built) {
    auto error = AgentSendError::from_agent_error_ref(built.error());
    const auto code = error.stream_error.code;
    if (code == AgentErrorCode::UserAgentAuthRequired)
      co_await service.record_agent_auth_outcome(backend, true);
    const std::string code_text = code ? std::string(common::record::to_string(*code)) : "none";
    common::log_event(*turn_logger(), spdlog::level::err, "Agent task build failed",
                      {{"conversation_id", cid},
                       {"turn_id", tid},
                       {"error_code", code_text},
                       {"error", built.error().to_string()}});
    co_await fail_before_send(service, input, cid, tid, std::move(error),
                              std::string(agent_error_code_text(built.error())), turn_error_ownership(code));
    co_return true;
  }
  const AgentInstance agent = std::move(*built);
  co_await service.record_agent_auth_outcome(backend, false);

  auto persisted = co_await service.maybe_persist_workspace(cid, input.workspace, agent.workspace());
  if (!persisted) {
    const auto& failure = persisted.error();
    common::log_event(*turn_logger(), spdlog::level::err, "Failed to persist resolved workspace",
                      {{"conversation_id", cid},
                       {"turn_id", tid},
                       {"error_code", failure.error_code()},
                       {"error", failure.to_string()}});
    co_await fail_before_send(service, input, cid, tid,
                              AgentSendError::from_agent_error(failure.to_agent_error()),
                              std::string(failure.error_code()), AgentErrorOwnership::UserAgent);
    co_return true;
  }

  const auto agent_type = agent.agent_type();
  common::log_event(*turn_logger(), spdlog::level::info, "Agent task ready",
                    {{"conversation_id", cid},
                     {"turn_id", tid},
                     {"agent_type", type_name(agent_type)},
                     {"elapsed_ms", turn_elapsed_since(started_at)}});

  std::optional<SendMessageData> pending =
      SendMessageData{std::move(input.request.content), common::generate_short_id(),
                      std::move(input.request.files), std::move(input.request.inject_skills), tid};
  const TurnContinuationPolicy policy;
  std::uint32_t continuations = 0;
  bool end_recorded = false;
  auto executor = co_await asio::this_coro::executor;
  // The last answer's wakes for its final frame, posted once the turn's end
  // is queued behind that frame (or when this goes, whatever happens first).
  realtime::HeldWakes finish_wakes;
  while (pending) {
    SendMessageData data = std::move(*pending);
    pending.reset();
    if (state.is_cancelling(cid)) {
      common::log_event(*turn_logger(), spdlog::level::debug, "turn stopped before it sent; nothing is sent",
                        {{"conversation_id", cid}, {"turn_id", tid}});
      stopped_before_send = true;
      break;
    }
    const std::string msg_id = data.msg_id;
    auto relay = StreamRelay(cid, msg_id, tid, service.conversation_repo(), service.broadcaster(),
                             service.current_cron_service())
                     .with_runtime_state(service.runtime_state())
                     .with_persistence(RuntimePersistenceCoordinator(service.runtime_state()))
                     .with_tool_context(tool_context_of(agent))
                     .with_owner(input.user_id)
                     .recording_turn_end();
    auto events = agent.subscribe_lossless();
    auto [failure_tx, failure_rx] =
        ai_agent::protocol::Oneshot<api_types::agent_error::AgentStreamErrorData>::make();
    // An ACP agent's send only waits for the agent's answer to the prompt and
    // then puts the turn's end on the broadcast: on the turn's strand, that
    // end reaches the relay without waking another thread. The engine's send
    // runs the model's stream itself, beside the relay, on a strand of its own.
    auto sending = send_task(agent, std::move(data), cid, tid, std::move(failure_tx));
    if (agent_type == common::AgentType::Acp) {
      state.turn_tasks(executor)->spawn(executor, std::move(sending), "agent-send " + tid);
    } else {
      state.turn_tasks(executor)->spawn(std::move(sending), "agent-send " + tid);
    }
    RelayOutcome outcome;
    outcome = co_await StreamRelay::consume_with_send_error(std::move(relay), std::move(events),
                                                            std::move(failure_rx));
    end_recorded = outcome.turn_end_recorded;
    finish_wakes = std::move(outcome.finish_wakes);
    const auto lifecycle = state.lifecycle_for(cid);
    if (outcome.terminal_error) {
      saw_terminal_error = true;
      last_error_code = outcome.end_status.code;
    }
    if (lifecycle == ConversationLifecycle::Active && agent_type == common::AgentType::Acp &&
        outcome.terminal_error) {
      // An evicted task gets no follow-up.
      (void)co_await service.evict_acp_task_after_terminal_error(cid, agent_type, std::move(outcome),
                                                                 orchestrator.task_manager_);
      break;
    }
    auto next = policy.decide(cid, continuations, outcome, lifecycle);
    if (!next.go_on) break;
    continuations = next.continuations;
    pending = SendMessageData{std::move(next.input), common::generate_short_id(), {}, {}, tid};
  }

  service.end_turn_approvals(cid);
  TurnOutcome outcome = TurnOutcome::Ok;
  std::optional<AgentErrorOwnership> owner;
  if (stopped_before_send) {
    outcome = TurnOutcome::Cancelled;
  } else if (saw_terminal_error) {
    outcome = TurnOutcome::Error;
    owner = turn_error_ownership(last_error_code);
  }
  // The built-in engine's session is synced while the relay records the
  // turn's end; the end is announced only once the session is on disk too.
  if (const auto* engine = agent.mirbex()) co_await (*engine)->turn_saved();
  // A follow-up after an answer that recorded the end cannot happen (that
  // answer ran no command), but the flag holds only for the last answer.
  co_await finish(service, input, cid, tid, outcome, owner, end_recorded && !stopped_before_send);
  finish_wakes.post();
  if (const auto* engine = agent.mirbex()) (*engine)->turn_announced();
  co_return saw_terminal_error;
}

}  // namespace mirbex::conversation
