#pragma once
// The dispatcher: one RPC session per established session channel of a
// paired device. A session reads each message as a request, holds it to the
// session's rules (revocation, 262,144 bytes, hello first within 60 seconds,
// 20 requests a second with a burst of 40, 16 calls in flight, known methods,
// the method's interface version, the idempotency key) and the device's
// (4 sessions, 64 calls under way), answers a broken rule or ends the
// session, and hands each admitted request to a job of its own: the method
// runs under a 30-second limit, its key is claimed, replayed or settled, one
// audit record is written and exactly one answer goes to the outbox.
//
//   auto dispatcher = Dispatcher::watched(executor, table, hooks, watch);
//   auto session = dispatcher->open(channel, device, outbox);   // per channel
//   if (auto reason = session->on_message(bytes)) end_channel(*reason);
//   session->on_end();                                           // then drop it
//
//   dispatcher->close_sections();                                // shutdown
//   co_await dispatcher->sections()->drain_within(limit);
//   co_await dispatcher->flush_audit();

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/tunnel/rpc/audit.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "mirbex/tunnel/rpc/sightings.hpp"
#include "mirbex/tunnel/rpc/standing.hpp"

namespace mirbex::tunnel::rpc {

struct Hooks {
  std::shared_ptr<Audit> audit = std::make_shared<LogAudit>();
  std::shared_ptr<IdempotencyStore> idempotency = std::make_shared<NoIdempotency>();
};

// Told when a session ends and when a device is revoked (the device streams).
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
  virtual void session_ended(DeviceId device, SessionKey key, std::uint32_t channel, Sightings sightings) = 0;
  virtual void device_revoked(DeviceId device) = 0;
};

// The stored device record of a channel, as far as a session needs it.
struct DeviceRecord {
  DeviceId id;
  bool active = false;
};

// What serves one session channel.
class RpcConversation {
 public:
  virtual ~RpcConversation() = default;
  // A close reason ends the channel.
  virtual std::optional<std::string> on_message(std::string_view message) = 0;
  virtual void on_end() = 0;
  virtual void on_revoked() = 0;
};

struct DispatcherOptions {
  // Paces the hello limit, the rate and the calls' time limit.
  std::shared_ptr<common::async::Clock> clock;
  std::chrono::steady_clock::duration call_limit = std::chrono::seconds(30);
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static constexpr std::size_t kMaxMessage = 262'144;
  static constexpr std::size_t kMaxAnswer = 1'048'576;
  static constexpr std::size_t kMaxInFlight = 16;

  static std::shared_ptr<Dispatcher> watched(boost::asio::any_io_executor executor,
                                             std::shared_ptr<const MethodTable> methods, Hooks hooks,
                                             std::shared_ptr<SessionWatch> watch,
                                             DispatcherOptions options = {});

  // A session, or a refusal that ends the channel at its first message.
  std::unique_ptr<RpcConversation> open(const ChannelInfo& channel, const DeviceRecord& device,
                                        std::shared_ptr<SessionOutbox> outbox);
  void device_revoked(const DeviceId& device);
  // No commit section begins after this.
  void close_sections();
  boost::asio::awaitable<void> flush_audit();

  const std::shared_ptr<Tally>& sections() const { return sections_; }
  const std::shared_ptr<Devices>& devices() const { return devices_; }
  const Hooks& hooks() const { return hooks_; }

  Dispatcher(boost::asio::any_io_executor executor, std::shared_ptr<const MethodTable> methods, Hooks hooks,
             std::shared_ptr<SessionWatch> watch, DispatcherOptions options);

 private:
  friend class DispatchSession;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const MethodTable> methods_;
  Hooks hooks_;
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
  std::shared_ptr<Tally> sections_ = std::make_shared<Tally>();
  std::shared_ptr<SessionWatch> watch_;
  DispatcherOptions options_;
};

namespace overdue {
// Logs that a call ran out of time: a warning with the count at most once a
// minute per method, debug lines in between.
void report(std::string_view method, std::uint32_t channel, const DeviceId& device,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
}  // namespace overdue

}  // namespace mirbex::tunnel::rpc
