// The service container and the order in which services stop.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/startup.hpp"
#include "services/app_services.hpp"
#include "services/data_key.hpp"
#include "services/service_stops.hpp"

namespace asio = boost::asio;
using mirbex::app::AppServices;
using mirbex::app::ServiceStops;
using mirbex::auth::JwtService;
using mirbex::common::async::Event;
using mirbex::common::async::Runtime;
using mirbex::common::async::TaskOutcome;
using mirbex::common::testing::LogCapture;

namespace {

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
};

asio::awaitable<void> stops_cleanly(Journal* journal, std::string name) {
  journal->add(name);
  co_return;
}

asio::awaitable<void> fails_to_stop(Journal* journal, std::string name) {
  journal->add(name);
  throw std::runtime_error("flush failed");
  co_return;
}

// Ends only when `release` is set, whatever the time limit says.
asio::awaitable<void> never_stops_in_time(Journal* journal, std::string name, Event* release) {
  journal->add(name);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await release->wait();
}

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

std::filesystem::path temp_db_path() {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         ("mirbex-services-test-" + std::to_string(rd()) + std::to_string(rd())) / "test.db";
}

}  // namespace

// Stops run last-added first; a stop that fails or overruns its limit is
// logged by service name and the remaining ones still run.
TEST(ServiceStops, RunInReverseOrderAndAFailingOrStuckStopHoldsUpNoOther) {
  LogCapture log({"mirbex_app::services", "mirbex_common::task"});
  Runtime rt(2);
  Journal journal;
  Event release;
  ServiceStops stops;
  stops.add("database", std::chrono::seconds(20), [&] { return stops_cleanly(&journal, "database"); });
  stops.add("cache", std::chrono::seconds(20), [&] { return fails_to_stop(&journal, "cache"); });
  stops.add("watcher", std::chrono::milliseconds(50),
            [&] { return never_stops_in_time(&journal, "watcher", &release); });
  rt.block_on(stops.run(rt.executor()));
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"watcher", "cache", "database"}));
  EXPECT_TRUE(log.contains("service did not stop in time service=watcher limit_ms=50")) << log.text();
  EXPECT_TRUE(log.contains("task failed task=stop cache error=flush failed")) << log.text();
  EXPECT_FALSE(log.contains("did not stop in time service=database")) << log.text();
  // The order is logged as each step begins.
  std::vector<std::string> begun;
  for (const auto& line : log.lines()) {
    if (line.starts_with("shutdown: stopping ")) begun.push_back(line);
  }
  EXPECT_EQ(begun, (std::vector<std::string>{"shutdown: stopping service=watcher",
                                             "shutdown: stopping service=cache",
                                             "shutdown: stopping service=database"}));

  // Everything ran once; a second run has nothing left to do.
  rt.block_on(stops.run(rt.executor()));
  EXPECT_EQ(journal.entries.size(), 3u);
  release.set();
}

// The container over a real database file: the event bus is up, background
// tasks run in its group, and stop() cancels them and closes the database.
TEST(AppServices, StopCancelsBackgroundTasksAndClosesTheDatabase) {
  const auto path = temp_db_path();
  std::filesystem::create_directories(path.parent_path());
  auto db = mirbex::db::init_database_staged(path);
  ASSERT_TRUE(db.has_value());
  mirbex::app::AppConfig config;
  config.data_dir = path.parent_path();
  Runtime rt(2);
  auto built = rt.block_on(AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto services = *built;
  ASSERT_NE(services->event_bus(), nullptr);
  EXPECT_EQ(services->event_bus()->receiver_count(), 0u);
  auto loop = services->tasks().spawn(sleep_for_an_hour(), "test-loop");
  EXPECT_TRUE(services->db().query_scalar<std::int64_t>("SELECT 1").has_value());

  rt.block_on(services->stop());
  EXPECT_EQ(loop.outcome(), TaskOutcome::Cancelled);
  EXPECT_TRUE(services->db().is_closed());
  EXPECT_FALSE(db->query_scalar<std::int64_t>("SELECT 1").has_value());
  std::filesystem::remove_all(path.parent_path());
}

// The JWT secret and the data key: a secret of the launch is used and never
// stored, and the missing key file is derived from it; without one a new
// secret is generated and stored on the system user, the key is random, and
// the next start finds both unchanged.
TEST(AppServices, JwtSecretAndDataKeyAreSettledOnce) {
  const auto path = temp_db_path();
  const auto dir = path.parent_path();
  std::filesystem::create_directories(dir);
  Runtime rt(2);
  auto build = [&](std::optional<std::string> secret) {
    auto db = mirbex::db::init_database_staged(path);
    EXPECT_TRUE(db.has_value());
    mirbex::app::AppConfig config;
    config.data_dir = dir;
    config.jwt_secret = std::move(secret);
    auto built = rt.block_on(AppServices::from_config(config, *db));
    EXPECT_TRUE(built.has_value()) << built.error();
    return *built;
  };
  // Whether the container's session-token service signs with `secret`.
  auto signs_with = [](const AppServices& services, const std::string& secret) {
    const auto token = JwtService(secret).sign("u1", "user");
    return token && services.jwt_service()->verify(*token).has_value();
  };
  {
    auto services = build("from-the-launch");
    EXPECT_TRUE(signs_with(*services, "from-the-launch"));
    EXPECT_FALSE(signs_with(*services, "another"));
    EXPECT_EQ(services->data_key(), mirbex::app::derive_encryption_key("from-the-launch"));
    auto user = rt.block_on(services->user_repo()->get_system_user());
    ASSERT_TRUE(user && *user);
    EXPECT_FALSE((*user)->jwt_secret.has_value());
    rt.block_on(services->stop());
  }
  std::filesystem::remove(dir / "data-key");
  std::string generated;
  mirbex::common::DataKey first_key{};
  {
    auto services = build(std::nullopt);
    first_key = services->data_key();
    // A new installation's secret is written once the server serves, and
    // nothing signs with it before; its data key is on the disk already.
    EXPECT_TRUE(services->jwt_secret_saved()->pending());
    EXPECT_FALSE(services->data_key_saved()->pending());
    EXPECT_FALSE(services->jwt_service()->sign("u1", "user").has_value());
    EXPECT_EQ(mirbex::app::read_data_key(dir), first_key);
    services->write_start_keys();
    const auto secret_saved = rt.block_on(services->jwt_secret_saved()->wait());
    EXPECT_TRUE(secret_saved.has_value()) << secret_saved.error();
    const auto key_saved = rt.block_on(services->data_key_saved()->wait());
    EXPECT_TRUE(key_saved.has_value()) << key_saved.error();
    EXPECT_EQ(mirbex::app::read_data_key(dir), first_key);
    EXPECT_TRUE(services->jwt_service()->sign("u1", "user").has_value());
    auto user = rt.block_on(services->user_repo()->get_system_user());
    ASSERT_TRUE(user && *user && (*user)->jwt_secret);
    generated = *(*user)->jwt_secret;
    EXPECT_EQ(generated.size(), 88u);
    EXPECT_TRUE(signs_with(*services, generated));
    EXPECT_NE(services->data_key(), mirbex::app::derive_encryption_key(generated));
    rt.block_on(services->stop());
  }
  {
    auto services = build(std::nullopt);
    EXPECT_TRUE(signs_with(*services, generated));
    EXPECT_EQ(services->data_key(), first_key);
    EXPECT_EQ(services->internal_token()->size(), 36u);
    rt.block_on(services->stop());
  }
  std::filesystem::remove_all(dir);
}
