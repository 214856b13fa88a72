#pragma once
// One team tool call: the tool chosen by its exact name, the arguments read
// into its input record, the lead-only rule of the spawn and shutdown tools,
// and the tool run against the running team. The outcome is a success text
// or an error text; the server sends both as a tool result.
//
//   auto outcome = co_await dispatch_tool("team_members", Json::object(), team_id,
//                                         caller_slot, TeammateRole::Lead, scheduler, service);
//
// The service is held weakly and locked for the length of one tool only;
// tools that need it and find it gone answer with a fixed error text.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team {
class TeammateManager;
class TeamSessionService;
}  // namespace mirbex::team

namespace mirbex::team::mcp {

// A success text, or an error text.
using ToolOutcome = std::expected<std::string, std::string>;

boost::asio::awaitable<ToolOutcome> dispatch_tool(std::string tool, Json arguments, std::string team_id,
                                                  std::string caller_slot_id, TeammateRole caller_role,
                                                  std::shared_ptr<TeammateManager> scheduler,
                                                  std::weak_ptr<TeamSessionService> service);

// A slot id given exactly, else the one agent whose lower-cased name equals
// the lower-cased target: "No agent matches '{target}'", "Multiple agents
// match '{target}'".
boost::asio::awaitable<ToolOutcome> resolve_agent_target(std::shared_ptr<TeammateManager> scheduler,
                                                         std::string target);

// The team_send_message tool: ordinary messages, and a teammate's answer to
// a shutdown request ("shutdown_approved", "shutdown_rejected: reason").
boost::asio::awaitable<ToolOutcome> exec_send_message(std::string team_id, std::string caller_slot_id,
                                                      Json arguments,
                                                      std::shared_ptr<TeammateManager> scheduler,
                                                      std::weak_ptr<TeamSessionService> service);

// The team_list_models tool: never an error (the fixed list when the
// catalogue cannot be read or the service is gone).
boost::asio::awaitable<std::string> exec_list_models(Json arguments,
                                                     std::weak_ptr<TeamSessionService> service);

}  // namespace mirbex::team::mcp
