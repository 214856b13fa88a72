#pragma once
// The turn orchestrator: carries one accepted user message through to a
// recorded turn end. Message sending claims the turn, stores the user row and
// mints the turn id, then hands everything to spawn_user_turn, which starts
// run_user_turn as a task of the runtime state's turn group and returns at
// once. Whatever happens in the turn, it ends in one place: the claim is
// released and ConversationService::complete_released records and announces
// the end.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::conversation {

// Everything one user turn needs; the turn task owns it.
struct TurnStartInput {
  db::ConversationRow row;
  ai_agent::BuildTaskOptions task_options;
  std::string user_id;
  api_types::conversation::SendMessageRequest request;
  // The "workspace" the conversation's extra held when the options were
  // built; empty when it held none.
  std::string workspace;
  std::string turn_id;
  TurnClaim claim;
};

// Who a turn's error belongs to, by its code; a turn error without a code
// counts as unknown upstream.
api_types::agent_error::AgentErrorOwnership turn_error_ownership(
    std::optional<api_types::agent_error::AgentErrorCode> code);

// The short code text of an agent-layer error's kind ("BAD_REQUEST",
// "TIMEOUT", ...; an ACP process error is "BAD_GATEWAY").
std::string_view agent_error_code_text(const ai_agent::AgentError& error);

// How long a turn waits for its agent task to be built before it gives up
// and ends with the error of an agent that failed to start; the
// conversation's half-built slot is then removed, so the next turn builds
// afresh. A build may include the first download of the managed Node.js
// runtime besides the agent's start, handshake and session opening, hence
// five minutes.
inline constexpr std::chrono::milliseconds kAgentBuildLimit{std::chrono::minutes(5)};

class ConversationTurnOrchestrator {
 public:
  ConversationTurnOrchestrator(ConversationService service,
                               std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager)
      : service_(std::move(service)), task_manager_(std::move(task_manager)) {}

  // The build time limit of this orchestrator's turns (kAgentBuildLimit by default).
  ConversationTurnOrchestrator with_build_limit(std::chrono::milliseconds limit) && {
    build_limit_ = limit;
    return std::move(*this);
  }

  // Starts run_user_turn in the turns' task group of the runtime state
  // (ConversationRuntimeStateService::turn_tasks) and returns without
  // waiting for it.
  static boost::asio::awaitable<void> spawn_user_turn(ConversationTurnOrchestrator orchestrator,
                                                      TurnStartInput input);
  // Runs the turn to its recorded end. True when the turn failed (the agent
  // task could not be built, a resolved workspace could not be stored, or a
  // send ended on a terminal error); false otherwise, a cancelled turn
  // included.
  static boost::asio::awaitable<bool> run_user_turn(ConversationTurnOrchestrator orchestrator,
                                                    TurnStartInput input);

  const ConversationService& service() const { return service_; }
  const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager() const { return task_manager_; }

 private:
  ConversationService service_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::chrono::milliseconds build_limit_ = kAgentBuildLimit;
};

}  // namespace mirbex::conversation
