#include "mirbex/ai_agent/manager/acp/catalog_forwarder.hpp"

#include "log.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/case_convert.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
using api_types::agent_discovery::AgentHandshake;
using protocol::events::AgentStreamEventType;

namespace {

Json snake_case_copy(const Json& value) {
  Json copy = value;
  common::normalize_keys_to_snake_case(copy);
  return copy;
}

}  // namespace

std::optional<AgentHandshake> catalog_partial_from_event(const AgentStreamEvent& event) {
  AgentHandshake partial;
  switch (event.type()) {
    case AgentStreamEventType::AcpModelInfo:
      partial.available_models = snake_case_copy(event.data<AgentStreamEventType::AcpModelInfo>());
      return partial;
    case AgentStreamEventType::AcpModeInfo:
      partial.available_modes = snake_case_copy(event.data<AgentStreamEventType::AcpModeInfo>());
      return partial;
    case AgentStreamEventType::AcpConfigOption:
      partial.config_options = snake_case_copy(event.data<AgentStreamEventType::AcpConfigOption>());
      return partial;
    case AgentStreamEventType::AvailableCommands: {
      Json commands = Json::array();
      for (const auto& command : event.data<AgentStreamEventType::AvailableCommands>().commands)
        commands.push_back(command);
      partial.available_commands = snake_case_copy(commands);
      return partial;
    }
    default:
      return std::nullopt;
  }
}

void CatalogForwarder::spawn(common::async::TaskGroup& tasks, std::string agent_id, EventReceiver stream,
                             std::shared_ptr<AcpCatalogPort> catalog) {
  tasks.spawn(run(std::move(agent_id), std::move(stream), std::move(catalog)), "acp-catalog-forwarder");
}

asio::awaitable<void> CatalogForwarder::run(std::string agent_id, EventReceiver stream,
                                            std::shared_ptr<AcpCatalogPort> catalog) {
  for (;;) {
    std::expected<AgentStreamEvent, common::async::RecvError> next;
    next = co_await stream.recv();
    if (!next) {
      if (next.error().is_lagged()) continue;
      break;
    }
    auto partial = catalog_partial_from_event(*next);
    if (partial && catalog) catalog->send_partial(agent_id, std::move(*partial));
  }
  common::log_event(*logger(), spdlog::level::debug, "CatalogForwarder exiting", {{"agent_id", agent_id}});
}

}  // namespace mirbex::ai_agent::manager::acp
