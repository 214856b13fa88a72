#include "mirbex/realtime/event_bus.hpp"

#include "log.hpp"

namespace mirbex::realtime {

BroadcastEventBus::BroadcastEventBus(std::size_t capacity) : channel_(capacity) {}

void BroadcastEventBus::broadcast(api_types::WebSocketMessage message) {
  std::string name = message.name;
  if (channel_.send(std::move(message)) == 0) {
    logger()->warn("broadcast failed: no active receivers event_name={}", name);
  }
}

BroadcastEventBus::Receiver BroadcastEventBus::subscribe() const { return channel_.subscribe(); }

BroadcastEventBus::Receiver BroadcastEventBus::subscribe_lossless() const {
  return channel_.subscribe_lossless();
}

std::size_t BroadcastEventBus::receiver_count() const { return channel_.receiver_count(); }

}  // namespace mirbex::realtime
