#pragma once
// The conversation service as each family of callers outside the
// conversation routes sees it: one small interface per family, all
// implemented by ConversationService (service.hpp), which is the only
// implementation. A caller holds the interface it needs and nothing more:
//
//   IConversationSending        chat channels and scheduled jobs: create a
//                               conversation, send to it, warm its agent up
//   IRemoteConversationQueries  remote control: what paired devices see
//   IRemoteConversationActions  remote control: what paired devices do
//                               (sends, creates, tool decisions, cancels)
//   ITeamConversations          agent teams: the life of a slot's
//                               conversation and its turns
//
// Example (a chat bridge handed the channel instance by the container):
//
//   std::shared_ptr<conversation::IConversationSending> conversations =
//       services.channel_conversation_service();
//   auto sent = co_await conversations->send_message(user_id, id, request, tasks);
//
// Every operation behaves exactly as the ConversationService operation of
// the same name documents; the interfaces add nothing. Handles are shared
// pointers to a service instance, so each caller sees the configuration
// (repositories, collaborators) of the instance it was given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::ai_agent {
class IWorkerTaskManager;
}
namespace mirbex::db {
struct TunnelIdemSettle;
struct RemoteConversationCursor;
}  // namespace mirbex::db

namespace mirbex::conversation {

// The steps of a send (send.hpp).
struct PreparedSend;
struct CheckedSend;
struct SendOrigin;
enum class SettleOutcome : std::uint8_t;
// A turn run for an agent team, and what it reports (turn/team_turn.hpp).
struct ConversationAgentTurnRequest;
struct ConversationAgentTurnOutcome;
// Paired devices' views and creates (remote.hpp).
struct RemoteConversation;
struct RemoteConversationPage;
struct RemoteMode;
struct RemoteCreateInput;
struct PreparedCreate;
enum class RemoteCreateOutcome : std::uint8_t;

// A paired device's answer to a pending tool.
enum class DeviceDecision : std::uint8_t { Allow, Deny, AllowAlways, DenyAlways };

// What became of a device decision.
struct ToolVerdict {
  enum class Kind : std::uint8_t { Settled, Missing, NoOption, Applied };
  Kind kind = Kind::Missing;
  std::optional<ToolResolution> resolution;                      // Settled
  std::optional<std::pair<std::string, std::uint64_t>> granted;  // Applied: (category, task serial)
  ToolOutcome outcome = ToolOutcome::Cancelled;                  // Applied
  bool always = false;                                           // Applied

  static ToolVerdict settled(ToolResolution r) {
    return {Kind::Settled, std::move(r), std::nullopt, {}, false};
  }
  static ToolVerdict missing() { return {Kind::Missing, std::nullopt, std::nullopt, {}, false}; }
  static ToolVerdict no_option() { return {Kind::NoOption, std::nullopt, std::nullopt, {}, false}; }
  static ToolVerdict applied(std::optional<std::pair<std::string, std::uint64_t>> granted,
                             ToolOutcome outcome, bool always) {
    return {Kind::Applied, std::nullopt, std::move(granted), outcome, always};
  }
  bool operator==(const ToolVerdict&) const = default;
};

// What taking an always rule back did: taken back (the category is asked
// for again), taken back while the approval mode still lets the category
// through, not in force at the agent, or still in force afterwards.
enum class RevokeAlwaysResult : std::uint8_t { Revoked, StillApproved, NotInForce, Unchanged };

// Conversation id to (runtime summary, pending approval count).
using RuntimeSummaryMap =
    std::map<std::string, std::pair<api_types::conversation::ConversationRuntimeSummary, std::uint64_t>,
             std::less<>>;

// Creating, sending and warming up, for the chat channels and the scheduled
// jobs.
class IConversationSending {
 public:
  virtual ~IConversationSending() = default;

  // The process-wide runtime state (whether a conversation's turn is claimed).
  virtual const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const = 0;
  virtual boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationResponse, ConversationError>>
  create(std::string user_id, api_types::conversation::CreateConversationRequest request) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> refuse_held_conversation(
      std::string conversation_id) const = 0;
  virtual boost::asio::awaitable<std::expected<ai_agent::BuildTaskOptions, ConversationError>>
  build_task_options_with_workspace_override(db::ConversationRow row,
                                             std::optional<std::string> workspace_override) const = 0;
  virtual boost::asio::awaitable<
      std::expected<api_types::conversation::SendMessageResponse, ConversationError>>
  send_message(std::string user_id, std::string conversation_id,
               api_types::conversation::SendMessageRequest request,
               std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> warmup(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  virtual boost::asio::awaitable<
      std::expected<api_types::conversation::SendMessageResponse, ConversationError>>
  resend_stored(std::string user_id, std::string conversation_id, std::string message_id,
                api_types::conversation::SendMessageRequest request,
                std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;

 protected:
  IConversationSending() = default;
  IConversationSending(const IConversationSending&) = default;
  IConversationSending& operator=(const IConversationSending&) = default;
};

// What paired devices see of conversations.
class IRemoteConversationQueries {
 public:
  virtual ~IRemoteConversationQueries() = default;

  virtual RuntimeSummaryMap runtime_summaries(const std::vector<std::string>& conversation_ids) const = 0;
  virtual api_types::conversation::ConversationRuntimeSummary runtime_summary_for(
      std::string_view conversation_id) const = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<RemoteConversation>, ConversationError>>
  remote_conversations(std::vector<db::ConversationRow> rows) const = 0;
  virtual boost::asio::awaitable<std::expected<std::optional<RemoteConversation>, ConversationError>>
  remote_get(std::string user_id, std::string conversation_id) const = 0;
  virtual boost::asio::awaitable<std::expected<RemoteConversationPage, ConversationError>> remote_list(
      std::string user_id, std::optional<db::RemoteConversationCursor> cursor, std::int32_t limit) const = 0;
  virtual boost::asio::awaitable<RemoteMode> stored_mode(const db::ConversationRow& row) const = 0;
  virtual std::optional<db::MessageRow> live_message_row(std::string_view conversation_id) const = 0;
  virtual std::vector<PendingTool> pending_tools(std::string_view conversation_id) const = 0;

 protected:
  IRemoteConversationQueries() = default;
  IRemoteConversationQueries(const IRemoteConversationQueries&) = default;
  IRemoteConversationQueries& operator=(const IRemoteConversationQueries&) = default;
};

// What paired devices do to conversations: the split send, the split create,
// tool decisions and cancels.
class IRemoteConversationActions {
 public:
  virtual ~IRemoteConversationActions() = default;

  virtual boost::asio::awaitable<std::expected<PreparedSend, ConversationError>> prepare_send(
      std::string user_id, std::string conversation_id, std::string content, bool hidden,
      SendOrigin origin) const = 0;
  // (`prepared` must outlive the call: await it at once.)
  virtual boost::asio::awaitable<std::expected<SettleOutcome, ConversationError>> persist_send_settling(
      PreparedSend& prepared, db::TunnelIdemSettle settle) const = 0;
  virtual void discard_prepared(PreparedSend prepared,
                                std::optional<boost::asio::any_io_executor> executor) const = 0;
  virtual boost::asio::awaitable<bool> start_prepared_turn(
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, PreparedSend prepared) const = 0;
  virtual boost::asio::awaitable<std::expected<PreparedCreate, ConversationError>> prepare_remote_create(
      RemoteCreateInput input) const = 0;
  virtual RemoteConversation remote_create_summary(const PreparedCreate& prepared) const = 0;
  // (`prepared` must outlive the call: await it at once.)
  virtual boost::asio::awaitable<std::expected<RemoteCreateOutcome, ConversationError>>
  commit_remote_create_settling(const PreparedCreate& prepared, db::TunnelIdemSettle settle) const = 0;
  virtual void announce_remote_create(const PreparedCreate& prepared) const = 0;
  virtual boost::asio::awaitable<void> start_created_turn(PreparedCreate prepared) const = 0;
  virtual boost::asio::awaitable<ToolVerdict> decide_tool_as_seen_always(
      PendingTool seen, DeviceDecision decision, DecidedBy decided_by,
      std::optional<DecisionId> decision_id) const = 0;
  // The running built-in engine agent's task serial and the categories it
  // runs without asking; none without one.
  virtual std::optional<std::pair<std::uint64_t, std::vector<std::string>>> always_in_force(
      std::string_view conversation_id) const = 0;
  virtual RevokeAlwaysResult revoke_always(std::string_view conversation_id, std::string_view category,
                                           std::uint64_t task_serial) const = 0;
  virtual boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationRuntimeSummary, ConversationError>>
  cancel(std::string user_id, std::string conversation_id, std::string turn_id,
         std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  // Only the named turn is stopped: a turn that ended meanwhile leaves a
  // newer one running.
  virtual boost::asio::awaitable<std::expected<bool, ConversationError>> stop_turn(
      std::string user_id, std::string conversation_id, std::string turn_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  // For a settling persist reported as failed that went through after all.
  virtual void announce_user_message(const PreparedSend& prepared) const = 0;

 protected:
  IRemoteConversationActions() = default;
  IRemoteConversationActions(const IRemoteConversationActions&) = default;
  IRemoteConversationActions& operator=(const IRemoteConversationActions&) = default;
};

// A conversation just created, and what its creation made beside its rows.
struct CreatedConversation {
  api_types::conversation::ConversationResponse conversation;
  // The temporary workspace folder the creation made for it; none when the
  // request named its workspace or the folder was there before.
  std::optional<std::filesystem::path> made_workspace;
};

// The life of an agent team's conversations: created, adopted (settings
// merged and announced), warmed up, their turns run and stopped, deleted,
// or taken back whole by the caller that has just created them.
class ITeamConversations {
 public:
  virtual ~ITeamConversations() = default;

  virtual boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationResponse, ConversationError>>
  create(std::string user_id, api_types::conversation::CreateConversationRequest request) const = 0;
  virtual boost::asio::awaitable<std::expected<CreatedConversation, ConversationError>> create_with_record(
      std::string user_id, api_types::conversation::CreateConversationRequest request) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> take_back_created(
      std::string user_id, std::string conversation_id,
      std::optional<std::filesystem::path> made_workspace) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> update_extra_keeping_time(
      std::string conversation_id, Json patch) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> update_extra(
      std::string conversation_id, Json patch) const = 0;
  virtual void broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                                      std::optional<common::ConversationSource> source,
                                      std::optional<std::string> owner_id) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> warmup(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  virtual boost::asio::awaitable<std::expected<ConversationAgentTurnOutcome, ConversationError>>
  run_agent_turn(ConversationAgentTurnRequest request) const = 0;
  virtual boost::asio::awaitable<std::expected<bool, ConversationError>> stop_turn(
      std::string user_id, std::string conversation_id, std::string turn_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const = 0;
  virtual boost::asio::awaitable<std::expected<void, ConversationError>> delete_conversation(
      std::string user_id, std::string conversation_id) const = 0;

 protected:
  ITeamConversations() = default;
  ITeamConversations(const ITeamConversations&) = default;
  ITeamConversations& operator=(const ITeamConversations&) = default;
};

}  // namespace mirbex::conversation
