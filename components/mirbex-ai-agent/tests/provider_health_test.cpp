// The provider health check: how a model is probed, how failures are
// classified, a loopback stand-in answering the direct probes with every
// error class, and the one-turn engine probe against the stand-in LLM.

#include "mirbex/ai_agent/services/provider_health.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_routes_support.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "standin_llm.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;
using K = api_types::provider::ProviderHealthCheckErrorKind;

TEST(ProviderProbeKind, ModelsAreProbedByWhatAChatTurnCannotExercise) {
  const std::optional<std::string> base = "https://llm.example.com";
  const MirbexCompatOverrides plain;
  struct Case {
    std::string kind;
    std::string model;
    MirbexCompatOverrides compat;
    ProbeKind expected;
  };
  // The platform is looked at before the model name: "text-embedding-3-small" is an embedding
  // probe under openai but a chat turn under anthropic, bedrock and vertex. "Embed-English-v3"
  // shows that the embedding match ignores case.
  const Case cases[] = {
      {"openai", "text-embedding-3-small", plain, ProbeKind::Embedding},
      {"openai", "Embed-English-v3", plain, ProbeKind::Embedding},
      {"openai", "tts-1", plain, ProbeKind::ModelInfo},
      {"openai", "dall-e-3", plain, ProbeKind::ModelInfo},
      {"openai", "whisper-1", plain, ProbeKind::ModelInfo},
      {"openai", "sora-2", plain, ProbeKind::ModelInfo},
      {"openai", "omni-moderation-latest", plain, ProbeKind::ModelInfo},
      {"openai", "gpt-image-1", plain, ProbeKind::ModelInfo},
      {"openai", "o3-pro", plain, ProbeKind::Responses},
      {"openai", "gpt-5-pro", plain, ProbeKind::Responses},
      {"openai", "o1-preview", plain, ProbeKind::Chat},
      {"openai", "gpt-4o", plain, ProbeKind::Chat},
      {"anthropic", "text-embedding-3-small", plain, ProbeKind::Chat},
      {"bedrock", "text-embedding-3-small", plain, ProbeKind::Chat},
      {"vertex", "text-embedding-3-small", plain, ProbeKind::Chat},
      // A stored URL that is a complete endpoint: no sibling, a chat turn.
      {"openai", "text-embedding-3-small", MirbexCompatOverrides{std::nullopt, std::string()},
       ProbeKind::Chat},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_probe_kind(c.kind, c.model, base, c.compat, "https://api.openai.com"), c.expected)
        << c.kind << " " << c.model;
  EXPECT_EQ(sibling_endpoint(std::string("https://b.example//"), plain, "embeddings", "o"),
            "https://b.example/v1/embeddings");
  EXPECT_EQ(sibling_endpoint(std::string("https://b.example/"), MirbexCompatOverrides{std::nullopt, "/x"},
                             "models", "o"),
            "https://b.example/models");
  // With no stored base the last argument, the default origin, takes its place and gets the same
  // "/v1" segment.
  EXPECT_EQ(sibling_endpoint(std::nullopt, plain, "models", "https://api.openai.com"),
            "https://api.openai.com/v1/models");
  // The "-pro" ending alone is not enough: "-pro" and "ox-pro" are refused where the table above
  // accepts "o3-pro" and "gpt-5-pro". Case counts here, unlike in the embedding match, so "O1-pro"
  // is refused too.
  for (const std::string model : {"-pro", "gpt-4o", "O1-pro", "ox-pro"})
    EXPECT_FALSE(is_responses_only_model(model));
}

TEST(ProviderFailureKind, TheFirstMatchingGroupWinsAndTheStatusIsReadFromTheText) {
  struct Case {
    std::string message;
    K kind;
    std::optional<std::uint16_t> status;
  };
  // The order of the groups shows where a text fits two of them. The 429 row also names
  // insufficient_quota, yet rate limiting wins; the 502 row is NotFound because of its wording,
  // while its status stays 502.
  const Case cases[] = {
      {"Provider error: API error 401: nope", K::Unauthorized, 401},
      {"Provider error: API error 429: {\"error\":\"insufficient_quota\"}", K::RateLimited, 429},
      {"Provider error: API error 402: Your credit balance is too low", K::InsufficientQuota, 402},
      {"Provider error: API error 500: boom", K::ApiError, 500},
      {"Provider error: API error 502: Model NOT FOUND here", K::NotFound, 502},
      {"Provider error: API error 403: no", K::Forbidden, 403},
      {"Provider error: API error 400: bad", K::InvalidRequest, 400},
      {"invalid x-api-key header", K::InvalidAuthorizationHeader, std::nullopt},
      {"Error loading credentials from profile", K::AwsCredentials, std::nullopt},
      {"Connection error: Timeout was reached", K::ConnectionError, std::nullopt},
      {"something else entirely", K::Unknown, std::nullopt},
      // The kind reads phrases as written; the status allows any white space.
      {"API ERROR\t\n404 in caps", K::ApiError, 404},
      {"api error 4041", K::NotFound, 404},
      {"api error x 404", K::ApiError, std::nullopt},
  };
  // Kind and status are read independently from the same text, so they may disagree. "api error
  // 4041" gives 404 because reading stops after three digits; "API ERROR", a tab, a line break and
  // 404 gives status 404 but only the general ApiError, since the phrase for 404 has a plain
  // space.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_error_kind(c.message), c.kind) << c.message;
    EXPECT_EQ(http_status_of(c.message), c.status) << c.message;
  }
  // The response takes its kind from the message as well. The 30 in "(30s)" is not read as a
  // status, because it does not follow "API error".
  const auto timed_out = unhealthy_response("p", "openai", "m", std::chrono::milliseconds(1500),
                                            "Health check timeout (30s)", std::string("engine_run"));
  EXPECT_EQ(timed_out.error_kind, K::Timeout);
  EXPECT_EQ(timed_out.elapsed_ms, 1500u);
  EXPECT_EQ(timed_out.http_status, std::nullopt);
}

// Tests store their providers and adjust health_settings first, then call serve(), then go through
// the HTTP route. Keep to that order in new tests.
class ProviderHealth : public AgentRoutesTest {
 protected:
  // Writes to the provider store directly instead of going through a route, sealing the key with
  // the fixture's own key. The ASSERT leaves only this helper when it fails; the calling test
  // carries on.
  void add_provider(const std::string& id, const std::string& platform, const std::string& base_url,
                    std::string api_key = "sk-provider-key", bool full_url = false) {
    db::CreateProviderParams params;
    params.id = id;
    params.platform = platform;
    params.name = id;
    params.base_url = base_url;
    params.api_key_encrypted = *common::encrypt_string(api_key, key);
    params.is_full_url = full_url;
    auto created = run(providers->create(params));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  Reply check(const std::string& body) {
    return send(RequestBuilder::post("/api/agents/provider-health-check").json(body));
  }
  // An unhealthy provider is still a 200 answer, with the verdict inside "data"; error statuses
  // are kept for requests that could not be checked at all. EXPECT is used because ASSERT cannot
  // stand in a function that returns a value.
  Json check_data(const std::string& provider, const std::string& model) {
    const auto reply = check(Json{{"provider_id", provider}, {"model", model}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply)["data"];
  }
};

TEST_F(ProviderHealth, MalformedRequestsAndUnknownProvidersAreErrors) {
  add_provider("sealed-wrong", "openai", "http://127.0.0.1:9");
  // The stored key is overwritten afterwards, since add_provider can only store a properly sealed
  // one. The failure to open it must surface as the plain 500 text below, without details of the
  // cause.
  store.exec("UPDATE providers SET api_key_encrypted = 'enc:v1:garbage' WHERE id = 'sealed-wrong'");
  serve();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Blank fields are found before the provider is looked up: "p" is not stored in this test, yet a
  // model of white space is what gets reported. Ids are trimmed, so " nope " is named as 'nope'. A
  // missing field and a wrong type share one message.
  const Case cases[] = {
      {R"({"provider_id":"  ","model":"m"})", 400, "provider_id is required"},
      {R"({"provider_id":"","model":""})", 400, "provider_id is required"},
      {R"({"provider_id":"p","model":" \t"})", 400, "model is required"},
      {R"({"provider_id":" nope ","model":"m"})", 400, "Provider 'nope' not found"},
      {R"({"provider_id":"sealed-wrong","model":"m"})", 500, "Internal server error."},
      {R"({"provider_id":"p"})", 400, "Invalid JSON request body."},
      {R"({"provider_id":1,"model":"m"})", 400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = check(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body;
  }
}

TEST_F(ProviderHealth, DirectProbesReachTheSiblingEndpointsAndClassifyEveryAnswer) {
  // The stand-in answers by the model named in the path or the body.
  ScriptedServer standin([](const RecordedRequest& req, ScriptedConnection& conn) {
    // The length is counted in bytes from the body, and each answer closes its connection, so the
    // next probe has to open a new one.
    auto reply = [&](int status, const std::string& body) {
      conn.send("HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
    };
    // The embedding and responses probes carry the model in the body, the model-info probe in the
    // path. Joining both lets one search serve all three.
    const std::string where = req.target + " " + req.body;
    // The first marker found decides, so a new model name must not contain an earlier marker. This
    // body has an "error" member on purpose: a 200 counts as healthy whatever the body says.
    if (where.find("healthy") != std::string::npos) return reply(200, R"({"error":"still healthy"})");
    if (where.find("e401") != std::string::npos) return reply(401, "nope");
    if (where.find("e403") != std::string::npos) return reply(403, "no access");
    if (where.find("e404") != std::string::npos) return reply(404, "missing");
    if (where.find("e429") != std::string::npos) return reply(429, R"({"code":"insufficient_quota"})");
    if (where.find("quota") != std::string::npos) return reply(402, "Your credit balance is too low");
    if (where.find("e500") != std::string::npos) return reply(500, "boom");
    if (where.find("e502") != std::string::npos) return reply(502, "Upstream NOT FOUND");
    if (where.find("long") != std::string::npos)
      return reply(500, std::string(599, 'x') + "\xC3\xA9" + std::string(400, 'y'));
    // "silent": nothing until the client gives up.
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  // The base already ends in "/v1/", yet the paths checked below hold "/v1" once, so the version
  // segment is not added a second time.
  add_provider("p", "openai", standin.url("/v1/"));
  // The silent model is probed twice in this test, and each probe lasts until this limit, so a
  // larger value slows the test twice over.
  health_settings.probe_limit = std::chrono::seconds(1);
  serve();
  struct Case {
    std::string model;
    std::string status;
    std::optional<std::string> kind;
    std::optional<int> http_status;
  };
  // The first three rows take the embedding, model-info and responses probes in that order, and
  // targets[0] to targets[2] below rely on it. Add new rows after them. The silent row is a
  // connection_error: a direct probe that runs out of time is not reported as "timeout".
  const Case cases[] = {
      {"text-embedding-healthy", "healthy", std::nullopt, std::nullopt},
      {"tts-healthy", "healthy", std::nullopt, std::nullopt},
      {"o3-healthy-pro", "healthy", std::nullopt, std::nullopt},
      {"embedding-e401", "unhealthy", "unauthorized", 401},
      {"embedding-e403", "unhealthy", "forbidden", 403},
      {"embedding-e404", "unhealthy", "not_found", 404},
      {"embedding-e429", "unhealthy", "rate_limited", 429},
      {"embedding-quota", "unhealthy", "insufficient_quota", 402},
      {"embedding-e500", "unhealthy", "api_error", 500},
      {"embedding-e502", "unhealthy", "not_found", 502},
      {"embedding-silent", "unhealthy", "connection_error", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data = check_data("p", c.model);
    EXPECT_EQ(data["status"], c.status) << c.model;
    EXPECT_EQ(data["model"], c.model);
    EXPECT_EQ(data["platform"], "openai");
    EXPECT_TRUE(data["elapsed_ms"].is_number_unsigned()) << c.model;
    // Looking for the key first tells a field that is left out from one that is present; a healthy
    // answer must not carry error_kind at all.
    EXPECT_EQ(data.contains("error_kind") ? std::optional<std::string>(data["error_kind"]) : std::nullopt,
              c.kind)
        << c.model << " " << data.dump();
    EXPECT_EQ(data.contains("http_status") ? std::optional<int>(data["http_status"]) : std::nullopt,
              c.http_status)
        << c.model;
    EXPECT_FALSE(data.contains("timeout_stage")) << c.model;
    // Counting the members catches any extra field, such as an empty message, that the checks by
    // name would miss.
    if (c.status == "healthy") {
      EXPECT_EQ(data.size(), 5u) << data.dump();
    }
  }
  const auto silent = check_data("p", "embedding-silent");
  EXPECT_TRUE(std::string(silent["message"]).starts_with("Connection error: ")) << silent.dump();
  const auto e401 = check_data("p", "embedding-e401");
  EXPECT_EQ(e401["message"], "Provider error: API error 401: nope");
  // The body is 599 one-byte letters, then a character of two bytes. A cut after 600 bytes would
  // split that character, so it is dropped whole and 599 letters remain, keeping the message valid
  // UTF-8.
  const auto cut = check_data("p", "embedding-long");
  EXPECT_EQ(std::string(cut["message"]), "Provider error: API error 500: " + std::string(599, 'x'));

  // What went out: the sibling paths, the key as a bearer token, the model id
  // escaped where it enters the path.
  check_data("p", "tts-healthy/../../secrets?x=1");
  // Taken after the odd model id was probed, so that request is the last one, which targets.back()
  // depends on.
  const auto seen = standin.requests();
  std::vector<std::string> targets;
  for (const auto& r : seen) {
    targets.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.headers.get("authorization"), "Bearer sk-provider-key");
  }
  EXPECT_EQ(targets[0], "POST /v1/embeddings");
  EXPECT_EQ(targets[1], "GET /v1/models/tts-healthy");
  EXPECT_EQ(targets[2], "POST /v1/responses");
  // Unescaped, the "/../" parts could lead to another path on the provider's host and "?x=1" would
  // become a query. Slash, question mark and equals sign are escaped; dots stay as they are.
  EXPECT_EQ(targets.back(), "GET /v1/models/tts-healthy%2F..%2F..%2Fsecrets%3Fx%3D1");
  // Bodies are compared as parsed JSON, so the order of their keys does not matter.
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"model":"text-embedding-healthy","input":"ping"})"));
  EXPECT_EQ(
      Json::parse(seen[2].body),
      Json::parse(R"({"model":"o3-healthy-pro","input":"Reply with exactly OK.","max_output_tokens":16})"));
}

TEST_F(ProviderHealth, TheEngineProbeRunsOneTurnInAFolderOfItsOwn) {
  StandinLlm llm((store.dir.path / "never-touched").string());
  add_provider("chat", "openai", llm.base_url());
  add_provider("keyless", "openai", llm.base_url(), "");
  ScriptedServer silent([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  add_provider("silent", "openai", silent.url());
  health_settings.probe_limit = std::chrono::seconds(2);
  serve();
  // Counted after serve(), so whatever the server creates at start is in both counts. The iterator
  // does not descend, so only direct entries of the folder are compared.
  const auto before = std::distance(std::filesystem::directory_iterator(store.dir.path), {});

  // The spaces around the model are trimmed before use, and the answer gives back the trimmed
  // name.
  const auto healthy = check_data("chat", " standin-model ");
  EXPECT_EQ(healthy["status"], "healthy") << healthy.dump();
  EXPECT_EQ(healthy["model"], "standin-model");
  // ASSERT, because front() on an empty list would be undefined behaviour.
  ASSERT_FALSE(llm.requests().empty());
  const auto request = Json::parse(llm.requests().front().body);
  EXPECT_FALSE(request.contains("tools") && !request["tools"].empty()) << "the probe offers no tools";
  EXPECT_NE(request.dump().find("You are a provider health probe."), std::string::npos);

  // Unlike the silent embedding model of the test above, a chat turn that runs out of time is a
  // "timeout" with its stage named. The "2s" in the message comes from probe_limit.
  const auto timed_out = check_data("silent", "standin-model");
  EXPECT_EQ(timed_out["status"], "unhealthy");
  EXPECT_EQ(timed_out["error_kind"], "timeout");
  EXPECT_EQ(timed_out["timeout_stage"], "engine_run");
  EXPECT_EQ(timed_out["message"], "Health check timeout (2s)");
  EXPECT_FALSE(timed_out.contains("http_status"));

  // A failure while the engine is being set up, before any turn, is also reported as an unhealthy
  // provider and not as an HTTP error.
  const auto keyless = check_data("keyless", "standin-model");
  EXPECT_EQ(keyless["status"], "unhealthy");
  EXPECT_TRUE(
      std::string(keyless["message"])
          .starts_with("Built-in agent probe bootstrap failed: Internal error: Config resolve failed: "))
      << keyless.dump();

  // Nothing was written into the data folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir.path), {}), before);
  // The count alone would miss a folder that was already there when it was first taken, so this
  // one is checked by name.
  EXPECT_FALSE(std::filesystem::exists(store.dir.path / "mirbex-health-check-sessions"));
}

TEST_F(ProviderHealth, AToolCallOfTheProbedModelRunsNothingAndAsksNoOne) {
  const auto target = store.dir.path / "made-by-the-probe";
  // Every request is answered with a shell tool call that would make a file.
  ScriptedServer asks_for_tools([&](const RecordedRequest&, ScriptedConnection& conn) {
    const Json arguments = {{"cmd", "touch '" + target.string() + "'"}};
    // Builds one server-sent event: "data: ", the JSON, then a blank line, without which the
    // client would not see the event as complete.
    const auto chunk = [](const Json& delta, const Json& finish) {
      return "data: " +
             Json{{"id", "c"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1},
                  {"model", "m"},
                  {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}
                 .dump() +
             "\n\n";
    };
    // In this format "arguments" is a string that holds JSON, not a nested object, hence the
    // dump().
    const Json call = {{"index", 0},
                       {"id", "call_1"},
                       {"type", "function"},
                       {"function", {{"name", "ExecCommand"}, {"arguments", arguments.dump()}}}};
    // The first chunk carries the whole call with a null finish_reason; the second has an empty
    // delta and ends the turn with "tool_calls", which tells the client to act on the call.
    const std::string stream = chunk({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, nullptr) +
                               chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
              std::to_string(stream.size()) + "\r\nconnection: close\r\n\r\n" + stream);
  });
  add_provider("tools", "openai", asks_for_tools.url());
  // Twice the one minute allowed below: a probe stuck waiting for an approval would run to this
  // limit and so fail the time check.
  health_settings.probe_limit = std::chrono::minutes(2);
  serve();
  const auto started = std::chrono::steady_clock::now();
  const auto data = check_data("tools", "standin-model");
  // Ending well within the probe's limit (wide enough for a loaded machine)
  // shows the check did not wait for the tool it was asked to run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1)) << data.dump();
  // Healthy or not is left open here; only a timeout is ruled out. The default value covers a
  // healthy answer, which has no error_kind.
  EXPECT_NE(data.value("error_kind", ""), "timeout") << data.dump();
  EXPECT_FALSE(std::filesystem::exists(target));
  // The model asked for a tool although none was offered, so the missing file above must not be
  // put down to a well-behaved model.
  ASSERT_FALSE(asks_for_tools.requests().empty());
  const auto first = Json::parse(asks_for_tools.requests().front().body);
  EXPECT_TRUE(!first.contains("tools") || first["tools"].empty()) << first.dump();
}

}  // namespace
