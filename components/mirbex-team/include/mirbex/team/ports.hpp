#pragma once
// Ports the team core declares and the application implements.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/team/error.hpp"
#include "mirbex/team/team_run.hpp"

namespace mirbex::team {

// Stops one turn of one agent conversation.
class AgentTurnCancellationPort {
 public:
  virtual ~AgentTurnCancellationPort() = default;
  virtual boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) = 0;
};

// The team binding read from a conversation's extra settings: each key kept
// only when it holds a non-empty text. The conversation belongs to a team
// when `team_id` is present. Beside it, the conversation's id and owner, and
// whether it is relayed from a chat channel (its channel chat id is set).
struct TeamConversationBindingLookup {
  std::optional<std::string> team_id;  // "teamId"
  std::optional<std::string> slot_id;  // "slot_id"
  std::optional<std::string> role;     // "role"
  std::string conversation_id;
  std::string user_id;
  bool relayed_chat = false;

  bool operator==(const TeamConversationBindingLookup&) const = default;
};

// Which team a conversation belongs to.
class TeamConversationLookupPort {
 public:
  virtual ~TeamConversationLookupPort() = default;
  // None for an unknown conversation; the store's failure as its error.
  virtual boost::asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) = 0;
};

// What woke a slot's turn: its mailbox messages, in order.
struct AgentTurnSource {
  std::vector<std::string> mailbox_message_ids;
  std::size_t unread_count = 0;
};

// Called once when the conversation turn has started (claimed and recorded
// as running, before the agent works); the turn goes on only when the
// returned coroutine has ended.
using ChildStartCallback = std::function<boost::asio::awaitable<void>(ActiveChildTurn)>;

// One agent turn of one slot.
struct AgentTurnRequest {
  std::optional<std::string> team_run_id;
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::string user_id;  // the acting user: the team's owner
  std::string prompt;
  std::vector<std::string> files;
  AgentTurnSource source;
  std::optional<ChildStartCallback> on_child_started;  // only with a claimed reservation
  TeammateRole role = TeammateRole::Teammate;
};

enum class AgentTurnStatus : std::uint8_t { Completed, Failed, Skipped };
// "Completed", "Failed", "Skipped".
std::string_view debug_name(AgentTurnStatus status);

// A turn that ran to its end.
struct AgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;
  std::optional<api_types::conversation::ConversationRuntimeSummary> runtime;
  AgentTurnStatus status = AgentTurnStatus::Completed;
};

// Runs one agent turn; completes when the conversation turn has ended. A turn
// that ran and ended badly is an outcome with status Failed; a turn that
// could not run is an error. No time limit.
class AgentTurnExecutionPort {
 public:
  virtual ~AgentTurnExecutionPort() = default;
  virtual boost::asio::awaitable<std::expected<AgentTurnOutcome, AgentTurnExecutionError>> run_agent_turn(
      AgentTurnRequest request) = 0;
};

}  // namespace mirbex::team
