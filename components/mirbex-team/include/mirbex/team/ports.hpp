#pragma once
// Ports the team core declares and the application implements.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "mirbex/team/error.hpp"

namespace mirbex::team {

// Stops one turn of one agent conversation.
class AgentTurnCancellationPort {
 public:
  virtual ~AgentTurnCancellationPort() = default;
  virtual boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) = 0;
};

}  // namespace mirbex::team
