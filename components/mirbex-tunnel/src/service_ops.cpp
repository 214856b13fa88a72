// The management operations of the remote-control service: enable,
// disable, reset, the audit page and a device's new name.

#include <utility>

#include "log.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/service.hpp"
#include "service_running.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

asio::awaitable<std::expected<void, TunnelError>> TunnelService::enable(std::optional<std::string> name) {
  if (const auto* reason = std::get_if<Unconfigured>(&relay_))
    co_return std::unexpected(TunnelError::unavailable(*reason));
  if (name && !clean_name(*name))
    co_return std::unexpected(TunnelError::invalid_input("the desktop name is too long"));
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<SharedIdentity, TunnelError> enabled;
  enabled = co_await identity_->enable();
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  std::expected<void, TunnelError> named;
  if (name) named = co_await identity_->set_desktop_name(std::move(*name));
  // The endpoint is enabled even when the name could not be stored: the
  // supervisor and the clients hear of it either way.
  if (auto r = running()) r->supervisor.wake();
  notifier_->now();
  co_return named;
}

asio::awaitable<std::expected<void, TunnelError>> TunnelService::disable() {
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<bool, db::DbError> stored;
  stored = co_await repo_->set_endpoint_enabled(false);
  if (!stored) co_return std::unexpected(TunnelError::storage(std::move(stored.error())));
  if (auto r = running()) r->supervisor.wake();
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

ResetDeps TunnelService::reset_deps() const {
  ResetDeps deps;
  deps.registry = registry_;
  deps.identity = identity_;
  if (auto r = running()) deps.link = ResetLink{r->supervisor};
  deps.limits = options_.reset_limits;
  return deps;
}

asio::awaitable<std::expected<ResetDone, ResetFailed>> TunnelService::reset() {
  auto lock = op_lock_;
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  std::expected<ResetDone, ResetFailed> outcome = std::unexpected(ResetFailed(TunnelError::no_answer()));
  outcome = co_await reset::reset_remote_control(reset_deps());
  notifier_->now();
  co_return outcome;
}

asio::awaitable<std::expected<AuditPage, TunnelError>> TunnelService::audit(
    std::optional<std::int64_t> before, std::uint32_t limit) const {
  std::expected<std::vector<db::TunnelAuditRow>, db::DbError> rows;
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
  for (const Device& d : *listed)
    if (d.state != DeviceState::Pending) names.emplace_back(d.id.text(), d.name);
  page.entries.reserve(rows->size());
  for (auto& row : *rows) {
    auto found = name_by_prefix(names, row.device_ref);
    page.entries.push_back(AuditEntry{std::move(row), std::move(found)});
  }
  co_return page;
}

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
  if (!*changed) co_return std::unexpected(TunnelError::device_not_found());
  notifier_->now();
  co_return std::expected<void, TunnelError>{};
}

}  // namespace mirbex::tunnel
