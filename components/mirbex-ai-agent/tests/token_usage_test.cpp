// Token usage of engine turns reaches the ledger without holding up the
// caller, a failed write is only logged, and a stop keeps the rows handed
// over before it.

#include "mirbex/ai_agent/token_usage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>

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
  const AgentTokenUsage usage(std::make_shared<TokenUsageRecorder>(runtime.executor(), repo), "c1", "p1",
                              "Provider", "m1");
  usage.spawn_record(10, 5, 0, 0);
  usage.spawn_record(0, 0, 0, 0);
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
  const AgentTokenUsage usage(
      std::make_shared<TokenUsageRecorder>(runtime.executor(), std::make_shared<FailingUsageRepository>()),
      "c1", "p", "P", "m");
  usage.spawn_record(1, 1, 1, 1);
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

// The writes belong to the recorder, which each agent's usage keeps: the
// end of its last holder ends a write still under way.
TEST(TokenUsageRecorder, TheLastHoldersEndEndsTheWritesUnderWay) {
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<StuckUsageRepository>();
  {
    auto recorder = std::make_shared<TokenUsageRecorder>(runtime.executor(), repo);
    const AgentTokenUsage usage(recorder, "c1", "p", "P", "m");
    usage.spawn_record(1, 1, 0, 0);
    ASSERT_TRUE(common::testing::wait_until([&] { return repo->started->load() == 1; }));
    recorder.reset();
    EXPECT_EQ(repo->cancelled->load(), 0) << "the agent's usage still holds the recorder";
  }
  EXPECT_TRUE(common::testing::wait_until([&] { return repo->cancelled->load() == 1; }));
}

// A ledger whose writes wait until released, then go to the real one.
class HeldUsageRepository final : public NoRowsUsageRepository {
 public:
  explicit HeldUsageRepository(std::shared_ptr<const db::ITokenUsageRepository> ledger)
      : ledger_(std::move(ledger)) {}

  db::DbAwaitable<void> insert(db::InsertTokenUsageParams row) const override {
    ++*started;
    co_await released->wait();
    co_return co_await ledger_->insert(std::move(row));
  }

  std::shared_ptr<common::async::Event> released = std::make_shared<common::async::Event>();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<const db::ITokenUsageRepository> ledger_;
};

// A graceful stop returns only once the write under way is kept, and keeps
// its row; a row handed over after the stop is refused, not lost silently.
TEST(TokenUsageRecorder, StopKeepsTheWriteUnderWay) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::warn);
  ai_agent::testing::TestDatabase db;
  common::async::Runtime runtime(2);
  auto held =
      std::make_shared<HeldUsageRepository>(std::make_shared<db::SqliteTokenUsageRepository>(*db.database));
  auto recorder = std::make_shared<TokenUsageRecorder>(runtime.executor(), held);
  const AgentTokenUsage usage(recorder, "c1", "p", "P", "m");
  usage.spawn_record(7, 3, 0, 0);
  std::future<void> stopped = boost::asio::co_spawn(
      runtime.executor(), recorder->stop(std::chrono::minutes(1)), boost::asio::use_future);
  ASSERT_TRUE(common::testing::wait_until([&] { return held->started->load() == 1; }));
  EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the stop returned while the write was held";
  held->released->set();
  stopped.get();
  auto rows = db.database->query_scalar<std::int64_t>(
      "SELECT count(*) * 1000 + sum(input_tokens + output_tokens) FROM token_usage WHERE conversation_id = "
      "'c1'");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 1010);

  usage.spawn_record(1, 1, 0, 0);
  EXPECT_TRUE(log.contains("Token usage after the stop is not recorded"));
  EXPECT_EQ(held->started->load(), 1);
}

// A write that never ends holds the stop no longer than its limit.
TEST(TokenUsageRecorder, StopEndsAStuckWriteAtItsLimit) {
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<StuckUsageRepository>();
  TokenUsageRecorder recorder(runtime.executor(), repo);
  recorder.spawn_record(db::InsertTokenUsageParams{"c1", "p", "P", "m", 1, 1, 0, 0});
  ASSERT_TRUE(common::testing::wait_until([&] { return repo->started->load() == 1; }));
  runtime.block_on(recorder.stop(std::chrono::milliseconds(20)));
  EXPECT_TRUE(common::testing::wait_until([&] { return repo->cancelled->load() == 1; }));
}

}  // namespace
