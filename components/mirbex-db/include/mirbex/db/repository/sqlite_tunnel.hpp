#pragma once
// ITunnelRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/tunnel.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation is one statement on the database executor, or one transaction
// where the interface says so.
class SqliteTunnelRepository final : public ITunnelRepository {
 public:
  explicit SqliteTunnelRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<TunnelEndpointRow>> get_endpoint() const override;
  DbAwaitable<TunnelEndpointRow> create_endpoint(std::string static_key_enc, std::string desktop_name,
                                                 bool enabled) const override;
  DbAwaitable<bool> set_endpoint_enabled(bool enabled) const override;
  DbAwaitable<bool> set_endpoint_name(std::string desktop_name) const override;
  DbAwaitable<bool> replace_endpoint_key(std::string static_key_enc) const override;

  DbAwaitable<std::vector<TunnelDeviceRow>> list_devices() const override;
  DbAwaitable<std::optional<TunnelDeviceRow>> get_device(std::string device_id) const override;
  DbAwaitable<bool> insert_pending_device(TunnelPendingDevice device) const override;
  DbAwaitable<bool> transition_device(std::string device_id, std::string expected_status,
                                      std::string new_status) const override;
  DbAwaitable<bool> delete_pending_device(std::string device_id) const override;
  DbAwaitable<std::uint64_t> delete_all_pending_devices() const override;
  DbAwaitable<std::uint64_t> delete_all_devices() const override;
  DbAwaitable<bool> delete_retired_device(std::string device_id) const override;
  DbAwaitable<TunnelForceRemoval> force_remove_device(std::string device_id,
                                                      std::int64_t at_ms) const override;
  DbAwaitable<TunnelForgetOutcome> forget_device(std::string device_id, std::int64_t at_ms) const override;
  DbAwaitable<std::uint64_t> retire_removed_devices(std::int64_t at_ms) const override;
  DbAwaitable<bool> set_device_name(std::string device_id, std::string name) const override;
  DbAwaitable<bool> set_device_push(std::string device_id,
                                    std::optional<TunnelPushFields> push) const override;
  DbAwaitable<bool> touch_device(std::string device_id) const override;
  DbAwaitable<bool> set_device_in_roster(std::string device_id, bool in_roster) const override;

  DbAwaitable<TunnelIdemBegin> idem_begin(std::string device_id, std::vector<std::uint8_t> idem_key,
                                          std::vector<std::uint8_t> digest, std::int64_t claim_id,
                                          std::optional<std::int64_t> stale_claim_id, std::int64_t now_ms,
                                          std::int64_t retention_ms) const override;
  DbAwaitable<bool> idem_complete(TunnelIdemSettle settle) const override;
  DbAwaitable<bool> idem_abandon(std::string device_id, std::vector<std::uint8_t> idem_key,
                                 std::int64_t claim_id) const override;
  DbAwaitable<bool> idem_is_record(std::string device_id, std::vector<std::uint8_t> idem_key,
                                   std::int64_t claim_id) const override;
  DbAwaitable<std::uint64_t> idem_sweep(std::int64_t now_ms, std::int64_t retention_ms) const override;
  DbAwaitable<std::uint64_t> idem_clear_unfinished() const override;

  DbAwaitable<void> audit_insert(TunnelAuditInsert record) const override;
  DbAwaitable<std::vector<TunnelAuditRow>> audit_list(std::optional<std::int64_t> before_id,
                                                      std::uint32_t limit) const override;
  DbAwaitable<std::uint64_t> audit_prune(std::int64_t keep_reads, std::int64_t keep_writes,
                                         std::int64_t keep_flagged, std::int64_t cutoff_ms) const override;

  DbAwaitable<bool> touch_device_with_lang(std::string device_id, std::string lang) const override;
  DbAwaitable<std::optional<std::string>> device_lang(std::string device_id) const override;

  DbAwaitable<std::vector<TunnelWorkspaceRow>> workspace_list() const override;
  DbAwaitable<std::optional<std::string>> workspace_add(TunnelWorkspaceRow workspace) const override;
  DbAwaitable<bool> workspace_remove(std::string id) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
