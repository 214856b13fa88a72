#pragma once
// The catalogue forwarder: one task per ACP agent that watches the agent's
// event stream and turns its mode, model, config-option and command
// announcements into partial handshake updates of the agent catalogue, so
// the catalogue shows what the running agent last said of itself.
//
//   CatalogForwarder::spawn(manager_tasks, agent.id, manager->subscribe(), catalog);
//
// Posting never waits (the catalogue drops an update when its channel is
// full); events the subscription lagged behind are lost for good. The task
// ends when the stream closes, or when its group (the agent manager's) is
// cancelled at the manager's end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::ai_agent::manager::acp {

// The partial handshake an event carries (exactly one member set, its keys
// in snake case), or none when the event says nothing of the catalogue.
std::optional<api_types::agent_discovery::AgentHandshake> catalog_partial_from_event(
    const AgentStreamEvent& event);

class CatalogForwarder {
 public:
  // Starts the forwarding task in `tasks` (its agent manager's group).
  static void spawn(common::async::TaskGroup& tasks, std::string agent_id, EventReceiver stream,
                    std::shared_ptr<AcpCatalogPort> catalog);
  // The task itself: forwards until the stream closes.
  static boost::asio::awaitable<void> run(std::string agent_id, EventReceiver stream,
                                          std::shared_ptr<AcpCatalogPort> catalog);
};

}  // namespace mirbex::ai_agent::manager::acp
