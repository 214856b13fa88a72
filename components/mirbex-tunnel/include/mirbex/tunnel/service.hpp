#pragma once
// Remote control as the rest of the backend reaches it: the one object of
// the process over the relay link, the device registry and the desktop
// identity. The container builds it; the tunnel module starts it with the
// workspaces phones may use and the remote interface; the graceful shutdown
// stops it.
//
//   auto tunnel = TunnelService::create(std::move(config), repo, events, executor);
//   auto methods = remote::methods({sessions, approvals, tunnel->streams(), batch2});
//   co_await tunnel->start({allow_list, std::move(parts)});   // the methods over its streams;
//                                                             // runs only with a relay address and a key
//   auto snapshot = co_await tunnel->snapshot();
//   co_await tunnel->shutdown();
//
// Without a usable relay address or management key the service still reads
// and writes the stored devices and audit trail; start does nothing and the
// state tells why remote control is unavailable.

#include <atomic>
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
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/channel/sink.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"
#include "mirbex/tunnel/proto/host.hpp"
#include "mirbex/tunnel/relay/backoff.hpp"
#include "mirbex/tunnel/relay/dial.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/revoke.hpp"
#include "mirbex/tunnel/routes/devices.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/secret.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::tunnel {

class ChannelManager;
class InFlight;
namespace rpc {
class Dispatcher;
}

// What the application starts remote control with, once: the allow-list of
// the workspaces phones may use (none: the methods over them are withheld)
// and its remote interface (none: phones reach the tunnel's own methods
// only). Its leftover port is kept with it.
struct TunnelStart {
  std::shared_ptr<const WorkspaceAllowList> workspaces;
  std::optional<rpc::RemoteParts> remote;
};

// The version told when the configured one is not a version number.
inline constexpr std::string_view kBuildVersion = "0.1.49";
// The platform told to the relay.
inline constexpr std::string_view kPlatform = "linux";

struct TunnelConfig {
  std::string version;
  std::optional<std::string> relay_host;
  std::optional<AdminToken> admin_token;
  common::DataKey data_key{};
};

// Tells the desktop clients that the remote-control state changed:
// "tunnel.stateChanged" with {"revision": n}; they read the state again.
class StateNotifier {
 public:
  explicit StateNotifier(std::shared_ptr<realtime::EventBroadcaster> events);

  // A new revision, broadcast at once.
  void now();
  // A broadcast soon: the pacing loop sends at most one a second.
  void soon();
  std::uint64_t revision() const { return revision_.load(); }
  // The pacing loop: wait for `soon`, broadcast, rest a second; forever.
  boost::asio::awaitable<void> pace();

 private:
  std::shared_ptr<realtime::EventBroadcaster> events_;
  std::atomic<std::uint64_t> revision_;
  common::async::Notify wake_;
};

// The copy of the name of the only item whose key begins with `prefix`.
std::optional<std::string> name_by_prefix(const std::vector<std::pair<std::string, std::string>>& items,
                                          std::string_view prefix);

// Whether remote control can be offered at all.
using Availability = std::variant<RelayHost, Unconfigured>;

struct TunnelSnapshot {
  RosterState roster;
  PairingPhase pairing;
  LinkStatus link = LinkStatus::of(LinkStatus::Kind::Off);
  std::string desktop_name;
  std::string instance;
  std::uint64_t revision = 0;
  std::uint32_t device_count = 0;
  std::uint32_t roster_count = 0;
  bool enabled = false;
  std::optional<DesktopId> desktop_id;
  bool key_unreadable = false;
  std::optional<Unconfigured> unavailable;  // none: available
};

// One audit record and the name of the device found for it.
struct AuditEntry {
  db::TunnelAuditRow row;
  std::optional<std::string> device_name;
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  bool has_more = false;
};

// ---- reset ----
struct ResetDone {
  std::uint64_t revoked = 0;
  std::uint64_t unconfirmed = 0;
  bool relay_cleared = false;
  bool new_key = false;
  bool old_link_released = true;
};

enum class ResetStep { Revoke, RemoveDevices, NewKey };
std::string_view reset_step_text(ResetStep step);

struct ResetHalfWay {
  ResetStep step = ResetStep::Revoke;
  TunnelError error = TunnelError::internal();
  std::uint64_t revoked = 0;
  std::uint64_t unconfirmed = 0;
  std::uint64_t not_revoked = 0;
};

// Tunnel: before anything changed, or the task ended without an answer.
using ResetFailed = std::variant<TunnelError, ResetHalfWay>;

// How the relay link, the pairing window and the channels are reached
// during a reset; none before start.
struct ResetLink {
  std::shared_ptr<Pairing> pairing;
  Supervisor supervisor;
  std::shared_ptr<ChannelManager> channels;
};

// The time limits of a reset's waits.
struct ResetLimits {
  std::chrono::milliseconds online{10'000};
  std::chrono::milliseconds roster{10'000};
  std::chrono::milliseconds old_link{15'000};
  std::chrono::milliseconds acknowledgements{6'000};
};

struct ResetDeps {
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<const IdentityStore> identity;
  std::shared_ptr<Revoker> revoker;
  std::optional<ResetLink> link;
  ResetLimits limits;
};

namespace reset {
boost::asio::awaitable<std::expected<ResetDone, ResetFailed>> reset_remote_control(ResetDeps deps);
// Declares the emptied roster; whether the relay accepted it in time.
boost::asio::awaitable<bool> tell_the_relay(ResetDeps deps);
}  // namespace reset

// What a test puts in place of the production dialer and jitter.
struct DialOverride {
  std::shared_ptr<const RelayDialer> dialer;
  std::shared_ptr<Jitter> jitter;
};

struct ServiceOptions {
  std::optional<DialOverride> dial;
  ResetLimits reset_limits;
  // Times the revoker's, the channels' and the pairing's waits (null: the
  // steady clock).
  std::shared_ptr<common::async::Clock> clock;
};

// How a revoke-and-remove ended: the device was told and left the roster
// on its own acknowledgement, or it was taken out without being told.
enum class RevokeAndRemove : std::uint8_t { Notified, Removed };
std::string_view revoke_and_remove_text(RevokeAndRemove outcome);

// The desktop user's answer to a phone waiting for its code.
inline constexpr std::size_t kMaxTypedCode = 64;

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  // Background work (the link, the channels, the revoker's follow-ups)
  // runs on `executor`.
  static std::shared_ptr<TunnelService> create(TunnelConfig config,
                                               std::shared_ptr<const db::ITunnelRepository> repo,
                                               std::shared_ptr<realtime::EventBroadcaster> events,
                                               boost::asio::any_io_executor executor);
  static std::shared_ptr<TunnelService> build(TunnelConfig config,
                                              std::shared_ptr<const db::ITunnelRepository> repo,
                                              std::shared_ptr<realtime::EventBroadcaster> events,
                                              boost::asio::any_io_executor executor, ServiceOptions options);
  ~TunnelService();

  // ---- what start was handed ----
  std::shared_ptr<const WorkspaceAllowList> workspaces() const { return workspaces_->get(); }
  const std::shared_ptr<WorkspaceCell>& workspace_cell() const { return workspaces_; }
  // The per-device event streams, made with the service, so that the remote
  // methods can be built over them before start; start greets on them,
  // installs their push notices and sweeps them.
  const std::shared_ptr<remote::DeviceStreams>& streams() const { return streams_; }
  // What phones left behind, over the streams' grants and turns and the
  // leftover port that start was handed.
  const std::shared_ptr<RemoteLeftovers>& leftovers() const { return leftovers_; }

  // ---- life ----
  // Takes the allow-list and the remote interface of the first start that
  // carries them (a later one is dropped, logged), even when remote control
  // is not available; sets remote control up once, when it is.
  boost::asio::awaitable<void> start(TunnelStart with = {});
  bool is_running() const;
  // Stops the link (2 s grace) and the service's tasks, and waits at most
  // `grace` for the management operations under way.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // ---- what the routes read ----
  const std::optional<AdminToken>& admin_token() const { return admin_token_; }
  const std::shared_ptr<const db::ITunnelRepository>& repo() const { return repo_; }
  const std::shared_ptr<common::async::WriteGate>& writes() const { return writes_; }
  const Availability& relay() const { return relay_; }
  const std::string& version() const { return version_; }
  const std::string& instance() const { return instance_; }
  const std::shared_ptr<StateNotifier>& notifier() const { return notifier_; }
  const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }
  const std::shared_ptr<const IdentityStore>& identity() const { return identity_; }
  const std::shared_ptr<Revoker>& revoker() const { return revoker_; }
  const std::shared_ptr<rpc::DeviceAllowances>& allowances() const { return allowances_; }
  // The running supervisor, once start set remote control up.
  std::optional<Supervisor> supervisor() const;
  // The pairing window and the channels, once start set remote control up.
  std::shared_ptr<Pairing> pairing() const;
  std::shared_ptr<ChannelManager> channels() const;
  std::shared_ptr<rpc::Dispatcher> dispatcher() const;

  // ---- operations ----
  boost::asio::awaitable<std::expected<TunnelSnapshot, TunnelError>> snapshot() const;
  boost::asio::awaitable<std::expected<std::vector<DeviceView>, TunnelError>> devices() const;
  boost::asio::awaitable<std::expected<DeviceView, TunnelError>> device(DeviceId id) const;
  boost::asio::awaitable<std::expected<void, TunnelError>> enable(std::optional<std::string> name);
  boost::asio::awaitable<std::expected<void, TunnelError>> disable();
  boost::asio::awaitable<std::expected<ResetDone, ResetFailed>> reset();
  boost::asio::awaitable<std::expected<AuditPage, TunnelError>> audit(std::optional<std::int64_t> before,
                                                                      std::uint32_t limit) const;
  boost::asio::awaitable<std::expected<void, TunnelError>> rename_device(DeviceId id, std::string name);

  // ---- revocation and removal ----
  // An active device revoked (its channels told); one revoked or expired
  // already is left as it is.
  boost::asio::awaitable<std::expected<void, TunnelError>> revoke_device(DeviceId id);
  // Every active device revoked and every pending one discarded, while no
  // pairing window can open.
  boost::asio::awaitable<std::expected<RevokedAll, TunnelError>> revoke_all_devices();
  // A revoked or expired device taken out of the roster before it was told.
  boost::asio::awaitable<std::expected<ForceRemoved, TunnelError>> force_remove_device(DeviceId id);
  // Revokes, gives the device 6 s to acknowledge, and removes it anyway
  // when it did not; one removal per device at a time.
  boost::asio::awaitable<std::expected<RevokeAndRemove, TunnelError>> revoke_and_remove_device(DeviceId id);
  // Forgets the row of a retired device (revoked or expired, out of the roster).
  boost::asio::awaitable<std::expected<void, TunnelError>> delete_device(DeviceId id);

  // ---- pairing administration ----
  boost::asio::awaitable<std::expected<PairingStart, TunnelError>> start_pairing();
  void cancel_pairing();
  boost::asio::awaitable<std::expected<CodeCheck, TunnelError>> confirm_pairing(std::string code);
  boost::asio::awaitable<std::expected<void, TunnelError>> deny_pairing();
  void clear_pairing();
  // Asks the supervisor to declare the roster again (nothing before start).
  boost::asio::awaitable<std::expected<void, TunnelError>> retry_roster();

  struct Running;

  TunnelService(TunnelConfig config, std::shared_ptr<const db::ITunnelRepository> repo,
                std::shared_ptr<realtime::EventBroadcaster> events, boost::asio::any_io_executor executor,
                ServiceOptions options);

 private:
  ResetDeps reset_deps() const;
  std::shared_ptr<Running> running() const;
  boost::asio::awaitable<std::expected<ForceRemoved, TunnelError>> force(DeviceId id);
  boost::asio::awaitable<std::expected<RevokeAndRemove, TunnelError>> carry_out(DeviceId id);
  boost::asio::awaitable<void> declare_removal();

  Availability relay_;
  std::optional<AdminToken> admin_token_;
  std::string version_;
  std::shared_ptr<const db::ITunnelRepository> repo_;
  std::shared_ptr<const IdentityStore> identity_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<StateNotifier> notifier_;
  std::string instance_;
  ServiceOptions options_;
  boost::asio::any_io_executor executor_;
  // The service's background work: the revoker's, the channels', the link's.
  std::shared_ptr<common::async::TaskGroup> tasks_;
  // The roster and the channels, which start makes after the revoker.
  std::shared_ptr<common::Late<RevokerLink>> revoker_link_ = std::make_shared<common::Late<RevokerLink>>();
  std::shared_ptr<Revoker> revoker_;
  std::shared_ptr<rpc::DeviceAllowances> allowances_;
  std::shared_ptr<InFlight> in_flight_;
  // The push driver of the device streams, kept once the link is set up.
  std::shared_ptr<common::Late<remote::PushDriver>> push_driver_ =
      std::make_shared<common::Late<remote::PushDriver>>();
  std::shared_ptr<remote::DeviceStreams> streams_;
  // The leftover port of the first start's remote interface.
  std::shared_ptr<common::Late<remote::LeftoverPort>> leftover_port_ =
      std::make_shared<common::Late<remote::LeftoverPort>>();
  std::shared_ptr<RemoteLeftovers> leftovers_;
  std::atomic<bool> handed_{false};  // a start took its record
  mutable std::mutex running_mutex_;
  std::shared_ptr<Running> running_;  // guarded by running_mutex_; set once
  std::shared_ptr<common::async::Mutex> op_lock_ = std::make_shared<common::async::Mutex>();
  std::shared_ptr<WorkspaceCell> workspaces_ = std::make_shared<WorkspaceCell>();
  std::shared_ptr<common::async::WriteGate> writes_ = std::make_shared<common::async::WriteGate>();
  std::atomic<bool> started_{false};
};

}  // namespace mirbex::tunnel
