// The outbox of the chat replies on a real database file: what a drain does
// for each reply it crosses off reads only that reply's row, however many
// the outbox holds.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_channel_outbox.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::run_to_end;
using testing::TempDir;

class ChannelOutboxRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    StartupOptions options;
    // One connection: the statements its calls left in its cache are the
    // ones looked at.
    options.pool.max_connections = 1;
    auto db = init_database_staged(dir_.path / "mirbex-backend.db", options);
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    repo_.emplace(*db_);
  }

  static OutboxRow row(std::int64_t seq, std::string chat) {
    OutboxRow out;
    out.seq = seq;
    out.plugin_id = "telegram";
    out.chat_id = std::move(chat);
    out.undelivered = true;
    out.held_at = seq;
    return out;
  }

  TempDir dir_;
  std::optional<Database> db_;
  std::optional<SqliteChannelOutboxRepository> repo_;
};

TEST_F(ChannelOutboxRepo, CrossingOffAndRewritingAReplyVisitOnlyItsRow) {
  constexpr int kHeld = 3000;
  ASSERT_TRUE(db_->execute(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO channel_outbox (seq, plugin_id, chat_id, undelivered, held_at) "
      "SELECT i, 'telegram', 'chat-' || (i % 1000), 1, i FROM n",
      kHeld)));

  // One rewritten, two crossed off together, one more held.
  std::vector<OutboxRow> rows{row(1500, "chat-500"), row(kHeld + 1, "chat-1")};
  rows[0].message_id = "placeholder";
  std::vector<std::int64_t> gone{10, 2999};
  ASSERT_TRUE(run_to_end(repo_->write_outbox(std::move(rows), std::move(gone))));
  auto last = run_to_end(repo_->last_outbox_seq());
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(*last, kHeld + 1);

  auto held = run_to_end(repo_->held_replies());
  ASSERT_TRUE(held) << held.error().to_string();
  ASSERT_EQ(held->size(), static_cast<std::size_t>(kHeld - 1));
  EXPECT_TRUE(std::ranges::is_sorted(*held, {}, &OutboxRow::seq));
  EXPECT_FALSE(std::ranges::any_of(*held, [](const OutboxRow& r) { return r.seq == 10 || r.seq == 2999; }));
  const auto rewritten = std::ranges::find(*held, std::int64_t{1500}, &OutboxRow::seq);
  ASSERT_NE(rewritten, held->end());
  EXPECT_EQ(rewritten->message_id, "placeholder");

  auto looked = db_->with_connection([&](Connection& c) -> std::expected<int, DbError> {
    int seen = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      const std::string sql = sqlite3_sql(st);
      if (sql.find("channel_outbox") == std::string::npos || sql.starts_with("WITH RECURSIVE")) continue;
      SCOPED_TRACE(sql);
      std::vector<std::string> plan;
      auto listed = c.for_each("EXPLAIN QUERY PLAN " + sql, [&](const Row& r) {
        plan.push_back(r.get<std::string>("detail").value_or(""));
      });
      EXPECT_TRUE(listed.has_value());
      for (const auto& step : plan) {
        SCOPED_TRACE(step);
        // Read in the rows' own order, never sorted aside.
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos);
      }
      // The whole read of the start is the one statement that visits
      // every row.
      if (sql.starts_with("SELECT *")) continue;
      ++seen;
      EXPECT_LT(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0), kHeld / 4);
    }
    return seen;
  });
  ASSERT_TRUE(looked) << looked.error().to_string();
  // The rewrite, the crossing-off and the two reads of the last number.
  EXPECT_GE(*looked, 3);
}

}  // namespace
}  // namespace mirbex::db
