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
#include "mirbex/engine_providers/aws_credentials.hpp"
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
  // The cases pin the order of choice: an id and a secret together win over a profile, even when
  // both are empty strings. A lone id is passed over in favour of the profile "p", and a lone
  // secret with no profile ends at the default chain.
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

// The chain against loopback stand-ins of STS, the SSO portal, the container
// agent and the instance metadata service, with its files in a folder of
// its own and its variables restored afterwards.
class AwsChainTest : public ProviderTest {
 protected:
  // Both file variables and HOME point into dir_, so a test sees no profile or cached login except
  // those it wrote itself. The metadata service is switched off because most tests expect the
  // chain to end without asking it; the instance metadata test unsets that variable again.
  void SetUp() override {
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path / "credentials").c_str(), 1);
    ::setenv("AWS_CONFIG_FILE", (dir_.path / "config").c_str(), 1);
    ::setenv("HOME", dir_.path.c_str(), 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  // Creates the parent folders too, which the nested .aws/sso/cache files need. A second write to
  // the same leaf replaces its text, and the temporary stream closes at the end of the statement,
  // so the file is complete before the next resolve reads it.
  void write(const std::filesystem::path& leaf, std::string_view text) {
    std::filesystem::create_directories((dir_.path / leaf).parent_path());
    std::ofstream(dir_.path / leaf) << text;
  }
  // Builds a new chain for each call, so credentials kept by an earlier chain cannot answer. The
  // request counts in the tests below depend on this; a test of the keeping itself has to hold on
  // to one chain().
  std::expected<ResolvedCredentials, ProviderError> resolve(std::optional<std::string> profile,
                                                            AwsEndpoints endpoints = {}) {
    return runtime_.block_on(chain(std::move(endpoints))->resolve(std::move(profile)));
  }
  // The region given here is the fallback that shows up in a signature's scope when the profile
  // being resolved names none of its own.
  std::shared_ptr<AwsCredentialChain> chain(AwsEndpoints endpoints = {}) {
    return std::make_shared<AwsCredentialChain>(http_, "us-west-2", std::move(endpoints), quick_settings());
  }
  // Folds both outcomes into one string, so a single comparison covers them: a success gives "ok:
  // " and the key id, a failure gives the displayed error. An unexpected success then shows in the
  // failure output which keys were picked.
  std::string error_of(std::optional<std::string> profile, AwsEndpoints endpoints = {}) {
    auto r = resolve(std::move(profile), std::move(endpoints));
    return r ? "ok: " + r->access_key_id : r.error().display();
  }

  // Declared before env_, so it is destroyed after it: the variables are restored while the folder
  // they point into still exists.
  common::testing::TempDir dir_;
  // A variable that a test in this class sets must be in this list, or its value stays in the
  // process and changes the tests that run after it.
  ScopedEnvironment env_{{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "HOME",
                          "AWS_EC2_METADATA_DISABLED", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
                          "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ENDPOINT_URL_STS",
                          "AWS_ENDPOINT_URL_SSO", "AWS_EC2_METADATA_SERVICE_ENDPOINT"}};
};

// The end of a chain in which no source had anything to offer. A source that is set up but fails
// gives an "AWS credential error:" text instead, so comparing with this constant also shows that
// the chain passed its sources without stopping at one.
const char* const kNoAwsCredentials =
    "Connection error: No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, "
    "or "
    "configure credentials in ~/.aws/credentials";

TEST_F(AwsChainTest, TheEnvironmentThenTheProfileFiles) {
  // Neither file has been written yet, so this also checks that missing files count as an empty
  // source and not as a failure.
  EXPECT_EQ(error_of(std::nullopt), kNoAwsCredentials);

  // The two sections differ in the spacing around "=", and both spellings have to parse. Sections
  // here carry the bare profile name, while the config file below writes "profile" before it.
  write("credentials",
        "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n\n[work]\n"
        "aws_access_key_id=WORK\naws_secret_access_key=worksecret\naws_session_token=wt\n");
  write("config",
        "[profile cfg]\naws_access_key_id = CFG\naws_secret_access_key = cfgsecret\n[profile "
        "sso]\nsso_start_url = x\n[profile only-region]\nregion = eu-west-1\n"
        "[profile runs]\ncredential_process = /bin/echo\n");
  // A null env_profile means AWS_PROFILE is unset for that case, which leads to the [default]
  // section.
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
    // The chain is made after AWS_PROFILE has been changed, so each case is resolved under its own
    // environment.
    auto creds = resolve(c.profile);
    ASSERT_TRUE(creds) << creds.error().display();
    EXPECT_EQ(creds->access_key_id, c.id);
    EXPECT_EQ(creds->session_token, c.token);
    EXPECT_EQ(creds->provider_name, "mirbex-sdk");
  }
  ::unsetenv("AWS_PROFILE");
  ::setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  // The keys in the environment win over the [default] section, which is still in the credentials
  // file.
  EXPECT_EQ(error_of(std::nullopt), "ok: ENV");
  // A profile named by the caller goes past the environment's keys, although they are still set.
  EXPECT_EQ(error_of("work"), "ok: WORK");
  // A named profile that does not exist is an error. It does not fall back to the environment's
  // keys, which would quietly use another account.
  EXPECT_EQ(error_of("missing"),
            "Connection error: AWS credential error: the profile \"missing\" was not found");
  // This profile has just a start URL, so it counts as a single sign-on profile and is reported as
  // incomplete instead of being skipped.
  EXPECT_EQ(
      error_of("sso"),
      "Connection error: AWS credential error: the single sign-on settings of the profile \"sso\" are "
      "incomplete (sso_account_id, sso_role_name, sso_region and sso_start_url or sso_session are needed)");
  EXPECT_EQ(error_of("runs"),
            "Connection error: AWS credential error: the credential_process of the profile \"runs\" is not "
            "supported");
  // A profile without credentials lets the chain go on to sources that have none here.
  EXPECT_EQ(error_of("only-region"), kNoAwsCredentials);
}

// Derives all three values from one id, so a test can tell whose credentials it got. The id
// "ASIAdev" gives the secret "sec/ASIAdev" and, in the XML, the token "tok&amp;ASIAdev", which a
// reader must unescape to "tok&ASIAdev".
std::string sts_answer(std::string_view action, std::string_view id, std::string_view expiration) {
  return fmt::format(
      "<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result><Credentials>"
      "<AccessKeyId>{1}</AccessKeyId><SecretAccessKey>sec/{1}</SecretAccessKey>"
      "<SessionToken>tok&amp;{1}</SessionToken><Expiration>{2}</Expiration></Credentials>"
      "<AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn></AssumedRoleUser></{0}Result></"
      "{0}Response>",
      action, id, expiration);
}

// The content-length is taken from the body, so the client knows where the answer ends without
// waiting for the connection to close. The void result lets handlers write "return
// reply_with(...)" as an early exit.
void reply_with(ScriptedConnection& conn, int status, std::string_view body) {
  conn.send(fmt::format("HTTP/1.1 {} X\r\ncontent-length: {}\r\n\r\n{}", status, body.size(), body));
}

// role_arn with a source profile (also a chain of them), with its own keys,
// or with the environment: STS AssumeRole signed with the source's keys;
// the role's credentials are kept until shortly before their expiry.
TEST_F(AwsChainTest, RoleArnAssumesTheRoleThroughSts) {
  std::atomic<int> calls{0};
  ScriptedServer sts([&](const RecordedRequest& req, ScriptedConnection& conn) {
    ++calls;
    // The id in the answer comes from the text after the last slash of the role:
    // "arn:aws:iam::123:role/dev" gives "ASIAdev". Each later check of a key id therefore also
    // shows which role was asked for.
    const std::string role = form_field(req.body, "RoleArn");
    if (role.ends_with("denied"))
      return reply_with(
          conn, 403,
          "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User is not "
          "authorized to perform sts:AssumeRole</Message></Error></ErrorResponse>");
    reply_with(conn, 200,
               sts_answer("AssumeRole", "ASIA" + role.substr(role.rfind('/') + 1), "2099-01-01T00:00:00Z"));
  });
  write("credentials", "[base]\naws_access_key_id = BASE\naws_secret_access_key = basesecret\n");
  // "self" names itself as its source but has keys, so those sign the request. "loop-a" and
  // "loop-b" name each other and have none, so no keys can ever be reached. "dev" is the one
  // profile with a region of its own.
  write("config",
        "[profile dev]\nrole_arn = arn:aws:iam::123:role/dev\nsource_profile = base\nregion = eu-central-1\n"
        "external_id = ext-1\nrole_session_name = me\n"
        "[profile admin]\nrole_arn = arn:aws:iam::123:role/admin\nsource_profile = dev\n"
        "[profile self]\nrole_arn = arn:aws:iam::123:role/self\nsource_profile = self\n"
        "aws_access_key_id = SELF\naws_secret_access_key = selfsecret\n"
        "[profile from-env]\nrole_arn = arn:aws:iam::123:role/env\ncredential_source = Environment\n"
        "[profile denied]\nrole_arn = arn:aws:iam::123:role/denied\nsource_profile = base\n"
        "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
        "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
        "[profile no-source]\nrole_arn = arn:aws:iam::1:role/x\n");
  AwsEndpoints endpoints;
  endpoints.sts = sts.url();

  auto dev = resolve("dev", endpoints);
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_EQ(dev->access_key_id, "ASIAdev");
  EXPECT_EQ(dev->secret_access_key, "sec/ASIAdev");
  EXPECT_EQ(dev->session_token, "tok&ASIAdev");
  // The expiration text of the answer arrives as Unix seconds.
  EXPECT_EQ(dev->expiry, 4070908800);
  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The exact text is compared, so the order of the fields and the escaping both count: ":"
  // becomes %3A and "/" becomes %2F. The session name and the external id come from the profile's
  // role_session_name and external_id.
  EXPECT_EQ(
      seen[0].body,
      "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fdev&RoleSessionName=me"
      "&ExternalId=ext-1");
  // An absent header turns into an empty string, which fails the checks below with a readable
  // message instead of reading an empty optional.
  const std::string auth(seen[0].headers.get("authorization").value_or(""));
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=BASE/")) << auth;
  // The scope has the profile's own region, eu-central-1, and not the us-west-2 that the chain was
  // made with.
  EXPECT_NE(auth.find("/eu-central-1/sts/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
                      "x-amz-date, Signature="),
            std::string::npos)
      << auth;

  // Kept: the same chain asks STS once for the same role.
  auto kept = chain(endpoints);
  ASSERT_TRUE(runtime_.block_on(kept->resolve("dev")));
  ASSERT_TRUE(runtime_.block_on(kept->resolve("dev")));
  // One request came from the first resolve, which had a chain of its own, and one from the two
  // resolves on the kept chain.
  EXPECT_EQ(sts.request_count(), 2u);

  // A chain of roles: admin's request is signed with dev's role credentials.
  auto admin = resolve("admin", endpoints);
  ASSERT_TRUE(admin) << admin.error().display();
  EXPECT_EQ(admin->access_key_id, "ASIAadmin");
  // The new chain has to get dev's credentials before it can ask for admin, so the request for
  // admin is the last one recorded.
  seen = sts.requests();
  const std::string admin_auth(seen.back().headers.get("authorization").value_or(""));
  EXPECT_TRUE(admin_auth.starts_with("AWS4-HMAC-SHA256 Credential=ASIAdev/")) << admin_auth;
  // A region is not inherited from the source profile: admin names none, so the chain's us-west-2
  // is used although dev has eu-central-1.
  EXPECT_NE(admin_auth.find("/us-west-2/sts/aws4_request"), std::string::npos) << admin_auth;
  // Role credentials are temporary, so a request signed with them also has to carry their session
  // token.
  EXPECT_EQ(seen.back().headers.get("x-amz-security-token"), "tok&ASIAdev");

  // A profile that is its own source is no cycle as long as it holds keys; the next check shows
  // that SELF signed the request.
  EXPECT_EQ(error_of("self", endpoints), "ok: ASIAself");
  EXPECT_TRUE(
      sts.requests().back().headers.get("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=SELF/"));
  // The environment has no keys yet. Since the profile names it as the source, that is an error
  // and the chain does not go on to other sources.
  EXPECT_EQ(error_of("from-env", endpoints),
            "Connection error: AWS credential error: the environment of the profile \"from-env\" holds no "
            "credentials");
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  EXPECT_EQ(error_of("from-env", endpoints), "ok: ASIAenv");
  // The status, the error code and the message of the XML answer all reach the text, so a user can
  // see what STS objected to.
  EXPECT_EQ(
      error_of("denied", endpoints),
      "Connection error: AWS credential error: STS AssumeRole refused (403 AccessDenied): \"User is not "
      "authorized to perform sts:AssumeRole\"");
  EXPECT_EQ(error_of("loop-a", endpoints),
            "Connection error: AWS credential error: the profile \"loop-a\" is its own source (a cycle)");
  EXPECT_EQ(error_of("no-source", endpoints),
            "Connection error: AWS credential error: the profile \"no-source\" has a role_arn but no "
            "source_profile, credential_source or web_identity_token_file");
}

// Web identity, from a profile or from the environment: an unsigned
// AssumeRoleWithWebIdentity carrying the token file's text.
TEST_F(AwsChainTest, WebIdentityTokenFiles) {
  // The key id repeats the session name of the request, so "WEBpod-session" shows that the name
  // reached STS.
  ScriptedServer sts([&](const RecordedRequest& req, ScriptedConnection& conn) {
    reply_with(conn, 200,
               sts_answer("AssumeRoleWithWebIdentity", "WEB" + form_field(req.body, "RoleSessionName"),
                          "2099-01-01T00:00:00Z"));
  });
  // The file ends in a newline that must not be sent: the request is expected to hold
  // "eyJ.web.token" alone.
  write("token", "eyJ.web.token\n");
  write("config", "[profile pod]\nrole_arn = arn:aws:iam::1:role/pod\nweb_identity_token_file = " +
                      (dir_.path / "token").string() + "\nrole_session_name = pod-session\n");
  ::setenv("AWS_ENDPOINT_URL_STS", sts.url().c_str(), 1);
  // STS is found through AWS_ENDPOINT_URL_STS here, with no AwsEndpoints passed, so this covers
  // the variable as well as the profile.
  EXPECT_EQ(error_of("pod"), "ok: WEBpod-session");
  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(form_field(seen[0].body, "Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(form_field(seen[0].body, "RoleArn"), "arn:aws:iam::1:role/pod");
  EXPECT_EQ(form_field(seen[0].body, "WebIdentityToken"), "eyJ.web.token");
  // There are no keys to sign with at this stage; the token itself is what identifies the caller.
  EXPECT_FALSE(seen[0].headers.contains("authorization"));

  ::setenv("AWS_ROLE_ARN", "arn:aws:iam::1:role/env", 1);
  ::setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (dir_.path / "token").c_str(), 1);
  ::setenv("AWS_ROLE_SESSION_NAME", "env-session", 1);
  // Without a profile, the role, the token file and the session name all come from the
  // environment.
  EXPECT_EQ(error_of(std::nullopt), "ok: WEBenv-session");
  ::setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (dir_.path / "absent").c_str(), 1);
  // A token file that is named but cannot be read stops the chain with an error instead of
  // counting as an absent source. Just the start of the message is compared, which leaves its
  // ending open.
  EXPECT_TRUE(
      error_of(std::nullopt)
          .starts_with("Connection error: AWS credential error: cannot read the web identity token file "))
      << error_of(std::nullopt);
}

// Single sign-on: the token `aws sso login` cached (named by the SHA-1 of the
// session name, or of the start URL for the older settings) is exchanged at
// the portal for the role's credentials.
TEST_F(AwsChainTest, SingleSignOnUsesTheLoginsCachedToken) {
  // The portal answers just for the token stored in the cache file, so any success below shows
  // that the file was found and read.
  ScriptedServer portal([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.headers.get("x-amz-sso_bearer_token") != "cached-token")
      return reply_with(conn, 401, R"({"message":"Session token not found or invalid"})");
    reply_with(conn, 200,
               R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"ssosecret",)"
               R"("sessionToken":"ssotoken","expiration":4070908800000}})");
  });
  // "new" refers to a separate sso-session section, "legacy" holds the start URL and region
  // itself, and "lost" refers to a section that does not exist.
  write("config",
        "[profile new]\nsso_session = my-sso\nsso_account_id = 111122223333\nsso_role_name = ReadOnly\n"
        "[sso-session my-sso]\nsso_start_url = https://start.example/start\nsso_region = eu-west-1\n"
        "[profile legacy]\nsso_start_url = https://start.example/start\nsso_region = eu-west-1\n"
        "sso_account_id = 111122223333\nsso_role_name = Admin\n"
        "[profile lost]\nsso_session = gone\nsso_account_id = 1\nsso_role_name = R\n");
  const std::string valid =
      R"({"accessToken":"cached-token","expiresAt":"2099-01-01T00:00:00Z","region":"eu-west-1"})";
  write(".aws/sso/cache/0ad374308c5a4e22f723adf10145eafad7c4031c.json", valid);  // SHA-1 of "my-sso"
  AwsEndpoints endpoints;
  endpoints.sso = portal.url();

  auto creds = resolve("new", endpoints);
  ASSERT_TRUE(creds) << creds.error().display();
  EXPECT_EQ(creds->access_key_id, "ASIASSO");
  EXPECT_EQ(creds->session_token, "ssotoken");
  // The portal gives milliseconds while expiry holds seconds: 4070908800000 becomes 4070908800.
  EXPECT_EQ(creds->expiry, 4070908800);
  auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The account and the role go into the query; the token travels in a header, which the portal's
  // handler checks.
  EXPECT_EQ(seen[0].target, "/federation/credentials?account_id=111122223333&role_name=ReadOnly");

  // The older settings name the cache file by the start URL.
  EXPECT_EQ(
      error_of("legacy", endpoints),
      "Connection error: AWS credential error: no single sign-on session for the profile \"legacy\"; run "
      "`aws sso login --profile legacy`");
  // "legacy" failed just above although the file for "new" was there with the same start URL, so
  // the two names are not interchangeable. With this second file the same call succeeds.
  write(".aws/sso/cache/58b18e2cde391127c3492e1eba984431065982b0.json", valid);
  EXPECT_EQ(error_of("legacy", endpoints), "ok: ASIASSO");
  EXPECT_EQ(portal.requests().back().target,
            "/federation/credentials?account_id=111122223333&role_name=Admin");

  // Replaces the file with one that has the same token but a past expiry. The portal would still
  // accept that token, so the failure has to come from the check of expiresAt.
  write(".aws/sso/cache/0ad374308c5a4e22f723adf10145eafad7c4031c.json",
        R"({"accessToken":"cached-token","expiresAt":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(error_of("new", endpoints),
            "Connection error: AWS credential error: the single sign-on session of the profile \"new\" has "
            "expired; run `aws sso login --profile new`");
  EXPECT_EQ(
      error_of("lost", endpoints),
      "Connection error: AWS credential error: the sso-session \"gone\" of the profile \"lost\" was not "
      "found");
}

// The answer shape shared by the container agent and the instance metadata service. The doubled
// braces are fmt's escape for literal ones; the single pair takes the id.
std::string metadata_answer(std::string_view id) {
  return fmt::format(
      R"({{"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"{}","SecretAccessKey":"s","Token":"t",)"
      R"("Expiration":"2099-01-01T00:00:00Z"}})",
      id);
}

// Container credentials: a full URI (loopback over plain HTTP only) or a
// relative one, with the agent's authorization token.
TEST_F(AwsChainTest, ContainerCredentials) {
  // The header must equal the token text exactly, so the newline at the end of the token file has
  // to be removed first. The path decides the key id, which tells the full URI from the relative
  // one.
  ScriptedServer agent([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.headers.get("authorization") != "Bearer agent-token") return reply_with(conn, 401, "no");
    reply_with(conn, 200, metadata_answer(req.target == "/v2/credentials/abc" ? "ASIAREL" : "ASIAFULL"));
  });
  write("agent-token", "Bearer agent-token\n");
  ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url("/creds").c_str(), 1);
  ::setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir_.path / "agent-token").c_str(), 1);
  auto creds = resolve(std::nullopt);
  ASSERT_TRUE(creds) << creds.error().display();
  EXPECT_EQ(creds->access_key_id, "ASIAFULL");
  EXPECT_EQ(creds->session_token, "t");
  EXPECT_EQ(creds->expiry, 4070908800);

  ::unsetenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  ::setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer agent-token", 1);
  ::unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  ::setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc", 1);
  // A relative URI has no host, so it is joined to container_host, which the test points at its
  // own server. The token comes directly from its variable this time, not from a file.
  AwsEndpoints endpoints;
  endpoints.container_host = agent.url();
  EXPECT_EQ(error_of(std::nullopt, endpoints), "ok: ASIAREL");

  ::unsetenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254.attacker.example/creds", 1);
  // The host is a longer name that merely begins with a dotted address, so it is neither a
  // loopback nor a container host and plain http is refused.
  EXPECT_EQ(
      error_of(std::nullopt),
      "Connection error: AWS credential error: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or plain "
      "http to a loopback or container host");
  // One request for the full URI and one for the relative one.
  EXPECT_EQ(agent.request_count(), 2u);
}

// IMDSv2: a session token first (PUT), then the role's name and its
// credentials with that token; no instance (nothing listening) means no
// credentials, and the whole chain ends with the usual message.
TEST_F(AwsChainTest, InstanceMetadataServiceVersion2) {
  ScriptedServer imds([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.method == "PUT" && req.target == "/latest/api/token") {
      // The lifetime asked for must be 21600 seconds, which is six hours; any other value gets no
      // session token and the steps after it fail.
      if (req.headers.get("x-aws-ec2-metadata-token-ttl-seconds") != "21600")
        return reply_with(conn, 400, "ttl");
      return reply_with(conn, 200, "imds-session");
    }
    if (req.headers.get("x-aws-ec2-metadata-token") != "imds-session") return reply_with(conn, 401, "");
    // The role's name ends in a newline here. Unless it is trimmed, the next request asks for a
    // path that this server answers with 404.
    if (req.target == "/latest/meta-data/iam/security-credentials/")
      return reply_with(conn, 200, "web-role\n");
    if (req.target == "/latest/meta-data/iam/security-credentials/web-role")
      return reply_with(conn, 200, metadata_answer("ASIAIMDS"));
    reply_with(conn, 404, "");
  });
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  ::setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url().c_str(), 1);
  EXPECT_EQ(error_of(std::nullopt), "ok: ASIAIMDS");
  auto seen = imds.requests();
  // One PUT for the session token and two reads that share it: the role's name, then its
  // credentials.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[1].target, "/latest/meta-data/iam/security-credentials/");

  // A role profile whose source is the instance.
  write("config",
        "[profile on-ec2]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Ec2InstanceMetadata\n");
  ScriptedServer sts([&](const RecordedRequest&, ScriptedConnection& conn) {
    reply_with(conn, 200, sts_answer("AssumeRole", "ASIAROLE", "2099-01-01T00:00:00Z"));
  });
  AwsEndpoints endpoints;
  endpoints.sts = sts.url();
  EXPECT_EQ(error_of("on-ec2", endpoints), "ok: ASIAROLE");
  // The role request is signed with the keys the instance gave, so the two sources really were
  // chained.
  EXPECT_TRUE(
      sts.requests()[0].headers.get("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=ASIAIMDS/"));

  // A port with no listener makes the connection fail at once, as on a machine that is no
  // instance. This has to count as an absent source and not as an error.
  const std::string nothing = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  ::setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", nothing.c_str(), 1);
  EXPECT_EQ(error_of(std::nullopt), kNoAwsCredentials);
}

// Expected values from botocore's SigV4Auth (python3-botocore 1.43) for the
// same request at 2024-03-09T12:34:56Z.
TEST(SigV4, MatchesBotocore) {
  const std::string body = R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":10})";
  // The colon in the model's name and the port in the host both take part in what is signed, so
  // their treatment has to agree with botocore's too.
  SigV4Request req{
      "POST",
      "http://127.0.0.1:8443/model/anthropic.claude-3-sonnet-20240229-v1:0/invoke-with-response-stream",
      {{"content-type", "application/json"}},
      body};
  struct Case {
    std::optional<std::string> token;
    std::string authorization;
  };
  // The session token is itself a signed header: with it, the SignedHeaders list grows by one name
  // and the signature changes, although the request is the same.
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
    // The time is an argument and not read from the clock, which is what makes a fixed signature
    // possible. 1709987696 is the moment written as x-amz-date below.
    auto headers = sigv4_sign(req, creds, "us-west-2", "bedrock", 1709987696);
    ASSERT_TRUE(headers);
    // Looking up a missing name in the map adds an empty string, so an absent header fails as a
    // mismatch instead of throwing.
    std::map<std::string, std::string> got(headers->begin(), headers->end());
    EXPECT_EQ(got["authorization"], c.authorization);
    EXPECT_EQ(got["x-amz-date"], "20240309T123456Z");
    // The SHA-256 of the body in hex. It is the same in both cases because the token does not
    // touch the body.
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

// Writes the most significant byte first, the order used for the frame lengths: 216 becomes 00 00
// 00 d8, the first four bytes of the botocore frame above.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A frame around `payload` (headers left empty, CRCs zero: they are not checked).
std::string aws_frame(std::string_view payload) {
  // The total counts the whole frame, itself included. The 16 bytes besides the payload are four
  // fields of 4: total length, header length, checksum of these two, and checksum of the message.
  // A payload of 10 bytes gives a total of 26.
  return be32(static_cast<std::uint32_t>(16 + payload.size())) + be32(0) + be32(0) + std::string(payload) +
         be32(0);
}

// Wraps an event as the service does: its JSON is base64 text in the "bytes" field of a second
// JSON object.
std::string chunk_frame(std::string_view event_json) {
  return aws_frame("{\"bytes\":\"" + common::base64::encode(event_json) + "\"}");
}

// One reader takes all the pieces, so a frame cut between two of them has to be put together
// inside it. After a failed feed the loop stops, yet the events read before it are still returned.
// On success *error is left as it was, so a caller that reuses the string must clear it.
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
  // Two frames one after the other also check that the reader finds where the first ends. The last
  // size hands over both in a single feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, frame.size() * 2})
    EXPECT_EQ(aws_decode(frame + frame, piece), "text:h\xC3\xA9llo\ntext:h\xC3\xA9llo\n") << piece;
}

TEST(AwsEventStream, SkipsUndecodableFrames) {
  const std::string good =
      chunk_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})");
  std::string no_room = be32(16) + be32(40) + be32(0) + be32(0);  // headers longer than the frame
  // In order: an impossible header length, a payload without "bytes", text that is not base64, a
  // byte that is not valid UTF-8, and text that is not JSON. The good frame is read just if each
  // of these is stepped over by its exact length.
  const std::string stream = no_room + aws_frame(R"({"message":"exception"})") +
                             aws_frame(R"({"bytes":"@@@"})") +
                             aws_frame("{\"bytes\":\"" + common::base64::encode("\xFF") + "\"}") +
                             aws_frame("{\"bytes\":\"" + common::base64::encode("not json") + "\"}") + good;
  EXPECT_EQ(aws_decode(stream, 3), "text:ok\n");
}

// A frame of 4 to 15 bytes has no room for a payload: it is stepped over and
// the next frame is read. Below 4 bytes a frame cannot be stepped over: the
// stream ends with an error.
TEST(AwsEventStream, FramesShorterThanTheirFixedParts) {
  const std::string good =
      chunk_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})");
  for (std::uint32_t total = 0; total < 16; ++total) {
    std::string error;
    // From 4 upwards the filler makes the frame exactly as long as it claims: a total of 7 is the
    // 4 length bytes and 3 zeros, and a total of 4 has no filler. The good frame then starts right
    // where the next length is expected.
    const std::string stream = be32(total) + std::string(total < 4 ? 20 : total - 4, '\0') + good;
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      // aws_decode writes the string just on failure, so a message from the previous piece size
      // would otherwise still be there.
      error.clear();
      if (total < 4) {
        // No events at all: the good frame behind the bad length is not reached either, since
        // there is no telling where it begins.
        EXPECT_EQ(aws_decode(stream, piece, &error), "") << total;
        EXPECT_EQ(error, fmt::format("invalid event-stream frame length {}", total));
      } else {
        EXPECT_EQ(aws_decode(stream, piece, &error), "text:ok\n") << total;
        EXPECT_EQ(error, "") << total;
      }
    }
  }
}

// ---- whole turns ------------------------------------------------------------

std::string bedrock_answer() {
  // The token counts arrive in two places, 7 input tokens in message_start and 3 output tokens in
  // message_delta, and the reader has to bring them together.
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
  // The server's URL takes the place of the service's own, while the region still goes into the
  // signature. The static keys include a session token, so its header can be checked as well.
  std::shared_ptr<BedrockProvider> make(const ScriptedServer& server, bool caching,
                                        ProviderCompat compat = {}) {
    return std::make_shared<BedrockProvider>("eu-west-1", aws_credentials::StaticKeys{"AK", "SK", "TOK"},
                                             caching, std::move(compat), http_, quick_settings(),
                                             server.url());
  }
  // Tool A has a schema that sanitizing must change: a list of types at the top and
  // additionalProperties. B and C are plain; with three tools it can be seen that caching marks
  // the last one and not each of them.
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
  // Both done lines show the joined totals 7/3: the input count from the first event and the
  // output count from the one near the end.
  EXPECT_EQ(events_text(result.events), "text:\xE2\x82\xAC\ndone:0:7/3/0/0\ndone:0:7/3/0/0\n");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/model/anthropic.claude-v2:1/invoke-with-response-stream");
  // Caching puts a cache_control on the system text and on the last tool. Sanitizing turns A's
  // schema into an object: string-or-null becomes the required property "value" of type string,
  // and additionalProperties is gone. Object keys stand in alphabetical order, which keeps the
  // text comparable.
  EXPECT_EQ(
      seen[0].body,
      R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":50,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],"tools":[{"description":"a","input_schema":{"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"},"name":"A"},{"description":"b","input_schema":{"type":"object"},"name":"B"},{"cache_control":{"type":"ephemeral"},"description":"c","input_schema":{"type":"object"},"name":"C"}]})");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("x-amz-security-token"), "TOK");
  // Has to be an ASSERT, because the lines below read the optional without checking it.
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
  // The bracketed type is read from "__type" or from "type", and is left out when the body is
  // plain text. A hint is added for the 403 and for the 400 that speaks of a schema, but not for
  // the 500. The 429 drops its body and reports 5000 ms, although the server sent no header with a
  // delay.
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
    // Stops the test when there is no error, since the next line reads it.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->display(), c.display);
  }
}

TEST_F(BedrockTurnTest, ABadFrameLengthEndsTheTurnWithAnError) {
  // A good frame comes first, so the turn is already under way when the length 3 arrives. The 20
  // bytes of filler give the reader more input than the bad frame claims.
  const std::string answer =
      chunk_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})") + be32(3) +
      std::string(20, 'x');
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    send_in_pieces(conn, "application/vnd.amazon.eventstream", answer, 7);
  });
  auto result = turn(make(server, false), request());
  // The answer had started with a success status, so the failure is reported as an event after the
  // text and not through result.error, which is where the refusals above appear. Code that handles
  // a turn has to look in both places.
  ASSERT_FALSE(result.error);
  EXPECT_EQ(events_text(result.events),
            "text:a\nerror:Connection error: invalid event-stream frame length 3\n");
}

}  // namespace
}  // namespace mirbex::engine_providers
