#pragma once
// The desktop's one pairing window: it opens a window (a fresh pairing
// secret, a QR text, the window announced to the relay for 120 s), closes it
// when it expires, when the relay link ends, when the user cancels or when a
// phone takes it, and keeps how the last pairing ended for the views.
//
//   auto pairing = Pairing::create(std::move(deps));
//   auto started = co_await pairing->start();          // the QR text to show
//   pairing->pair_channel_opened(relay, channel, device, identity, std::move(input));
//   auto check = co_await pairing->submit_code("123 456");
//   auto gate = co_await pairing->pause();             // no window opens while held
//
// The state sits under one plain lock held for short synchronous steps; the
// window gate is a fair asynchronous lock held across waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/relay/link.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {

// How a pairing ended.
struct PairingOutcome {
  enum class Kind : std::uint8_t {
    None,
    Accepted,
    Denied,
    CodeMismatch,
    TooManyDevices,
    RelayError,
    TimedOut,
    Expired,
    Interrupted,
    Cancelled,
  };
  Kind kind = Kind::None;
  std::optional<DeviceId> device;  // Accepted

  static PairingOutcome of(Kind kind) { return PairingOutcome{kind, std::nullopt}; }
  bool operator==(const PairingOutcome&) const = default;
};
// "accepted", "denied", "code_mismatch", ... ("" for None).
std::string_view pairing_outcome_text(const PairingOutcome& outcome);

// The reply to a typed code.
struct CodeCheck {
  enum class Kind : std::uint8_t { Accepted, Wrong, Exhausted };
  Kind kind = Kind::Accepted;
  std::uint8_t attempts_left = 0;  // Wrong: 1 or 2
  bool operator==(const CodeCheck&) const = default;
};

// What the desktop side hands the prompt of the phone that took the window.
namespace decision {
struct Code {
  std::string text;  // wiped when released
  common::async::Oneshot<std::expected<CodeCheck, TunnelError>>::Sender reply;
  Code() = default;
  Code(std::string typed, common::async::Oneshot<std::expected<CodeCheck, TunnelError>>::Sender r)
      : text(std::move(typed)), reply(std::move(r)) {}
  Code(Code&&) noexcept = default;
  Code& operator=(Code&&) noexcept = default;
  ~Code() { wipe_text(text); }
};
struct Deny {
  common::async::Oneshot<bool>::Sender reply;
};
struct Withdrawn {};
}  // namespace decision
using Decision = std::variant<decision::Code, decision::Deny, decision::Withdrawn>;
using DecisionSender = common::async::Channel<Decision>::Sender;
inline constexpr std::size_t kDecisionQueue = 4;

// A snapshot of the pairing state; the secret never leaves.
struct PairingPhase {
  enum class Kind : std::uint8_t { Closed, Open, AwaitingCode, Committing, Finished };
  Kind kind = Kind::Closed;
  std::int64_t expires_at = 0;  // Open
  // AwaitingCode
  std::string device_name;
  std::string platform;
  std::int64_t confirm_deadline = 0;
  std::uint8_t attempts_left = 0;
  // Finished
  std::int64_t at = 0;
  PairingOutcome outcome;
};

// What start returns: the QR text, wiped when released.
class PairingStart {
 public:
  PairingStart() = default;
  explicit PairingStart(std::string qr) : qr_(std::move(qr)) {}
  PairingStart(PairingStart&& other) noexcept : qr_(std::move(other.qr_)) { wipe_text(other.qr_); }
  PairingStart& operator=(PairingStart&& other) noexcept;
  PairingStart(const PairingStart&) = delete;
  PairingStart& operator=(const PairingStart&) = delete;
  ~PairingStart() { wipe_text(qr_); }
  const std::string& qr_text() const { return qr_; }

 private:
  std::string qr_;
};

// What the pairing needs of the relay link: the supervisor in the server
// (supervisor_pairing_link), a stand-in in tests.
class PairingLink {
 public:
  virtual ~PairingLink() = default;
  // Keeps the relay link up while it lives.
  virtual LinkHold hold() = 0;
  // The link once it is online, waiting at most `within`.
  virtual boost::asio::awaitable<std::optional<RelayHandle>> online(std::chrono::milliseconds within) = 0;
  // Declares the roster now.
  virtual boost::asio::awaitable<std::expected<void, RequestError>> sync_roster() = 0;
};
std::shared_ptr<PairingLink> supervisor_pairing_link(Supervisor supervisor);

struct PairingDeps {
  std::shared_ptr<PairingLink> link;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<const IdentityStore> identity;
  std::array<std::uint8_t, 4> relay_tag{};
  std::function<void()> on_change;  // may be empty
  // Takes a token of the handshake limiter shared with session channels
  // (empty: every handshake is admitted).
  std::function<bool()> admit_handshake;
  boost::asio::any_io_executor executor;
  std::shared_ptr<common::async::Clock> clock;  // null: the steady clock
  std::function<std::int64_t()> now_ms;         // empty: common::now_ms
};

// The time limit of the relay's answer to "pairing.open".
inline constexpr std::chrono::milliseconds kPairingOpenLimit{10'000};
inline constexpr std::uint32_t kPairingWindowSeconds = 120;

class Pairing : public std::enable_shared_from_this<Pairing> {
 public:
  static std::shared_ptr<Pairing> create(PairingDeps deps);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  boost::asio::awaitable<std::expected<PairingStart, TunnelError>> start();
  PairingPhase phase() const;
  void clear();
  std::expected<DecisionSender, TunnelError> decider() const;
  boost::asio::awaitable<std::expected<CodeCheck, TunnelError>> submit_code(std::string typed);
  boost::asio::awaitable<std::expected<void, TunnelError>> deny();
  // The new window number; nothing while a pairing is being committed.
  std::optional<std::uint64_t> withdraw(PairingOutcome outcome);
  boost::asio::awaitable<std::expected<common::async::Mutex::Guard, TunnelError>> pause();
  void finish(std::uint64_t window, PairingOutcome outcome);

  // Serves one pair channel the relay opened, to its end, in the pairing's
  // own tasks. Never waits.
  void pair_channel_opened(RelayHandle relay, std::uint32_t channel, DeviceId device, SharedIdentity identity,
                           common::async::Channel<ChannelInput>::Receiver input);

  // Ends every task of the pairing (windows' watchers, pair channels).
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds within);

  struct Inner;
  struct Access;

 private:
  explicit Pairing(PairingDeps deps);
  friend struct Access;

  PairingDeps deps_;
  mutable std::mutex mutex_;
  std::unique_ptr<Inner> inner_;
  common::async::Mutex gate_;
  std::shared_ptr<common::async::WaitSet> ended_;
  common::async::TaskGroup tasks_;
};

}  // namespace mirbex::tunnel
