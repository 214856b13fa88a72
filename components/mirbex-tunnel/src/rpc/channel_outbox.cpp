/*
 * Lets the RPC layer send text through the tunnel's outbox, which takes byte vectors. Messages are
 * copied byte for byte, and reserved slots, event classes and offer results are translated between
 * the two sets of types.
 */
#include "mirbex/tunnel/rpc/outbox_port.hpp"

namespace mirbex::tunnel::rpc {

namespace {

std::vector<std::uint8_t> frame_bytes(std::string text) { return {text.begin(), text.end()}; }

// Good for one message: send moves the tunnel's slot out, so a second call would work on a
// moved-from slot.
class ChannelSlot final : public OutboxSlot {
 public:
  explicit ChannelSlot(tunnel::OutboxSlot slot) : slot_(std::move(slot)) {}
  void send(std::string bytes, std::optional<Permit> permits) override {
    std::move(slot_).send(frame_bytes(std::move(bytes)), std::move(permits));
  }

 private:
  tunnel::OutboxSlot slot_;
};

}  // namespace

bool ChannelOutbox::try_send(std::string message) { return outbox_.try_send(frame_bytes(std::move(message))); }

bool ChannelOutbox::try_send_small(std::string message) {
  return outbox_.try_send_small(frame_bytes(std::move(message)));
}

// Gives a null pointer when the outbox hands out no slot, so callers must test the result. The
// length can be the size of the text, since the conversion keeps the byte count.
boost::asio::awaitable<std::unique_ptr<OutboxSlot>> ChannelOutbox::reserve(std::size_t length) {
  std::optional<tunnel::OutboxSlot> slot;
  slot = co_await outbox_.reserve(length);
  std::unique_ptr<OutboxSlot> out;
  if (slot) out = std::make_unique<ChannelSlot>(std::move(*slot));
  co_return out;
}

boost::asio::awaitable<std::unique_ptr<OutboxSlot>> ChannelOutbox::reserve_small() {
  std::optional<tunnel::OutboxSlot> slot;
  slot = co_await outbox_.reserve_small();
  std::unique_ptr<OutboxSlot> out;
  if (slot) out = std::make_unique<ChannelSlot>(std::move(*slot));
  co_return out;
}

// Strict events become MustSend, and a class that is neither Gap nor Strict goes out as Ordinary.
SessionOutbox::Offer ChannelOutbox::offer_event(std::string frame, EventClass klass) {
  const tunnel::EventClass cls = klass == EventClass::Gap      ? tunnel::EventClass::Gap
                                 : klass == EventClass::Strict ? tunnel::EventClass::MustSend
                                                               : tunnel::EventClass::Ordinary;
  switch (outbox_.offer_event(frame_bytes(std::move(frame)), cls)) {
    case Offered::Queued:
      return Offer::Queued;
    case Offered::Dropped:
      return Offer::Full;
    case Offered::Ending:
      return Offer::Stopped;
    case Offered::Closed:
      return Offer::Closed;
  }
  // Reached only by a value outside the listed ones, which is treated as a closed channel.
  return Offer::Closed;
}

void ChannelOutbox::close_revoked() { outbox_.close_revoked(); }

}  // namespace mirbex::tunnel::rpc
