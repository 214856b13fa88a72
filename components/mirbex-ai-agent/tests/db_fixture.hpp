#pragma once
// A real database file for the agent layer's tests, started as the server
// starts it, with a user and helpers to add the rows a test needs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::ai_agent::testing {

class TestDatabase {
 public:
  TestDatabase() {
    auto db = db::init_database_staged(dir.path / "mirbex-backend.db");
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return;
    database.emplace(std::move(*db));
    exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', 'one', '', 1, "
        "1)");
  }

  void exec(std::string_view sql) {
    auto done = database->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
    EXPECT_TRUE(done) << done.error().to_string() << " in " << sql;
  }

  void add_conversation(std::string_view id, std::string_view type = "mirbex") {
    exec(fmt::format(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
        "VALUES ('{}', 'u1', 'n', '{}', '{{}}', 'pending', 1, 1)",
        id, type));
  }

  common::testing::TempDir dir{"mirbex-ai-agent"};
  std::optional<db::Database> database;
};

}  // namespace mirbex::ai_agent::testing
