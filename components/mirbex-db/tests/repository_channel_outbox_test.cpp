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

// A start reads what a run before left chat by chat: the chats in the order
// of their first row (each with the context of its newest row that has
// one), then each chat's rows a window at a time, reading only that chat's
// rows however many the others hold; rows past the start's bound are left
// to their own run.
TEST_F(ChannelOutboxRepo, AChatsRowsAreReadAWindowAtATimeByItsIndex) {
  constexpr int kHeld = 3000;
  ASSERT_TRUE(db_->execute(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO channel_outbox (seq, plugin_id, chat_id, undelivered, reply_context, file, held_at) "
      "SELECT i, 'telegram', 'chat-' || (i % 1000), 1, CASE WHEN i % 1000 = 7 AND i < 2000 THEN 'ctx-' || i "
      "ELSE '' END, CASE WHEN i = 42 THEN 'kept-42' ELSE '' END, i FROM n",
      kHeld)));
  auto chats = run_to_end(repo_->held_chats(kHeld - 1));
  ASSERT_TRUE(chats) << chats.error().to_string();
  ASSERT_EQ(chats->size(), 1000U);
  EXPECT_EQ((*chats)[0], (OutboxChat{"telegram", "", "chat-1", ""}));
  EXPECT_EQ((*chats)[6], (OutboxChat{"telegram", "", "chat-7", "ctx-1007"}));
  EXPECT_EQ(chats->back().chat_id, "chat-0");

  const OutboxChat chat{"telegram", "", "chat-7", ""};
  auto first = run_to_end(repo_->held_window(chat, 0, kHeld - 1, 2));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 2U);
  EXPECT_EQ((*first)[0].seq, 7);
  EXPECT_EQ((*first)[1].seq, 1007);
  auto rest = run_to_end(repo_->held_window(chat, 1007, kHeld - 1, 2));
  ASSERT_TRUE(rest) << rest.error().to_string();
  ASSERT_EQ(rest->size(), 1U);
  EXPECT_EQ((*rest)[0].seq, 2007);
  auto bounded = run_to_end(repo_->held_window(chat, 1007, 2000, 2));
  ASSERT_TRUE(bounded) << bounded.error().to_string();
  EXPECT_TRUE(bounded->empty());
  auto files = run_to_end(repo_->held_files());
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(*files, std::vector<std::string>{"kept-42"});

  auto looked = db_->with_connection([&](Connection& c) -> std::expected<bool, DbError> {
    bool found = false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      const std::string sql = sqlite3_sql(st);
      if (!sql.starts_with("SELECT * FROM channel_outbox WHERE plugin_id")) continue;
      found = true;
      // The window's reads together stepped over that chat's rows alone.
      EXPECT_LT(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0), 200) << sql;
    }
    return found;
  });
  ASSERT_TRUE(looked) << looked.error().to_string();
  EXPECT_TRUE(*looked);
}

}  // namespace
}  // namespace mirbex::db
