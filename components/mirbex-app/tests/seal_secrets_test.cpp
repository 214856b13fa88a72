// The start-up sealing of secrets left as plaintext, through the server's own
// start and as a degraded step when it fails.

#include "services/seal_secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "commands/cmd_server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/startup.hpp"

using namespace mirbex;
using common::async::Runtime;

namespace {

// Gives each test a folder, a data key and a log capture of its own. One test seals through the
// whole server start, the other calls the sealing step directly on a database that refuses the
// update.
class SealAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("mirbex-seal-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    // A fixed key, so that the test can open what the server sealed once it has written the same
    // bytes to the data-key file.
    key_.fill(0x5A);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  // A database holding one OAuth token in plaintext.
  db::Database seeded_database() {
    auto db = db::init_database(dir_ / "mirbex-backend.db");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to give.
    EXPECT_TRUE(db) << db.error().to_string();
    EXPECT_TRUE(
        db->execute("INSERT INTO oauth_tokens (server_url, access_token, token_type, created_at, updated_at) "
                    "VALUES ('https://mcp', 'plain-access', 'Bearer', 1, 1)"));
    return std::move(*db);
  }
  std::string stored_token(const db::Database& db) {
    // The first value() throws if the query failed; value_or covers a query that worked but found
    // nothing.
    return db.query_scalar<std::string>("SELECT access_token FROM oauth_tokens").value().value_or("");
  }

  std::filesystem::path dir_;
  common::DataKey key_{};
  // The pattern puts the level before the message, which is why the second test looks for text
  // that starts with "warning".
  common::testing::LogCapture log_{"mirbex_app::services", spdlog::level::info, "%l %v"};
};

TEST_F(SealAtStart, TheServerStartSealsPlaintextWithTheDataKey) {
  // Closed at once, so that the server opens the file with no other connection on it.
  seeded_database().close();
  {
    // The inner block closes the stream, and so flushes the key to disk, before the server starts.
    std::ofstream out(dir_ / "data-key", std::ios::binary);
    out.write(reinterpret_cast<const char*>(key_.data()), static_cast<std::streamsize>(key_.size()));
  }
  Runtime rt(2);
  app::AppConfig config;
  config.port = 0;
  config.data_dir = dir_;
  // create() alone does the sealing; serve() is not called, so the pass is over before any request
  // could be answered.
  auto created = rt.block_on(app::AppServer::create(config, nullptr));
  ASSERT_TRUE(created.has_value()) << created.error().stderr_line();
  rt.block_on((*created)->shutdown());

  auto db = db::init_database(dir_ / "mirbex-backend.db");
  ASSERT_TRUE(db);
  const std::string token = stored_token(*db);
  ASSERT_TRUE(common::is_sealed(token));
  EXPECT_EQ(common::open_secret(token, key_).value(), "plain-access");
  // One token was seeded, so one is counted and the other four stay at 0.
  EXPECT_NE(log_.text().find("startup: sealed secrets stored as plaintext mcp_servers=0 agent_metadata=0 "
                             "client_preferences=0 oauth_tokens=1 providers=0"),
            std::string::npos);
  db->close();
}

TEST_F(SealAtStart, AFailedPassIsADegradedStartAndChangesNothing) {
  auto db = seeded_database();
  // The trigger aborts each update of the table, so reading the plaintext works and writing the
  // sealed value back fails.
  ASSERT_TRUE(
      db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON oauth_tokens BEGIN SELECT RAISE(ABORT, 'no'); END"));
  Runtime rt(1);
  // Must return normally in spite of the failure: the start goes on with the secret as it was.
  rt.block_on(app::seal_legacy_secrets_at_startup(db, key_));
  EXPECT_EQ(stored_token(db), "plain-access");
  const std::string text = log_.text();
  EXPECT_NE(
      text.find("warning sealing the secrets stored as plaintext failed; they stay readable and the next "
                "start retries code=BOOTSTRAP_DEGRADED_SEAL_SECRETS stage=secrets.seal_legacy"),
      std::string::npos)
      << text;
  // The warning must not carry the secret it failed to seal.
  EXPECT_EQ(text.find("plain-access"), std::string::npos);
  db.close();
}

}  // namespace
