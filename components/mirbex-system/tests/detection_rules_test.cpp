// The rules of protocol detection, the model fetcher's URL handling and the
// update check's release choice, as tables.

#include <gtest/gtest.h>

#include "mirbex/system/model_fetcher.hpp"
#include "mirbex/system/protocol.hpp"
#include "mirbex/system/version.hpp"

namespace mirbex::system {
namespace {

using P = ProtocolType;

TEST(DetectionRules, TestOrderFromPreferenceUrlAndKey) {
  const DetectionHints hints;
  struct Case {
    std::optional<P> preferred;
    std::string url;
    std::string key;
    std::vector<P> order;
  };
  const Case cases[] = {
      {std::nullopt, "https://proxy.example/v1", "k", {P::Openai, P::Anthropic, P::Gemini}},
      {std::nullopt, "https://api.ANTHROPIC.com", "AIzaXYZ", {P::Anthropic, P::Gemini, P::Openai}},
      {P::Gemini, "https://api.openai.com", "k", {P::Gemini, P::Openai, P::Anthropic}},
      {std::nullopt, "https://openai.proxy", "sk-ant-abc", {P::Openai, P::Anthropic, P::Gemini}},
      {P::Unknown, "https://generativelanguage.googleapis.com", "k", {P::Gemini, P::Openai, P::Anthropic}},
      {P::Openai, "https://openai.example", "k", {P::Openai, P::Anthropic, P::Gemini}},
      {std::nullopt, "https://anthropic-openai.example", "k", {P::Anthropic, P::Openai, P::Gemini}},
      // Prefixes are case-sensitive.
      {std::nullopt, "https://x.example", "SK-ANT-abc", {P::Openai, P::Anthropic, P::Gemini}},
  };
  for (const auto& c : cases) {
    const auto order = protocol::build_test_order(c.preferred, protocol::infer_from_url(c.url, hints),
                                                  protocol::infer_from_key(c.key, hints));
    EXPECT_EQ(order, c.order) << c.url << " " << c.key;
  }
}

TEST(DetectionRules, KeyListsAndSuggestions) {
  EXPECT_EQ(protocol::key_list("a, b\n c ,,\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(protocol::key_list(" ,\n, ").empty());
  EXPECT_EQ(protocol::success_suggestion(P::Openai, P::Openai).type,
            api_types::provider::DetectionSuggestionType::None);
  EXPECT_EQ(protocol::success_suggestion(P::Gemini, P::Unknown).message, "Detected Gemini protocol");
  const auto mismatch = protocol::success_suggestion(P::Gemini, P::Anthropic);
  EXPECT_EQ(mismatch.message, "Detected Gemini protocol, but preferred was Anthropic");
  EXPECT_EQ(mismatch.i18n_key, "settings.protocolMismatch");
}

TEST(DetectionRules, StoredKeysNeverReachTheReply) {
  ProtocolDetectionResponse response;
  response.multi_key_result = MultiKeyResult{3, 0, 3, {}};
  const std::string stored = "sk-long-stored-key-aaaa,sk-long-stored-key-aaaa-bbbb";
  response.multi_key_result->details.push_back(
      {0, api_types::provider::show_tested_key("sk-long-stored-key-aaaa"), false, 5,
       "Bad gateway: Request failed: sk-long-stored-key-aaaa-bbbb and sk-long-stored-key-aaaa"});
  response.multi_key_result->details.push_back(
      {7, api_types::provider::show_tested_key("x"), false, 5, std::nullopt});
  protocol::hide_stored_keys(response, stored);
  const auto& details = response.multi_key_result->details;
  EXPECT_EQ(details[0].masked_key.value(), "***aaaa");
  EXPECT_EQ(details[0].error, "Bad gateway: Request failed: ***bbbb and ***aaaa");
  EXPECT_EQ(details[1].masked_key.value(), "");
  ProtocolDetectionResponse without;
  protocol::hide_stored_keys(without, stored);
  EXPECT_EQ(without, ProtocolDetectionResponse{});
}

TEST(FetcherRules, BaseUrlsAndCandidates) {
  EXPECT_EQ(fetchers::ensure_v1_path("https://h/v1///"), "https://h/v1");
  EXPECT_EQ(fetchers::ensure_v1_path("https://h/api/"), "https://h/api/v1");
  EXPECT_EQ(fetchers::ensure_v1_path(""), "/v1");
  const auto candidates = fetchers::fix_candidates("https://h/v1/");
  ASSERT_EQ(candidates.size(), 8u);
  EXPECT_EQ(candidates.front(), "https://h/v1/v1");
  EXPECT_EQ(candidates.back(), "https://h/v1/compatibility/v1");
  for (const char* never :
       {"claude", "gemini", "bedrock", "minimax", "anthropic", "vertex-ai", "dashscope-coding"})
    EXPECT_FALSE(fetchers::may_fix(never)) << never;
  for (const char* may : {"new-api", "openai", "Claude", ""}) EXPECT_TRUE(fetchers::may_fix(may)) << may;
}

GitHubRelease release(std::string tag, bool prerelease = false, bool draft = false,
                      std::vector<std::string> assets = {}) {
  GitHubRelease r;
  r.tag_name = std::move(tag);
  r.html_url = "https://h/" + r.tag_name;
  r.prerelease = prerelease;
  r.draft = draft;
  for (auto& name : assets) r.assets.push_back({std::move(name), 1, "https://dl", std::nullopt});
  return r;
}

TEST(UpdateRules, VersionOrderings) {
  const auto current = *common::semver::parse_version("0.1.49");
  struct Case {
    std::vector<GitHubRelease> releases;
    bool prerelease;
    std::optional<std::string> offered;  // tag
  };
  const Case cases[] = {
      {{release("v1.0.0"), release("v0.2.0"), release("v1.0.0-rc.1", true), release("v9.0.0", false, true)},
       false,
       "v1.0.0"},
      {{release("v1.0.0-rc.1", true), release("v1.0.0")}, true, "v1.0.0"},
      {{release("v1.0.0-rc.2", true), release("v1.0.0-rc.10", true)}, true, "v1.0.0-rc.10"},
      {{release("v1.0.0-rc.1", true)}, false, std::nullopt},
      {{release("2.0.0"), release("v2.0.0")}, false, "2.0.0"},
      {{release("release-2.0"), release("V2.0.0"), release("1.2"), release("latest")}, false, std::nullopt},
      {{release("v0.1.49"), release("0.1.48")}, false, std::nullopt},
      // Build metadata alone makes a version count as newer.
      {{release("0.1.49+build.1")}, false, "0.1.49+build.1"},
      {{release("0.1.50-alpha")}, false, "0.1.50-alpha"},  // not flagged: not skipped
  };
  for (const auto& c : cases) {
    const auto best = version::find_best_release(c.releases, current, c.prerelease, "linux", "x64");
    EXPECT_EQ(best ? std::optional<std::string>(best->tag_name) : std::nullopt, c.offered)
        << (c.releases.empty() ? "" : c.releases.front().tag_name);
  }
}

TEST(UpdateRules, RecommendedAssetAndRepositories) {
  const auto current = *common::semver::parse_version("0.1.49");
  const auto best = version::find_best_release(
      {release("v1.0.0", false, false,
               {"App-1.0.0-mac-x64.dmg", "app-windows-x64.zip", "App_LINUX_AMD64.tgz"})},
      current, false, "linux", "x64");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->recommended_asset->name, "App_LINUX_AMD64.tgz");
  EXPECT_EQ(best->version, "1.0.0");
  const auto windows_only = version::find_best_release({release("v1.0.0", false, false, {"app-win-x64.exe"})},
                                                       current, false, "linux", "x64");
  ASSERT_TRUE(windows_only);
  EXPECT_FALSE(windows_only->recommended_asset);
  for (const char* good : {"acme/app", "a-b/c_d.e", "A1/.github"})
    EXPECT_TRUE(version::is_repo_name(good)) << good;
  for (const char* bad :
       {"acme", "acme/", "/app", "acme/app/x", "acme/..", "ac me/app", "acme/app?x", "acme/%2e", "a_b/app"})
    EXPECT_FALSE(version::is_repo_name(bad)) << bad;
  EXPECT_EQ(version::resolve_repo(std::string("x/y")), "x/y");
}

}  // namespace
}  // namespace mirbex::system
