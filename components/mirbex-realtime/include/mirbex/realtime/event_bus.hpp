#pragma once
// The in-process event bus that services publish client events on.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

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

// EventBroadcaster over one broadcast channel. With no receiver (and no
// direct sink) the event is dropped and "broadcast failed: no active
// receivers" is logged (warn, with the event's name); a receiver that falls
// more than `capacity` behind loses the oldest events and is told how many,
// unless it subscribed lossless.
//
// A direct sink gets every event on the publisher's thread, before the
// channel's receivers do, so that it takes no hop through a reader task:
//   bus.set_direct_sink(std::make_shared<const DirectSink>(
//       [clients](const WebSocketMessage& m) { clients->broadcast_all(m); }));
// It must never wait (it runs inside every publish) and it sees the events of
// one publishing thread in their order; the bus holds one at a time.
class BroadcastEventBus final : public EventBroadcaster {
 public:
  using Receiver = common::async::Broadcast<api_types::WebSocketMessage>::Receiver;
  using DirectSink = std::function<void(const api_types::WebSocketMessage&)>;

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

  // Replaces the direct sink (nothing: none). A publish already running may
  // still call the one replaced.
  void set_direct_sink(std::shared_ptr<const DirectSink> sink);
  bool has_direct_sink() const { return direct_sink() != nullptr; }

 private:
  std::shared_ptr<const DirectSink> direct_sink() const;

  common::async::Broadcast<api_types::WebSocketMessage> channel_;
  mutable std::mutex sink_mutex_;
  std::shared_ptr<const DirectSink> sink_;
};

}  // namespace mirbex::realtime
