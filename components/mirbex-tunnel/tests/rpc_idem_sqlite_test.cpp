// The SQLite idempotency store on a real database file: claims, replays,
// conflicts, repeats after a restart and claims a killed server left.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "rpc_fixtures.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using common::testing::ManualClock;
using tunnel::testing::run_to_end;
using tunnel::testing::TunnelDb;

// Builds a key from three small numbers, each repeated over its whole field. Device and key say
// which request it is, the digest what it contains: (1, 1, 1) and (1, 1, 2) are one request with
// differing content, (2, 1, 1) is another request.
ClaimKey claim_key(std::uint8_t device, std::uint8_t key, std::uint8_t digest) {
  ClaimKey k{testing::device_n(device), {}, {}};
  k.key.fill(key);
  k.digest.fill(digest);
  return k;
}

// The member order matters: store is initialised by fresh_store(), which uses db and clock, so
// both must be declared before it.
struct IdemRig {
  TunnelDb db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SqliteIdempotency> store = fresh_store();

  // A new store over the same database and clock plays the part of a restarted server: whatever it
  // knows of earlier requests has to come from the database.
  std::shared_ptr<SqliteIdempotency> fresh_store() {
    return std::make_shared<SqliteIdempotency>(db.repo(), clock);
  }
  // Runs the coroutine to its end and gives its result. Without a second argument the rig's own
  // store is asked.
  Begun begin(const ClaimKey& k, const std::shared_ptr<SqliteIdempotency>& s = nullptr) {
    return run_to_end((s ? s : store)->begin(k));
  }
  bool complete(const ClaimKey& k, ClaimId c, StoredOutcome o) {
    // True means only that the store reported no failure; a claim that has since been replaced
    // gives true as well.
    return run_to_end(store->complete(k, c, std::move(o))).has_value();
  }
};

TEST(RpcIdemSqlite, ClaimReplayConflictAndInProgress) {
  IdemRig rig;
  const ClaimKey k = claim_key(1, 1, 1);
  const Begun first = rig.begin(k);
  ASSERT_EQ(first.kind, Begun::Kind::Claimed);
  EXPECT_EQ(rig.begin(claim_key(1, 1, 2)).kind, Begun::Kind::Conflict);
  EXPECT_EQ(rig.begin(k).kind, Begun::Kind::InProgress);
  // The same key of another device is another request.
  EXPECT_EQ(rig.begin(claim_key(2, 1, 1)).kind, Begun::Kind::Claimed);
  ASSERT_TRUE(rig.complete(k, first.claim, StoredOutcome::of_result(R"({"b":1,"a":[2]})")));
  // The replay has its members in sorted order, "a" before "b", though the result was given the
  // other way round. Comparisons must expect the normalised text.
  EXPECT_EQ(rig.begin(k), Begun::replay(StoredAnswer::result(R"({"a":[2],"b":1})")));
  // The digest still counts once the answer is stored: other content under a finished key is not
  // given that answer.
  EXPECT_EQ(rig.begin(claim_key(1, 1, 3)).kind, Begun::Kind::Conflict);
  EXPECT_EQ(rig.store->pending_count(), 1u);  // the other device's claim

  const ClaimKey e = claim_key(1, 2, 1);
  const Begun err = rig.begin(e);
  ASSERT_TRUE(rig.complete(e, err.claim, StoredOutcome::of_error(ErrorCode::NotFound)));
  EXPECT_EQ(rig.begin(e), Begun::replay(StoredAnswer::error(ErrorCode::NotFound)));

  // Abandon deletes the claimed row at once: the repeat runs again.
  const ClaimKey a = claim_key(1, 3, 1);
  const Begun ab = rig.begin(a);
  ASSERT_TRUE(rig.complete(a, ab.claim, StoredOutcome::abandon()));
  // The clock has not moved, so the new claim is due to the deletion and not to the old one
  // running out.
  EXPECT_EQ(rig.begin(a).kind, Begun::Kind::Claimed);
}

TEST(RpcIdemSqlite, RepeatAfterRestartIsReplayed) {
  IdemRig rig;
  const ClaimKey k = claim_key(3, 1, 1);
  const Begun first = rig.begin(k);
  ASSERT_TRUE(rig.complete(k, first.claim, StoredOutcome::of_result("\"sent\"")));
  auto restarted = rig.fresh_store();
  EXPECT_EQ(rig.begin(k, restarted), Begun::replay(StoredAnswer::result("\"sent\"")));
}

TEST(RpcIdemSqlite, AClaimLeftByAKilledServerIsClearedBeforeTheFirstClaim) {
  IdemRig rig;
  const ClaimKey k = claim_key(4, 1, 1);
  ASSERT_EQ(rig.begin(k).kind, Begun::Kind::Claimed);  // the run that is killed
  // Capturing starts before the new store exists, so the message is caught whether the clearing
  // happens on construction or on the first begin.
  common::testing::LogCapture log("mirbex_tunnel::rpc");
  auto next_run = rig.fresh_store();
  // No time has passed, so without the clearing this would be InProgress.
  EXPECT_EQ(rig.begin(k, next_run).kind, Begun::Kind::Claimed);
  EXPECT_EQ(log.count("idempotency claims the last run left unfinished were cleared cleared=1"), 1);
  // Only once per run.
  EXPECT_EQ(rig.begin(claim_key(4, 2, 1), next_run).kind, Begun::Kind::Claimed);
  EXPECT_EQ(log.count("were cleared"), 1);
}

TEST(RpcIdemSqlite, UnheldClaimsRunOutAfterSixtySecondsHeldOnesNever) {
  IdemRig rig;
  const ClaimKey k = claim_key(5, 1, 1);
  const Begun first = rig.begin(k);
  rig.clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(rig.begin(k).kind, Begun::Kind::InProgress);
  // 59 + 1 = 60 seconds: a claim has run out at exactly sixty, not only after it.
  rig.clock->advance(std::chrono::seconds(1));
  const Begun second = rig.begin(k);
  ASSERT_EQ(second.kind, Begun::Kind::Claimed);
  EXPECT_NE(second.claim, first.claim);
  // The first claim's completion finds its row replaced and writes nothing.
  EXPECT_TRUE(rig.complete(k, first.claim, StoredOutcome::of_result("1")));
  EXPECT_EQ(rig.begin(k).kind, Begun::Kind::InProgress);

  EXPECT_TRUE(rig.store->hold(k, second.claim));
  // The old claim id has no power over the row that replaced it, though the key is the same.
  EXPECT_FALSE(rig.store->hold(k, first.claim));
  rig.store->abandon(k, second.claim);  // a held claim is not abandoned
  // Two hours is far beyond the sixty seconds, so only the hold keeps the claim pending.
  rig.clock->advance(std::chrono::hours(2));
  EXPECT_EQ(rig.begin(k).kind, Begun::Kind::InProgress);
  rig.store->release(k, second.claim);
  // The same call that had no effect under the hold now removes the claim, and the hold that
  // worked before fails.
  rig.store->abandon(k, second.claim);
  EXPECT_FALSE(rig.store->hold(k, second.claim));
  EXPECT_EQ(rig.begin(k).kind, Begun::Kind::Claimed);
}

TEST(RpcIdemSqlite, SettledInTheApplicationsTransactionAndUnreadableRecords) {
  IdemRig rig;
  const ClaimKey k = claim_key(6, 1, 1);
  const Begun b = rig.begin(k);
  Commit commit(rig.store, k, b.claim);
  // Produces the row an application can write within its own transaction. Here it goes straight to
  // the repository, without the store's complete.
  const db::TunnelIdemSettle row = SqliteIdempotency::settle_row(commit, Json::parse(R"({"id":"m1"})"));
  EXPECT_EQ(row.outcome, R"({"r":{"id":"m1"}})");
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters of unpadded
  // base64.
  EXPECT_EQ(row.device_id.size(), 43u);
  ASSERT_TRUE(run_to_end(rig.db.repo()->idem_complete(row)).value());
  EXPECT_EQ(rig.begin(k), Begun::replay(StoredAnswer::result(R"({"id":"m1"})")));

  common::testing::LogCapture log("mirbex_tunnel::rpc");
  const ClaimKey u = claim_key(6, 2, 1);
  const Begun ub = rig.begin(u);
  // The copy keeps the device, which both keys share. Key and claim id must be those of the second
  // claim, or the write would not match its row.
  db::TunnelIdemSettle bad = row;
  bad.idem_key.assign(u.key.begin(), u.key.end());
  bad.claim_id = static_cast<std::int64_t>(ub.claim.value);
  bad.outcome = R"({"e":"no_such_code"})";
  ASSERT_TRUE(run_to_end(rig.db.repo()->idem_complete(bad)).value());
  // An unreadable record is reported as a store failure and not taken for a free key, which would
  // let the request run a second time.
  EXPECT_EQ(rig.begin(u), Begun::unkept_by(Unkept::StoreFailed));
  EXPECT_EQ(log.count("a stored idempotency record cannot be read"), 1);
  // A result text that is not JSON is not written; the claim stays pending.
  const ClaimKey n = claim_key(6, 3, 1);
  const Begun nb = rig.begin(n);
  EXPECT_FALSE(rig.complete(n, nb.claim, StoredOutcome::of_result("{not json")));
  EXPECT_EQ(log.count("an idempotency outcome is not JSON; not written"), 1);
  EXPECT_EQ(rig.begin(n).kind, Begun::Kind::InProgress);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
