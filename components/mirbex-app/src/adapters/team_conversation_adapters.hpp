#pragma once
// The application's side of the team ports, over the conversation store,
// the conversation service and the event bus. So far: the store of projected
// team messages, the provisioning of slot conversations, and the slots'
// agent turns.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/ports.hpp"
#include "mirbex/team/provisioning.hpp"

namespace mirbex::db {
class IAcpSessionRepository;
}
namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::app {

class TeamConversationAdapters final : public team::TeamProjectionMessageStore,
                                       public team::TeamConversationLookupPort {
 public:
  TeamConversationAdapters(std::shared_ptr<const db::IConversationRepository> conversations,
                           std::shared_ptr<realtime::EventBroadcaster> events);

  // 8 lower-case hexadecimal characters.
  std::string mint_message_id() override;
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) override;
  // Inserts the row, then publishes "message.stream" with the whole row and
  // "replace" true; nothing is published when the insert fails. A failed
  // insert is an InvalidRequest carrying the store's text.
  boost::asio::awaitable<team::TeamResult<void>> insert_projected_message(
      const db::MessageRow& row, std::optional<std::string> owner_id) override;
  // The same, unless the conversation holds the message already (one step of
  // the store): then that row, nothing published.
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string> owner_id) override;
  // "teamId", "slot_id" and "role" of the stored extra settings (extra that
  // is not a JSON object gives a lookup without them). Any caller may ask,
  // and a conversation of no team is answered too, without the three: the
  // caller decides what that means.
  boost::asio::awaitable<team::TeamResult<std::optional<team::TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) override;

 private:
  std::shared_ptr<const db::IConversationRepository> conversations_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
};

// Slot conversations through the conversation service. Conversation errors
// come back as InvalidRequest ("conversation not found: {id}" for a missing
// one, the service's text for the rest), except a refusal, which stays
// Forbidden, and the two workspace errors, which keep their kind and path.
// A creation's other errors read "failed to create conversation: {text}".
class TeamConversationProvisioning final : public team::TeamConversationProvisioningPort {
 public:
  // `acp_sessions`: where an ACP agent's chosen mode is kept (none: nothing
  // to clear).
  TeamConversationProvisioning(std::shared_ptr<const conversation::ITeamConversations> service,
                               std::shared_ptr<const db::IConversationRepository> conversations,
                               std::shared_ptr<const db::IAcpSessionRepository> acp_sessions = nullptr);

  boost::asio::awaitable<team::TeamResult<team::SlotConversation>> create_team_conversation(
      team::TeamConversationCreateRequest request) override;
  // Only the caller's own conversation is adopted: another user's fails as a
  // missing one does. Clients hear "conversation.listChanged" ("updated").
  boost::asio::awaitable<team::TeamResult<void>> adopt_team_conversation(
      team::TeamConversationAdoptRequest request) override;
  boost::asio::awaitable<team::TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                      Json patch) override;
  // A store failure: InvalidRequest "Internal error: Failed to clear runtime
  // mode: {error}".
  boost::asio::awaitable<team::TeamResult<void>> clear_acp_runtime_mode(std::string conversation_id) override;
  boost::asio::awaitable<team::TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) override;
  boost::asio::awaitable<team::TeamResult<void>> delete_team_conversation(
      std::string user_id, std::string conversation_id) override;
  // Over the conversation service's take_back_created: the conversation
  // deleted, then the folder its creation made removed, unless that folder
  // is not the conversation's own temporary workspace.
  boost::asio::awaitable<team::TeamResult<void>> take_back_team_conversation(
      std::string user_id, std::string conversation_id, std::optional<std::string> made_workspace) override;
  boost::asio::awaitable<team::TeamResult<std::vector<team::TeamBoundConversation>>>
  list_team_bound_conversations(std::optional<std::string> team_id) override;
  boost::asio::awaitable<team::TeamResult<bool>> conversation_holds_messages(
      std::string conversation_id) override;
  boost::asio::awaitable<team::TeamResult<bool>> turn_was_cut(std::string conversation_id) override;

 private:
  std::shared_ptr<const conversation::ITeamConversations> service_;
  std::shared_ptr<const db::IConversationRepository> conversations_;
  std::shared_ptr<const db::IAcpSessionRepository> acp_sessions_;
};

// A slot's agent turn as a conversation turn, and its cancel. The conversation
// service's busy error becomes Skipped with the refusal's text ("conversation
// c1 is already running"), every other error Failed with the error's text
// ("Conversation not found: c1"); a turn that ran is an outcome (Failed when
// the conversation reported its failure). No time limit.
//
// Each conversation turn runs on a task of the adapter's own group. A caller
// cancelled while it waits (a slot loop stopped mid-turn) ends at once; the
// turn is then stopped as a cancel stops it (once it has started), so its
// agent does not work on unattended and the turn ends cancelled with its
// records closed.
class TeamConversationTurns final : public team::AgentTurnExecutionPort,
                                    public team::AgentTurnCancellationPort {
 public:
  TeamConversationTurns(std::shared_ptr<const conversation::ITeamConversations> service,
                        std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                        boost::asio::any_io_executor executor);
  ~TeamConversationTurns() override;

  boost::asio::awaitable<std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError>> run_agent_turn(
      team::AgentTurnRequest request) override;
  boost::asio::awaitable<std::expected<void, team::AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) override;

  // Cancels the turns still running and waits at most `limit`; the names of
  // the tasks still running then.
  boost::asio::awaitable<std::vector<std::string>> shutdown(std::chrono::steady_clock::duration limit);
  // Turn tasks (and stops of abandoned turns) that have not ended.
  std::size_t running() const;

 private:
  std::shared_ptr<const conversation::ITeamConversations> service_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::unique_ptr<common::async::TaskGroup> tasks_;
};

}  // namespace mirbex::app
