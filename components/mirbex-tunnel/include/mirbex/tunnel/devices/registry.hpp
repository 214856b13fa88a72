#pragma once
// The paired phones as the tunnel sees them: typed devices read from the
// device table, the roster declared to the relay, the verdict on a key
// offered in a channel handshake, push registrations (their tokens stored
// sealed under the data key), the lifecycle transitions, the rules of the
// hourly sweep, and the in-memory record of departures from the roster.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/devices/types.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel {

enum class DeviceState { Pending, Active, Revoked, Expired };
std::string_view device_state_text(DeviceState state);

enum class RemovedBy { User, Device };

struct Device {
  DeviceId id;
  Bytes32 public_key{};
  std::string name;
  std::string platform;
  std::string app_version;
  DeviceState state = DeviceState::Pending;
  bool in_roster = false;
  bool has_push = false;
  std::optional<RemovedBy> removed_by;
  std::optional<std::int64_t> removed_at;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_active_at;
  std::int64_t status_changed_at = 0;

  // Nothing for a row that cannot be read (unknown status, a removal mark
  // on a device that is not revoked or of an unknown kind, an id or key that
  // is not 32 bytes of base64url).
  static std::optional<Device> from_row(const db::TunnelDeviceRow& row);
  bool operator==(const Device&) const = default;
};

// Nothing, or InvalidInput with the reason.
std::expected<void, TunnelError> check_push(const PushRegistration& push);

struct Verdict {
  enum class Kind { Active, Unknown, Revoked, Expired, Busy };
  Kind kind = Kind::Busy;
  std::optional<Device> device;  // Active
};

enum class ForceRemoved { TakenOut, AlreadyOut };
enum class Revoked { Now, AlreadyOutOfUse };

class DeviceRegistry {
 public:
  template <class T>
  using Db = boost::asio::awaitable<std::expected<T, db::DbError>>;
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, TunnelError>>;
  using Clock = std::function<std::int64_t()>;

  // `data_key` seals the push tokens; `now_ms` stamps removals (common::now_ms
  // unless a test steps it).
  DeviceRegistry(std::shared_ptr<const db::ITunnelRepository> repo, common::DataKey data_key,
                 Clock now_ms = {});
  ~DeviceRegistry();

  // ---- reading ----
  Db<std::vector<std::pair<Device, db::TunnelDeviceRow>>> read_all() const;
  Db<std::vector<Device>> list() const;
  Db<std::vector<RosterEntry>> roster() const;
  Db<std::size_t> roster_len() const;
  Db<bool> has_retained() const;
  boost::asio::awaitable<Verdict> verdict(Bytes32 public_key) const;
  Result<std::optional<PushRegistration>> push_of(DeviceId id) const;
  Db<std::optional<std::string>> lang_of(DeviceId id) const;
  Db<std::vector<db::TunnelAuditRow>> audit_list(std::optional<std::int64_t> before_id,
                                                 std::uint32_t limit) const;

  // ---- writing ----
  Result<void> add_pending(Bytes32 public_key, std::string offered_name, std::string fallback_name,
                           std::string platform, std::string app_version);
  Db<bool> transition(DeviceId id, DeviceState from, DeviceState to) const;
  Db<bool> discard_pending(DeviceId id) const;
  Result<Revoked> revoke(DeviceId id) const;
  Db<bool> mark_notified(DeviceId id);
  Db<bool> forget(DeviceId id) const;
  Result<ForceRemoved> force_remove(DeviceId id);
  Db<bool> retire_from_roster(DeviceId id);
  Db<bool> evict_one_retained() const;
  // The hourly sweep's rules; `expired` hears of each device that expired.
  Db<bool> sweep_telling(std::int64_t now_ms, std::function<void(const DeviceId&)> expired);
  Result<void> set_push(DeviceId id, std::optional<PushRegistration> push);
  Db<bool> touch_with_lang(DeviceId id, std::optional<std::string> lang) const;
  Db<bool> rename(DeviceId id, std::string cleaned_name) const;
  Db<bool> remove_retired(DeviceId id) const;
  Db<std::uint64_t> retire_removed() const;
  Db<std::uint64_t> forget_all() const;

  // ---- departures (in memory) ----
  void departed(const DeviceId& id);
  std::uint64_t roster_epoch() const;
  std::optional<std::uint64_t> left_at_epoch(const DeviceId& id) const;

 private:
  // The roster of `rows`, with the push registration of each entry opened.
  std::vector<RosterEntry> roster_of(const std::vector<std::pair<Device, db::TunnelDeviceRow>>& rows) const;
  std::optional<PushRegistration> stored_push(const db::TunnelDeviceRow& row) const;

  std::shared_ptr<const db::ITunnelRepository> repo_;
  common::DataKey data_key_;
  Clock now_ms_;
  common::async::Mutex write_lock_;
  mutable std::mutex departures_mutex_;
  std::uint64_t epoch_ = 0;
  std::map<DeviceId, std::uint64_t> left_;
};

}  // namespace mirbex::tunnel
