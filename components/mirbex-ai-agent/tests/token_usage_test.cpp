// Token usage of engine turns reaches the ledger without holding up the
// caller, and a failed write is only logged.

#include "mirbex/ai_agent/token_usage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>

#include "db_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;

TEST(TokenUsageRecorder, EveryCallIsOneRow) {
  ai_agent::testing::TestDatabase db;
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<db::SqliteTokenUsageRepository>(*db.database);
  TokenUsageRecorder recorder(runtime.executor(), repo, "c1", "p1", "Provider", "m1");
  recorder.spawn_record(10, 5, 0, 0);
  recorder.spawn_record(0, 0, 0, 0);
  auto count = [&] {
    return db.database->query_scalar<std::int64_t>(
        "SELECT count(*) FROM token_usage WHERE conversation_id = 'c1' AND provider_name = 'Provider' AND "
        "model = 'm1'");
  };
  EXPECT_TRUE(common::testing::wait_until([&] {
    auto n = count();
    return n && **n == 2;
  }));
  auto sum =
      db.database->query_scalar<std::int64_t>("SELECT sum(input_tokens + output_tokens) FROM token_usage");
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ(**sum, 15);
}

// A ledger with nothing to read; its writes are the fakes' own.
class NoRowsUsageRepository : public db::ITokenUsageRepository {
 public:
  db::DbAwaitable<std::vector<db::TokenUsageSummaryRow>> summary(std::optional<std::int64_t>,
                                                                 std::optional<std::int64_t>) const override {
    co_return std::vector<db::TokenUsageSummaryRow>{};
  }
  db::DbAwaitable<std::pair<std::vector<db::TokenUsageRow>, std::int64_t>> list(std::int64_t,
                                                                                std::int64_t) const override {
    co_return std::pair<std::vector<db::TokenUsageRow>, std::int64_t>{};
  }
};

class FailingUsageRepository final : public NoRowsUsageRepository {
 public:
  db::DbAwaitable<void> insert(db::InsertTokenUsageParams) const override {
    co_return std::unexpected(db::DbError::query("database is locked"));
  }
};

TEST(TokenUsageRecorder, FailedWriteIsLogged) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::warn);
  common::async::Runtime runtime(1);
  TokenUsageRecorder recorder(runtime.executor(), std::make_shared<FailingUsageRepository>(), "c1", "p", "P",
                              "m");
  recorder.spawn_record(1, 1, 1, 1);
  EXPECT_TRUE(common::testing::wait_until([&] { return log.contains("Failed to record token usage"); }));
  EXPECT_TRUE(log.contains("conversation_id=c1"));
}

// A ledger whose writes never end until cancelled; it counts both.
class StuckUsageRepository final : public NoRowsUsageRepository {
 public:
  db::DbAwaitable<void> insert(db::InsertTokenUsageParams) const override {
    ++*started;
    try {
      co_await never->wait();
    } catch (const boost::system::system_error&) {
      ++*cancelled;
      throw;
    }
    co_return std::expected<void, db::DbError>{};
  }

  std::shared_ptr<common::async::Event> never = std::make_shared<common::async::Event>();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
};

// The writes belong to the recorder: the end of its last copy ends a write
// still under way.
TEST(TokenUsageRecorder, TheLastCopysEndEndsTheWritesUnderWay) {
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<StuckUsageRepository>();
  {
    TokenUsageRecorder recorder(runtime.executor(), repo, "c1", "p", "P", "m");
    TokenUsageRecorder copy = recorder;
    recorder.spawn_record(1, 1, 0, 0);
    ASSERT_TRUE(common::testing::wait_until([&] { return repo->started->load() == 1; }));
    { const TokenUsageRecorder gone = std::move(recorder); }
    EXPECT_EQ(repo->cancelled->load(), 0) << "a copy still holds the writes";
  }
  EXPECT_TRUE(common::testing::wait_until([&] { return repo->cancelled->load() == 1; }));
}

}  // namespace
