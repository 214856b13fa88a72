// AcpAgentManager: the session event tracker, which keeps the session's
// advertised and observed state as the agent announces it.
#include "agent_manager_parts.hpp"
#include "mirbex/ai_agent/protocol/translate.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace asio = boost::asio;
namespace ev = protocol::events;
using ev::AgentStreamEventType;

// ---- the session event tracker --------------------------------------------

asio::awaitable<void> AcpAgentManager::start_session_event_tracker(
    std::weak_ptr<AcpAgentManager> weak, protocol::Channel<Json>::Receiver notifications) {
  for (;;) {
    std::optional<Json> notification;
    notification = co_await notifications.recv();
    if (!notification) break;
    // The tracker does not keep the manager alive: the manager owns the
    // connection whose end closes this channel.
    auto manager = weak.lock();
    if (!manager) break;
    const std::vector<AgentStreamEvent> events =
        protocol::events::session_notification_to_events(*notification);
    for (const auto& event : events) {
      const auto type = event.type();
      if (!protocol::events::changes_session_state(type)) continue;
      std::optional<Json> data;
      if (type == AgentStreamEventType::AcpModelInfo)
        data = event.data<AgentStreamEventType::AcpModelInfo>();
      else if (type == AgentStreamEventType::AcpModeInfo)
        data = event.data<AgentStreamEventType::AcpModeInfo>();
      else if (type == AgentStreamEventType::AcpConfigOption)
        data = event.data<AgentStreamEventType::AcpConfigOption>();
      else if (type == AgentStreamEventType::AcpContextUsage)
        data = event.data<AgentStreamEventType::AcpContextUsage>();
      AsyncMutex::Guard guard;
      guard = co_await manager->session_lock_.lock();
      AcpSession& session = manager->session_;
      switch (type) {
        case AgentStreamEventType::AcpModelInfo:
          if (text_of(*data, "currentModelId") && data->contains("availableModels") &&
              (*data)["availableModels"].is_array())
            session.apply_advertised_models(std::move(*data));
          break;
        case AgentStreamEventType::AcpModeInfo:
          if (data->contains("availableModes") && (*data)["availableModes"].is_array() &&
              text_of(*data, "currentModeId"))
            session.apply_advertised_modes(std::move(*data));
          else if (auto current = text_of(*data, "currentModeId"))
            session.apply_observed_mode(*current);
          break;
        case AgentStreamEventType::AcpConfigOption:
          if (auto options = extract_config_options_from_value(*data))
            session.apply_advertised_config_options(std::move(*options));
          break;
        case AgentStreamEventType::AcpContextUsage:
          if (data->is_object() && data->contains("used") && data->contains("size"))
            session.apply_context_usage(*data);
          break;
        case AgentStreamEventType::AvailableCommands:
          session.apply_advertised_commands(
              Json(event.data<AgentStreamEventType::AvailableCommands>().commands));
          break;
        default:
          continue;
      }
      co_await manager->commit_session_changes(session);
    }
  }
}
}  // namespace mirbex::ai_agent::manager::acp
