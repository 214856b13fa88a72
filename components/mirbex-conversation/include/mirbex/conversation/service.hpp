#pragma once
// ConversationService: the conversation application service. Every
// conversation operation is an operation of this object, and it holds what
// they stand on: the repositories, the worker task manager, the skill
// resolver, the WebSocket event bus, the process-wide runtime state and the
// optional collaborators, all handed over once in ConversationServiceDeps.
// Callers outside the conversation routes hold it through the narrow
// interface of their family (interfaces.hpp).
//
// Two collaborators come later, from parts built after the service: the
// scheduled-job port and further delete hooks. The service holds a promise
// of each from its construction (ConversationServiceDeps), kept once by
// whoever builds them; every copy shares them.
//
// Cheap to copy: a copy shares everything but the work folder text. Every
// instance that serves requests must hold the one process-wide runtime state
// (ConversationServiceDeps::runtime_state).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/api_types/confirmation.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/hooks.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/common/pagination.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/models/market.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::ai_agent {
class IWorkerTaskManager;
class AgentInstance;
}  // namespace mirbex::ai_agent
namespace mirbex::db {
class IConversationRepository;
class IAgentMetadataRepository;
class IAcpSessionRepository;
class IMcpServerRepository;
class IAssistantDefinitionRepository;
class IAssistantOverlayRepository;
class IAssistantPreferenceRepository;
class IMarketInstallRepository;
struct TunnelIdemSettle;
struct RemoteConversationCursor;
}  // namespace mirbex::db
namespace mirbex::extension {
class AssistantRuleDispatcher;
}
namespace mirbex::common::async {
class Clock;
}

namespace mirbex::conversation {

class ICronService;
// Resolves a conversation's skills and links them into its workspace.
class SkillResolver;

// The answer a device decision is sent to the agent as: an engine value
// ("proceed_once" or "cancel") or an ACP option id.
struct EngineChoice {
  bool engine = true;
  std::string value;

  static EngineChoice engine_value(std::string v) { return {true, std::move(v)}; }
  static EngineChoice acp_option(std::string id) { return {false, std::move(id)}; }
  // {"value": text} for an engine value, the bare id for an ACP option.
  Json data() const;
  bool operator==(const EngineChoice&) const = default;
};

// How a stale assistant row is closed at start-up.
enum class RecoveryAction : std::uint8_t { FinishVisibleOutput, FinishEmptyPlaceholder };
std::string_view recovery_action_name(RecoveryAction action);
RecoveryAction classify_recovery_action(const db::MessageRow& row);

// The team marker of a conversation's extra text: "teamId" when it is a
// string with a non-blank character, as stored.
std::optional<std::string> team_id_from_extra(std::string_view extra_text);
// Refuses a conversation of a retired agent kind with Archived.
std::expected<void, ConversationError> reject_deprecated_runtime_row(const db::ConversationRow& row);
// The row read for `conversation_id` when it exists and belongs to
// `user_id`, else NotFound (a conversation of another user is told apart
// from no conversation by nothing); a failed read is its database error.
std::expected<db::ConversationRow, ConversationError> owned_row(
    std::expected<std::optional<db::ConversationRow>, db::DbError> read, std::string conversation_id,
    std::string_view user_id);
// Refuses a conversation whose marketplace hold is open (AssistantRemoved
// when the assistant was uninstalled, else AssistantRevoked); Internal when
// the hold could not be looked up; nothing without a hold.
std::expected<void, ConversationError> refuse_hold(
    std::string_view conversation_id,
    const std::expected<std::optional<db::MarketConversationHoldRow>, db::DbError>& hold);

// How a desktop window's reply reads: (outcome, always).
std::pair<ToolOutcome, bool> window_decision(bool from_acp, const std::vector<ToolOption>& options,
                                             const Json& reply);
// "confirmation.remove" to the WebSocket clients, then ApprovalRemoved and
// Changed on the conversation event bus.
void announce_tool_removed(realtime::EventBroadcaster& broadcaster, const ConversationEvents& events,
                           const PendingTool& tool, ToolOutcome outcome, const DecidedBy& decided_by,
                           bool always);
// The same device request arriving again.
ToolVerdict repeated(const ToolResolution& stored, const DecidedBy& decided_by,
                     const std::optional<DecisionId>& decision_id);
// Whether the agent still waits for exactly the request the device saw.
bool waits_for(const ai_agent::AgentInstance& agent, const common::Confirmation& confirmation,
               const PendingTool& tool, const EngineChoice& choice);

// Delete hooks that exist only after the service: run after its first ones,
// in this order.
struct LateDeleteHooks {
  std::vector<std::shared_ptr<common::OnConversationDelete>> hooks;
};

// Everything a conversation service stands on, handed over once. The work
// folder, the event bus, the worker task manager and the three repositories
// are required. An optional collaborator left empty switches off what it
// serves: no skills injected or linked without the skill resolver, no MCP
// selection without the MCP server repository, no assistant snapshot or
// preference write-back without the assistant repositories, no marketplace
// hold checks without the market install repository, no assistant rule texts
// without the dispatcher. The application's instances are explicit values of
// this (mirbex-app, services/conversation_services.hpp).
struct ConversationServiceDeps {
  using Clock = std::function<std::int64_t()>;

  std::string work_dir;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  std::shared_ptr<SkillResolver> skill_resolver;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<const db::IConversationRepository> conversation_repo;
  std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata_repo;
  std::shared_ptr<const db::IAcpSessionRepository> acp_session_repo;
  // The process-wide runtime state; none gives the instance one of its own.
  std::shared_ptr<ConversationRuntimeStateService> runtime_state;
  // The clock of approval times (milliseconds since the epoch); empty: the
  // system clock.
  Clock clock;

  std::shared_ptr<const db::IMcpServerRepository> mcp_server_repo;
  std::shared_ptr<const db::IAssistantDefinitionRepository> assistant_definition_repo;
  std::shared_ptr<const db::IAssistantOverlayRepository> assistant_state_repo;
  std::shared_ptr<const db::IAssistantPreferenceRepository> assistant_preference_repo;
  std::shared_ptr<extension::AssistantRuleDispatcher> assistant_dispatcher;
  std::shared_ptr<const db::IMarketInstallRepository> market_install_repo;
  // The first delete hooks, run in this order; the late ones run after them.
  std::vector<std::shared_ptr<common::OnConversationDelete>> delete_hooks;
  // The promises of what comes later than the service, kept once (none
  // given: one of its own, which nobody keeps). The scheduled-job port, which
  // carries out the scheduled-job commands of replies: until it is kept the
  // relay answers that the service is still starting up.
  std::shared_ptr<common::Late<ICronService>> cron_service;
  // Delete hooks run after `delete_hooks`, in their order.
  std::shared_ptr<common::Late<LateDeleteHooks>> late_delete_hooks;
  // Where new conversation ids come from; empty: generate_short_id.
  std::function<std::string()> conversation_ids;
  // The clock of a cancelled ACP turn's drain watch; empty: the steady clock.
  std::shared_ptr<common::async::Clock> cancel_drain_clock;
};

class ConversationService final : public IConversationSending,
                                  public IRemoteConversationQueries,
                                  public IRemoteConversationActions,
                                  public ITeamConversations {
 public:
  using Clock = ConversationServiceDeps::Clock;
  using RuntimeSummaryMap = conversation::RuntimeSummaryMap;

  explicit ConversationService(ConversationServiceDeps deps);
  ConversationService(const ConversationService&) = default;
  ConversationService(ConversationService&&) = default;
  ConversationService& operator=(const ConversationService&) = default;
  ConversationService& operator=(ConversationService&&) = default;
  ~ConversationService() override = default;

  // ---- the promises of what comes later (shared by every copy) ----
  const std::shared_ptr<common::Late<ICronService>>& cron_port() const { return cron_service_; }
  const std::shared_ptr<common::Late<LateDeleteHooks>>& late_delete_hooks() const {
    return late_delete_hooks_;
  }

  // ---- accessors ----
  // The scheduled-job port once its promise is kept; none before.
  std::shared_ptr<ICronService> current_cron_service() const { return cron_service_->get(); }
  const std::shared_ptr<const db::IMcpServerRepository>& mcp_server_repo() const { return mcp_server_repo_; }
  const std::shared_ptr<const db::IAssistantDefinitionRepository>& assistant_definition_repo() const {
    return assistant_definition_repo_;
  }
  const std::shared_ptr<const db::IAssistantOverlayRepository>& assistant_state_repo() const {
    return assistant_state_repo_;
  }
  const std::shared_ptr<const db::IAssistantPreferenceRepository>& assistant_preference_repo() const {
    return assistant_preference_repo_;
  }
  const std::shared_ptr<extension::AssistantRuleDispatcher>& assistant_dispatcher() const {
    return assistant_dispatcher_;
  }
  const std::shared_ptr<const db::IMarketInstallRepository>& market_install_repo() const {
    return market_install_repo_;
  }
  // A copy of the delete hooks, in the order added (for the delete operation).
  std::vector<std::shared_ptr<common::OnConversationDelete>> delete_hooks() const;

  const std::string& work_dir() const { return work_dir_; }
  const std::shared_ptr<realtime::EventBroadcaster>& broadcaster() const { return broadcaster_; }
  const std::shared_ptr<SkillResolver>& skill_resolver() const { return skill_resolver_; }
  const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager() const { return task_manager_; }
  const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const override {
    return runtime_state_;
  }
  const std::shared_ptr<const db::IConversationRepository>& conversation_repo() const {
    return conversation_repo_;
  }
  const std::shared_ptr<const db::IAgentMetadataRepository>& agent_metadata_repo() const {
    return agent_metadata_repo_;
  }
  const std::shared_ptr<const db::IAcpSessionRepository>& acp_session_repo() const {
    return acp_session_repo_;
  }
  std::int64_t now() const { return (*clock_)(); }

  // ---- task options and skill links (the session context, over this
  // service's work folder, catalogue and ACP session rows) ----
  boost::asio::awaitable<std::expected<ai_agent::BuildTaskOptions, ConversationError>> build_task_options(
      db::ConversationRow row) const;
  boost::asio::awaitable<std::expected<ai_agent::BuildTaskOptions, ConversationError>>
  build_task_options_with_workspace_override(db::ConversationRow row,
                                             std::optional<std::string> workspace_override) const override;
  // Links the options' skills before a turn; never fails, and does nothing
  // without a skill resolver.
  boost::asio::awaitable<void> ensure_workspace_skill_links(std::string conversation_id,
                                                            ai_agent::BuildTaskOptions options) const;
  // Removes a deleted conversation's remote skill link folder; never fails.
  boost::asio::awaitable<void> discard_remote_skill_links(std::string conversation_id) const;

  // ---- shared small operations ----
  static std::string mint_msg_id();
  // "turn_" and 8 lowercase hexadecimal characters.
  static std::string mint_turn_id();
  // AssistantRevoked / AssistantRemoved while the conversation's marketplace
  // hold is open; Internal when the lookup fails.
  boost::asio::awaitable<std::expected<void, ConversationError>> refuse_held_conversation(
      std::string conversation_id) const override;
  // "conversation.listChanged" to the WebSocket clients of `owner_id` (the
  // conversation's user; every client when none); Deleted (action exactly
  // "deleted") or Changed on the conversation event bus.
  void broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                              std::optional<common::ConversationSource> source,
                              std::optional<std::string> owner_id) const override;

  // ---- creation ----
  // Makes a conversation of `user_id` from a request: entry rules, workspace,
  // assistant checks and snapshot, skills, MCP selection, the rows, the
  // preferences, then the "created" announcement. A failure, a refusal or a
  // cut (the caller cancelled) leaves nothing of this call stored: neither
  // rows nor the temporary workspace it made.
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationResponse, ConversationError>>
  create(std::string user_id, api_types::conversation::CreateConversationRequest request) const override;
  // create, with the temporary workspace folder the creation made (none for
  // a workspace the request named, or a folder already there), for a caller
  // that may have to give the conversation back at once.
  boost::asio::awaitable<std::expected<CreatedConversation, ConversationError>> create_with_record(
      std::string user_id, api_types::conversation::CreateConversationRequest request) const override;
  // Gives back, whole, a conversation the caller has just created and could
  // not keep (its place elsewhere could not be stored, or a stop came
  // first): deleted as delete_conversation deletes it ("deleted" announced),
  // then the temporary workspace its creation made (`made_workspace`, as
  // create_with_record answered) removed as a failed creation removes it.
  // The ordinary delete keeps a conversation's folder; only here does the
  // folder go, and only that one: a folder that is not this conversation's
  // own temporary workspace, as its row names it, is kept (and the mismatch
  // logged). A delete that fails keeps the folder too; its error is
  // returned.
  boost::asio::awaitable<std::expected<void, ConversationError>> take_back_created(
      std::string user_id, std::string conversation_id,
      std::optional<std::filesystem::path> made_workspace) const override;
  // create for a copy of another conversation's settings: its frozen stored
  // MCP servers become the selection, those deleted since dropped.
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationResponse, ConversationError>>
  clone_create(std::string user_id, api_types::conversation::CreateConversationRequest request) const;
  // A fresh conversation id.
  std::string next_conversation_id() const;

  // ---- tool approvals ----
  boost::asio::awaitable<std::expected<void, ConversationError>> confirm_from_window(
      std::string conversation_id, std::string call_id, api_types::confirmation::ConfirmRequest request,
      ai_agent::AgentInstance agent) const;
  void announce_tool_removed(const PendingTool& tool, ToolOutcome outcome, const DecidedBy& decided_by,
                             bool always) const;
  std::vector<PendingTool> pending_tools(std::string_view conversation_id) const override;
  void withdraw_pending_tools(std::string_view conversation_id) const;
  void end_turn_approvals(std::string_view conversation_id) const;
  // The running built-in engine agent's task serial and always rules.
  std::optional<std::pair<std::uint64_t, std::vector<std::string>>> always_in_force(
      std::string_view conversation_id) const override;
  RevokeAlwaysResult revoke_always(std::string_view conversation_id, std::string_view category,
                                   std::uint64_t task_serial) const override;

  // ---- device decisions ----
  boost::asio::awaitable<ToolVerdict> decide_tool_as_seen_always(
      PendingTool seen, DeviceDecision decision, DecidedBy decided_by,
      std::optional<DecisionId> decision_id) const override;
  static std::optional<EngineChoice> option_for(const PendingTool& tool, DeviceDecision decision);
  boost::asio::awaitable<ToolVerdict> allow_always(ai_agent::AgentInstance agent, PendingTool tool,
                                                   std::string category, EngineChoice choice,
                                                   DecidedBy decided_by) const;
  ToolResolution withdraw_taken(const PendingTool& tool, bool settle) const;

  // ---- confirmation routes ----
  boost::asio::awaitable<std::expected<std::vector<common::Confirmation>, ConversationError>>
  list_confirmations(std::string conversation_id, std::string user_id) const;
  boost::asio::awaitable<std::expected<void, ConversationError>> confirm(
      std::string conversation_id, std::string user_id, std::string call_id,
      api_types::confirmation::ConfirmRequest request) const;
  boost::asio::awaitable<std::expected<bool, ConversationError>> check_approval(
      std::string conversation_id, std::string user_id, std::string action,
      std::optional<std::string> command_type) const;

  // ---- sending (send.hpp) ----
  // The one-call send of the route, the scheduled jobs and the chat
  // channels: prepare_send, persist_send, start_turn_of, then the answer.
  // Fails only when the preparation or the store fails; once the row is
  // stored it answers, whether the turn started or not.
  boost::asio::awaitable<std::expected<api_types::conversation::SendMessageResponse, ConversationError>>
  send_message(std::string user_id, std::string conversation_id,
               api_types::conversation::SendMessageRequest request,
               std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const override;
  // send_message for a user message the conversation stores already, whose
  // turn ended without an answer (a run stopped under it): the same checks
  // and claim, the turn recorded running, and no row stored; the answer
  // names `message_id`, the stored message. A turn that kept what it wrote
  // or a tool call is continued from there (the agent is sent
  // cut_turn_continuation of `request`'s text and the kept rows), never run
  // again from its start; one that kept nothing starts on `request`.
  boost::asio::awaitable<std::expected<api_types::conversation::SendMessageResponse, ConversationError>>
  resend_stored(std::string user_id, std::string conversation_id, std::string message_id,
                api_types::conversation::SendMessageRequest request,
                std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const override;
  // send_message for a caller that answers before the turn starts (the
  // route): the send is checked and stored in one job (store_checked_send);
  // once the row is stored the answer is made at once, and the announcement,
  // the task options, the turn start and the acceptance line follow in a task
  // queued on the caller's executor, in the same order. A send whose options
  // cannot be built records its failure in that task, after the answer, as a
  // turn whose agent fails to start does.
  boost::asio::awaitable<std::expected<api_types::conversation::SendMessageResponse, ConversationError>>
  send_message_answer_first(std::string user_id, std::string conversation_id,
                            api_types::conversation::SendMessageRequest request,
                            std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;
  // Checks, in order: content not blank, the conversation the user's, not
  // team-owned, not of a retired agent kind, not held; then the turn id, the
  // claim and the user row. Writes nothing.
  boost::asio::awaitable<std::expected<PreparedSend, ConversationError>> prepare_send(
      std::string user_id, std::string conversation_id, std::string content, bool hidden,
      SendOrigin origin) const override;
  // prepare_send and store_send in one database job: the row and its hold
  // are read, checked in prepare_send's order, the turn claimed and the
  // persistence policy asked, and only then is the row written, so that a
  // refused send writes nothing, waits for no writer and keeps no claim. The
  // prepared send, and whether its row was stored; the caller owns the claim
  // either way, and logs it (log_turn_claimed of the runtime state).
  boost::asio::awaitable<std::expected<CheckedSend, ConversationError>> store_checked_send(
      std::string user_id, std::string conversation_id, std::string content, bool hidden) const;
  // Stores the user row and records the running turn in one transaction (a
  // taken id is drawn again, a bounded number of times), publishes Changed
  // and announces the row. False, with nothing stored, while a stop of the turn is pending.
  // Neither releases the claim nor starts the turn. (`prepared` must outlive
  // the call: await it at once.)
  boost::asio::awaitable<std::expected<bool, ConversationError>> persist_send(PreparedSend& prepared) const;
  // The two halves of persist_send: the store (true, or false with nothing
  // stored while a stop is pending), then the line, Changed and the
  // announcement of the stored row.
  boost::asio::awaitable<std::expected<bool, ConversationError>> store_send(PreparedSend& prepared) const;
  void announce_stored(const PreparedSend& prepared) const;
  // persist_send for a paired device: the row, the running turn and the
  // request's idempotency record in one transaction.
  boost::asio::awaitable<std::expected<SettleOutcome, ConversationError>> persist_send_settling(
      PreparedSend& prepared, db::TunnelIdemSettle settle) const override;
  // Gives up a prepared send: the claim is released at once; Changed is
  // published, or, when a stop was pending and `executor` is given, the
  // stopped turn is completed in a task of its own on it. Never waits.
  void discard_prepared(PreparedSend prepared,
                        std::optional<boost::asio::any_io_executor> executor) const override;
  // Completes a released turn that was stopped before its row was stored.
  static boost::asio::awaitable<void> end_stopped(ConversationService service, std::string conversation_id,
                                                  std::string turn_id, ReleaseReport report);
  boost::asio::awaitable<void> end_stopped_prepared(PreparedSend prepared) const;
  // Builds the task options (unless `built` holds them, read while the row
  // was stored) and hands the turn to the orchestrator: true. When the
  // options cannot be built: an error tip, the claim released, the turn ended
  // as failed, and false.
  boost::asio::awaitable<bool> start_turn_of(
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, PreparedSend prepared,
      api_types::conversation::SendMessageRequest request,
      std::optional<std::expected<ai_agent::BuildTaskOptions, ConversationError>> built = std::nullopt) const;
  // start_turn_of with the stored text alone (no files, no skills, not
  // hidden), for a paired device's send.
  boost::asio::awaitable<bool> start_prepared_turn(std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                                   PreparedSend prepared) const override;
  api_types::conversation::SendMessageResponse send_message_response(std::string_view conversation_id,
                                                                     std::string msg_id,
                                                                     std::string turn_id) const;
  // "message.userCreated" to the conversation owner's clients, then, unless
  // the row is hidden, MessageUpserted on the conversation event bus.
  void announce_user_message(const PreparedSend& prepared) const override;
  // The row the conversation's open live text segment is shown under.
  std::optional<db::MessageRow> live_message_row(std::string_view conversation_id) const override;

  // ---- turns ----
  // The last step of every turn, after its claim was released: clears the
  // live text, then (unless the conversation was being deleted at release)
  // records the end on the row and announces it. A stop pending at release
  // makes the outcome Cancelled. A caller that knows the conversation's
  // owner names it, which spares reading the row; `recorded` says an "ok"
  // end was already written with the reply's last segment, which then stands
  // unless the outcome is no longer Ok. Never fails; every problem is logged.
  boost::asio::awaitable<void> complete_released(
      std::string conversation_id, std::string turn_id, TurnOutcome outcome,
      std::optional<api_types::agent_error::AgentErrorOwnership> error_owner, ReleaseReport report,
      std::optional<std::string> owner_id = std::nullopt, bool recorded = false) const;
  // What the conversation is doing now, from memory only; never fails.
  api_types::conversation::ConversationRuntimeSummary runtime_summary_for(
      std::string_view conversation_id) const override;
  // Writes the turn id into the row's running_turn_id; a failure is logged.
  boost::asio::awaitable<void> record_running_turn(std::string conversation_id, std::string turn_id) const;
  // Marks (failed) or clears the authentication failure of the built-in
  // catalogue row of `backend`; only transitions are written. Never fails;
  // an empty backend does nothing.
  boost::asio::awaitable<void> record_agent_auth_outcome(std::string backend, bool failed) const;
  // Stores the workspace the agent resolved under "workspace" of the row's
  // extra when it is non-empty, differs from the requested one and the
  // conversation is active. An extra that is not a JSON object (or null) is
  // left as it is, with a warning.
  boost::asio::awaitable<std::expected<void, ConversationError>> maybe_persist_workspace(
      std::string conversation_id, std::string requested_workspace, std::string resolved_workspace) const;
  // After an ACP turn that ended on an error: stops and removes the agent
  // task so the next turn builds a fresh one; true when it did.
  boost::asio::awaitable<bool> evict_acp_task_after_terminal_error(
      std::string conversation_id, common::AgentType agent_type, RelayOutcome outcome,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;
  // After model-not-found: removes the current model from the ACP session's
  // stored runtime state. Other codes do nothing; failures are logged.
  boost::asio::awaitable<void> clear_persisted_acp_model_after_model_not_found(
      std::string conversation_id, std::optional<api_types::agent_error::AgentErrorCode> code) const;
  // After model-not-found: removes "current_model_id" from the row's extra
  // and announces the change. Other codes do nothing; failures are logged.
  boost::asio::awaitable<void> clear_conversation_model_seed_after_model_not_found(
      std::string conversation_id, std::optional<api_types::agent_error::AgentErrorCode> code) const;

  // ---- cancel, warm-up, team turns ----
  // Stops the named turn of `user_id`'s conversation: marks it cancelling,
  // asks its agent to stop and withdraws its pending approvals. Does not
  // wait for the turn to end. False when the turn is not the running one
  // (or ended meanwhile); without an agent task, whether the mark was set.
  // An ACP agent that has not drained 15 s after the cancel is killed.
  boost::asio::awaitable<std::expected<bool, ConversationError>> stop_turn(
      std::string user_id, std::string conversation_id, std::string turn_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const override;
  // stop_turn, then the runtime summary read after it.
  boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationRuntimeSummary, ConversationError>>
  cancel(std::string user_id, std::string conversation_id, std::string turn_id,
         std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const override;
  // Builds (or finds) the conversation's agent task before its first turn
  // and records a workspace the agent chose by itself. Takes no claim and
  // runs no turn.
  boost::asio::awaitable<std::expected<void, ConversationError>> warmup(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const override;
  // Runs one turn for an agent team in place and returns when it has ended
  // (claim released, end recorded). Errors only before the turn is claimed
  // (a store read that fails among them); Busy when another turn holds the
  // conversation. When the conversation's last turn was cut by a stop, its
  // input is sent as cut_turn_continuation of the content and what that
  // turn kept, so the cut turn is continued, never run again from its start.
  boost::asio::awaitable<std::expected<ConversationAgentTurnOutcome, ConversationError>> run_agent_turn(
      ConversationAgentTurnRequest request) const override;

  // ---- messages ----
  // A page of the messages of a conversation of `user_id` (NotFound for any
  // other), oldest first unless "order" is "DESC" or "desc"; in compact form
  // when "content_mode" is "compact". A "page_size" above
  // db::kMaxMessagePageSize is BadRequest "page_size must be at most 200". A
  // stored row that cannot be read fails the page with Internal.
  boost::asio::awaitable<
      std::expected<common::PaginatedResult<api_types::conversation::MessageResponse>, ConversationError>>
  list_messages(std::string user_id, std::string conversation_id,
                api_types::conversation::ListMessagesQuery query) const;
  // One message of a conversation of `user_id`, always in full;
  // MessageNotFound when the conversation has no such (listed) message.
  boost::asio::awaitable<std::expected<api_types::conversation::MessageResponse, ConversationError>>
  get_message(std::string user_id, std::string conversation_id, std::string message_id) const;
  // The messages of every conversation of `user_id` containing the keyword
  // (BadRequest when it is blank), newest first, with their conversations
  // unmasked. A "page_size" above db::kMaxMessagePageSize is BadRequest, as
  // for list_messages.
  boost::asio::awaitable<
      std::expected<common::PaginatedResult<api_types::conversation::MessageSearchItem>, ConversationError>>
  search_messages(std::string user_id, api_types::conversation::SearchMessagesQuery query) const;

  // ---- start-up ----
  // Closes assistant rows a previous run left streaming, ends the tool calls
  // it left running as failed and records its unfinished turns as failed.
  // Never fails; every error is logged. Its result: the conversations whose
  // turn it recorded as failed (the turns a stop or a crash cut).
  boost::asio::awaitable<std::vector<std::string>> recover_stale_runtime_state_on_startup() const;
  // The turns of `conversation_ids` (recover_stale_runtime_state_on_startup's
  // result) that a stop cut on the desktop's road, each continued once from
  // what it kept (resend_stored of its user message), never run again from
  // its start; a scheduled job's run and a turn of a conversation a job is
  // bound to alike. A chat's conversation is left to its chat's intake,
  // which continues it the same way and relays the answer; a team's to the
  // slot's next turn (run_agent_turn). Never fails; every error is logged.
  boost::asio::awaitable<void> continue_cut_turns(
      std::vector<std::string> conversation_ids,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;

  // ---- conversation queries and updates (queries.hpp) ----
  // A page of `user_id`'s conversations, newest first, with older extra
  // settings backfilled; a row whose extra cannot be read is left out. A
  // "limit" above kConversationPageCap is BadRequest.
  boost::asio::awaitable<std::expected<common::PaginatedResult<api_types::conversation::ConversationResponse>,
                                       ConversationError>>
  list(std::string user_id, api_types::conversation::ListConversationsQuery query) const;
  // One conversation of `user_id`, backfilled, with its runtime summary.
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationResponse, ConversationError>> get(
      std::string user_id, std::string conversation_id) const;
  // The user's other conversations whose "workspace" is the same text.
  boost::asio::awaitable<
      std::expected<std::vector<api_types::conversation::ConversationResponse>, ConversationError>>
  list_associated(std::string user_id, std::string conversation_id) const;
  // Renames, pins, changes the model of and merges settings into a
  // conversation of `user_id`; a real model change stops its agent task.
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationResponse, ConversationError>>
  update(std::string user_id, std::string conversation_id,
         api_types::conversation::UpdateConversationRequest request,
         std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;
  // The extra settings with the derived members an older row lacks added;
  // the addition is stored once, without moving updated_at. Never fails: a
  // store that fails is logged and the backfilled value returned anyway.
  // `auto_inject` is the skill resolver's auto-injected names, read once by
  // a caller that backfills many rows; absent, they are read here.
  boost::asio::awaitable<Json> backfill_extra(std::string conversation_id, Json extra,
                                              std::optional<std::vector<std::string>> auto_inject = {}) const;
  boost::asio::awaitable<std::vector<std::string>> auto_inject_skill_names() const;

  // ---- remote conversations (paired devices, remote.hpp) ----
  // Conversation id to (runtime summary, pending approval count).
  // From memory only, without awaiting: the approval registry read once for
  // all ids; a repeated id keeps its last entry.
  RuntimeSummaryMap runtime_summaries(const std::vector<std::string>& conversation_ids) const override;
  // The views of the rows, in their order; a repeated id gives one view, of
  // its first row. A failed repository read or hold lookup fails the call.
  boost::asio::awaitable<std::expected<std::vector<RemoteConversation>, ConversationError>>
  remote_conversations(std::vector<db::ConversationRow> rows) const override;
  // The view of one conversation of `user_id`; none for a missing one or
  // another user's. Remote visibility is the caller's test.
  boost::asio::awaitable<std::expected<std::optional<RemoteConversation>, ConversationError>> remote_get(
      std::string user_id, std::string conversation_id) const override;
  // One page of the user's remote-visible conversations after `cursor`;
  // a negative limit reads every row.
  boost::asio::awaitable<std::expected<RemoteConversationPage, ConversationError>> remote_list(
      std::string user_id, std::optional<db::RemoteConversationCursor> cursor,
      std::int32_t limit) const override;
  // The mode of a conversation without an agent task, from its stored
  // settings (and, for ACP, its session row); never fails.
  boost::asio::awaitable<RemoteMode> stored_mode(const db::ConversationRow& row) const override;
  // Works out a device's conversation in memory and claims its first turn;
  // writes and announces nothing.
  boost::asio::awaitable<std::expected<PreparedCreate, ConversationError>> prepare_remote_create(
      RemoteCreateInput input) const override;
  // The device's view of the prepared conversation.
  RemoteConversation remote_create_summary(const PreparedCreate& prepared) const override;
  // Writes the prepared conversation with the device's idempotency record
  // in one transaction, and announces it when written. (`prepared` must
  // outlive the call: await it at once.)
  boost::asio::awaitable<std::expected<RemoteCreateOutcome, ConversationError>> commit_remote_create_settling(
      const PreparedCreate& prepared, db::TunnelIdemSettle settle) const override;
  // "created" to the clients, then the first message, when there is one.
  void announce_remote_create(const PreparedCreate& prepared) const override;
  // Starts the first message's turn on this service's task manager; nothing
  // without a first message.
  boost::asio::awaitable<void> start_created_turn(PreparedCreate prepared) const override;

  // ---- conversation delete, reset and artifacts ----
  // Deletes `user_id`'s conversation for good: marks it deleting, runs the
  // delete hooks' first step in order (the agent task stopped, scheduled jobs
  // removed), withdraws its pending approvals, deletes the row (its messages,
  // artifacts, snapshot and holds go with it), runs the hooks' second step,
  // removes its remote skill links and its ACP session row, then announces
  // "conversation.listChanged" "deleted". NotFound for another user's.
  boost::asio::awaitable<std::expected<void, ConversationError>> delete_conversation(
      std::string user_id, std::string conversation_id) const override;
  // Empties `user_id`'s conversation: its messages and artifacts deleted,
  // status "pending", updated_at now; settings and session kept. Busy while a
  // turn holds the conversation (or it is being deleted); no turn can start
  // while the reset runs.
  boost::asio::awaitable<std::expected<void, ConversationError>> reset(std::string user_id,
                                                                       std::string conversation_id) const;
  // The stored artifacts and the legacy cron trigger messages of `user_id`'s
  // conversation, by created_at then id.
  boost::asio::awaitable<
      std::expected<std::vector<api_types::conversation::ConversationArtifactResponse>, ConversationError>>
  list_artifacts(std::string user_id, std::string conversation_id) const;
  // Sets a stored artifact's status and announces "conversation.artifact".
  // Cron confirmation cards and deletion records are refused (BadRequest).
  boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationArtifactResponse, ConversationError>>
  update_artifact(std::string user_id, std::string conversation_id, std::string artifact_id,
                  api_types::conversation::ConversationArtifactStatus status) const;

  // ---- agent operations ----
  // The operations on a conversation's live agent. None starts an agent:
  // without a live agent task they fail with ActiveAgentNotFound ("No active
  // agent for this conversation"). Given an `owner`, a conversation that is
  // not that user's answers as a missing one would (the same
  // ActiveAgentNotFound; NotFound for the workspace listing).

  // The mode in force and whether the agent opened a session.
  boost::asio::awaitable<std::expected<api_types::acp::AgentModeResponse, ConversationError>> get_mode(
      std::string conversation_id, std::optional<std::string> owner = std::nullopt) const;
  // Switches the session mode (ACP: asked of the agent, or desired until it
  // opens a session; the engine: its approval mode, kept under the extra
  // settings' "session_mode"); answers the mode read back afterwards.
  boost::asio::awaitable<std::expected<api_types::acp::AgentModeResponse, ConversationError>> set_mode(
      std::string conversation_id, std::string mode, std::optional<std::string> owner = std::nullopt) const;
  // The agent's models (a Claude agent without advertised models: CC
  // Switch's); none for the engine.
  boost::asio::awaitable<std::expected<std::optional<api_types::acp::ModelInfoPayload>, ConversationError>>
  get_model(std::string conversation_id, std::optional<std::string> owner = std::nullopt) const;
  // Switches an ACP agent's model; the model state the switch reported.
  boost::asio::awaitable<std::expected<api_types::acp::ModelInfoPayload, ConversationError>> set_model(
      std::string conversation_id, std::string model_id,
      std::optional<std::string> owner = std::nullopt) const;
  boost::asio::awaitable<
      std::expected<std::vector<api_types::agent_build_extra::SlashCommandItem>, ConversationError>>
  get_slash_commands(std::string conversation_id, std::optional<std::string> owner = std::nullopt) const;
  // The ACP agent's last context usage report; none before one or for the engine.
  boost::asio::awaitable<std::expected<std::optional<Json>, ConversationError>> get_usage(
      std::string conversation_id, std::optional<std::string> owner = std::nullopt) const;
  boost::asio::awaitable<std::expected<api_types::acp::SideQuestionResponse, ConversationError>>
  handle_side_question(std::string conversation_id, api_types::acp::SideQuestionRequest request,
                       std::optional<std::string> owner = std::nullopt) const;
  // One folder level of the conversation's workspace, directories first;
  // never leaves the workspace. At most kWorkspaceListCap entries.
  static constexpr std::size_t kWorkspaceListCap = 50'000;
  boost::asio::awaitable<std::expected<std::vector<api_types::acp::WorkspaceEntry>, ConversationError>>
  browse_workspace(std::string conversation_id, api_types::acp::WorkspaceBrowseQuery query,
                   std::optional<std::string> owner = std::nullopt) const;
  // Merges the patch's top-level keys into the stored extra settings without
  // moving updated_at. Stored text that is not JSON is refused (Internal) and
  // kept.
  boost::asio::awaitable<std::expected<void, ConversationError>> update_extra_keeping_time(
      std::string conversation_id, Json patch) const override;
  // The same merge, and updated_at set to the time the call started.
  boost::asio::awaitable<std::expected<void, ConversationError>> update_extra(std::string conversation_id,
                                                                              Json patch) const override;
  // Carry a runtime model or mode change into the conversation's assistant
  // snapshot row, then into its assistant's remembered choices (each only
  // where the assistant's default mode for it is "auto").
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_snapshot(
      std::string conversation_id, std::optional<std::string> model_id,
      std::optional<std::string> permission_value) const;
  boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_preferences(
      std::string conversation_id, std::optional<std::string> model_id,
      std::optional<std::string> mode_id) const;

 private:
  // The conversation when it exists and belongs to `user_id`, else NotFound.
  boost::asio::awaitable<std::expected<db::ConversationRow, ConversationError>> owned_conversation(
      std::string conversation_id, std::string user_id) const;

  // A send whose row is stored (with its task options when they were read
  // beside the store): what is left is its announcement and its turn start
  // (start.cpp).
  struct StoredSend;
  // A send that stored nothing because a stop was pending: the claim
  // released, the turn's end recorded, and the answer.
  boost::asio::awaitable<api_types::conversation::SendMessageResponse> answer_unstored(
      PreparedSend prepared) const;
  // announce_stored, start_turn_of, and the acceptance line when it started.
  static boost::asio::awaitable<void> start_stored(ConversationService service, StoredSend send);

  std::string work_dir_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<SkillResolver> skill_resolver_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::shared_ptr<const std::vector<std::shared_ptr<common::OnConversationDelete>>> delete_hooks_;
  std::shared_ptr<common::Late<LateDeleteHooks>> late_delete_hooks_;
  std::shared_ptr<common::Late<ICronService>> cron_service_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::shared_ptr<const db::IConversationRepository> conversation_repo_;
  std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata_repo_;
  std::shared_ptr<const db::IAcpSessionRepository> acp_session_repo_;
  std::shared_ptr<const db::IMcpServerRepository> mcp_server_repo_;
  std::shared_ptr<const db::IAssistantDefinitionRepository> assistant_definition_repo_;
  std::shared_ptr<const db::IAssistantOverlayRepository> assistant_state_repo_;
  std::shared_ptr<const db::IAssistantPreferenceRepository> assistant_preference_repo_;
  std::shared_ptr<extension::AssistantRuleDispatcher> assistant_dispatcher_;
  std::shared_ptr<const db::IMarketInstallRepository> market_install_repo_;
  std::shared_ptr<const std::function<std::string()>> conversation_ids_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<common::async::Clock> cancel_drain_clock_;
};

}  // namespace mirbex::conversation
