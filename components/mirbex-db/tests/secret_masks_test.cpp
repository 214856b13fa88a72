// Target masks, secret shapes and the masks and restores of JSON values.

#include "mirbex/db/repository/secret_masks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/secret_shapes.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace mirbex::db {
namespace {

using Args = std::vector<std::string>;

Json parse(std::string_view text) { return common::json::parse(text).value(); }

// ---- names, URLs, arguments ----

TEST(TargetMasks, SensitiveNames) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const Case cases[] = {
      {"access_token", true},
      {"x-api-key", true},
      {"client_secret", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"X-Amz-Signature", true},
      {"Authorization", true},
      {"apiKey", true},
      {"SESSION", true},
      {"--password", true},
      {"AWS_ACCESS_KEY_ID", false},
      {"key_id", false},
      {"monkey", false},
      {"token2", false},
      {"auth_mode", false},
      {"", false},
      {"--", false},
      {"UTCTime", false},
      {"ÉcoleToken", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_name(c.name), c.sensitive) << c.name;
}

TEST(TargetMasks, MaskUrlHidesPasswordAndSensitiveParameters) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://u:secretpw@h.example/p?token=abcdefgh&x=1#f",
       "https://u:***etpw@h.example/p?token=***efgh&x=1#f"},
      {"https://u:@h/p", "https://u:@h/p"},                             // empty password: no slot
      {"https://a@b:pass@h/", "https://a@b:***@h/"},                    // last "@" ends the user information
      {"https://h/?token&a=b", "https://h/?token&a=b"},                 // a bare key is never sensitive
      {"https://h/?api%5Fkey=abcdef", "https://h/?api%5Fkey=***cdef"},  // percent-encoded underscore
      {"not a url ?secret=12", "not a url ?secret=***"},
      {"https://h/p?a=1&&b=2", "https://h/p?a=1&&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.shown) << c.url;
}

TEST(TargetMasks, RestoreUrlOnlyForTheSameTarget) {
  const std::string stored = "https://u:secretpw@h.example/p?token=abcdefgh&token=zyxwvuts&x=1#f";
  const std::string shown = mask_url(stored);
  EXPECT_EQ(restore_masked_url(shown, stored), stored);
  struct Case {
    const char* fresh;
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      // another host, a changed fragment, a changed shared non-sensitive value: not restored
      {"https://u:***etpw@evil.example/p?token=***efgh#f", std::nullopt},
      {"https://u:***etpw@h.example/p#g", std::nullopt},
      {"https://u:***etpw@h.example/p?x=2#f", std::nullopt},
      {"https://u:***etpw@h\\.example/p#f", std::nullopt},
      // an added non-sensitive parameter does not change the target
      {"https://u:***etpw@h.example/p?y=5#f", std::string("https://u:secretpw@h.example/p?y=5#f")},
      // the second occurrence is restored from the second stored one
      {"https://u:***etpw@h.example/p?token=new&token=***vuts#f",
       std::string("https://u:secretpw@h.example/p?token=new&token=zyxwvuts#f")},
      // a changed password is another target
      {"https://u:pw2@h.example/p?token=***efgh#f", std::nullopt},
      // a mask under a key the stored URL lacks stays as sent; nothing else restored
      {"https://u:secretpw@h.example/p?secret=***efgh#f", std::nullopt},
      // unchanged without masks
      {"https://u:secretpw@h.example/p#f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_masked_url(c.fresh, stored), c.restored) << c.fresh;
  EXPECT_TRUE(url_hands_back_mask("https://u:***etpw@evil.example/", stored));
  EXPECT_FALSE(url_hands_back_mask("https://u:other@h.example/", stored));
  EXPECT_TRUE(url_carries_mask("https://h/?token=***abcd"));
  EXPECT_FALSE(url_carries_mask("https://h/?token=abcdefgh"));
  // A stored secret that is its own mask comes back even unchanged.
  EXPECT_EQ(restore_masked_url("https://u:***@h/", "https://u:***@h/"), "https://u:***@h/");
}

TEST(TargetMasks, ArgumentSlotsAndRestore) {
  EXPECT_EQ(arg_slots(Args{"--api-key", "sk-123456", "--token=abc", "--header", "X: y", "--secret",
                           "--verbose", "--password", ""}),
            (std::vector<ArgSlot>{{1, 0}, {2, 8}, {8, 0}}));
  EXPECT_TRUE(arg_slots(Args{"--token"}).empty());  // last argument: no slot

  const Args stored{"run", "--api-key", "sk-12345678", "token=abcdefg"};
  const Args shown = mask_args(stored);
  EXPECT_EQ(shown, (Args{"run", "--api-key", "***5678", "token=***defg"}));
  EXPECT_TRUE(args_carry_mask(shown));
  EXPECT_EQ(restore_masked_args(shown, stored), stored);
  // Another command, a moved mask, another length: never restored.
  EXPECT_EQ(restore_masked_args(Args{"evil", "--api-key", "***5678", "token=***defg"}, stored), std::nullopt);
  EXPECT_EQ(restore_masked_args(Args{"run", "--api-key", "token=***defg", "***5678"}, stored), std::nullopt);
  EXPECT_EQ(restore_masked_args(Args{"run", "--api-key", "***5678"}, stored), std::nullopt);
  EXPECT_TRUE(args_hand_back_mask(Args{"evil", "--api-key", "***5678", "x"}, stored));
}

// ---- shapes ----

TEST(SecretShapes, WalkVisitsStringSlotsInOrderWithTheirIdentities) {
  struct Case {
    SecretShape shape;
    const char* value;
    std::vector<std::string> slots;  // "path|identity=value"
  };
  const Case cases[] = {
      {SecretShape::McpTransport,
       R"({"env":{"B":"2","A":1,"C":"3"},"headers":{"Auth":"h"}})",
       {"transport_config.env|B=2", "transport_config.env|C=3", "transport_config.headers|Auth=h"}},
      {SecretShape::AgentEnv,
       R"([{"name":"K","value":"v"},{"value":"w"},{"name":"N","value":5},"x"])",
       {"env.value|K=v", "env.value|=w"}},
      {SecretShape::McpServerList,
       R"([{"id":"a","transport":{"env":{"K":"1"}}},{"name":"n","transport":{"headers":{"K":"2"}}},)"
       R"({"transport":{"env":{"K":"3"}},"original_json":"{}"}])",
       {"mcp.config.env|a\x1fK=1", "mcp.config.headers|n\x1fK=2", "mcp.config.env|#2\x1fK=3",
        "mcp.config.original_json|#2={}"}},
      {SecretShape::AcpConfig,
       R"({"claude":{"authToken":"t"},"codex":{"authToken":null}})",
       {"authToken|claude=t"}},
      {SecretShape::ImageGenerationModel,
       R"({"api_key":"k","bedrock_config":{"secret_access_key":"s"}})",
       {"api_key|=k", "bedrock_config.secret_access_key|=s"}},
      {SecretShape::BedrockConfig, R"(["not an object"])", {}},
  };
  for (const auto& c : cases) {
    Json value = parse(c.value);
    std::vector<std::string> seen;
    const SecretVisitor record = [&seen](std::string_view path, std::string_view identity,
                                         std::string& v) -> std::expected<bool, common::CryptoError> {
      seen.push_back(std::string(path) + "|" + std::string(identity) + "=" + v);
      return false;
    };
    ASSERT_TRUE(visit_secrets(value, c.shape, record));
    EXPECT_EQ(seen, c.slots) << c.value;
  }
}

TEST(SecretShapes, RewriteKeepsUnchangedTextAndWritesChangedTextCompactAndSorted) {
  const SecretVisitor upper = [](std::string_view, std::string_view,
                                 std::string& v) -> std::expected<bool, common::CryptoError> {
    if (v != "x") return false;
    v = "X";
    return true;
  };
  EXPECT_EQ(rewrite("not json", SecretShape::McpTransport, upper).value(), std::nullopt);
  EXPECT_EQ(rewrite(R"({ "env": {"A": "y"} })", SecretShape::McpTransport, upper).value(), std::nullopt);
  EXPECT_EQ(rewrite(R"({ "z": 1.5, "env": {"B": "x", "A": 2} })", SecretShape::McpTransport, upper).value(),
            R"({"env":{"A":2,"B":"X"},"z":1.5})");
}

// ---- masks of JSON values ----

TEST(SecretMasks, TransportMaskAndRestoreByName) {
  const Json stored = parse(R"({"env":{"KEY":"abcdefgh","PIN":"1234"},"url":"https://u:pw123456@h/"})");
  Json shown = stored;
  mask_mcp_transport(shown);
  EXPECT_EQ(shown, parse(R"({"env":{"KEY":"***efgh","PIN":"***"},"url":"https://u:***3456@h/"})"));

  Json back = shown;
  EXPECT_TRUE(restore_masked_mcp_transport(back, stored));
  EXPECT_EQ(back, stored);

  // The mask under another name stays the mask.
  Json renamed = parse(R"({"env":{"OTHER":"***efgh"}})");
  restore_masked_agent_env(renamed, stored);
  EXPECT_FALSE(restore_masked_mcp_transport(renamed, stored));
  EXPECT_EQ(renamed["env"]["OTHER"], "***efgh");
}

TEST(SecretMasks, OriginalJsonMaskedLikeItsInputOrNotAtAll) {
  EXPECT_EQ(mask_original_json(R"({"b":{"env":{"K":"abcdefgh"}},"a":1})"),
            R"({"a":1,"b":{"env":{"K":"***efgh"}}})");
  EXPECT_EQ(mask_original_json("{\n \"env\": {\"K\": \"abcdefgh\"}\n}"),
            "{\n  \"env\": {\n    \"K\": \"***efgh\"\n  }\n}");
  EXPECT_EQ(mask_original_json(R"({"command":"x"})"),
            R"({"command":"x"})");                                    // nothing to mask: byte for byte
  EXPECT_EQ(mask_original_json(R"({"env":{"K":5}})"), std::nullopt);  // unmaskable
  EXPECT_EQ(mask_original_json(R"({"args":["a",1]})"), std::nullopt);
  EXPECT_EQ(mask_original_json("not json"), std::nullopt);

  // In a preference the unmaskable document is shown empty.
  Json pref = parse(
      R"([{"id":"s","original_json":"{\"env\":{\"K\":5}}","transport":{"args":["--token","abcdefgh"]}}])");
  mask_preference("mcp.config", pref);
  EXPECT_EQ(pref[0]["original_json"], "");
  EXPECT_EQ(pref[0]["transport"]["args"][1], "***efgh");
  Json other = parse(R"({"api_key":"abcdefgh"})");
  mask_preference("theme", other);
  EXPECT_EQ(other["api_key"], "abcdefgh");
}

TEST(SecretMasks, OriginalJsonRestoreIsByPositionAndTarget) {
  const std::string stored = R"({"servers":[{"env":{"K":"abcdefgh"},"url":"https://u:pw123456@h/"}]})";
  const std::string shown = *mask_original_json(stored);
  EXPECT_EQ(restore_original_json(shown, stored, true, true), common::json::to_text(parse(stored)));

  // A mask moved to another array position is not restored.
  const std::string moved = R"({"servers":[{},{"env":{"K":"***efgh"}}]})";
  EXPECT_EQ(restore_original_json(moved, stored, true, true), std::nullopt);

  // The URL password moved to another host: not restored, but recognised as handed back.
  const std::string other_host = R"({"servers":[{"url":"https://u:***3456@evil/"}]})";
  EXPECT_EQ(restore_original_json(other_host, stored, true, true), std::nullopt);
  EXPECT_TRUE(original_json_hands_back_mask(other_host, stored));
  EXPECT_FALSE(original_json_hands_back_mask(R"({"servers":[{"url":"https://h/"}]})", stored));
}

}  // namespace
}  // namespace mirbex::db
