// Model lists, protocol detection, the Bedrock connection test, the update
// check and runtime preparation as a client meets them in the real
// mirbex-core over loopback HTTP, with stand-ins of our own for the provider
// APIs, AWS's Bedrock control plane (which checks the SigV4 signature) and
// the release list. Every outside endpoint is a setting pointed at
// 127.0.0.1; nothing leaves the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <set>

#include "config/app_config.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/unreachable.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/test_seams.hpp"

namespace models_detection_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::common::testing::TempDir;
using mirbex::http::testing::closed_port;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;

// Unwraps the payload of a successful reply. Refusals are read through json_of directly, because
// their "error", "code" and "details" stand at the top level, beside no "data".
Json data_of(const Reply& reply) { return json_of(reply.body)["data"]; }

// Writes a whole HTTP response by hand, with the length taken from the body so the client knows
// where it ends. `extra_headers` must be complete lines, each with its own "\r\n", since the blank
// line that ends the headers follows it directly.
void respond(ScriptedConnection& conn, int status, const std::string& body,
             const std::string& extra_headers = "") {
  conn.send("HTTP/1.1 " + std::to_string(status) + " " + std::string(mirbex::http::reason_phrase(status)) +
            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
            extra_headers + "\r\n" + body);
}

// Cuts the query off: "/ge/v1beta/models?key=k" gives "/ge/v1beta/models". Without a '?' find
// returns npos and substr keeps the whole target.
std::string path_of(const RecordedRequest& req) { return req.target.substr(0, req.target.find('?')); }

// One server for a whole test: started with the stand-ins' addresses.
struct Core {
  explicit Core(const TempDir& tmp, std::vector<std::string> env = {})
      : server(tmp.path, with_defaults(tmp, env)) {
    server.start();
  }
  // HOME points into the test's directory so that the AWS profile files of whoever runs the tests
  // play no part. The second variable keeps the AWS credential search from asking the EC2 metadata
  // service.
  static std::vector<std::string> with_defaults(const TempDir& tmp, std::vector<std::string> env) {
    env.push_back("HOME=" + (tmp.path / "home").string());
    env.push_back("AWS_EC2_METADATA_DISABLED=true");
    return env;
  }
  Reply post(const std::string& path, const Json& body) const {
    return server.send(RequestBuilder::post(path).json(body.dump()));
  }
  CoreServer server;
};

// ---- model lists ----

TEST(ModelLists, EachPlatformAsksItsEndpointInItsWireFormat) {
  std::mutex mu;
  std::vector<RecordedRequest> seen;
  // Each base URL in the table has its own path prefix, so the path alone tells which wire format
  // the server chose. A wrong suffix falls through to 404 and shows up as a failed case or a
  // fallback list.
  ScriptedServer provider([&](const RecordedRequest& req, ScriptedConnection& conn) {
    {
      // The inner block lets the lock go before the answer is written, so it covers the append and
      // nothing slower.
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    const std::string path = path_of(req);
    if (path == "/oa/models") return respond(conn, 200, R"({"data":[{"id":"gpt-a"},{"id":"gpt-b","x":1}]})");
    if (path == "/an/v1/models") return respond(conn, 200, R"({"data":[{"id":"claude-x"}]})");
    if (path == "/ge/v1beta/models")
      return respond(conn, 200, R"({"models":[{"name":"models/gemini-x"},{"name":"tuned"}]})");
    if (path == "/ge403/v1beta/models") return respond(conn, 403, "{}");
    if (path == "/na/v1/models") return respond(conn, 200, R"({"data":[{"id":"new-api-model"}]})");
    if (path == "/ds401/chat/completions") return respond(conn, 401, "{}");
    if (path == "/ds500/chat/completions") return respond(conn, 500, "{}");
    respond(conn, 404, "{}");
  });
  TempDir tmp("mirbex-model-lists");
  Core core(tmp);
  struct Case {
    std::string platform;
    std::string base;
    int status;
    Json models;
  };
  const Case cases[] = {
      {"openai", provider.url("/oa///"), 200, {"gpt-a", "gpt-b"}},
      {"Gemini", provider.url("/oa"), 200, {"gpt-a", "gpt-b"}},  // letter case: OpenAI-compatible
      {"anthropic", provider.url("/an/"), 200, {"claude-x"}},
      {"claude",
       provider.url("/down"),
       200,
       {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"}},
      {"gemini", provider.url("/ge"), 200, {"gemini-x", "tuned"}},
      {"gemini", provider.url("/ge403"), 200, {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {"gemini",
       "http://127.0.0.1:" + std::to_string(closed_port()),
       200,
       {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {"new-api", provider.url("/na/"), 200, {"new-api-model"}},
      {"dashscope-coding", provider.url("/ds500"), 200, {"qwen-coder-plus", "qwen-coder-turbo"}},
      {"dashscope-coding", provider.url("/ds401"), 502, nullptr},
      {"minimax", "http://no-such-host.invalid", 200, {"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"}},
      {"vertex-ai", "http://no-such-host.invalid", 200, {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {"openai", provider.url("/missing"), 502, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply =
        core.post("/api/providers/fetch-models",
                  {{"platform", c.platform}, {"base_url", c.base}, {"api_key", "sk-test-key-1234"}});
    EXPECT_EQ(reply.status, c.status) << c.platform << " " << c.base << " " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(data_of(reply)["models"], c.models) << c.platform << " " << c.base;
      // The field belongs to a search for a better base URL, which none of these requests asked
      // for.
      EXPECT_FALSE(data_of(reply).contains("fixed_base_url")) << reply.body;
    } else {
      EXPECT_EQ(json_of(reply.body)["code"], "BAD_GATEWAY") << reply.body;
    }
  }
  std::lock_guard lock(mu);
  // The reply does not show how the key travelled, so the recorded requests are checked by path: a
  // Bearer header for the OpenAI form, x-api-key with a version header for Anthropic, and the
  // query string for Gemini.
  for (const auto& req : seen) {
    const std::string path = path_of(req);
    if (path == "/oa/models") {
      EXPECT_EQ(req.headers.get("authorization").value_or(""), "Bearer sk-test-key-1234");
    }
    if (path == "/an/v1/models") {
      EXPECT_EQ(req.headers.get("x-api-key").value_or(""), "sk-test-key-1234");
      EXPECT_EQ(req.headers.get("anthropic-version").value_or(""), "2023-06-01");
    }
    if (path == "/ge/v1beta/models") {
      EXPECT_EQ(req.target, "/ge/v1beta/models?key=sk-test-key-1234");
    }
    // This platform is probed with a chat completion in place of a model list. One token is the
    // most it may ask for, which keeps the probe small.
    if (path == "/ds500/chat/completions") {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(json_of(req.body)["max_tokens"], 1);
    }
    // Checked on every request, whatever its platform: a base ending in slashes must be joined to
    // its suffix with a single one.
    EXPECT_EQ(req.target.find("//"), std::string::npos) << req.target;
  }
}

// Three requests, each under its own path prefix, show when the server goes looking for another
// base URL: not without try_fix, yes with it, and not for a platform that is excluded from the
// search.
TEST(ModelLists, AutoFixFindsTheOnePathThatAnswersAndOnlyWhenAsked) {
  std::mutex mu;
  std::vector<std::string> targets;
  ScriptedServer provider([&](const RecordedRequest& req, ScriptedConnection& conn) {
    {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    }
    // A single path answers, so a successful reply proves that this candidate was tried and no
    // other could have supplied the list.
    if (path_of(req) == "/base/api/v3/models") return respond(conn, 200, R"({"data":[{"id":"doubao"}]})");
    respond(conn, 404, "{}");
  });
  // Counts the requests under one prefix. The list is not cleared between the steps; "/plain",
  // "/base" and "/nothing" keep their counts apart.
  const auto asked = [&](const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(targets.begin(), targets.end(),
                         [&](const std::string& t) { return t.starts_with(prefix); });
  };
  TempDir tmp("mirbex-model-fix");
  Core core(tmp);
  // Without try_fix: the failure at once, one request.
  auto reply = core.post("/api/providers/fetch-models",
                         {{"platform", "openai"}, {"base_url", provider.url("/plain/")}, {"api_key", "k"}});
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(asked("/plain"), 1);
  // With it: the eight candidates under the base, the "/api/v3" one wins.
  reply = core.post(
      "/api/providers/fetch-models",
      {{"platform", "openai"}, {"base_url", provider.url("/base/")}, {"api_key", "k"}, {"try_fix", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["models"], Json({"doubao"}));
  // The base that worked is given without "/models", in the form a client can store as the
  // provider's base URL.
  EXPECT_EQ(data_of(reply)["fixed_base_url"], provider.url("/base/api/v3"));
  // Nine is the first attempt plus the eight candidates. It is an upper bound because the count
  // need not reach nine once a candidate has answered.
  EXPECT_LE(asked("/base"), 9);
  // A platform that is never fixed: its key check alone (refused: 404).
  reply = core.post("/api/providers/fetch-models", {{"platform", "dashscope-coding"},
                                                    {"base_url", provider.url("/nothing")},
                                                    {"api_key", "k"},
                                                    {"try_fix", true}});
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(asked("/nothing"), 1);
}

// With every attempt refused at the socket, the reply is still one plain 502, and its text must
// not show the address that was tried.
TEST(ModelLists, AllCandidatesFailingGivesTheFirstAttemptsError) {
  TempDir tmp("mirbex-model-fix-fail");
  Core core(tmp);
  // Nothing listens on this port, so connections are refused at once and the test does not have to
  // wait for timeouts.
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto reply =
      core.post("/api/providers/fetch-models",
                {{"platform", "openai"}, {"base_url", base}, {"api_key", "k"}, {"try_fix", true}});
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(reply.body.find("127.0.0.1"), std::string::npos) << reply.body;
}

TEST(ModelLists, BadBodiesAreRefusedWithNothingSent) {
  std::atomic<int> requests{0};
  ScriptedServer provider([&](const RecordedRequest&, ScriptedConnection& conn) {
    ++requests;
    respond(conn, 200, R"({"data":[]})");
  });
  TempDir tmp("mirbex-model-bad");
  Core core(tmp);
  struct Case {
    Json body;
    int status;
    std::string error;
    std::string field = {};  // what the reply's details name, when they do
  };
  // A blank field and an absent one are different refusals: blank gives a message about that
  // field, while a missing api_key or a try_fix of the wrong type fails the reading of the body.
  // Platforms are matched without trimming: " bedrock" with its leading space falls under the
  // ordinary base URL rule, whereas "bedrock" may leave URL and key empty but must bring its
  // config.
  const Case cases[] = {
      {{{"platform", " "}, {"base_url", provider.url()}, {"api_key", "k"}}, 400, "platform is required"},
      {{{"platform", "openai"}, {"base_url", "  "}, {"api_key", "k"}},
       400,
       "baseUrl is required",
       "base_url"},
      {{{"platform", "openai"}, {"base_url", provider.url()}, {"api_key", "\t"}},
       400,
       "apiKey is required",
       "api_key"},
      {{{"platform", " bedrock"}, {"base_url", ""}, {"api_key", ""}}, 400, "baseUrl is required", "base_url"},
      {{{"platform", "bedrock"}, {"base_url", ""}, {"api_key", ""}}, 400, "Bedrock requires bedrockConfig"},
      {{{"platform", "bedrock"},
        {"base_url", ""},
        {"api_key", ""},
        {"bedrock_config", {{"auth_method", "accessKey"}, {"region", "us-east-1"}}}},
       400,
       "accessKeyId is required"},
      {{{"platform", "openai"}, {"base_url", provider.url()}}, 400, "Invalid JSON request body."},
      {{{"platform", "openai"}, {"base_url", provider.url()}, {"api_key", "k"}, {"try_fix", "yes"}},
       400,
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = core.post("/api/providers/fetch-models", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    EXPECT_EQ(json_of(reply.body)["error"], c.error) << c.body.dump();
    // Only some refusals name a field in their details. The cases without one check the message
    // alone.
    if (!c.field.empty()) {
      EXPECT_EQ(json_of(reply.body)["details"]["field"], c.field) << reply.body;
    }
  }
  EXPECT_EQ(requests.load(), 0);
}

// A stored provider's key stands behind its mask only for that provider's
// own platform and base URL; a stored provider lists its models by id.
TEST(ModelLists, AStoredKeyStandsBehindItsMaskOnlyForItsOwnAddress) {
  std::mutex mu;
  std::vector<std::string> keys_seen;
  ScriptedServer provider([&](const RecordedRequest& req, ScriptedConnection& conn) {
    {
      std::lock_guard lock(mu);
      keys_seen.emplace_back(req.headers.get("authorization").value_or(""));
    }
    respond(conn, 200, R"({"data":[{"id":"m1"}]})");
  });
  TempDir tmp("mirbex-model-stored");
  Core core(tmp);
  const std::string key = "sk-stored-secret-9876";
  const std::string base = provider.url("/v1");
  const auto created = core.server.send(
      RequestBuilder::post("/api/providers")
          .json(Json{
              {"platform", "openai"}, {"name", "p"}, {"base_url", base}, {"api_key", key}, {"models", {"m1"}}}
                    .dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = data_of(created)["id"];
  const std::string mask = data_of(created)["api_key"];
  // The mask keeps the last four characters: "sk-stored-secret-9876" becomes "***9876". The
  // requests below send this text back as their api_key, as a client's form would.
  ASSERT_EQ(mask, "***9876");

  auto reply =
      core.post("/api/providers/fetch-models",
                {{"platform", "openai"}, {"base_url", base}, {"api_key", mask}, {"provider_id", id}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // One slash more at the end already makes it another base URL. The request still succeeds, but
  // with the mask as its key.
  reply =
      core.post("/api/providers/fetch-models",
                {{"platform", "openai"}, {"base_url", base + "/"}, {"api_key", mask}, {"provider_id", id}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  reply = core.post("/api/providers/fetch-models",
                    {{"platform", "new-api"}, {"base_url", base}, {"api_key", mask}, {"provider_id", id}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  reply = core.post(
      "/api/providers/fetch-models",
      {{"platform", "openai"}, {"base_url", base}, {"api_key", mask}, {"provider_id", "prov_gone"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Listing by id takes nothing from the body: address, platform and key all come from the stored
  // row.
  reply = core.post("/api/providers/" + id + "/models", Json::object());
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["models"], Json({"m1"}));
  reply = core.post("/api/providers/prov_none/models", Json::object());
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(json_of(reply.body)["error"], "Provider prov_none not found");

  std::lock_guard lock(mu);
  // Five calls for six requests, since the unknown provider is refused before anything is sent. It
  // is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(keys_seen.size(), 5u);
  EXPECT_EQ(keys_seen[0], "Bearer " + key);   // its own address
  EXPECT_EQ(keys_seen[1], "Bearer " + mask);  // another base URL: the mask as typed
  EXPECT_EQ(keys_seen[2], "Bearer " + mask);  // another platform
  EXPECT_EQ(keys_seen[3], "Bearer " + mask);  // no such provider
  EXPECT_EQ(keys_seen[4], "Bearer " + key);   // the stored provider's own list
}

// ---- protocol detection ----

TEST(ProtocolDetection, TheTableOfAnswers) {
  // Paths: /v1only answers only under /v1; /deny refuses every key;
  // /anth speaks Anthropic.
  std::mutex mu;
  std::vector<RecordedRequest> seen;
  ScriptedServer provider([&](const RecordedRequest& req, ScriptedConnection& conn) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    const std::string path = path_of(req);
    if (path == "/v1only/v1/models") return respond(conn, 200, R"({"data":[{"id":"m"}]})");
    if (path.starts_with("/deny")) return respond(conn, 401, "{}");
    // The header condition separates the protocols that share this path. An attempt with a Bearer
    // key gets 404 here, so Anthropic is the one that can match.
    if (path == "/anth/v1/models" && req.headers.contains("x-api-key"))
      return respond(conn, 200, R"({"data":[{"id":"claude-1"}]})");
    respond(conn, 404, "{}");
  });
  TempDir tmp("mirbex-detect");
  Core core(tmp);

  auto reply =
      core.post("/api/providers/detect-protocol", {{"base_url", provider.url("/v1only/")}, {"api_key", "k"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["protocol"], "openai");
  EXPECT_EQ(data_of(reply)["confidence"], 80);
  // "/v1only/models" gets 404 and "/v1only/v1/models" answers, so the base URL given back is the
  // one with "/v1" added and the trailing slash gone.
  EXPECT_EQ(data_of(reply)["fixed_base_url"], provider.url("/v1only/v1"));
  EXPECT_EQ(data_of(reply)["models"], Json({"m"}));
  EXPECT_EQ(data_of(reply)["suggestion"]["type"], "none");

  // 401 everywhere: the first protocol of the order, 50, and the key test
  // of every key.
  reply = core.post("/api/providers/detect-protocol",
                    {{"base_url", provider.url("/deny")},
                     {"api_key", "sk-one-aaaaaa, sk-two-bbbbbb\nsk-three-cccccc"},
                     {"test_all_keys", true},
                     {"timeout", 2500}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["protocol"], "openai");
  EXPECT_EQ(data_of(reply)["confidence"], 50);
  // A refusal still says that something is there: the base URL is filled in although no key was
  // accepted. There is no model list, since none was read.
  EXPECT_EQ(data_of(reply)["fixed_base_url"], provider.url("/deny/v1"));
  EXPECT_FALSE(data_of(reply).contains("models"));
  EXPECT_EQ(data_of(reply)["suggestion"]["type"], "check_key");
  // The one api_key field holds three keys here, split at the comma and at the newline, with the
  // space after the comma dropped. Each key gets its own entry.
  const Json multi = data_of(reply)["multi_key_result"];
  EXPECT_EQ(multi["total"], 3);
  EXPECT_EQ(multi["valid"], 0);
  EXPECT_EQ(multi["invalid"], 3);
  ASSERT_EQ(multi["details"].size(), 3u) << multi.dump();
  // The entries keep the order in which the keys were typed, counted from 0, so a client can match
  // each result to its line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(multi["details"][i]["index"], i);
    EXPECT_EQ(multi["details"][i]["error"], "Bad gateway: Status: 401 Unauthorized");
    EXPECT_TRUE(multi["details"][i].contains("latency"));
  }
  // This mask differs from the one for stored providers: "sk-one-aaaaaa" keeps its first seven
  // characters and its last four, which gives "sk-one-***aaaa".
  EXPECT_EQ(multi["details"][0]["masked_key"], "sk-one-***aaaa");

  // A preference that does not match: the switch suggestion.
  reply =
      core.post("/api/providers/detect-protocol",
                {{"base_url", provider.url("/anth")}, {"api_key", "k"}, {"preferred_protocol", "gemini"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["protocol"], "anthropic");
  // A model list that was really read counts for more than a refusal: 95 here and 80 for the
  // OpenAI match, against 50 when the answer was 401.
  EXPECT_EQ(data_of(reply)["confidence"], 95);
  // The whole object is compared, so an added or missing member fails as well as a changed text.
  EXPECT_EQ(data_of(reply)["suggestion"],
            Json({{"type", "switch_platform"},
                  {"message", "Detected Anthropic protocol, but preferred was Gemini"},
                  {"i18n_key", "settings.protocolMismatch"}}));

  // Nothing answers: unknown, 0.
  reply = core.post("/api/providers/detect-protocol",
                    {{"base_url", "http://127.0.0.1:" + std::to_string(closed_port())}, {"api_key", "k"}});
  // Finding nothing is an answer and not an error of the request, so the status stays 200 and the
  // protocol field carries the outcome.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["protocol"], "unknown");
  EXPECT_EQ(data_of(reply)["confidence"], 0);
  EXPECT_EQ(data_of(reply)["suggestion"]["type"], "check_key");
}

// Every case must be refused while the request is being checked. The counter at the end shows that
// no probe went out for any of them.
TEST(ProtocolDetection, BadRequestsSendNothing) {
  std::atomic<int> requests{0};
  ScriptedServer provider([&](const RecordedRequest&, ScriptedConnection& conn) {
    ++requests;
    respond(conn, 404, "{}");
  });
  TempDir tmp("mirbex-detect-bad");
  Core core(tmp);
  struct Case {
    Json body;
    std::string error;
    std::string field = {};  // what the reply's details name, when they do
  };
  // A key field made of separators, ", ,\n,", splits into no keys and is refused like a blank one.
  // The two timeouts lie on either side of the allowed range, 0 just below it and 86400000 far
  // above. An unknown protocol name and a missing key fail earlier, when the body is read.
  const Case cases[] = {
      {{{"base_url", " "}, {"api_key", "k"}}, "baseUrl is required", "base_url"},
      {{{"base_url", provider.url()}, {"api_key", " "}}, "apiKey is required", "api_key"},
      {{{"base_url", provider.url()}, {"api_key", ", ,\n,"}}, "apiKey is required", "api_key"},
      {{{"base_url", provider.url()}, {"api_key", "k"}, {"timeout", 86400000}},
       "timeout must be between 1 and 300000 milliseconds"},
      {{{"base_url", provider.url()}, {"api_key", "k"}, {"timeout", 0}},
       "timeout must be between 1 and 300000 milliseconds"},
      {{{"base_url", provider.url()}, {"api_key", "k"}, {"preferred_protocol", "cohere"}},
       "Invalid JSON request body."},
      {{{"base_url", provider.url()}}, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = core.post("/api/providers/detect-protocol", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.dump() << " " << reply.body;
    EXPECT_EQ(json_of(reply.body)["error"], c.error) << c.body.dump();
    if (!c.field.empty()) {
      EXPECT_EQ(json_of(reply.body)["details"]["field"], c.field) << reply.body;
    }
  }
  EXPECT_EQ(requests.load(), 0);
}

// ---- the Bedrock connection test ----

// AWS's control plane as far as the test needs it: the request must carry a
// valid SigV4 signature of the given keys (checked with the engine's signer
// for the request's own date), else 403.
class StandInBedrock {
 public:
  // Counts the request before the signature is checked and again after it, so requests() takes in
  // the refused calls and valid() does not. `status_when_valid` sets the answer to correctly
  // signed requests; a bad signature gets 403 whatever it is.
  explicit StandInBedrock(int status_when_valid = 200)
      : server_([this, status_when_valid](const RecordedRequest& req, ScriptedConnection& conn) {
          ++requests_;
          if (!signature_valid(req)) return respond(conn, 403, R"({"message":"The request signature ..."})");
          ++valid_;
          if (path_of(req) == "/inference-profiles")
            return respond(
                conn, status_when_valid,
                R"({"inferenceProfileSummaries":[{"inferenceProfileId":"anthropic.claude-a-v1:0"},)"
                R"({"inferenceProfileId":"us.anthropic.claude-b-v1:0"}]})");
          respond(conn, status_when_valid, R"({"modelDetails":{}})");
        }) {}

  std::string url() const { return server_.url(); }
  int requests() const { return requests_.load(); }
  int valid() const { return valid_.load(); }
  // Returns a copy of the recorded requests. A reference taken from the temporary, as in
  // seen().back(), is good until the end of that statement.
  std::vector<RecordedRequest> seen() const { return server_.requests(); }

  // A request counts as valid when it was signed with exactly this pair, so the tests pass both
  // constants in the config they send.
  static constexpr const char* kKeyId = "AKIDSTANDIN";
  static constexpr const char* kSecret = "stand-in-secret-key";

 private:
  // Signs the received method and URL again with the known keys and compares the resulting
  // authorization header as a whole. Region and service are fixed to us-east-1 and bedrock, so a
  // request signed for another region is refused too.
  bool signature_valid(const RecordedRequest& req) const {
    const auto date = req.headers.get("x-amz-date");
    const auto authorization = req.headers.get("authorization");
    // An unsigned request ends here and is answered with 403 like a wrongly signed one.
    if (!date || !authorization) return false;
    std::tm tm{};
    // Reads the compact date form, such as 20250102T030405Z. strptime needs a terminated string,
    // which the temporary std::string supplies until the call is over.
    if (strptime(std::string(*date).c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return false;
    // The date is in UTC. mktime would read it as local time and move the signing date on any
    // machine outside UTC, and the signatures would then differ.
    const std::time_t when = timegm(&tm);
    mirbex::engine_providers::ResolvedCredentials creds{kKeyId, kSecret, std::nullopt, std::nullopt, "check"};
    mirbex::engine_providers::SigV4Request request{req.method, server_.url(req.target), {}, {}};
    auto expected = mirbex::engine_providers::sigv4_sign(request, creds, "us-east-1", "bedrock", when);
    if (!expected) return false;
    // The signer gives back a list of headers, so the authorization value has to be picked out by
    // name.
    for (const auto& [name, value] : *expected)
      if (name == "authorization") return value == *authorization;
    return false;
  }

  std::atomic<int> requests_{0};
  std::atomic<int> valid_{0};
  // Must stay the last member. The handler uses the counters through `this`, so they have to be
  // constructed before the server starts and destroyed after it is gone.
  ScriptedServer server_;
};

// A POST whose answer may take longer than the test client waits (10 s):
// the status and body, read until the server closes (within `limit`).
std::pair<int, std::string> slow_post(unsigned short port, const std::string& path, const std::string& body,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Status 0 stands for no HTTP answer at all, which a check against a real status then reports as
  // a mismatch.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {0, ""};
  // "Connection: close" is what ends the read loop below: the server closes after its answer, and
  // the length header never has to be parsed. The CSRF cookie and header carry the same value,
  // since the two are compared with each other.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + CoreServer::token_of() +
                              "\r\nCookie: mirbex-csrf-token=t\r\nx-csrf-token: t\r\nContent-Type: "
                              "application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  // A steady clock, so a change of the system time cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 200 ms, so the deadline is looked at again even while the server sends
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server has closed, a negative value that the read failed. Both end the loop,
    // and what came before is still parsed.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ")) return {0, got};
  const auto end = got.find("\r\n\r\n");
  // In "HTTP/1.1 422 ..." the code starts at character 9 and is three long. The body starts four
  // characters after the position found, past the blank line that ends the headers.
  return {std::stoi(got.substr(9, 3)), end == std::string::npos ? "" : got.substr(end + 4)};
}

// Builds the config for the access key method with all fields present. An empty argument is sent
// as an empty string and not left out; cases that need a missing field write their JSON by hand.
Json access_keys(const std::string& region, const std::string& id, const std::string& secret) {
  return {
      {"auth_method", "accessKey"}, {"region", region}, {"access_key_id", id}, {"secret_access_key", secret}};
}

TEST(BedrockTest, ValidationInOrderThenOneSignedCall) {
  StandInBedrock aws;
  TempDir tmp("mirbex-bedrock");
  Core core(tmp, {"AWS_ENDPOINT_URL_BEDROCK=" + aws.url()});
  struct Case {
    Json config;
    std::string error;
  };
  // The fields are checked in order, region first, and the first one lacking is named: with
  // neither key given, the error is about accessKeyId. The profile method does not fall back to
  // access keys sent along with it, and an empty profile counts as none.
  const Case cases[] = {
      {access_keys("", "a", "b"), "region is required"},
      {{{"auth_method", "profile"},
        {"region", "us-east-1"},
        {"access_key_id", "a"},
        {"secret_access_key", "b"}},
       "profile is required for profile auth method"},
      {{{"auth_method", "profile"}, {"region", "us-east-1"}, {"profile", ""}},
       "profile is required for profile auth method"},
      {{{"auth_method", "accessKey"}, {"region", "us-east-1"}},
       "accessKeyId is required for accessKey auth method"},
      {access_keys("us-east-1", "a", ""), "secretAccessKey is required for accessKey auth method"},
  };
  for (const auto& c : cases) {
    const auto reply = core.post("/api/bedrock/test-connection", {{"bedrock_config", c.config}});
    EXPECT_EQ(reply.status, 400) << c.config.dump() << " " << reply.body;
    EXPECT_EQ(json_of(reply.body)["error"], c.error) << c.config.dump();
  }
  // Without an auth_method the config cannot be read at all, so the general body error comes back
  // and not one about a field.
  auto reply = core.post("/api/bedrock/test-connection", {{"bedrock_config", {{"region", "us-east-1"}}}});
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(json_of(reply.body)["error"], "Invalid JSON request body.");
  // Checked before the good request is sent, while the count still belongs to the refused ones
  // alone.
  EXPECT_EQ(aws.requests(), 0);

  reply = core.post(
      "/api/bedrock/test-connection",
      {{"bedrock_config", access_keys("us-east-1", StandInBedrock::kKeyId, StandInBedrock::kSecret)}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The whole body is compared: the message stands beside "success" and there is no "data" around
  // it.
  EXPECT_EQ(json_of(reply.body), Json({{"success", true}, {"message", "Connection successful"}}));
  // Stops the test when no valid call was made, because back() on an empty list would be
  // undefined.
  ASSERT_EQ(aws.valid(), 1);
  // The test asks for one named model and does not list them, so this path changes together with
  // the model the server asks for.
  EXPECT_EQ(aws.seen().back().target, "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1:0");
  EXPECT_EQ(aws.seen().back().method, "GET");
}

TEST(BedrockTest, TheFailureKinds) {
  StandInBedrock aws;
  // Takes the request and then holds the connection until the other side closes it, for up to a
  // minute. The server's own timeout is what has to end the call.
  ScriptedServer hole([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  TempDir tmp("mirbex-bedrock-kinds");
  struct Case {
    std::string endpoint;
    Json config;
    std::string kind;
  };
  const Case cases[] = {
      {aws.url(), access_keys("us-east-1", StandInBedrock::kKeyId, "wrong-secret"), "service error"},
      {"http://127.0.0.1:" + std::to_string(closed_port()),
       access_keys("us-east-1", StandInBedrock::kKeyId, StandInBedrock::kSecret), "dispatch failure"},
      {aws.url(), access_keys("   ", StandInBedrock::kKeyId, StandInBedrock::kSecret),
       "failed to construct request"},
      {aws.url(), access_keys("us-east-1/../x", StandInBedrock::kKeyId, StandInBedrock::kSecret),
       "failed to construct request"},
      // A profile whose credentials come from a command: never run.
      {aws.url(),
       {{"auth_method", "profile"}, {"region", "us-east-1"}, {"profile", "cmd"}},
       "failed to construct request"},
      {hole.url(), access_keys("us-east-1", StandInBedrock::kKeyId, StandInBedrock::kSecret),
       "request has timed out"},
  };
  // This home directory is shared by the servers of all the cases. It has to be complete before
  // the first one starts.
  fs::create_directories(tmp.path / "home" / ".aws");
  {
    // The block closes the file, so its text is on disk before a server can read it.
    std::ofstream config(tmp.path / "home" / ".aws" / "config");
    // credential_process is the AWS setting that gets credentials by running a command. This one
    // would create the file "ran", whose absence is checked at the end.
    config << "[profile cmd]\ncredential_process = /bin/sh -c 'touch " << (tmp.path / "ran").string()
           << "'\n";
  }
  for (const auto& c : cases) {
    // The endpoint is given through the environment at start, so each case needs a server of its
    // own, with its own data directory.
    TempDir run("mirbex-bedrock-kind");
    CoreServer server(run.path, {"AWS_ENDPOINT_URL_BEDROCK=" + c.endpoint,
                                 "HOME=" + (tmp.path / "home").string(), "AWS_EC2_METADATA_DISABLED=true"});
    ASSERT_NO_FATAL_FAILURE(server.start());
    // The stand-in that never answers is given up by the server itself: an
    // answer comes at all, and names the timeout.
    const auto [status, body] =
        slow_post(server.port(), "/api/bedrock/test-connection", Json{{"bedrock_config", c.config}}.dump(),
                  std::chrono::seconds(60));
    // All the kinds share one status and one prefix. The text after the prefix is the part that
    // tells them apart.
    EXPECT_EQ(status, 422) << c.kind << " " << body;
    EXPECT_EQ(json_of(body)["error"], "Bedrock credentials invalid: " + c.kind) << body;
    // Stops the server before its data directory is removed at the end of the loop body.
    server.stop();
  }
  // Checked once after all cases: had any of the servers run the profile's command, the file would
  // be there.
  EXPECT_FALSE(fs::exists(tmp.path / "ran"));
}

TEST(BedrockTest, ModelListThroughInferenceProfilesSignedWithTheStoredKeys) {
  StandInBedrock aws;
  TempDir tmp("mirbex-bedrock-list");
  Core core(tmp, {"AWS_ENDPOINT_URL_BEDROCK=" + aws.url()});
  const Json config = access_keys("us-east-1", StandInBedrock::kKeyId, StandInBedrock::kSecret);
  // The base URL is stored but not called: the Bedrock calls go to the endpoint from the
  // environment. The empty api_key is accepted for this platform.
  const auto created = core.server.send(RequestBuilder::post("/api/providers")
                                            .json(Json{{"platform", "bedrock"},
                                                       {"name", "b"},
                                                       {"base_url", "https://bedrock.example"},
                                                       {"api_key", ""},
                                                       {"bedrock_config", config}}
                                                      .dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = data_of(created)["id"];
  // The stored provider lists its models though it has no API key.
  auto reply = core.post("/api/providers/" + id + "/models", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["models"], Json({"anthropic.claude-a-v1:0"}));
  // The unsaved form with the masks the client saw: the stored keys stand in.
  Json masked = data_of(created)["bedrock_config"];
  reply = core.post("/api/providers/fetch-models", {{"platform", "bedrock"},
                                                    {"base_url", "https://bedrock.example"},
                                                    {"api_key", ""},
                                                    {"bedrock_config", masked},
                                                    {"provider_id", id}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(aws.valid(), 2);
  // The masks without the provider: refused by AWS.
  reply = core.post("/api/providers/fetch-models",
                    {{"platform", "bedrock"}, {"base_url", ""}, {"api_key", ""}, {"bedrock_config", masked}});
  // With no provider to look up, the masks are used as the keys themselves. The signature is
  // wrong, the 403 becomes a 502, and the count stays at 2.
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(aws.valid(), 2);
}

// ---- the update check ----

Json release(const std::string& tag, bool prerelease = false, bool draft = false,
             std::vector<std::string> assets = {}) {
  // Starts as an explicit array, so a release without assets carries [] and not null.
  Json list = Json::array();
  for (const auto& name : assets)
    list.push_back({{"name", name}, {"size", 10}, {"browser_download_url", "https://dl/" + name}});
  return {{"tag_name", tag},          {"name", "Release " + tag}, {"html_url", "https://h/" + tag},
          {"prerelease", prerelease}, {"draft", draft},           {"assets", list}};
}

// Each release in the two pages is a trap or the right answer: a draft with the highest version, a
// pre-release, old versions, a smaller update and a double of the winner.
TEST(UpdateCheck, PagesDraftsPrereleasesAndTheLinuxAsset) {
  std::mutex mu;
  std::vector<std::string> targets;
  ScriptedServer github([&](const RecordedRequest& req, ScriptedConnection& conn) {
    {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    }
    // Page 1 is exactly full, 2 + 98 = 100 entries, so the check has to go on to the next page.
    // The draft v9.0.0 would win if drafts counted, and the 98 releases from 0.0.0 to 0.0.97 are
    // older than the running version.
    if (req.target.starts_with("/repos/acme/app/releases?per_page=100&page=1")) {
      Json page = Json::array();
      page.push_back(release("v9.0.0", false, true));
      page.push_back(release("v1.0.0-rc.1", true));
      for (int i = 0; i < 98; ++i) page.push_back(release("0.0." + std::to_string(i)));
      return respond(conn, 200, page.dump(), "link: <x?page=2>; rel=\"next\"\r\n");
    }
    if (req.target.starts_with("/repos/acme/app/releases?per_page=100&page=2")) {
      Json page = Json::array();
      // Newer than 0.1.49 and therefore an update, but below 1.0.0. Taking the first newer release
      // would stop here and give the wrong answer.
      page.push_back(release("v0.2.0", false, false, {"app-0.2.0-windows-x64.zip"}));
      page.push_back(
          release("v1.0.0+build.7", false, false, {"app-macos-arm64.dmg", "App-Linux-X86_64.tar.gz"}));
      // The same version again, without the "v" and without assets. The checks on the tag and the
      // asset show that the earlier entry is kept when two are equal.
      page.push_back(release("1.0.0+build.7", false, false, {}));
      // The link header still promises a third page. The short page ends the search all the same.
      return respond(conn, 200, page.dump(), "link: <x?page=3>; rel=\"next\"\r\n");
    }
    if (req.target.starts_with("/repos/acme/forbidden/")) return respond(conn, 403, R"({"message":"rate"})");
    // Any other repository has an empty release list, which the check for "acme/empty" relies on.
    respond(conn, 200, "[]");
  });
  TempDir tmp("mirbex-update");
  Core core(tmp, {"MIRBEX_GITHUB_API_URL=" + github.url() + "/", "MIRBEX_GITHUB_REPO=acme/app"});

  auto reply = core.post("/api/system/check-update", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json data = data_of(reply);
  // This is the program's own version. It appears again in the reply for the empty repository, and
  // both have to follow when the version changes.
  EXPECT_EQ(data["current_version"], "0.1.49");
  EXPECT_EQ(data["update_available"], true);
  EXPECT_EQ(data["latest"]["tag_name"], "v1.0.0+build.7");
  // The leading "v" of the tag is removed and the build part after the '+' is kept.
  EXPECT_EQ(data["latest"]["version"], "1.0.0+build.7");
  // The name is matched without regard to letter case, and not by position: the macOS image stands
  // first in the list.
  EXPECT_EQ(data["latest"]["recommended_asset"]["name"], "App-Linux-X86_64.tar.gz");
  EXPECT_EQ(data["latest"]["recommended_asset"]["url"], "https://dl/App-Linux-X86_64.tar.gz");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(targets.size(), 2u);  // page 2 held fewer than 100
    targets.clear();
  }
  // With pre-releases the release still beats its candidate.
  reply = core.post("/api/system/check-update", {{"include_prerelease", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data_of(reply)["latest"]["version"], "1.0.0+build.7");

  // A repository with nothing newer.
  reply = core.post("/api/system/check-update", {{"repo", "acme/empty"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // With nothing newer there is no "latest" member at all. Comparing the whole object makes sure
  // of that.
  EXPECT_EQ(data_of(reply), Json({{"current_version", "0.1.49"}, {"update_available", false}}));

  reply = core.post("/api/system/check-update", {{"repo", "acme/forbidden"}});
  // The release service's 403 is its failure and not the client's, so it comes back as a bad
  // gateway.
  EXPECT_EQ(reply.status, 502) << reply.body;

  // Repositories that are no owner/name: refused, nothing asked.
  {
    std::lock_guard lock(mu);
    targets.clear();
  }
  // The name becomes part of the request path, so text that would add segments, a query or a
  // fragment is refused, as are a space, a missing name and an empty owner.
  for (const char* bad :
       {"acme", "acme/app/../../x", "acme/app?x=1", "a b/c", "../etc", "acme/app#f", "/app"}) {
    reply = core.post("/api/system/check-update", {{"repo", bad}});
    EXPECT_EQ(reply.status, 400) << bad << " " << reply.body;
    EXPECT_EQ(json_of(reply.body)["error"], "repo must be owner/name") << bad;
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(targets.empty());
  // GET is not the route's method.
  EXPECT_EQ(core.server.send(RequestBuilder::get("/api/system/check-update")).status, 405);
}

// Every page is full and promises another, so neither of the usual ends is reached and the page
// limit alone stops the search. The releases are all older than the running version, which leaves
// an ordinary 200 with no update.
TEST(UpdateCheck, FivePagesAtMost) {
  std::atomic<int> pages{0};
  ScriptedServer github([&](const RecordedRequest&, ScriptedConnection& conn) {
    ++pages;
    Json page = Json::array();
    for (int i = 0; i < 100; ++i) page.push_back(release("0.0." + std::to_string(i)));
    respond(conn, 200, page.dump(), "link: <x>; rel=\"next\"\r\n");
  });
  TempDir tmp("mirbex-update-pages");
  Core core(tmp, {"MIRBEX_GITHUB_API_URL=" + github.url()});
  const auto reply = core.post("/api/system/check-update", {{"repo", "acme/many"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(pages.load(), 5);
}

// ---- runtime preparation ----

namespace managed = mirbex::runtime::managed_resources;

// A server inside this process in bundled mode over `bundle`, its runtime
// root in `cache` (the process-wide root is not fixed in tests), the npm
// cache of the build tree shared with the runtime's own tests.
class BundledSite {
 public:
  // The environment, the resource mode and the npm cache are set before the server is made, so
  // nothing in it can start with the other values.
  BundledSite(const fs::path& cache, const fs::path& bundle) {
    env_.set("XDG_CACHE_HOME", cache.string());
    env_.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.string());
    managed::set_managed_resources_mode(managed::ManagedResourcesMode::Bundled);
    mirbex::runtime::acp_tool_runtime::test_seams::set_npm_cache_dir(fs::path(MIRBEX_TEST_FIXTURE_DIR) /
                                                                     "npm-cache");
    // slow_post and EventSocket present CoreServer's token to this server as well, so it is given
    // the same secret.
    server_ = std::make_unique<mirbex::app::testing::InProcessServer>(
        [](mirbex::app::AppConfig& config) { config.jwt_secret = kE2eSecret; });
  }
  // The server goes first, while the settings it runs with still hold. The mode and the cache
  // directory belong to the whole process and would otherwise reach later tests. env_ is destroyed
  // after this body has run.
  ~BundledSite() {
    server_.reset();
    managed::set_managed_resources_mode(managed::ManagedResourcesMode::Download);
    mirbex::runtime::acp_tool_runtime::test_seams::set_npm_cache_dir(std::nullopt);
  }
  unsigned short port() const { return server_->port(); }
  // Preparations run for minutes (npm): answers are waited for up to 15.
  Reply post(const std::string& path, const Json& body) const {
    // A preparation that gives no answer within the limit comes back with status 0, which none of
    // the expected statuses equals.
    auto [status, text] = slow_post(port(), path, body.dump(), std::chrono::minutes(15));
    Reply reply;
    reply.status = status;
    reply.body = std::move(text);
    return reply;
  }

 private:
  // Declared before the server and so destroyed after it, also when the constructor fails halfway.
  mirbex::common::testing::ScopedEnv env_;
  std::unique_ptr<mirbex::app::testing::InProcessServer> server_;
};

// Filters everything received so far down to the payloads of the runtime events, in the order they
// came. Each call starts again from the full list, so it can be called repeatedly while waiting.
std::vector<Json> runtime_events(const EventSocket& events) {
  std::vector<Json> out;
  for (auto& m : events.messages())
    if (m.value("name", "") == "runtime.statusChanged") out.push_back(m["data"]);
  return out;
}

// Names what a preparation is for. The events of a request carry its scope back, and the tests
// give requests different ones to tell their events apart.
Json scope(const std::string& kind, const std::string& id) { return {{"kind", kind}, {"id", id}}; }

// Runs first: the process keeps the last good Node.js runtime.
TEST(RuntimePreparation, AMissingBundleFailsWithItsKindAndAnUnknownToolSendsNoEvent) {
  TempDir tmp("mirbex-runtime-missing");
  // The directory exists but is empty, so what fails is the search for the resource inside it and
  // not the setting itself.
  fs::create_directories(tmp.path / "empty-bundle");
  BundledSite site(tmp.path / "cache", tmp.path / "empty-bundle");
  // Connected before the first request, because events sent earlier would be missed.
  EventSocket events(site.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  // Tool names are matched exactly: a capital letter is enough to make one unknown. These requests
  // share the scope c0, which nothing else in the test uses, so any event they caused could be
  // recognised below.
  for (const char* tool : {"Codex-acp", "gemini-acp", ""}) {
    const auto reply = site.post("/api/system/ensure-managed-acp-tool",
                                 {{"tool_id", tool}, {"scope", scope("conversation", "c0")}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json_of(reply.body)["error"], std::string("Unsupported managed ACP tool '") + tool + "'");
  }
  EXPECT_EQ(site.post("/api/system/ensure-managed-acp-tool", {{"tool_id", "codex-acp"}}).status, 400);

  const auto reply = site.post("/api/system/ensure-node-runtime", {{"scope", scope("mcp", "srv-1")}});
  EXPECT_EQ(reply.status, 400) << reply.body;
  Json failed;
  // The event travels over its own socket and may arrive after the HTTP reply, so it is waited
  // for. `failed` starts as null and becomes an object with the first match.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        for (const auto& e : runtime_events(events))
          if (e.value("phase", "") == "failed") failed = e;
        return failed.is_object();
      },
      std::chrono::seconds(60)))
      << "no failed event";
  EXPECT_EQ(failed["resource"], "node");
  // A Node.js event has no resource_id; that member names the tool in the events about tools.
  EXPECT_FALSE(failed.contains("resource_id"));
  EXPECT_EQ(failed["scope"], scope("mcp", "srv-1"));
  EXPECT_EQ(failed["failure_kind"], "bundled_resource_missing") << failed.dump();
  // Looked at after the failed event has arrived. Events from the earlier requests would have been
  // sent before it and be in the list by now.
  for (const auto& e : runtime_events(events)) {
    EXPECT_NE(e["scope"], scope("conversation", "c0")) << e.dump();
  }
}

// A Node.js publisher that takes the connection and never answers is the
// publisher's failure, not the caller's: 502 with its own text, which says it
// did not answer and how long was waited. A second request that comes while
// the first one's download runs waits for it and takes its outcome: the
// publisher is asked once.
TEST(RuntimePreparation, ASilentPublisherIsABadGatewayAndARunningAttemptIsJoined) {
  namespace node_seams = mirbex::runtime::node_runtime::test_seams;
  TempDir tmp("mirbex-runtime-silent");
  const unsigned short port = mirbex::common::testing::free_loopback_port();
  // Nothing accepts on this socket while the server runs. The kernel completes the connection from
  // its backlog, and the download then waits for a TLS answer that does not come.
  const int silent = mirbex::common::testing::listen_on_loopback(port);
  ASSERT_GE(silent, 0);
  mirbex::common::testing::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
  node_seams::set_official_base("https://127.0.0.1:" + std::to_string(port));
  node_seams::set_pinned_digest(std::string(64, 'a'));
  // Long enough that the second request is surely in while the first waits.
  mirbex::runtime::http_client::set_silence_limit_for_tests(std::chrono::seconds(10));
  // Puts the process-wide settings back, also when an ASSERT leaves the test early. It is declared
  // before the server's block, so the server is gone by the time they change.
  struct Seams {
    ~Seams() {
      node_seams::set_official_base(std::nullopt);
      node_seams::set_pinned_digest(std::nullopt);
      mirbex::runtime::http_client::set_silence_limit_for_tests(std::nullopt);
    }
  } seams;
  {
    mirbex::app::testing::InProcessServer server(
        [](mirbex::app::AppConfig& config) { config.jwt_secret = kE2eSecret; });
    // The two requests have different scopes but need the same download. The limit of two minutes
    // leaves plenty of room beyond the 10 s of silence after which the server gives up.
    const auto ask = [&](const char* id) {
      return slow_post(server.port(), "/api/system/ensure-node-runtime",
                       Json{{"scope", scope("conversation", id)}}.dump(), std::chrono::minutes(2));
    };
    std::pair<int, std::string> first;
    std::thread a([&] { first = ask("c1"); });
    // The first request's download has reached the publisher.
    pollfd connected{silent, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting. Polling does not take it
    // from the queue, so it is still there to be counted at the end.
    ASSERT_EQ(::poll(&connected, 1, 60'000), 1) << "the download never reached the publisher";
    // Sent from this thread while the first request is still waiting for the publisher, which is
    // the moment under test.
    const auto second = ask("c2");
    // `first` is written by the other thread and may be read only after this join.
    a.join();
    // The joined request must fail exactly as the one that did the download, so both go through
    // the same checks.
    for (const auto& [status, body] : {first, second}) {
      EXPECT_EQ(status, 502) << body;
      const auto reply = json_of(body);
      EXPECT_EQ(reply["code"], "BAD_GATEWAY") << body;
      const std::string cause = reply["details"].value("cause", "");
      EXPECT_NE(cause.find("the publisher did not answer (nothing received for 10 s)"), std::string::npos)
          << body;
      // The preparation's own text is the error the client reads.
      EXPECT_EQ(reply["error"], cause) << body;
      // Here the address belongs in the text: it tells the reader which publisher stayed silent.
      EXPECT_NE(cause.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << body;
    }
  }
  // One connection: the second request did not download again.
  ::fcntl(silent, F_SETFL, O_NONBLOCK);
  int connections = 0;
  // Takes the waiting connections until none is left; the socket is non-blocking by now, so
  // accept4 then returns -1 and does not wait. Each descriptor is closed as it is counted.
  for (int c; (c = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections) ::close(c);
  EXPECT_EQ(connections, 1);
  ::close(silent);
}

// A new user's machine: Node.js from the bundle, Claude ACP installed from
// the npm registry by its kept lockfile. Two requests at once prepare it
// once; a WebSocket client sees every phase with each request's scope.
TEST(RuntimePreparation, TwoRequestsAtOncePrepareTheToolOnceAndEveryPhaseIsSeen) {
  const auto bundle = mirbex::common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
  // The fixture has to be installed beforehand. Without it there is no Node.js to bundle, and the
  // test is skipped with a message about what is missing.
  if (!bundle) GTEST_SKIP() << mirbex::common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
  TempDir tmp("mirbex-runtime-prepare");
  BundledSite site(tmp.path / "cache", *bundle);
  EventSocket events(site.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  // Gets Node.js ready first and under a scope of its own, so the two requests below compete for
  // the tool alone.
  auto reply = site.post("/api/system/ensure-node-runtime", {{"scope", scope("conversation", "c1")}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_of(reply.body), Json({{"success", true}, {"data", {{"ready", true}}}}));

  // One reply for each thread, read after both joins, so no lock is needed.
  Reply first;
  Reply second;
  std::thread a([&] {
    first = site.post("/api/system/ensure-managed-acp-tool",
                      {{"tool_id", "claude-agent-acp"}, {"scope", scope("custom_agent", "a1")}});
  });
  // The same tool with another scope. Whichever request comes second has to wait for the first and
  // still report under its own scope.
  std::thread b([&] {
    second = site.post("/api/system/ensure-managed-acp-tool",
                       {{"tool_id", "claude-agent-acp"}, {"scope", scope("mcp", "m2")}});
  });
  a.join();
  b.join();
  // A registry that cannot be reached comes back as a 400 with one of these texts. That says
  // nothing about the code under test, so it is kept apart from a real failure.
  if (first.status == 400 && (first.body.find("ENOTFOUND") != std::string::npos ||
                              first.body.find("package registry cannot be reached") != std::string::npos))
    MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + first.body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;

  // Every event is in before the replies were written; give the sockets
  // time to carry the last ones.
  std::vector<Json> seen;
  // The result of the wait is not used. If two "ready" events do not come, the checks below run on
  // what did arrive and show what is lacking.
  mirbex::common::testing::wait_until(
      [&] {
        seen = runtime_events(events);
        int ready = 0;
        // Both requests report the tool as ready, each with its own scope, so two such events mark
        // the end.
        for (const auto& e : seen)
          if (e.value("resource", "") == "acp_tool" && e.value("phase", "") == "ready") ++ready;
        return ready >= 2;
      },
      std::chrono::seconds(60));
  int preparing = 0;
  std::set<std::string> tool_phases;
  for (const auto& e : seen) {
    // Events about Node.js are checked for having no resource_id and then left out, since the
    // checks that follow are about the tool.
    if (e["resource"] == "node") {
      EXPECT_FALSE(e.contains("resource_id")) << e.dump();
      continue;
    }
    EXPECT_EQ(e["resource_id"], "claude-agent-acp") << e.dump();
    EXPECT_TRUE(e["scope"] == scope("custom_agent", "a1") || e["scope"] == scope("mcp", "m2")) << e.dump();
    // Collects the phases of both requests together: the test asks that each phase was seen, not
    // which request reported it.
    tool_phases.insert(e.value("phase", ""));
    if (e.value("message", "") == "preparing managed Claude ACP artifact under local runtime resources")
      ++preparing;
  }
  // The proof that the work was done once: both requests got a 200, but the message that starts
  // the installation was sent a single time.
  EXPECT_EQ(preparing, 1);
  EXPECT_TRUE(tool_phases.contains("extracting")) << seen.size();
  EXPECT_TRUE(tool_phases.contains("validating"));
  EXPECT_TRUE(tool_phases.contains("ready"));
  // The first request's events: the Node.js runtime before the tool.
  std::vector<std::string> order;
  // Restricted to one scope, because events of the two requests may be mixed in the full list and
  // an order across them would mean nothing.
  for (const auto& e : seen)
    if (e["scope"] == scope("custom_agent", "a1")) order.push_back(e.value("resource", ""));
  // front() and back() on an empty vector would be undefined, so the test stops here if no event
  // carried this scope.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "node");
  EXPECT_EQ(order.back(), "acp_tool");
  // Shows that the tool was installed under the cache directory set for this test, which the
  // TempDir removes afterwards.
  EXPECT_TRUE(
      fs::exists(tmp.path / "cache" / "mirbex" / "runtime" / "managed-tools" / "acp" / "claude-agent-acp"));

  // Once ready it answers again without preparing.
  reply = site.post("/api/system/ensure-managed-acp-tool",
                    {{"tool_id", "claude-agent-acp"}, {"scope", scope("conversation", "c3")}});
  EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace models_detection_tests
