// The management operations of the remote-control service: enable,
// disable, reset, the audit page and a device's new name.

#include <utility>

#include "log.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/service.hpp"
#include "service_running.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

// Both refusals come before the lock, so an unconfigured relay or an overlong name is answered
// without waiting for another operation and with nothing changed. After that the identity is
// enabled first and the name stored second; a failure to enable returns before the name is
// touched.
asio::awaitable<std::expected<void, TunnelError>> TunnelService::enable(std::optional<std::string> name) {
  if (const auto* reason = std::get_if<Unconfigured>(&relay_))
    co_return std::unexpected(TunnelError::unavailable(*reason));
  if (name && !clean_name(*name))
    co_return std::unexpected(TunnelError::invalid_input("the desktop name is too long"));
  // The local copy of the lock is declared before the guard, so the guard is destroyed first and
  // releases a mutex that this frame still refers to. disable, reset and revoke_all_devices take
  // the same lock, so none of them runs between the steps here.
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<SharedIdentity, TunnelError> enabled;
  enabled = co_await identity_->enable();
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  // A default-built expected<void> holds success, so a call without a name returns success from
  // the last line. With a name, the result of storing it is what the caller gets.
  std::expected<void, TunnelError> named;
  if (name) named = co_await identity_->set_desktop_name(std::move(*name));
  // The endpoint is enabled even when the name could not be stored: the
  // supervisor and the clients hear of it either way.
  if (auto r = running()) r->supervisor.wake();
  notifier_->now();
  co_return named;
}

// The disabled flag is stored before the running parts hear of it. If storing fails, the method
// returns at once, and an open pairing goes on as before.
asio::awaitable<std::expected<void, TunnelError>> TunnelService::disable() {
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<bool, db::DbError> stored;
  stored = co_await repo_->set_endpoint_enabled(false);
  if (!stored) co_return std::unexpected(TunnelError::storage(std::move(stored.error())));
  // Without a running service the stored flag is all there is to change. Otherwise the pairing is
  // withdrawn as Cancelled before the supervisor is woken, and the result of withdraw is dropped
  // because disabling succeeds whether or not there was one to withdraw.
  if (auto r = running()) {
    static_cast<void>(r->pairing->withdraw(PairingOutcome::of(PairingOutcome::Kind::Cancelled)));
    r->supervisor.wake();
  }
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

// Collects what the reset needs into one value. The link part is filled in only while the service
// runs; otherwise it stays as ResetDeps builds it, and the reset has no pairing, supervisor or
// channels to work with.
ResetDeps TunnelService::reset_deps() const {
  ResetDeps deps;
  deps.registry = registry_;
  deps.identity = identity_;
  deps.revoker = revoker_;
  if (auto r = running()) deps.link = ResetLink{r->pairing, r->supervisor, r->channels};
  deps.limits = options_.reset_limits;
  return deps;
}

// The operation lock is held for the whole reset, and the dependencies are gathered after it is
// taken, so they reflect the state at that moment. Clients are notified on failure too, as a reset
// that stopped part way may already have changed something.
asio::awaitable<std::expected<ResetDone, ResetFailed>> TunnelService::reset() {
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<ResetDone, ResetFailed> outcome = std::unexpected(ResetFailed(TunnelError::no_answer()));
  outcome = co_await reset::reset_remote_control(reset_deps());
  notifier_->now();
  co_return outcome;
}

// Reads one page of audit rows, then the device list, and joins the two in memory. An error in
// either read fails the whole page; a page without names is not returned in its place.
asio::awaitable<std::expected<AuditPage, TunnelError>> TunnelService::audit(
    std::optional<std::int64_t> before, std::uint32_t limit) const {
  std::expected<std::vector<db::TunnelAuditRow>, db::DbError> rows;
  // One row more than asked for shows whether another page follows. With a limit of 50, 51 rows
  // are requested: if 51 come back, has_more is true and the last is cut off; if 50 or fewer come
  // back, has_more is false and nothing is cut.
  rows = co_await registry_->audit_list(before, limit + 1);
  if (!rows) co_return std::unexpected(TunnelError::storage(std::move(rows.error())));
  AuditPage page;
  page.has_more = rows->size() > limit;
  if (page.has_more) rows->resize(limit);
  std::expected<std::vector<Device>, db::DbError> listed;
  listed = co_await registry_->list();
  if (!listed) co_return std::unexpected(TunnelError::storage(std::move(listed.error())));
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(listed->size());
  // Pending devices are left out, so an audit entry cannot take its name from a device that has
  // not finished pairing.
  for (const Device& d : *listed)
    if (d.state != DeviceState::Pending) names.emplace_back(d.id.text(), d.name);
  page.entries.reserve(rows->size());
  for (auto& row : *rows) {
    // The name must be looked up before the row is moved into the entry, because the lookup reads
    // row.device_ref.
    auto found = name_by_prefix(names, row.device_ref);
    page.entries.push_back(AuditEntry{std::move(row), std::move(found)});
  }
  co_return page;
}

// The device is looked up before the name is judged, so an unknown id is reported as such even
// when the name is bad too. What gets stored is the cleaned name, not the typed one.
asio::awaitable<std::expected<void, TunnelError>> TunnelService::rename_device(DeviceId id,
                                                                               std::string name) {
  std::expected<DeviceView, TunnelError> found;
  found = co_await device(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto cleaned = clean_name(name);
  if (!cleaned) co_return std::unexpected(TunnelError::invalid_input("the device name is too long"));
  if (cleaned->empty()) co_return std::unexpected(TunnelError::invalid_input("the device name is empty"));
  std::expected<bool, db::DbError> changed;
  changed = co_await registry_->rename(id, std::move(*cleaned));
  if (!changed) co_return std::unexpected(TunnelError::storage(std::move(changed.error())));
  // The lookup above found the device, but it can disappear before the rename runs. A rename that
  // changed nothing is therefore answered as device not found, and clients are not notified.
  if (!*changed) co_return std::unexpected(TunnelError::device_not_found());
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

// ---- pairing administration ----

asio::awaitable<std::expected<PairingStart, TunnelError>> TunnelService::start_pairing() {
  // An unconfigured relay and a missing pairing window get different errors: the first carries the
  // stored reason, the second is reported as the relay being offline.
  if (const auto* reason = std::get_if<Unconfigured>(&relay_))
    co_return std::unexpected(TunnelError::unavailable(*reason));
  auto window = pairing();
  if (!window) co_return std::unexpected(TunnelError::relay_refused("offline"));
  std::expected<PairingStart, TunnelError> started = std::unexpected(TunnelError::no_answer());
  started = co_await window->start();
  co_return started;
}

// Does nothing when there is no pairing window, so it may be called at any time and more than
// once.
void TunnelService::cancel_pairing() {
  if (auto window = pairing())
    static_cast<void>(window->withdraw(PairingOutcome::of(PairingOutcome::Kind::Cancelled)));
}

asio::awaitable<std::expected<CodeCheck, TunnelError>> TunnelService::confirm_pairing(std::string code) {
  auto window = pairing();
  if (!window) co_return std::unexpected(TunnelError::no_pairing());
  // A code too long to be one is passed on empty: it can only be wrong.
  if (code.size() > kMaxTypedCode) {
    // The text is wiped before clear, since clear only sets the length to zero and would leave the
    // typed characters in the buffer.
    wipe_text(code);
    code.clear();
  }
  std::expected<CodeCheck, TunnelError> checked = std::unexpected(TunnelError::no_answer());
  checked = co_await window->submit_code(std::move(code));
  // The known-device case is recognised by its kind together with its exact text. Whoever changes
  // that message where it is produced must change it here as well, or callers get the general
  // InvalidInput error instead of device_known.
  if (!checked && checked.error().kind() == TunnelError::Kind::InvalidInput &&
      checked.error().text() == "this device key is already known")
    co_return std::unexpected(TunnelError::device_known());
  co_return checked;
}

asio::awaitable<std::expected<void, TunnelError>> TunnelService::deny_pairing() {
  auto window = pairing();
  if (!window) co_return std::unexpected(TunnelError::no_pairing());
  std::expected<void, TunnelError> denied = std::unexpected(TunnelError::no_answer());
  denied = co_await window->deny();
  co_return denied;
}

void TunnelService::clear_pairing() {
  if (auto window = pairing()) window->clear();
}

// Without a supervisor there is no link to retry on, and the call answers success. Otherwise the
// roster length is read first, because the supervisor must be told whether the roster is empty: a
// length of 0 passes true, a length of 3 passes false.
asio::awaitable<std::expected<void, TunnelError>> TunnelService::retry_roster() {
  if (const auto* reason = std::get_if<Unconfigured>(&relay_))
    co_return std::unexpected(TunnelError::unavailable(*reason));
  const auto link = supervisor();
  if (!link) co_return std::expected<void, TunnelError>{};
  std::expected<std::size_t, db::DbError> len;
  len = co_await registry_->roster_len();
  if (!len) co_return std::unexpected(TunnelError::storage(std::move(len.error())));
  link->retry_roster(*len == 0);
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

}  // namespace mirbex::tunnel
