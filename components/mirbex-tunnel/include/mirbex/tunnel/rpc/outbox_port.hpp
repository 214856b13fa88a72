#pragma once
// What the remote-call framework needs of a session channel's outbox: the
// non-waiting offers of refusals, the waiting reservations of job answers,
// the event lane and the revocation close. ChannelOutbox adapts the channel
// layer's outbox; tests give a recording one.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/tunnel/rpc/envelope.hpp"
#include "mirbex/tunnel/rpc/standing.hpp"

namespace mirbex::tunnel::rpc {

// A reserved place for one answer.
class OutboxSlot {
 public:
  virtual ~OutboxSlot() = default;
  // Queues `bytes`; the permits stay taken until the message leaves.
  virtual void send(std::string bytes, std::optional<Permit> permits) = 0;
};

class SessionOutbox {
 public:
  // The event lane's answers.
  enum class Offer : std::uint8_t { Queued, Full, Stopped, Closed };
  // Event classes: ordinary, gap notice, strict.
  enum class EventClass : std::uint8_t { Ordinary, Gap, Strict };

  static constexpr std::size_t kSmall = 512;

  virtual ~SessionOutbox() = default;
  // Never wait; false when the message was not queued (it is dropped).
  virtual bool try_send(std::string message) = 0;
  virtual bool try_send_small(std::string message) = 0;
  // Wait for room for a message of `length` bytes (at most kSmall for the
  // small lane); nothing once the outbox is closed.
  virtual boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve(std::size_t length) = 0;
  virtual boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve_small() = 0;
  virtual Offer offer_event(std::string frame, EventClass klass) = 0;
  // Send what is queued, then the revocation notice, then end the channel.
  virtual void close_revoked() = 0;
};

// Queued, Full, Stopped, Closed as the outbox answers; Rejected for a record
// that is not valid or whose frame would be over 65536 bytes.
enum class OfferOutcome : std::uint8_t { Queued, Full, Stopped, Closed, Rejected };

// Where a device session's event frames go: its outbox, while the device is
// active.
class EventSink {
 public:
  EventSink() = default;
  EventSink(std::shared_ptr<SessionOutbox> outbox, std::shared_ptr<Standing> standing)
      : outbox_(std::move(outbox)), standing_(std::move(standing)) {}

  OfferOutcome offer(const EventRecord& record, bool strict) const;
  // Its device is neither revoked nor forgetting itself.
  bool active() const { return standing_ && standing_->value().is_active(); }

 private:
  std::shared_ptr<SessionOutbox> outbox_;
  std::shared_ptr<Standing> standing_;
};

// The channel layer's outbox of a session channel.
class ChannelOutbox final : public SessionOutbox {
 public:
  explicit ChannelOutbox(Outbox outbox) : outbox_(std::move(outbox)) {}
  bool try_send(std::string message) override;
  bool try_send_small(std::string message) override;
  boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve(std::size_t length) override;
  boost::asio::awaitable<std::unique_ptr<OutboxSlot>> reserve_small() override;
  Offer offer_event(std::string frame, EventClass klass) override;
  void close_revoked() override;

 private:
  Outbox outbox_;
};

}  // namespace mirbex::tunnel::rpc
