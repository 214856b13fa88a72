#include "mirbex/db/repository/tunnel_idem.hpp"

#include "mirbex/db/connection.hpp"

namespace mirbex::db {

std::expected<bool, DbError> settle_idem_claim(Connection& conn, const TunnelIdemSettle& settle) {
  auto changed = conn.execute(
      "UPDATE tunnel_idem SET state = 'done', outcome = ?, completed_at = ? "
      "WHERE device_id = ? AND idem_key = ? AND claim_id = ? AND digest = ? AND state = 'claimed'",
      settle.outcome, settle.completed_at, settle.device_id, settle.idem_key, settle.claim_id, settle.digest);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return false;
  if (auto bounded = bound_idem_records(conn, settle.device_id, settle.idem_key); !bounded)
    return std::unexpected(std::move(bounded.error()));
  return true;
}

std::expected<void, DbError> bound_idem_records(Connection& conn, std::string_view device_id,
                                                std::span<const std::uint8_t> idem_key) {
  auto count =
      conn.query_scalar<std::int64_t>("SELECT count(*) FROM tunnel_idem WHERE device_id = ?", device_id);
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->value_or(0) <= kIdemBoundTrigger) return {};
  auto deleted = conn.execute(
      "DELETE FROM tunnel_idem WHERE rowid IN (SELECT rowid FROM tunnel_idem WHERE device_id = ? "
      "AND state = 'done' AND idem_key <> ? ORDER BY completed_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
      device_id, idem_key, kIdemKeptDone);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace mirbex::db
