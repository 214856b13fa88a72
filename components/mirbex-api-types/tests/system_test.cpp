#include "mirbex/api_types/system.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::system {
namespace {

using namespace testing;

TEST(SystemSettings, DefaultsAndLanguages) {
  EXPECT_EQ(as_text(SystemSettingsResponse{}),
            R"({"language":"en-US","notification_enabled":true,"cron_notification_enabled":false,)"
            R"("command_queue_enabled":false,"save_upload_to_workspace":false})");
  struct Case {
    std::string_view code;
    bool supported;
  };
  const Case cases[] = {{"en-US", true},  {"uk-UA", true}, {"zh-TW", true}, {"id-ID", true},
                        {"en-us", false}, {"en", false},   {"", false},     {"en-US ", false}};
  for (const auto& c : cases) EXPECT_EQ(is_supported_language(c.code), c.supported) << c.code;
}

TEST(SystemRequests, Read) {
  const ReadCase cases[] = {
      text_case<UpdateSettingsRequest>(
          R"({"cron_notification_enabled":true})",
          R"({"language":null,"notification_enabled":null,"cron_notification_enabled":true,)"
          R"("command_queue_enabled":null,"save_upload_to_workspace":null})"),
      // The reader takes any language; the settings route checks it.
      text_case<UpdateSettingsRequest>(
          R"(["en",null,null,null,false])",
          R"({"language":"en","notification_enabled":null,"cron_notification_enabled":null,)"
          R"("command_queue_enabled":null,"save_upload_to_workspace":false})"),
      text_case<UpdateSettingsRequest>(
          R"(["en-US",true])",
          "error: invalid length 2, expected struct UpdateSettingsRequest with 5 "
          "elements at line 1 column 14"),
      text_case<UpdateSettingsRequest>(
          R"({"notification_enabled":"yes"})",
          "error: invalid type: string \"yes\", expected a boolean at line 1 column "
          "29"),
      text_case<UpdateCheckRequest>("{}", R"({"include_prerelease":false,"repo":null})"),
      text_case<UpdateCheckRequest>(R"([true,"owner/name"])",
                                    R"({"include_prerelease":true,"repo":"owner/name"})"),
      text_case<UpdateCheckRequest>("[true]",
                                    "error: invalid length 1, expected struct UpdateCheckRequest with 2 "
                                    "elements at line 1 column 6"),
      text_case<UpdateCheckRequest>(R"({"include_prerelease":null})",
                                    "error: invalid type: null, expected a boolean at line 1 column 26"),
  };
  check_reads(cases);
}

TEST(SystemReplies, Written) {
  SystemInfoResponse info{"/c", "/w", "/l", "linux", "x64", "0.1.49", std::nullopt};
  EXPECT_EQ(as_text(info),
            R"({"cache_dir":"/c","work_dir":"/w","log_dir":"/l","platform":"linux","arch":"x64",)"
            R"("backend_version":"0.1.49","quarnix_version":null})");
  info.quarnix_version = "1.2.3";
  EXPECT_EQ(as_text(info),
            R"({"cache_dir":"/c","work_dir":"/w","log_dir":"/l","platform":"linux","arch":"x64",)"
            R"("backend_version":"0.1.49","quarnix_version":"1.2.3"})");

  UpdateCheckResult none{"0.1.49", false, std::nullopt};
  EXPECT_EQ(as_text(none), R"({"current_version":"0.1.49","update_available":false})");

  UpdateReleaseInfo release;
  release.tag_name = "v0.2.0";
  release.version = "0.2.0";
  release.html_url = "https://h/r";
  release.assets = {{"a.tar.gz", "https://h/a", 12, std::nullopt}};
  UpdateCheckResult found{"0.1.49", true, release};
  EXPECT_EQ(
      as_text(found),
      R"({"current_version":"0.1.49","update_available":true,"latest":{"tag_name":"v0.2.0","version":"0.2.0",)"
      R"("html_url":"https://h/r","prerelease":false,"draft":false,"assets":[{"name":"a.tar.gz",)"
      R"("url":"https://h/a","size":12}]}})");
  release.name = "Two";
  release.body = "notes";
  release.published_at = "2024-01-01T00:00:00Z";
  release.prerelease = true;
  release.recommended_asset =
      GitHubReleaseAsset{"b.zip", "https://h/b", 18446744073709551615u, "application/zip"};
  EXPECT_EQ(
      as_text(release),
      R"({"tag_name":"v0.2.0","version":"0.2.0","name":"Two","body":"notes","html_url":"https://h/r",)"
      R"("published_at":"2024-01-01T00:00:00Z","prerelease":true,"draft":false,"assets":[{"name":"a.tar.gz",)"
      R"("url":"https://h/a","size":12}],"recommended_asset":{"name":"b.zip","url":"https://h/b",)"
      R"("size":18446744073709551615,"content_type":"application/zip"}})");
}

}  // namespace
}  // namespace mirbex::api_types::system
