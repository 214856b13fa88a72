/*
 * Hands each message to an optional direct sink on the calling thread, then to the channel's
 * subscribers; a mutex guards the sink slot shared with attachments.
 */
#include "mirbex/realtime/event_bus.hpp"

#include "log.hpp"

namespace mirbex::realtime {

BroadcastEventBus::BroadcastEventBus(std::size_t capacity) : channel_(capacity) {}

void BroadcastEventBus::broadcast(api_types::WebSocketMessage message) {
  // The copied pointer keeps the sink alive through the call, even if it is detached meanwhile.
  const auto sink = direct_sink();
  if (sink) (*sink)(message);
  // Copied before the send moves the message away; the warning still needs it.
  std::string name = message.name;
  if (channel_.send(std::move(message)) == 0 && !sink) {
    logger()->warn("broadcast failed: no active receivers event_name={}", name);
  }
}

BroadcastEventBus::DirectSinkAttachment BroadcastEventBus::attach_direct_sink(
    std::shared_ptr<const DirectSink> sink) {
  {
    std::lock_guard lock(sink_slot_->mutex);
    sink_slot_->sink = sink;
  }
  return DirectSinkAttachment(sink_slot_, std::move(sink));
}

BroadcastEventBus::DirectSinkAttachment::~DirectSinkAttachment() {
  const auto slot = slot_.lock();
  if (!slot || !sink_) return;
  std::lock_guard lock(slot->mutex);
  // If sink B has replaced A, ending A's attachment leaves B in place.
  if (slot->sink == sink_) slot->sink = nullptr;
}

std::shared_ptr<const BroadcastEventBus::DirectSink> BroadcastEventBus::direct_sink() const {
  std::lock_guard lock(sink_slot_->mutex);
  return sink_slot_->sink;
}

BroadcastEventBus::Receiver BroadcastEventBus::subscribe() const { return channel_.subscribe(); }

BroadcastEventBus::Receiver BroadcastEventBus::subscribe_lossless() const {
  return channel_.subscribe_lossless();
}

std::size_t BroadcastEventBus::receiver_count() const { return channel_.receiver_count(); }

}  // namespace mirbex::realtime
