// Settings: the defaults, the language check before anything is touched,
// and updates that merge field by field.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "system_fixture.hpp"

namespace mirbex::system::testing {
namespace {

// Runs the settings service on JSON bodies and compares whole responses: the language first, then
// four switches. Results are read back through the service, and table rows are counted by direct
// SQL, which tells a default supplied on reading from one that is stored. Coroutines run to their
// end inside each call, except in the test of simultaneous updates, which queues five on one
// io_context before running any.
class Settings : public SystemServices {
 protected:
  // Going through JSON keeps apart a key that is absent, one that is null and one that has a
  // value.
  SystemResult<SystemSettingsResponse> patch(const std::string& body) {
    auto request = common::record::read_text<UpdateSettingsRequest>(body);
    EXPECT_TRUE(request) << request.error().message;
    return run_to_end(settings_service_->update_settings(std::move(*request)));
  }
  // -1 stands for a query that gave no value, so it cannot pass for the 0 of an empty table.
  std::int64_t rows() {
    return db_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM system_settings")->value_or(-1);
  }
};

TEST_F(Settings, DefaultsUntilStoredThenMergedFieldByField) {
  auto fresh = run_to_end(settings_service_->get_settings());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (SystemSettingsResponse{"en-US", true, false, false, false}));
  // Reading the defaults stores nothing.
  EXPECT_EQ(rows(), 0);

  auto empty = patch("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (SystemSettingsResponse{"en-US", true, false, false, false}));
  // An update without fields still writes the row, here filled with the defaults.
  EXPECT_EQ(rows(), 1);

  // The theme key is accepted and has no effect on the response.
  auto language = patch(R"({"language":"ja-JP","theme":"dark"})");
  ASSERT_TRUE(language);
  EXPECT_EQ(*language, (SystemSettingsResponse{"ja-JP", true, false, false, false}));
  // null counts as absent, so the language stays ja-JP from the update before.
  auto switches = patch(R"({"language":null,"notification_enabled":false,"save_upload_to_workspace":true})");
  ASSERT_TRUE(switches);
  EXPECT_EQ(*switches, (SystemSettingsResponse{"ja-JP", false, false, false, true}));
  EXPECT_EQ(run_to_end(settings_service_->get_settings()).value(), *switches);
}

TEST_F(Settings, AnUnsupportedLanguageIsRefusedBeforeTheDatabaseIsRead) {
  // Wrong case, underscore, leading blank, missing region: the match is exact, with no trimming or
  // folding.
  for (const char* code : {"xx-XX", "en-us", "en_US", " en-US", "en", ""}) {
    SCOPED_TRACE(code);
    auto refused = patch(std::string(R"({"language":")") + code + R"("})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("Unsupported language code: '") + code + "'");
    EXPECT_EQ(refused.error().to_api_error().status(), 400);
  }
  // Even {} leaves a row when it is accepted, so 0 rows shows that no refused update got as far as
  // the write.
  EXPECT_EQ(rows(), 0);
  for (const auto code : api_types::system::kSupportedLanguages)
    EXPECT_TRUE(settings::validate_language(code));
}

// Five updates at once, each changing one field of the defaults: every round
// ends with all five changed (a read and a write apart would lose some).
TEST_F(Settings, UpdatesAtOnceNeverLoseEachOthersFields) {
  const char* bodies[] = {R"({"language":"ja-JP"})", R"({"notification_enabled":false})",
                          R"({"cron_notification_enabled":true})", R"({"command_queue_enabled":true})",
                          R"({"save_upload_to_workspace":true})"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Without a fresh start, the values of the round before would hide a lost update.
    ASSERT_TRUE(db_->execute("DELETE FROM system_settings"));
    boost::asio::io_context io;
    int failed = 0;
    for (const char* body : bodies) {
      auto request = common::record::read_text<UpdateSettingsRequest>(body);
      boost::asio::co_spawn(io, settings_service_->update_settings(std::move(*request)),
                            [&failed](std::exception_ptr e, SystemResult<SystemSettingsResponse> r) {
                              if (e || !r) ++failed;
                            });
    }
    io.run();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(run_to_end(settings_service_->get_settings()).value(),
              (SystemSettingsResponse{"ja-JP", false, true, true, true}));
  }
}

TEST_F(Settings, ADatabaseFailureIsInternalWithItsTextKeptForTheLog) {
  ASSERT_TRUE(db_->execute("DROP TABLE system_settings"));
  auto read = run_to_end(settings_service_->get_settings());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Failed to get settings: ")) << read.error().message;
  EXPECT_EQ(read.error().to_api_error().public_message(), "Internal server error.");
  auto written = patch(R"({"command_queue_enabled":true})");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("Failed to update settings: ")) << written.error().message;
}

}  // namespace
}  // namespace mirbex::system::testing
