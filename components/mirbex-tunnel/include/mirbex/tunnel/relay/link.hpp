#pragma once
// The relay link: one attempt dials, upgrades, proves the desktop's key
// (Noise IN, type-1 frames) and greets the relay; then a task of its own
// carries sealed control messages (type 2), channel data (type 3), pings and
// time limits until the link ends. Others reach it only through its
// RelayHandle (commands), its event queue and its one LinkClosed report.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/relay/dial.hpp"

namespace mirbex::tunnel {

struct LinkConfig {
  RelayHost relay;
  std::string version;
  std::string platform = "linux";
};

// The time limits of an attempt and of a running link, and the clock they
// run on (null: the steady clock; tests inject one that moves by hand).
struct LinkTimings {
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds upgrade{5'000};
  std::chrono::milliseconds version_close{10'000};
  std::chrono::milliseconds auth{10'000};
  std::chrono::milliseconds ping_after{25'000};
  std::chrono::milliseconds silence{60'000};
  std::shared_ptr<common::async::Clock> clock;
};

enum class UpgradeStatus { TooManyRequests, Unavailable, ClientError, ServerError, Other };

struct AttemptFailure {
  enum class Kind {
    Dial,
    DialTimeout,
    UpgradeRefused,
    UpgradeTimeout,
    Subprotocol,
    Upgrade,
    Version,
    AuthTimeout,
    Auth
  };
  Kind kind = Kind::Dial;
  DialFailure dial;                             // Dial
  UpgradeStatus status = UpgradeStatus::Other;  // UpgradeRefused

  bool operator==(const AttemptFailure& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::Dial) return dial == other.dial;
    if (kind == Kind::UpgradeRefused) return status == other.status;
    return true;
  }
};

struct FailedAttempt {
  AttemptFailure failure;
  LinkEnd end;
};

namespace link_event {
struct ChannelOpened {
  std::uint32_t channel = 0;
  DeviceId device;
  ChannelMode mode = ChannelMode::Session;
};
struct ChannelClosed {
  std::uint32_t channel = 0;
  ClosedReason reason = ClosedReason::Other;
};
struct Data {
  std::uint32_t channel = 0;
  std::vector<std::uint8_t> bytes;
};
struct PushTokenInvalid {
  DeviceId device;
};
}  // namespace link_event

using LinkEvent = std::variant<link_event::ChannelOpened, link_event::ChannelClosed, link_event::Data,
                               link_event::PushTokenInvalid>;

// The answer to a control request: the "ok" answer's other members.
using RequestOutcome = std::expected<Json, RequestError>;

namespace command {
struct Request {
  std::function<std::string(std::uint32_t rid)> build;  // the message text for its request id
  std::chrono::milliseconds limit{10'000};
  common::async::Oneshot<RequestOutcome>::Sender reply;
};
struct SendData {
  std::uint32_t channel = 0;
  std::vector<std::uint8_t> payload;
  common::async::Oneshot<std::expected<void, RequestError>>::Sender reply;
};
struct CloseChannel {
  std::uint32_t channel = 0;
  std::string reason;
};
struct Close {};
}  // namespace command

using Command = std::variant<command::Request, command::SendData, command::CloseChannel, command::Close>;

inline constexpr std::size_t kCommandQueue = 256;
inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::size_t kMaxPending = 256;

// The only way to the running link; copies share it. Once every copy is
// dropped the link closes itself (1000).
class RelayHandle {
 public:
  // `ended` is set by the link when it ends (none: closed() waits for nothing).
  explicit RelayHandle(common::async::Channel<Command>::Sender commands,
                       std::shared_ptr<common::async::Event> ended = nullptr)
      : commands_(std::move(commands)), ended_(std::move(ended)) {}

  // Offline when the link is gone.
  boost::asio::awaitable<RequestOutcome> request(std::function<std::string(std::uint32_t)> build,
                                                 std::chrono::milliseconds limit) const;
  // The same with a 10 s limit.
  boost::asio::awaitable<RequestOutcome> request(std::function<std::string(std::uint32_t)> build) const;
  // Queues a request (10 s) without waiting and ignores its answer; false
  // when the queue is full or the link gone.
  bool post(std::function<std::string(std::uint32_t)> build) const;
  // Waits for room; dropped when the link is gone.
  boost::asio::awaitable<void> close_channel(std::uint32_t channel, std::string reason) const;
  boost::asio::awaitable<std::expected<void, RequestError>> send_data(
      std::uint32_t channel, std::vector<std::uint8_t> payload) const;
  common::async::Channel<Command>::Sender::TrySend try_close_channel(std::uint32_t channel,
                                                                     std::string reason) const;
  common::async::Channel<Command>::Sender::TrySend try_close() const;
  // Completes once the link has ended.
  boost::asio::awaitable<void> closed() const;
  // Whether the link has ended (a handle without an end never has).
  bool ended() const noexcept { return ended_ != nullptr && ended_->is_set(); }

 private:
  mutable common::async::Channel<Command>::Sender commands_;
  std::shared_ptr<common::async::Event> ended_;
};

struct Linked {
  RelayHandle handle;
  common::async::Channel<LinkEvent>::Receiver events;
  HelloOk hello;
  common::async::Oneshot<LinkClosed>::Receiver closed;
};

// One attempt; a linked result runs on in `tasks`.
boost::asio::awaitable<std::expected<Linked, FailedAttempt>> connect_link(const RelayDialer& dialer,
                                                                          LinkConfig config,
                                                                          SharedIdentity identity,
                                                                          common::async::TaskGroup& tasks,
                                                                          LinkTimings timings = {});

// The display forms of a link's end and of a failed attempt (logs, status).
std::string_view link_end_name(const LinkEnd& end);
std::string attempt_failure_text(const AttemptFailure& failure);

// The byte 2 followed by the sealed control text.
std::vector<std::uint8_t> encode_ctl(std::span<const std::uint8_t> sealed);

}  // namespace mirbex::tunnel
