// The built-in logos: every path with its media type and ETag, the paths
// that leave the logos folder, and conditional requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirbex/assets/service.hpp"
#include "mirbex/common/digest.hpp"

namespace mirbex::assets {
namespace {

// The 44 files the clients name, with their media types.
const std::pair<const char*, const char*> kLogos[] = {
    {"ai-major/anthropic.svg", "image/svg+xml"},
    {"ai-major/claude.svg", "image/svg+xml"},
    {"ai-major/deepseek.svg", "image/svg+xml"},
    {"ai-major/gemini.svg", "image/svg+xml"},
    {"ai-major/mistral.svg", "image/svg+xml"},
    {"ai-major/openai.svg", "image/svg+xml"},
    {"ai-major/xai.svg", "image/svg+xml"},
    {"ai-china/baidu.svg", "image/svg+xml"},
    {"ai-china/kimi.svg", "image/svg+xml"},
    {"ai-china/lingyiwanwu.svg", "image/svg+xml"},
    {"ai-china/minimax.png", "image/png"},
    {"ai-china/qwen.svg", "image/svg+xml"},
    {"ai-china/stepfun.svg", "image/svg+xml"},
    {"ai-china/tencent.svg", "image/svg+xml"},
    {"ai-china/volcengine.svg", "image/svg+xml"},
    {"ai-china/zhipu.svg", "image/svg+xml"},
    {"ai-cloud/bedrock.svg", "image/svg+xml"},
    {"ai-cloud/ctyun.svg", "image/svg+xml"},
    {"ai-cloud/infiniai.svg", "image/svg+xml"},
    {"ai-cloud/modelscope.svg", "image/svg+xml"},
    {"ai-cloud/newapi.svg", "image/svg+xml"},
    {"ai-cloud/novita.svg", "image/svg+xml"},
    {"ai-cloud/openrouter.svg", "image/svg+xml"},
    {"ai-cloud/poe.svg", "image/svg+xml"},
    {"ai-cloud/ppio.svg", "image/svg+xml"},
    {"ai-cloud/siliconflow.png", "image/png"},
    {"brand/tolv.svg", "image/svg+xml"},
    {"brand/mirbex.svg", "image/svg+xml"},
    {"brand/auggie.svg", "image/svg+xml"},
    {"brand/droid.svg", "image/svg+xml"},
    {"brand/hermes.svg", "image/svg+xml"},
    {"tools/coding/codebuddy.svg", "image/svg+xml"},
    {"tools/coding/codex.svg", "image/svg+xml"},
    {"tools/coding/cursor.png", "image/png"},
    {"tools/coding/opencode.svg", "image/svg+xml"},
    {"tools/coding/opencode-dark.svg", "image/svg+xml"},
    {"tools/coding/opencode-light.svg", "image/svg+xml"},
    {"tools/coding/qoder.png", "image/png"},
    {"tools/coding/snow.png", "image/png"},
    {"tools/github.svg", "image/svg+xml"},
    {"tools/goose.svg", "image/svg+xml"},
    {"tools/nanobot.svg", "image/svg+xml"},
    {"tools/openclaw.svg", "image/svg+xml"},
    {"tools/pdf-to-ppt.svg", "image/svg+xml"},
};

// Binary mode keeps line endings as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison with a logo that has bytes.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loop shows that each listed path is built in; the size check covers the other direction,
// that no logo is built in without being listed here.
TEST(Logos, EveryPathIsServedWithItsTypeItsBytesAndTheirQuotedDigest) {
  const AssetService service;
  EXPECT_EQ(LogoAssets::all().size(), std::size(kLogos));
  for (const auto& [path, type] : kLogos) {
    SCOPED_TRACE(path);
    auto logo = service.get_logo(path);
    ASSERT_TRUE(logo) << logo.error().message;
    EXPECT_EQ(logo->content_type, type);
    // Compared with the file in the logos folder itself, so an outdated or damaged embedding
    // shows.
    EXPECT_EQ(logo->bytes, file_bytes(std::filesystem::path(MIRBEX_LOGOS_DIR) / path));
    EXPECT_EQ(logo->etag, '"' + common::sha256_hex(logo->bytes) + '"');
    // 64 hex digits and the two quotes.
    EXPECT_EQ(logo->etag.size(), 66u);
    EXPECT_EQ(service.get_logo(path)->etag, logo->etag);
  }
}

TEST(Logos, PathsAreNormalisedButNeverLeaveTheFolder) {
  const AssetService service;
  // The reference for the spellings below; value() throws if the plain path is not found, which
  // ends the test here.
  const std::string gemini = service.get_logo("ai-major/gemini.svg").value().bytes;
  // Each spelling reduces to ai-major/gemini.svg once empty and "." parts are dropped; the third
  // has an empty part after its last slash.
  for (const char* same :
       {"./ai-major/gemini.svg", "ai-major//gemini.svg", "ai-major/gemini.svg/", "ai-major/./gemini.svg"}) {
    SCOPED_TRACE(same);
    auto logo = service.get_logo(same);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->bytes, gemini);
  }
  // Refused for different reasons: a ".." part even where it would lead back inside, a leading
  // slash, a backslash or colon, and nothing left after dropping parts, as with "" and "./".
  for (const char* escaping :
       {"ai-major/../ai-major/gemini.svg", "../brand/mirbex.svg", "..", "/ai-major/gemini.svg",
        "ai-major\\gemini.svg", "c:ai-major/gemini.svg", "", "./", "//", "a/.."}) {
    SCOPED_TRACE(escaping);
    auto refused = service.get_logo(escaping);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AssetError::Kind::Forbidden);
    // The error keeps the path exactly as it was asked for, while the public message below leaves
    // it out.
    EXPECT_EQ(refused.error().message, std::string("Asset path escapes logos root: ") + escaping);
    const auto api = refused.error().to_api_error();
    EXPECT_EQ(api.status(), 403);
    EXPECT_EQ(api.public_message(), "Forbidden.");
  }
  // These pass the path rules and fail only at the table: case must match exactly, and a folder
  // such as ai-major has no entry of its own.
  for (const char* unknown :
       {"AI-major/gemini.svg", "ai-major/gemini.SVG", "ai-major", "ai-major/nothing.svg"}) {
    SCOPED_TRACE(unknown);
    auto missing = service.get_logo(unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_api_error().status(), 404);
    EXPECT_EQ(missing.error().to_api_error().public_message(), "Logo asset not found");
  }
}

TEST(Logos, IfNoneMatchListsStarsAndWeakValidators) {
  const std::string etag = "\"" + std::string(64, 'a') + "\"";
  struct Case {
    // An owned string, as several headers are put together at run time; none at all stands for a
    // request without the header.
    std::optional<std::string> header;
    bool matches;
  };
  // Pieces are trimmed and then compared exactly, so the digest without its quotes and the W/ form
  // do not match. The row with a non-ASCII second piece fails although its first piece is the
  // ETag, because the header is refused as a whole.
  const Case cases[] = {
      {std::nullopt, false},
      {etag, true},
      {"*", true},
      {"\"other\", " + etag + " , \"more\"", true},
      {"\"other\",\t" + etag, true},
      {"W/" + etag, false},
      {std::string(64, 'a'), false},
      {"\"other\"", false},
      {"", false},
      {etag + ", \xC3\xA9", false},
      {"\"x\" ,*", true},
  };
  for (const auto& c : cases) {
    // A missing header gets a label of its own, to tell it from the empty one in a failure's
    // trace.
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(AssetService::etag_matches(c.header, etag), c.matches);
  }
}

}  // namespace
}  // namespace mirbex::assets
