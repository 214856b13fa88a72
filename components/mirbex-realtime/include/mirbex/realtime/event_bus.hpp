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
// channel's receivers do, so that it takes no hop through a reader task. Like
// a receiver, it is attached for as long as its attachment lives:
//   auto attached = bus.attach_direct_sink(std::make_shared<const DirectSink>(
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

  struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const DirectSink> sink;  // guarded by mutex
  };
  // Takes the sink away when it is destroyed, unless another attachment
  // replaced it since; harmless once the bus is gone.
  class DirectSinkAttachment {
   public:
    DirectSinkAttachment() = default;
    DirectSinkAttachment(std::weak_ptr<SinkSlot> slot, std::shared_ptr<const DirectSink> sink)
        : slot_(std::move(slot)), sink_(std::move(sink)) {}
    DirectSinkAttachment(DirectSinkAttachment&&) = default;
    DirectSinkAttachment& operator=(DirectSinkAttachment&&) = delete;
    DirectSinkAttachment(const DirectSinkAttachment&) = delete;
    DirectSinkAttachment& operator=(const DirectSinkAttachment&) = delete;
    ~DirectSinkAttachment();

   private:
    std::weak_ptr<SinkSlot> slot_;
    std::shared_ptr<const DirectSink> sink_;
  };

  // Makes `sink` the direct sink, replacing the one before, until the
  // attachment is destroyed. A publish already running may still call the
  // one replaced or taken away.
  [[nodiscard]] DirectSinkAttachment attach_direct_sink(std::shared_ptr<const DirectSink> sink);
  bool has_direct_sink() const { return direct_sink() != nullptr; }

 private:
  std::shared_ptr<const DirectSink> direct_sink() const;

  common::async::Broadcast<api_types::WebSocketMessage> channel_;
  std::shared_ptr<SinkSlot> sink_slot_ = std::make_shared<SinkSlot>();
};

}  // namespace mirbex::realtime
