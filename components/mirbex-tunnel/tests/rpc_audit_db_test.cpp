// The audit trail in the database: one row per record, never parameters or
// text; a stalled writer drops ordinary rows and keeps flagged ones; the
// trail is cut back every 500 rows.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/rpc/audit_db.hpp"
#include "rpc_fixtures.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using tunnel::testing::run_to_end;
using tunnel::testing::TunnelDb;

// Builds the record the tests hand to the audit. The device is fixed at device_n(7), because
// RowsCarryIdentifiersOnly later compares the stored reference with the start of that device's
// text.
AuditRecord record_of(std::optional<std::string_view> method, Access access, AuditOutcome outcome,
                      AuditObject object = {}, std::int64_t at_ms = 1'000) {
  AuditRecord r;
  r.object = std::move(object);
  r.outcome = outcome;
  r.at_ms = at_ms;
  r.device = testing::device_n(7);
  r.method = method;
  r.access = access;
  return r;
}

// Takes the shared_ptr by value, so the coroutine frame holds its own reference to the audit while
// it is suspended.
boost::asio::awaitable<void> flush_for(std::shared_ptr<DbAudit> audit) {
  co_await audit->flush(std::chrono::hours(1));
}

// Runs `io` until a flush of `audit` has returned (the writer task keeps
// waiting for rows, so the context never runs out of work by itself).
void flush_on(boost::asio::io_context& io, const std::shared_ptr<DbAudit>& audit) {
  // A context that has stopped runs nothing until it is restarted, and the tests call this helper
  // several times on one context.
  io.restart();
  auto f = boost::asio::co_spawn(io, flush_for(audit), boost::asio::use_future);
  // This thread is also the one that runs `io`, so blocking on the future would hang. The loop
  // polls it with a zero wait and lends the thread to the context in between.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(100));
  // Rethrows an exception that left the flush, which would otherwise go unseen.
  f.get();
}

// The limit of 100'000 lies far above the 1088 rows of the largest test here, so a size check sees
// the whole table. A failed read is reported and yields an empty list.
std::vector<db::TunnelAuditRow> all_rows(TunnelDb& db) {
  auto rows = run_to_end(db.repo()->audit_list(std::nullopt, 100'000));
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<db::TunnelAuditRow>{};
}

TEST(RpcAuditDb, OutcomeTexts) {
  EXPECT_EQ(outcome_text(AuditOutcome::ok()), "ok");
  EXPECT_EQ(outcome_text(AuditOutcome::unchanged()), "unchanged");
  EXPECT_EQ(outcome_text(AuditOutcome::replayed()), "replayed");
  EXPECT_EQ(outcome_text(AuditOutcome::dropped()), "dropped");
  EXPECT_EQ(outcome_text(AuditOutcome::committed()), "committed");
  EXPECT_EQ(outcome_text(AuditOutcome::refused(ErrorCode::NotFound)), "refused:not_found");
  EXPECT_EQ(outcome_text(AuditOutcome::closed("revoked")), "closed:revoked");
}

TEST(RpcAuditDb, RowsCarryIdentifiersOnly) {
  TunnelDb db;
  boost::asio::io_context io;
  auto audit = DbAudit::spawn(io.get_executor(), db.repo());
  // Without a method the row is stored under "unknown", which is the key used to look it up below.
  audit->record(record_of(std::nullopt, Access::None, AuditOutcome::closed("protocol_error")));
  audit->record(record_of("session.get", Access::Read, AuditOutcome::refused(ErrorCode::NotFound),
                          AuditObject::of("s1", "m1")));
  AuditObject created;
  created.session_id = "s2";
  created.create = CreateRefs{"a1", "w1", "mo1"};
  created.flag = "allow_always";
  created.always_scope = AlwaysScope::Exec;
  audit->record(record_of("approval.decide", Access::Write, AuditOutcome::ok(), created));
  flush_on(io, audit);
  const auto rows = all_rows(db);
  ASSERT_EQ(rows.size(), 3u);
  // Newest first; the flagged row may overtake the others.
  std::map<std::string, db::TunnelAuditRow> by_method;
  // The three records have three different methods, so no row overwrites another in the map.
  for (const auto& r : rows) by_method[r.method] = r;
  EXPECT_EQ(by_method["unknown"].access, "none");
  EXPECT_EQ(by_method["unknown"].outcome, "closed:protocol_error");
  // The row holds just the first eight characters of the device id's text.
  EXPECT_EQ(by_method["unknown"].device_ref, testing::device_n(7).text().substr(0, 8));
  EXPECT_EQ(by_method["session.get"].outcome, "refused:not_found");
  EXPECT_EQ(by_method["session.get"].object_id, "m1");
  EXPECT_EQ(by_method["approval.decide"].flag, "allow_always");
  EXPECT_EQ(by_method["approval.decide"].create_model_id, "mo1");
  EXPECT_EQ(by_method["approval.decide"].always_scope, "exec");
}

TEST(RpcAuditDb, AStalledWriterDropsOrdinaryRowsAndKeepsFlaggedOnes) {
  TunnelDb db;
  boost::asio::io_context io;  // not run: the writer makes no progress
  auto audit = DbAudit::spawn(io.get_executor(), db.repo());
  // With the writer stalled, 1024 ordinary records fit in the queue and the 1025th is the first to
  // be counted as dropped.
  for (int i = 0; i < 1024; ++i) audit->record(record_of("session.get", Access::Read, AuditOutcome::ok()));
  EXPECT_EQ(audit->dropped(), 0u);
  audit->record(record_of("session.get", Access::Read, AuditOutcome::ok()));
  EXPECT_EQ(audit->dropped(), 1u);
  AuditObject flagged;
  flagged.flag = "cron_approval";
  // Flagged records have room for 64 more after the ordinary room is used up. That room is bounded
  // too: the 65th raises the count to 2.
  for (int i = 0; i < 64; ++i)
    audit->record(record_of("approval.decide", Access::Write, AuditOutcome::ok(), flagged));
  EXPECT_EQ(audit->dropped(), 1u);
  audit->record(record_of("approval.decide", Access::Write, AuditOutcome::ok(), flagged));
  EXPECT_EQ(audit->dropped(), 2u);

  // Must exist before the flush, since the writer reports the drops once it gets to run. Both
  // drops, one ordinary and one flagged, appear in a single line.
  common::testing::LogCapture log("mirbex_tunnel::rpc");
  flush_on(io, audit);
  EXPECT_EQ(log.count("audit records were dropped for want of room in the queue dropped=2"), 1);
  const auto rows = all_rows(db);
  EXPECT_EQ(rows.size(), 1024u + 64u);
}

TEST(RpcAuditDb, CutBackAfterEveryFiveHundredRows) {
  TunnelDb db;
  boost::asio::io_context io;
  // The limits are per class: 3 read rows, 4 write rows and 2 flagged rows, as the final counts
  // show.
  auto audit = DbAudit::spawn_keeping(io.get_executor(), db.repo(), DbAudit::Keeps{3, 4, 2});
  AuditObject flagged;
  flagged.flag = "deny_always";
  const std::int64_t day = 86'400'000;
  for (int i = 0; i < 499; ++i) {
    const int kind = i % 3;
    const std::int64_t at = i < 10 ? 1 : 100 * day;  // ten rows far older than 90 days
    if (kind == 0) audit->record(record_of("session.get", Access::Read, AuditOutcome::ok(), {}, at));
    if (kind == 1) audit->record(record_of("session.send", Access::Write, AuditOutcome::ok(), {}, at));
    if (kind == 2)
      audit->record(record_of("approval.decide", Access::Write, AuditOutcome::ok(), flagged, at));
    // At most 17 of any 50 records are flagged, so a flush every 50 stays well within the 64
    // flagged places. All 499 records must arrive for the row count to be exact.
    if (i % 50 == 49) {
      flush_on(io, audit);
    }
  }
  flush_on(io, audit);
  // Rows 0 to 498 give 167 read, 166 write and 166 flagged, all still present: one short of 500,
  // nothing is cut.
  EXPECT_EQ(all_rows(db).size(), 499u);
  audit->record(record_of("session.get", Access::Read, AuditOutcome::ok(), {}, 100 * day));
  flush_on(io, audit);
  const auto rows = all_rows(db);
  std::map<std::string, int> per_class;
  for (const auto& r : rows) {
    EXPECT_GT(r.at_ms, 1);
    // The flagged rows also have write access, so the flag has to be looked at first. Otherwise
    // the 2 flagged rows would count as writes and give 6 instead of 4.
    per_class[r.flag ? "flagged" : r.access]++;
  }
  EXPECT_EQ(per_class["read"], 3);
  EXPECT_EQ(per_class["write"], 4);
  EXPECT_EQ(per_class["flagged"], 2);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
