#pragma once
// Settling a paired device's idempotency claim (`tunnel_idem`) inside a
// transaction that the caller holds open: the tunnel repository's
// `idem_complete` and the settling writes of the conversation repository,
// which store a remote request's answer together with the rows it created.
//
//   auto work = [&](Connection& c) -> std::expected<bool, DbError> {
//     auto held = settle_idem_claim(c, settle);
//     if (!held || !*held) return held;  // not held: nothing was written
//     ... write the request's own rows on `c` ...
//     return true;
//   };
//   co_await db.transaction(work);

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/error.hpp"

namespace mirbex::db {

class Connection;

// What settles one claimed idempotency record. The first four fields must
// match a `claimed` row; `outcome` and `completed_at` are written into it.
struct TunnelIdemSettle {
  std::string device_id;               // 43 characters, as stored
  std::vector<std::uint8_t> idem_key;  // 16 bytes
  std::vector<std::uint8_t> digest;    // 32 bytes
  // The JSON answer that replays the request: an object with member `r`
  // carrying the result or member `e` carrying an error code.
  std::string outcome;
  std::int64_t claim_id = 0;
  std::int64_t completed_at = 0;  // ms

  bool operator==(const TunnelIdemSettle&) const = default;
};

// The most records one device keeps once the bound has been applied to it:
// more rows than kIdemBoundTrigger start the trim, which keeps the newest
// kIdemKeptDone done rows besides the key being settled.
inline constexpr std::int64_t kIdemBoundTrigger = 10'000;
inline constexpr std::int64_t kIdemKeptDone = 9'999;

// Marks the claim of `settle` done with its outcome, on the caller's open
// transaction: only the row of the same device, key, claim id and digest that
// is still `claimed`. True when exactly that row changed (then the device's
// records are bounded too, see bound_idem_records); false when the claim is no
// longer this one's (abandoned, cleared, claimed again or already done), and
// nothing was written.
std::expected<bool, DbError> settle_idem_claim(Connection& conn, const TunnelIdemSettle& settle);

// Bounds one device's records on the caller's open transaction: when the
// device has more than kIdemBoundTrigger rows (both states), deletes its done
// rows other than `idem_key` beyond the newest kIdemKeptDone (latest
// `completed_at` first, ties by the later rowid). Claimed rows and the row of
// `idem_key` are never deleted.
std::expected<void, DbError> bound_idem_records(Connection& conn, std::string_view device_id,
                                                std::span<const std::uint8_t> idem_key);

}  // namespace mirbex::db
