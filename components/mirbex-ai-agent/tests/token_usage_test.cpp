// Token usage of engine turns reaches the ledger without holding up the
// caller, and a failed write is only logged.

#include "mirbex/ai_agent/token_usage.hpp"

#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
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

class FailingUsageRepository final : public db::ITokenUsageRepository {
 public:
  db::DbAwaitable<void> insert(db::InsertTokenUsageParams) const override {
    co_return std::unexpected(db::DbError::query("database is locked"));
  }
  db::DbAwaitable<std::vector<db::TokenUsageSummaryRow>> summary(std::optional<std::int64_t>,
                                                                 std::optional<std::int64_t>) const override {
    co_return std::vector<db::TokenUsageSummaryRow>{};
  }
  db::DbAwaitable<std::pair<std::vector<db::TokenUsageRow>, std::int64_t>> list(std::int64_t,
                                                                                std::int64_t) const override {
    co_return std::pair<std::vector<db::TokenUsageRow>, std::int64_t>{};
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

}  // namespace
