// The marketplace configuration file, the package shelf, the refresh delays
// and the fetcher's path rule.

#include <gtest/gtest.h>

#include <fstream>

#include "market_host.hpp"
#include "mirbex/assistant/market.hpp"
#include "mirbex/assistant/market_fetch.hpp"
#include "mirbex/assistant/market_remote.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

using namespace mirbex::assistant;
using namespace market_testing;

namespace {

// A key whose id is one of the development key ids.
namespace pk = mirbex::package;

// Holds just the public `x` of an Ed25519 key. Nothing is signed with it: being listed in a trust
// root is enough for the `test_keys` refusal.
pk::Json development_key_jwk() {
  return pk::Json(pk::JsonObject{{"kty", pk::Json("OKP")},
                                 {"crv", pk::Json("Ed25519")},
                                 {"x", pk::Json("Hdl4-V8WTmIwO-FzFEhKvewEML-ic7F_Cy3tV0tWWlk")}});
}

TEST(MarketConfig, FilesAreAcceptedOrRefusedWithTheirCode) {
  const Signer signer;
  const std::string root = signer.trust_root();
  // The base's own host plus h0 to h7: the base is listed and no name repeats, so the number of
  // hosts is the one fault.
  std::string nine_hosts = R"(["127.0.0.1")";
  for (int i = 0; i < 8; ++i) nine_hosts += ",\"h" + std::to_string(i) + ".example\"";
  nine_hosts += "]";
  // Carries the brand the loader is asked for, so that the development key, not a brand mismatch,
  // decides the refusal.
  const std::string dev_root = pk::to_jcs(
      pk::Json(pk::JsonObject{{"schema_version", pk::Json(1)},
                              {"brand", pk::Json("mirbex")},
                              {"keys", pk::Json(pk::JsonArray{pk::Json(pk::JsonObject{
                                           {"kid", pk::Json("PV2oKTytOFTh3LSaKEZl8RtQtyrec8M1b31gr-DfErc")},
                                           {"key", development_key_jwk()}})})}}));
  // In the upper-case row the list holds the lower-case host, yet the code is
  // `static_base_invalid`: the base is judged as written, not folded to lower case first. The
  // fifth member is added by cutting off the closing brace, and it shows that an unknown key
  // refuses the file, unlike in the built-in manifest.
  const struct {
    const char* name;
    std::string text;
    std::string code;  // empty: accepted
  } cases[] = {
      {"valid", config_text(root), ""},
      {"base with a path", config_text(root, "https://127.0.0.1/a/b"), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + config_text(root), "config_invalid"},
      {"fifth member", config_text(root).substr(0, config_text(root).size() - 1) + R"(,"x":1})",
       "config_invalid"},
      {"schema 2",
       R"({"schema_version":2,"static_base":"https://127.0.0.1","download_hosts":["127.0.0.1"],"trust_root":)" +
           root + "}",
       "config_invalid"},
      {"schema as text",
       R"({"schema_version":"1","static_base":"https://127.0.0.1","download_hosts":["127.0.0.1"],"trust_root":)" +
           root + "}",
       "config_invalid"},
      {"upper-case host", config_text(root, "https://Market.example", R"(["market.example"])"),
       "static_base_invalid"},
      {"trailing slash", config_text(root, "https://127.0.0.1/"), "static_base_invalid"},
      {"port", config_text(root, "https://127.0.0.1:8443"), "static_base_invalid"},
      {"plain http", config_text(root, "http://127.0.0.1"), "static_base_invalid"},
      {"empty segment", config_text(root, "https://127.0.0.1/a//b"), "static_base_invalid"},
      {"nine hosts", config_text(root, "https://127.0.0.1", nine_hosts), "download_hosts_invalid"},
      {"repeated host", config_text(root, "https://127.0.0.1", R"(["127.0.0.1","127.0.0.1"])"),
       "download_hosts_invalid"},
      {"base host not listed", config_text(root, "https://127.0.0.1", R"(["cdn.example"])"),
       "download_hosts_invalid"},
      {"no hosts", config_text(root, "https://127.0.0.1", "[]"), "download_hosts_invalid"},
      {"bad trust root", config_text(R"({"schema_version":1})"), "trust_root_invalid"},
      {"another brand", config_text(signer.trust_root("other")), "brand_mismatch"},
      {"development key", config_text(dev_root), "test_keys"},
  };
  for (const auto& c : cases) {
    const auto outcome = MarketConfig::load(c.text, "mirbex", "1.2.0");
    if (c.code.empty()) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->brand, "mirbex");
      EXPECT_EQ(outcome->client_version, "1.2.0");
      EXPECT_EQ(outcome->download_hosts, std::vector<std::string>{"127.0.0.1"});
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.code) << c.name;
    }
  }
  // The expected brand is compared byte for byte.
  const auto other_case = MarketConfig::load(config_text(root), "Mirbex", "1.2.0");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), "brand_mismatch");
}

TEST(MarketConfig, TheLaunchEnvironmentAndTheFile) {
  mirbex::common::testing::TempDir dir{"market-config"};
  const Signer signer;
  std::string text = config_text(signer.trust_root());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    // Binary mode keeps line ends from being converted, so the size on disk is the string's, as
    // the two limit rows need. The temporary stream closes at the end of this statement, so the
    // bytes are written before the path is returned.
    std::ofstream(dir.path / name, std::ios::binary) << bytes;
    return (dir.path / name).string();
  };
  // White space pads the valid file to exactly the limit, then one byte over.
  const auto exact = write("exact.json", text + std::string(65536 - text.size(), ' '));
  const auto over = write("over.json", text + std::string(65537 - text.size(), ' '));
  mirbex::common::testing::LogCapture log("mirbex_assistant::service::market");
  // Unset and empty count alike: having neither value gives `not_configured`, having just one
  // gives `incomplete_environment`. The two limit rows hold the same JSON with different padding,
  // so one byte alone causes `file_too_large`.
  const struct {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> brand;
    std::string code;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "not_configured"},
      {"both empty", "", "", "not_configured"},
      {"brand empty", exact, "", "incomplete_environment"},
      {"path missing", std::nullopt, "mirbex", "incomplete_environment"},
      {"a folder", dir.path.string(), "mirbex", "file_unreadable"},
      {"no such file", (dir.path / "none.json").string(), "mirbex", "file_unreadable"},
      {"one byte over", over, "mirbex", "file_too_large"},
      {"exactly the limit", exact, "mirbex", ""},
  };
  for (const auto& c : cases) {
    // One capture serves the whole table, so the lines of earlier rows have to go first, or a
    // later quiet row would seem to have logged.
    log.clear();
    const auto outcome = MarketConfig::load_configured(c.path, c.brand, "1.0.0");
    EXPECT_EQ(outcome ? std::string() : outcome.error(), c.code) << c.name;
    const bool logged = log.contains("the marketplace is off: its configuration was not accepted");
    // `not_configured` is the one failure that stays quiet; the others must leave a message that
    // the marketplace is off.
    EXPECT_EQ(logged, !c.code.empty() && c.code != "not_configured") << c.name;
  }
}

TEST(MarketShelf, KeepsAMinuteAndBoundsItsSize) {
  PackageShelf shelf;
  // Times are plain seconds passed in, so the test needn't sleep. An entry kept at 100 is still
  // there at 159, aged 59, and gone at 160.
  shelf.keep("a", "aaa", 100);
  EXPECT_EQ(shelf.kept("a", 159), "aaa");
  EXPECT_EQ(shelf.kept("a", 160), std::nullopt);

  shelf.keep("a", "first", 200);
  shelf.keep("a", "second", 201);  // a key already kept keeps its bytes
  EXPECT_EQ(shelf.kept("a", 202), "first");
  shelf.keep("b", "bb", 202);
  shelf.keep("c", "cc", 203);  // a third entry drops the oldest
  EXPECT_EQ(shelf.kept("a", 203), std::nullopt);
  EXPECT_EQ(shelf.kept("b", 203), "bb");

  // With the 2 bytes each of `b` and `c` the total is the limit plus 3. Dropping `b` leaves it 1
  // over, so `c` has to go as well.
  const std::string big(PackageShelf::kMaxBytes - 1, 'x');
  shelf.keep("big", big, 204);  // over 4 MiB in total: the oldest go until it fits
  EXPECT_EQ(shelf.kept("b", 204), std::nullopt);
  EXPECT_EQ(shelf.kept("c", 204), std::nullopt);
  EXPECT_EQ(shelf.kept_bytes(204), big.size());
  // An entry that is over the limit by itself is not kept and pushes nothing out: `big` is still
  // there afterwards.
  shelf.keep("huge", std::string(PackageShelf::kMaxBytes + 1, 'y'), 205);
  EXPECT_EQ(shelf.kept("huge", 205), std::nullopt);
  EXPECT_TRUE(shelf.kept("big", 205));

  // A clock that went back keeps entries alive.
  EXPECT_TRUE(shelf.kept("big", 10));
}

TEST(MarketShelf, AtMostTenDownloadsAMinute) {
  PackageShelf shelf;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(shelf.may_fetch(1000 + static_cast<std::uint64_t>(i))) << i;
  EXPECT_FALSE(shelf.may_fetch(1030));
  EXPECT_FALSE(shelf.may_fetch(1059));
  EXPECT_TRUE(shelf.may_fetch(1060));  // the first one is a minute old
  // The place freed at 1060 went to the call just above, and the download at 1001 is 59 seconds
  // old. The refusals at 1030 and 1059 can't have been counted, or that call would have been
  // refused too.
  EXPECT_FALSE(shelf.may_fetch(1060));
}

TEST(MarketRefreshDelay, BacksOffAndComesBack) {
  // Without failures the delay is 20400 plus `nanos % 2401`. After n failures it is 300 doubled n
  // - 1 times, at most 21600, plus `nanos % 31`: seven give 300 * 64 = 19200, while eight would
  // give 38400 and are capped. The addition follows the cap, hence 21630, and the last rows show
  // that a huge count must not overflow the doubling.
  const struct {
    std::uint32_t failures;
    std::uint64_t nanos;
    std::uint64_t seconds;
  } cases[] = {
      {0, 0, 20'400}, {0, 2'400, 22'800}, {0, 2'401, 20'400}, {1, 0, 300},
      {1, 30, 330},   {1, 31, 300},       {3, 0, 1'200},      {3, 30, 1'230},
      {7, 0, 19'200}, {8, 0, 21'600},     {40, 0, 21'600},    {~0u, 30, 21'630},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_refresh_delay(c.failures, c.nanos), c.seconds) << c.failures << " " << c.nanos;
  // The first delay is 20 plus `nanos % 41`, so 20 to 60 seconds.
  EXPECT_EQ(first_refresh_delay(0), 20u);
  EXPECT_EQ(first_refresh_delay(40), 60u);
  EXPECT_EQ(first_refresh_delay(41), 20u);
}

TEST(MarketFetchPath, OnlyPlainPathsAreFetched) {
  for (const char* path : {"catalog/v1/catalog.json", "p/a.zip", "a_b-c.d"})
    EXPECT_TRUE(is_plain_path(path)) << path;
  // Empty segments and segments that begin with a dot are refused, and `a%20b` is refused rather
  // than decoded. A dot inside a name, as in `a_b-c.d` above, is accepted.
  for (const char* path :
       {"", "/a", "a/", "a//b", "./a", "a/../b", ".hidden", "a?b", "a%20b", "a b", "a#b", "a\\b"})
    EXPECT_FALSE(is_plain_path(path)) << path;
}

TEST(MarketFetchPath, OnlyHttpsOnTheDefaultPortOfAListedHost) {
  const MarketFetcher fetcher(nullptr, "https://market.example", {"market.example", "127.0.0.1"});
  // Scheme and host are compared without regard to case, unlike the configuration's base, and an
  // explicit 443 counts as the default port.
  for (const char* url : {"https://market.example/a", "https://market.example:443/a", "https://127.0.0.1/x",
                          "https://MARKET.example/a", "HTTPS://market.example/a"})
    EXPECT_TRUE(fetcher.permitted(url)) << url;
  // User information is refused even with a listed host, and the host is compared whole:
  // `market.example.evil` starts with a listed name but is another host.
  for (const char* url :
       {"http://market.example/a", "https://market.example:8443/a", "https://other.example/a",
        "https://user@market.example/a", "https://:pw@market.example/a", "ftp://market.example/a",
        "https://market.example.evil/a", "https:///a"})
    EXPECT_FALSE(fetcher.permitted(url)) << url;
}

}  // namespace
