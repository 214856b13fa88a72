#pragma once
// A device session's outbox for benchmarks that measure events only:
// answers are taken and dropped, each event frame goes to `on_event` and
// counts as queued.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/tunnel/rpc/outbox_port.hpp"

namespace mirbex::bench {

class EventOutbox : public tunnel::rpc::SessionOutbox {
 public:
  bool try_send(std::string) final { return true; }
  bool try_send_small(std::string) final { return true; }
  boost::asio::awaitable<std::unique_ptr<tunnel::rpc::OutboxSlot>> reserve(std::size_t) final {
    co_return nullptr;
  }
  boost::asio::awaitable<std::unique_ptr<tunnel::rpc::OutboxSlot>> reserve_small() final {
    co_return nullptr;
  }
  Offer offer_event(std::string frame, EventClass) final {
    on_event(std::move(frame));
    return Offer::Queued;
  }
  void close_revoked() final {}

 protected:
  virtual void on_event(std::string frame) = 0;
};

}  // namespace mirbex::bench
