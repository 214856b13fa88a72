// The Vertex client: the RS256 grant signed with a key made by the openssl
// program (and verified by it), application-default credentials, the token
// cache and whole turns against loopback stand-ins for Google's hosts.

#include "mirbex/engine_providers/vertex.hpp"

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
using engine_config::ProviderCompat;

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string vertex_read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One text event, then the stop reason and usage. The text is a single character of two UTF-8
// bytes, so small pieces can cut it in the middle and the client has to join it again.
const std::string vertex_sse =
    "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3\xBC\"}}\n\n"
    "event: message_delta\ndata: "
    "{\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n";

// Gives each test its own temporary directory and RSA key pair, plus the helpers that write a key
// file and check a signature against that pair.
class VertexTest : public ProviderTest {
 protected:
  void SetUp() override {
    key_ = dir_.path / "key.pem";
    // The public half is exported for openssl_verifies. Both commands discard their error output,
    // so a failure shows only in the exit status, and the single quotes keep paths with spaces
    // whole.
    const std::string make_key = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                                 key_.string() + "' 2>/dev/null && openssl pkey -in '" + key_.string() +
                                 "' -pubout -out '" + (dir_.path / "pub.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_key.c_str()), 0);
  }

  // A service-account key file naming `token_uri`.
  std::string write_key_file(const std::string& token_uri) {
    Json key{{"type", "service_account"},
             {"client_email", "svc@p.iam"},
             {"private_key", vertex_read_file(key_)},
             {"token_uri", token_uri}};
    const auto path = dir_.path / "sa.json";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out. A later call overwrites the same file.
    std::ofstream(path) << key.dump();
    return path.string();
  }

  // Verifies a compact RS256 token with the openssl program.
  bool openssl_verifies(const std::string& jwt) {
    // The signature covers everything before the last dot. For "h.p.s" `last` is 3, the signed
    // data is "h.p" and the signature part is "s".
    const auto last = jwt.rfind('.');
    std::ofstream(dir_.path / "data") << jwt.substr(0, last);
    // openssl expects the raw signature bytes, so the base64url text is decoded first and written
    // in binary mode.
    std::ofstream(dir_.path / "sig", std::ios::binary)
        << *common::base64::decode_url_unpadded(jwt.substr(last + 1));
    const std::string cmd = "openssl dgst -sha256 -verify '" + (dir_.path / "pub.pem").string() +
                            "' -signature '" + (dir_.path / "sig").string() + "' '" +
                            (dir_.path / "data").string() + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  static LlmRequest request() {
    LlmRequest req;
    req.model = "claude-x@1";
    req.max_tokens = 20;
    req.system = "sys";
    req.messages = {engine_types::Message{engine_types::Role::User, {cb::Text{"q"}}, {}}};
    return req;
  }

  common::testing::TempDir dir_;
  std::filesystem::path key_;
};

TEST_F(VertexTest, TheServiceAccountGrantIsSignedAndTheTokenIsCached) {
  // The handler reads this for every token answer, so the test can shorten the token's lifetime
  // later without starting another server.
  std::atomic<int> expires_in{3600};
  // One server plays both the token host and the model host and tells them apart by the request
  // target, so its request list shows the order of the calls across both.
  ScriptedServer google([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target == "/token") {
      std::string body = fmt::format(R"({{"access_token":"ya29.tok","expires_in":{},"token_type":"Bearer"}})",
                                     expires_in.load());
      conn.send(fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body));
      return;
    }
    // Pieces of one byte split every line, and the two-byte character as well.
    send_in_pieces(conn, "text/event-stream", vertex_sse, 1);
  });
  // Only the model host is redirected here; the token address comes from `token_uri` in the key
  // file.
  VertexEndpoints endpoints;
  endpoints.api_root = google.url();
  auto provider =
      std::make_shared<VertexProvider>("proj", "us-east5", write_key_file(google.url("/token")), true,
                                       ProviderCompat{}, http_, quick_settings(), endpoints);
  for (int i = 0; i < 2; ++i) {
    auto result = turn(provider, request());
    ASSERT_FALSE(result.error) << result.error->display();
    // The stream reports output_tokens 2 and no other count, hence 0/2/0/0 after the stop reason's
    // number.
    EXPECT_EQ(events_text(result.events), "text:\xC3\xBC\ndone:0:0/2/0/0\n");
  }
  auto seen = google.requests();
  ASSERT_EQ(seen.size(), 3u);  // one token request serves both turns
  const auto& grant = seen[0];
  EXPECT_EQ(grant.headers.get("content-type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(
      grant.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  const std::string jwt = form_field(grant.body, "assertion");
  EXPECT_TRUE(openssl_verifies(jwt));
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.find('.', dot1 + 1);
  EXPECT_EQ(*common::base64::decode_url_unpadded(jwt.substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  // The claims lie between the two dots: for "h.p.s" `dot1` is 1 and `dot2` is 3, so one character
  // is taken from position 2.
  auto claims = Json::parse(*common::base64::decode_url_unpadded(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["iss"], "svc@p.iam");
  EXPECT_EQ(claims["aud"], google.url("/token"));
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  // The times depend on the clock, so only their distance, one hour, is checked.
  EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 3600u);

  const auto& call = seen[1];
  EXPECT_EQ(call.target,
            "/v1/projects/proj/locations/us-east5/publishers/anthropic/models/claude-x@1:streamRawPredict");
  EXPECT_EQ(call.headers.get("authorization"), "Bearer ya29.tok");
  EXPECT_EQ(call.headers.get("content-type"), "application/json");
  // The version travels in the body as `anthropic_version` instead of in this header.
  EXPECT_FALSE(call.headers.contains("anthropic-version"));
  // The model is named in the URL and is absent from the body. The `true` passed to the
  // constructor shows up as the system prompt in block form with cache_control; the other test
  // passes `false` and gets a plain string. The comparison is exact, so the order of keys counts
  // too.
  EXPECT_EQ(
      call.body,
      R"({"anthropic_version":"vertex-2023-10-16","max_tokens":20,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}]})");

  // A token that lives 60 seconds or less is never reused.
  auto short_lived =
      std::make_shared<VertexProvider>("proj", "us-east5", write_key_file(google.url("/token")), false,
                                       ProviderCompat{}, http_, quick_settings(), endpoints);
  // Set before the new provider's first turn, so both of its tokens carry the 60-second lifetime.
  expires_in = 60;
  turn(short_lived, request());
  turn(short_lived, request());
  // Three requests came from the first provider. Two token requests and two model calls add four;
  // a reused token would have added only three.
  EXPECT_EQ(google.request_count(), 3u + 4u);
}

TEST_F(VertexTest, ApplicationDefaultCredentialsUseTheRefreshGrant) {
  ScriptedServer google([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target == "/token") {
      std::string body = R"({"access_token":"adc-tok"})";
      conn.send(fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body));
      return;
    }
    send_in_pieces(conn, "text/event-stream", vertex_sse, 4);
  });
  const auto adc = dir_.path / "adc.json";
  // The secret holds a space and a slash to exercise form encoding: they must arrive as "+" and
  // "%2F".
  std::ofstream(adc)
      << R"({"client_id":"cid","client_secret":"s e/c","refresh_token":"rt","type":"authorized_user"})";
  VertexEndpoints endpoints;
  endpoints.api_root = google.url();
  // This credentials file names no token address, unlike the service-account file, so the endpoint
  // is set here. Passing no key file path below is what selects these credentials.
  endpoints.token_url = google.url("/token");
  endpoints.adc_file = adc.string();
  auto provider = std::make_shared<VertexProvider>("p", "r", std::nullopt, false, ProviderCompat{}, http_,
                                                   quick_settings(), endpoints);
  auto result = turn(provider, request());
  ASSERT_FALSE(result.error) << result.error->display();
  // The answer names no lifetime: the token lives 3600 s, so the next turn reuses it.
  auto again = turn(provider, request());
  ASSERT_FALSE(again.error) << again.error->display();
  auto seen = google.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The third request goes to the model target again, which shows that it is not a second token
  // request.
  EXPECT_EQ(seen[2].target, seen[1].target);
  EXPECT_EQ(seen[0].body, "client_id=cid&client_secret=s+e%2Fc&refresh_token=rt&grant_type=refresh_token");
  EXPECT_EQ(seen[1].headers.get("authorization"), "Bearer adc-tok");
  EXPECT_EQ(
      seen[1].body,
      R"({"anthropic_version":"vertex-2023-10-16","max_tokens":20,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"stream":true,"system":"sys"})");
}

TEST_F(VertexTest, TokenFailuresAreConnectionErrorsNamingTheStep) {
  // Every request gets this 400. Its JSON has no `access_token`, and that is what the third case's
  // message reports.
  ScriptedServer google([&](const RecordedRequest&, ScriptedConnection& conn) {
    std::string body = R"({"error":"invalid_grant"})";
    conn.send(fmt::format("HTTP/1.1 400 Bad\r\ncontent-length: {}\r\n\r\n{}", body.size(), body));
  });
  struct Case {
    std::string file_text;
    // True leaves out the key file path, so the text is read as application-default credentials;
    // false passes the file as a service-account key.
    bool adc;
    std::string prefix;
    // A word the message must contain somewhere. An empty one is found at position 0, so that
    // check passes for any text.
    std::string names;
  };
  const std::string pem = vertex_read_file(key_);
  const std::vector<Case> cases{
      {Json{{"client_email", "e"}, {"private_key", pem}}.dump(), false,
       "Connection error: Failed to parse key file: ", "token_uri"},
      {Json{{"client_email", "e"}, {"private_key", "not a key"}, {"token_uri", google.url("/token")}}.dump(),
       false, "Connection error: Invalid RSA key: ", ""},
      {Json{{"client_email", "e"}, {"private_key", pem}, {"token_uri", google.url("/token")}}.dump(), false,
       "Connection error: Token parse error: ", "access_token"},
      {R"({"client_id":"x","type":"service_account"})", true,
       "Connection error: Failed to parse ADC: ", "client_secret"},
      {"", true, "Connection error: Failed to parse ADC: ", ""},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path / "creds.json";
    // Opening the stream truncates the file, so nothing of the previous case's text remains.
    std::ofstream(path) << c.file_text;
    VertexEndpoints endpoints;
    endpoints.api_root = google.url();
    endpoints.token_url = google.url("/token");
    endpoints.adc_file = path.string();
    auto provider =
        std::make_shared<VertexProvider>("p", "r", c.adc ? std::nullopt : std::optional(path.string()), false,
                                         ProviderCompat{}, http_, quick_settings(), endpoints);
    auto result = turn(provider, request());
    // The failure has to come from stream() itself, as `error`, and not as an event in the turn.
    ASSERT_TRUE(result.error) << c.prefix;
    const auto text = result.error->display();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
  }
  VertexEndpoints missing;
  missing.adc_file = (dir_.path / "absent.json").string();
  auto provider = std::make_shared<VertexProvider>("p", "r", std::nullopt, false, ProviderCompat{}, http_,
                                                   quick_settings(), missing);
  auto result = turn(provider, request());
  ASSERT_TRUE(result.error);
  // The reason in the middle comes from the failed read and may differ between systems, so only
  // the start and the end of the message are compared.
  EXPECT_TRUE(result.error->display().starts_with("Connection error: Failed to read ADC at " +
                                                  *missing.adc_file + ": "));
  EXPECT_TRUE(result.error->display().ends_with(". Run 'gcloud auth application-default login'."));
}

}  // namespace
}  // namespace mirbex::engine_providers
