// The Bedrock client: credentials, signing checked against botocore's
// signer, event-stream frames checked against a frame botocore decodes, and
// whole turns against a scripted loopback service.

#include "mirbex/engine_providers/bedrock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/text.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using namespace provider_testing;
namespace cb = engine_types::content_block;
using engine_config::BedrockConfig;
using engine_config::ProviderCompat;

TEST(BedrockCredentials, SourceFromConfig) {
  using namespace aws_credentials;
  struct Case {
    BedrockConfig config;
    AwsCredentials expected;
  };
  const std::vector<Case> cases{
      {{std::nullopt, "id", "secret", std::nullopt, "p"}, StaticKeys{"id", "secret", std::nullopt}},
      {{std::nullopt, "id", "secret", "tok", std::nullopt}, StaticKeys{"id", "secret", "tok"}},
      {{std::nullopt, "", "", std::nullopt, std::nullopt}, StaticKeys{"", "", std::nullopt}},
      {{std::nullopt, "id", std::nullopt, std::nullopt, "p"}, Profile{"p"}},
      {{std::nullopt, std::nullopt, "secret", std::nullopt, std::nullopt}, DefaultChain{}},
      {{}, DefaultChain{}},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials_from_config(c.config), c.expected);
}

// Environment variables of the chain, restored afterwards.
class AwsEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path / "credentials").c_str(), 1);
    ::setenv("AWS_CONFIG_FILE", (dir_.path / "config").c_str(), 1);
  }
  void write(const char* leaf, std::string_view text) { std::ofstream(dir_.path / leaf) << text; }

  common::testing::TempDir dir_;
  ScopedEnvironment env_{{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}};
};

TEST_F(AwsEnvironment, TheChainReadsTheEnvironmentThenTheProfileFiles) {
  auto none = BedrockProvider::credentials_from_sdk(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Connection error: No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, "
            "AWS_PROFILE, or "
            "configure credentials in ~/.aws/credentials");

  write("credentials",
        "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n\n[work]\n"
        "aws_access_key_id=WORK\naws_secret_access_key=worksecret\naws_session_token=wt\n");
  write("config",
        "[profile cfg]\naws_access_key_id = CFG\naws_secret_access_key = cfgsecret\n[profile "
        "sso]\nsso_start_url = x\n");
  struct Case {
    std::optional<std::string> profile;
    const char* env_profile;
    std::string id;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases{
      {std::nullopt, nullptr, "DEF", std::nullopt},
      {std::nullopt, "work", "WORK", "wt"},
      {"cfg", "work", "CFG", std::nullopt},  // a named profile wins over AWS_PROFILE
  };
  for (const auto& c : cases) {
    if (c.env_profile)
      ::setenv("AWS_PROFILE", c.env_profile, 1);
    else
      ::unsetenv("AWS_PROFILE");
    auto creds = BedrockProvider::credentials_from_sdk(c.profile);
    ASSERT_TRUE(creds) << creds.error().display();
    EXPECT_EQ(creds->access_key_id, c.id);
    EXPECT_EQ(creds->session_token, c.token);
    EXPECT_EQ(creds->provider_name, "mirbex-sdk");
  }
  ::setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  EXPECT_EQ(BedrockProvider::credentials_from_sdk(std::nullopt)->access_key_id, "ENV");
  EXPECT_EQ(BedrockProvider::credentials_from_sdk("work")->access_key_id, "WORK");
  EXPECT_EQ(BedrockProvider::credentials_from_sdk("missing").error().display(),
            "Connection error: AWS credential error: the profile \"missing\" was not found");
  EXPECT_TRUE(BedrockProvider::credentials_from_sdk("sso").error().display().starts_with(
      "Connection error: AWS credential error: "));
}

// Expected values from botocore's SigV4Auth (python3-botocore 1.43) for the
// same request at 2024-03-09T12:34:56Z.
TEST(SigV4, MatchesBotocore) {
  const std::string body = R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":10})";
  SigV4Request req{
      "POST",
      "http://127.0.0.1:8443/model/anthropic.claude-3-sonnet-20240229-v1:0/invoke-with-response-stream",
      {{"content-type", "application/json"}},
      body};
  struct Case {
    std::optional<std::string> token;
    std::string authorization;
  };
  const std::vector<Case> cases{
      {std::nullopt,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240309/us-west-2/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=93189b62cb7e0fc670b91741f1856a6db4dc6ff7d88c2ad42299fb60e251346e"},
      {"session-token-1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240309/us-west-2/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=452ca0cc09500ea978d0fd71cbbdab376d9c94a35dcfcff759bc4382215c0fb7"},
  };
  for (const auto& c : cases) {
    ResolvedCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token,
                              std::nullopt, "mirbex"};
    auto headers = sigv4_sign(req, creds, "us-west-2", "bedrock", 1709987696);
    ASSERT_TRUE(headers);
    std::map<std::string, std::string> got(headers->begin(), headers->end());
    EXPECT_EQ(got["authorization"], c.authorization);
    EXPECT_EQ(got["x-amz-date"], "20240309T123456Z");
    EXPECT_EQ(got["x-amz-content-sha256"],
              "c656267d51f94d418f4034b452eec75e577c0333f8e79dc73ba2b5d9782416a1");
    EXPECT_EQ(got.contains("x-amz-security-token"), c.token.has_value());
  }
}

// ---- event-stream frames ----------------------------------------------------

// A frame that botocore's EventStreamBuffer decodes (CRCs included): one
// chunk event whose "bytes" hold a text delta "héllo".
const char* const botocore_frame_hex =
    "000000d80000004b3da973e90b3a6576656e742d747970650700056368756e6b0d3a636f6e74656e742d74797065070010617070"
    "6c6963"
    "6174696f6e2f6a736f6e0d3a6d6573736167652d747970650700056576656e747b226279746573223a202265794a306558426c49"
    "6a6f67"
    "496d4e76626e526c626e5266596d7876593274665a475673644745694c4341695a475673644745694f694237496e523563475569"
    "4f6941"
    "69644756346446396b5a5778305953497349434a305a586830496a6f67496d6a447157787362794a3966513d3d227d4ba9d51c";

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A frame around `payload` (headers left empty, CRCs zero: they are not checked).
std::string aws_frame(std::string_view payload) {
  return be32(static_cast<std::uint32_t>(16 + payload.size())) + be32(0) + be32(0) + std::string(payload) +
         be32(0);
}

std::string chunk_frame(std::string_view event_json) {
  return aws_frame("{\"bytes\":\"" + common::base64::encode(event_json) + "\"}");
}

std::string aws_decode(const std::string& bytes, std::size_t piece, std::string* error = nullptr) {
  AwsEventStreamReader reader;
  std::vector<LlmEvent> out;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    auto fed = reader.feed(std::string_view(bytes).substr(i, piece), out);
    if (!fed) {
      if (error) *error = fed.error();
      break;
    }
  }
  return events_text(out);
}

TEST(AwsEventStream, DecodesBotocoreFramesInAnyPieces) {
  const std::string frame = *common::text::hex_decode(botocore_frame_hex);
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, frame.size() * 2})
    EXPECT_EQ(aws_decode(frame + frame, piece), "text:h\xC3\xA9llo\ntext:h\xC3\xA9llo\n") << piece;
}

TEST(AwsEventStream, SkipsUndecodableFrames) {
  const std::string good =
      chunk_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})");
  std::string no_room = be32(16) + be32(40) + be32(0) + be32(0);  // headers longer than the frame
  const std::string stream = no_room + aws_frame(R"({"message":"exception"})") +
                             aws_frame(R"({"bytes":"@@@"})") +
                             aws_frame("{\"bytes\":\"" + common::base64::encode("\xFF") + "\"}") +
                             aws_frame("{\"bytes\":\"" + common::base64::encode("not json") + "\"}") + good;
  EXPECT_EQ(aws_decode(stream, 3), "text:ok\n");
}

TEST(AwsEventStream, AFrameShorterThanItsFixedPartsIsAnError) {
  for (std::uint32_t total = 0; total < 16; ++total) {
    std::string error;
    const std::string stream = be32(total) + std::string(20, '\0');
    EXPECT_EQ(aws_decode(stream, 64, &error), "");
    EXPECT_EQ(error, fmt::format("invalid event-stream frame length {}", total));
  }
}

// ---- whole turns ------------------------------------------------------------

std::string bedrock_answer() {
  return chunk_frame(R"({"type":"message_start","message":{"usage":{"input_tokens":7}}})") +
         chunk_frame(R"({"type":"content_block_start","content_block":{"type":"text"}})") +
         chunk_frame(
             "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xE2\x82\xAC\"}"
             "}") +
         chunk_frame(
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
         chunk_frame(R"({"type":"message_stop"})");
}

class BedrockTurnTest : public ProviderTest {
 protected:
  std::shared_ptr<BedrockProvider> make(const ScriptedServer& server, bool caching,
                                        ProviderCompat compat = {}) {
    return std::make_shared<BedrockProvider>("eu-west-1", aws_credentials::StaticKeys{"AK", "SK", "TOK"},
                                             caching, std::move(compat), http_, quick_settings(),
                                             server.url());
  }
  static LlmRequest request() {
    LlmRequest req;
    req.model = "anthropic.claude-v2:1";
    req.max_tokens = 50;
    req.system = "s";
    req.messages = {engine_types::Message{engine_types::Role::User, {cb::Text{"q"}}, {}}};
    req.tools = {
        {"A", "a", Json{{"type", Json::array({"string", "null"})}, {"additionalProperties", false}}, false},
        {"B", "b", Json{{"type", "object"}}, false},
        {"C", "c", Json{{"type", "object"}}, false}};
    return req;
  }
};

TEST_F(BedrockTurnTest, SignsAndSendsTheBodyAndReadsFramesCutIntoSingleBytes) {
  const std::string answer = bedrock_answer();
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    send_in_pieces(conn, "application/vnd.amazon.eventstream", answer, 1);
  });
  ProviderCompat compat;
  compat.sanitize_schema = true;
  auto result = turn(make(server, true, compat), request());
  ASSERT_FALSE(result.error) << result.error->display();
  EXPECT_EQ(events_text(result.events), "text:\xE2\x82\xAC\ndone:0:7/3/0/0\ndone:0:7/3/0/0\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/model/anthropic.claude-v2:1/invoke-with-response-stream");
  EXPECT_EQ(
      seen[0].body,
      R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":50,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],"tools":[{"description":"a","input_schema":{"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"},"name":"A"},{"description":"b","input_schema":{"type":"object"},"name":"B"},{"cache_control":{"type":"ephemeral"},"description":"c","input_schema":{"type":"object"},"name":"C"}]})");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("x-amz-security-token"), "TOK");
  ASSERT_TRUE(seen[0].headers.get("authorization"));
  EXPECT_TRUE(seen[0].headers.get("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AK/"));
  EXPECT_NE(seen[0]
                .headers.get("authorization")
                ->find("/eu-west-1/bedrock/aws4_request, SignedHeaders="
                       "content-type;host;x-amz-content-sha256;x-amz-date;"
                       "x-amz-security-token, Signature="),
            std::string_view::npos);
}

TEST_F(BedrockTurnTest, RefusalsCarryTheirTypeAndHint) {
  struct Case {
    int status;
    std::string body;
    std::string display;
  };
  const std::vector<Case> cases{
      {403, R"({"__type":"AccessDeniedException","message":"no"})",
       "API error 403: {\"__type\":\"AccessDeniedException\",\"message\":\"no\"} "
       "[AccessDeniedException]\nHint: Check IAM "
       "permissions: the role/user needs bedrock:InvokeModelWithResponseStream. Also verify the model is "
       "enabled in "
       "the Bedrock console for your account."},
      {400, "bad Schema",
       "API error 400: bad Schema\nHint: Request schema validation failed. If using tools, try "
       "enabling sanitize_schema=true in [providers.bedrock.compat]."},
      {500, R"({"type":"Oops"})", "API error 500: {\"type\":\"Oops\"} [Oops]"},
      {429, "slow", "Rate limited, retry after 5000ms"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
      conn.send(
          fmt::format("HTTP/1.1 {} X\r\ncontent-length: {}\r\n\r\n{}", c.status, c.body.size(), c.body));
    });
    auto result = turn(make(server, false), request());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->display(), c.display);
  }
}

TEST_F(BedrockTurnTest, ABadFrameLengthEndsTheTurnWithAnError) {
  const std::string answer =
      chunk_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})") + be32(3) +
      std::string(20, 'x');
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    send_in_pieces(conn, "application/vnd.amazon.eventstream", answer, 7);
  });
  auto result = turn(make(server, false), request());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(events_text(result.events),
            "text:a\nerror:Connection error: invalid event-stream frame length 3\n");
}

}  // namespace
}  // namespace mirbex::engine_providers
