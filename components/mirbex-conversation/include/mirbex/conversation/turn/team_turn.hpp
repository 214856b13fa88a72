#pragma once
// The records of a turn run on behalf of an agent team
// (ConversationService::run_agent_turn).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "mirbex/api_types/conversation_runtime.hpp"

namespace mirbex::conversation {

struct ConversationAgentTurnRequest {
  std::string user_id;
  std::string conversation_id;
  // The turn's input for the agent; refused when blank.
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  // Awaited once the turn holds the conversation and is recorded running,
  // with (conversation id, turn id); empty for none.
  std::function<boost::asio::awaitable<void>(std::string, std::string)> on_turn_started;
};

struct ConversationAgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;
  // Taken after the turn ended.
  api_types::conversation::ConversationRuntimeSummary runtime;
  // The task options or the agent task could not be built, or the turn's
  // stream ended on an error.
  bool failed = false;
};

}  // namespace mirbex::conversation
