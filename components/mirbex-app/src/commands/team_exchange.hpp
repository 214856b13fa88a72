#pragma once
// One forwarded team tool call over a loopback connection of its own to the
// team endpoint: connect (kTeamConnectLimit), "initialize" with the slot's
// token and id (its answer is read and dropped), the "tools/call", then the
// answer (kTeamAnswerLimit each). The connection is closed on every path.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "commands/cmd_team_stdio.hpp"

namespace mirbex::app {

boost::asio::awaitable<TeamAnswer> exchange_team_call(std::uint16_t port, std::string token,
                                                      std::string slot_id, std::string tool, Json arguments);

}  // namespace mirbex::app
