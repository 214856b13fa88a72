#pragma once
// Completion of a paired device's idempotency claim (`tunnel_idem`) inside a
// transaction that another repository holds, and the bound on one device's
// records.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Connection;

// What settles one claimed record.
struct TunnelIdemSettle {
  std::string device_id;               // 43 characters, as stored
  std::vector<std::uint8_t> idem_key;  // 16 bytes
  std::vector<std::uint8_t> digest;    // 32 bytes
  std::string outcome;                 // the JSON answer that replays the request
  std::int64_t claim_id = 0;
  std::int64_t completed_at = 0;  // ms

  bool operator==(const TunnelIdemSettle&) const = default;
};

// The settle statement on the caller's open transaction: the record of the
// device and key, under this claim id and digest, still "claimed", becomes
// "done" with the outcome and time. True when exactly one row changed (the
// claim was still this request's).
std::expected<bool, DbError> settle_idem_claim(Connection& conn, const TunnelIdemSettle& settle);

// On the caller's open transaction: when the device has more than 10,000
// records, deletes its "done" records other than `idem_key` beyond the newest
// 9,999 (by completed_at, then rowid). Claimed records are never deleted.
std::expected<void, DbError> bound_idem_records(Connection& conn, std::string_view device_id,
                                                std::span<const std::uint8_t> idem_key);

}  // namespace mirbex::db
