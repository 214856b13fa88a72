/*
 * Settles a claimed tunnel_idem row and bounds the rows kept per device. Database failures come
 * back as errors, while a claim that no longer matches is a plain false.
 */
#include "mirbex/db/repository/tunnel_idem.hpp"

#include "mirbex/db/connection.hpp"

namespace mirbex::db {
namespace {
constexpr std::int64_t kBoundAbove = 10'000;
// One below kBoundAbove because the caller's own key is spared separately: 10,001 finished rows
// including it shrink to 9,999 others plus that one.
constexpr std::int64_t kKeepNewest = 9'999;
}  // namespace

// Requiring state 'claimed' makes this one-shot: a repeat matches no row and leaves the first
// outcome in place.
std::expected<bool, DbError> settle_idem_claim(Connection& conn, const TunnelIdemSettle& settle) {
  auto changed = conn.execute(
      "UPDATE tunnel_idem SET state = 'done', outcome = ?, completed_at = ? WHERE device_id = ? AND idem_key "
      "= ? "
      "AND claim_id = ? AND digest = ? AND state = 'claimed'",
      settle.outcome, settle.completed_at, settle.device_id, settle.idem_key, settle.claim_id, settle.digest);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

std::expected<void, DbError> bound_idem_records(Connection& conn, std::string_view device_id,
                                                std::span<const std::uint8_t> idem_key) {
  auto count =
      conn.query_scalar<std::int64_t>("SELECT count(*) FROM tunnel_idem WHERE device_id = ?", device_id);
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->value_or(0) <= kBoundAbove) return {};
  // Rows still 'claimed' are not deleted, so a device can stay above the bound. LIMIT -1 means no
  // limit; SQLite's grammar wants a LIMIT before OFFSET.
  auto deleted = conn.execute(
      "DELETE FROM tunnel_idem WHERE rowid IN (SELECT rowid FROM tunnel_idem WHERE device_id = ? AND state = "
      "'done' "
      "AND idem_key <> ? ORDER BY completed_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
      device_id, idem_key, kKeepNewest);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace mirbex::db
