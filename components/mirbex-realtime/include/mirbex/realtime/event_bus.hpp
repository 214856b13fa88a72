#pragma once
// The in-process event bus that services publish client events on.

#include <cstddef>
#include <memory>

#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/async/broadcast.hpp"

namespace mirbex::realtime {

// Publishes an event to every connected WebSocket client. Fire-and-forget:
// the caller never learns whether anyone received it.
class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  virtual void broadcast(api_types::WebSocketMessage message) = 0;
};

// EventBroadcaster over one broadcast channel. With no receiver the event is
// dropped and "broadcast failed: no active receivers" is logged (warn, with
// the event's name); a receiver that falls more than `capacity` behind loses
// the oldest events and is told how many, unless it subscribed lossless.
class BroadcastEventBus final : public EventBroadcaster {
 public:
  using Receiver = common::async::Broadcast<api_types::WebSocketMessage>::Receiver;

  static constexpr std::size_t kDefaultCapacity = 256;

  explicit BroadcastEventBus(std::size_t capacity = kDefaultCapacity);

  void broadcast(api_types::WebSocketMessage message) override;
  // A receiver of every event published from now on.
  Receiver subscribe() const;
  // A receiver of every event published from now on that never lags: what it
  // has not read is held for it (the bridge to the WebSocket clients, which
  // never waits, so publishers never wait either).
  Receiver subscribe_lossless() const;
  std::size_t receiver_count() const;

 private:
  common::async::Broadcast<api_types::WebSocketMessage> channel_;
};

}  // namespace mirbex::realtime
