// POST /api/stt against loopback stand-ins of the OpenAI transcriptions
// endpoint and Deepgram's listen endpoint, over TLS with the test CA: what
// they receive (auth header, multipart parts, query, content type) and how
// their answers and the upload's faults come back.
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/file/multipart.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

// A provider stand-in: answers every request with `status` and `body`.
class ProviderStandIn {
 public:
  // The handler copies the answer under the lock and sends after the inner block has released it,
  // so a slow send can't hold up a call to answer().
  ProviderStandIn()
      : server_([this](const ht::RecordedRequest&, ht::ScriptedConnection& conn) {
          std::string status_line, body;
          {
            std::lock_guard lock(mutex_);
            status_line = status_line_;
            body = body_;
          }
          // The length is taken from the body, so an answer of any size is framed correctly. The
          // close header tells the client not to reuse the connection for another request.
          conn.send("HTTP/1.1 " + status_line + "\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
        }),
        front_(test_ca(), server_.port()) {}

  // Sets the answer for the requests that follow, and it stays until the next call. `status_line`
  // is the code and the reason, such as "401 Unauthorized"; the handler puts the HTTP version in
  // front. Without a call the answer is 200 with an empty JSON object.
  void answer(std::string status_line, std::string body) {
    std::lock_guard lock(mutex_);
    status_line_ = std::move(status_line);
    body_ = std::move(body);
  }
  // The address is the TLS front's, while requests() reads what the plain server behind it has
  // recorded. A test therefore points the settings at base() and checks the traffic after
  // decryption.
  std::string base() const { return front_.base(); }
  std::vector<ht::RecordedRequest> requests() const { return server_.requests(); }

 private:
  // The order of the members matters. The handler locks the mutex and reads both strings, so they
  // are declared before the server: they exist before it starts and are destroyed after it. The
  // front comes last because its constructor needs the server's port.
  std::mutex mutex_;
  std::string status_line_ = "200 OK";
  std::string body_ = "{}";
  ht::ScriptedServer server_;
  ht::TlsFront front_;
};

// One part of an upload. An empty optional leaves its header piece out altogether, which is how a
// plain field differs from a file: {"fileName", "a.webm"} sets neither optional.
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// The boundary must not occur in a part's value, or the receiver would cut the part short there.
const std::string kBoundary = "XyZtestBoundary";

// Builds the multipart body by hand so that a test can leave out single pieces. Values are
// appended as raw bytes, which keeps binary audio intact, but names and file names aren't escaped,
// so they must not contain quotes or line breaks. The part {"file", "x", "a.webm", none} becomes
// the delimiter, a disposition line with both names, an empty line and "x". An empty list gives
// just the closing delimiter.
std::string form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class OneShot : public ShellTest {
 protected:
  // Posts the parts to the shell under test. Each test here calls store() and serve() first, so
  // `port` belongs to a server that runs with the wanted settings.
  ht::Reply upload(const std::vector<FormPart>& parts) {
    return ht::RequestBuilder::post("/api/stt")
        .header("content-type", "multipart/form-data; boundary=" + kBoundary)
        .body(form(parts))
        .send(port);
  }
  static std::string header(const ht::RecordedRequest& r, std::string_view name) {
    return std::string(r.headers.get(name).value_or("<none>"));
  }
  // GoogleTest builds a new fixture object for each test, so the list of recorded requests starts
  // empty in each of them.
  ProviderStandIn provider;
};

// The length 8 has to be given: the literal holds a NUL after "RIFF", and a string built from the
// bare pointer would end there. With the 1000 letters the clip is 1008 bytes. The NUL and the byte
// 0xff would show up any step that treats audio as text.
const std::string kAudio = std::string("RIFF\0\x01\x02\xff", 8) + std::string(1000, 'a');

TEST_F(OneShot, OpenAiReceivesTheClipAsAMultipartForm) {
  // The base URL already ends in "/v1/", and the target below still has a single "/v1" and no
  // double slash. The temperature is zero on purpose: a configured 0 must be sent as "0" and not
  // be taken for an unset value.
  store("tools.speechToText",
        openai_settings(provider.base() + "/v1/", R"(,"temperature":0,"prompt":"Names: Ada")"));
  serve();
  provider.answer("200 OK", R"({"text":"hello there"})");
  // The capture starts before the upload and takes the lowest level, so the check for the key at
  // the end covers what both loggers write during the request.
  mirbex::common::testing::LogCapture log({"mirbex_shell::stt", "mirbex_shell::routes"},
                                          spdlog::level::trace);
  // The audio part is called "audio" here and "file" in the other tests; both are accepted. The
  // separate fileName field wins over the part's own "part.webm", and the hint "en-US" reaches the
  // provider as "en".
  auto reply = upload({{"audio", kAudio, "part.webm", "audio/webm;codecs=opus"},
                       {"fileName", "recording.webm"},
                       {"languageHint", "en-US"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"success":true,"data":{"text":"hello there","model":"gpt-4o-transcribe","provider":"openai","language":"en"}})");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(header(seen[0], "authorization"), "Bearer sk-test-1234");
  // The outgoing form has a boundary of its own, so it is read from the recorded header and not
  // assumed to be the upload's.
  const auto boundary = mirbex::file::multipart::boundary_of(header(seen[0], "content-type"));
  // This check and the one on the parse result must stop the test, because the lines after them
  // dereference the values.
  ASSERT_TRUE(boundary);
  auto parts = mirbex::file::multipart::parse(seen[0].body, *boundary);
  ASSERT_TRUE(parts) << parts.error();
  std::vector<std::string> names;
  for (const auto& p : *parts) names.push_back(p.name);
  // Comparing the names as a list fixes both the set and the order of the parts, which the checks
  // by index below rely on.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "language", "prompt", "temperature"}));
  EXPECT_EQ((*parts)[0].file_name, "recording.webm");
  // The codecs parameter is cut off for OpenAI. Deepgram gets the type in full, as the next test
  // shows.
  EXPECT_EQ((*parts)[0].content_type, "audio/webm");
  EXPECT_EQ((*parts)[0].data, kAudio);
  EXPECT_EQ((*parts)[1].data, "gpt-4o-transcribe");
  EXPECT_EQ((*parts)[2].data, "en");
  EXPECT_EQ((*parts)[3].data, "Names: Ada");
  EXPECT_EQ((*parts)[4].data, "0");
  EXPECT_FALSE(log.contains("sk-test-1234")) << log.text();
}

TEST_F(OneShot, DeepgramReceivesTheRawClipWithTheHintAndItsOptions) {
  // Three rules meet here: the hint "en-US" beats the configured "fr", a true option becomes a
  // query parameter, and a false one is left out instead of being sent as false.
  store("tools.speechToText", deepgram_settings(provider.base() + "/",
                                                R"(,"language":"fr","punctuate":true,"smart_format":false)"));
  serve();
  // The answer lists "m2" before "m1", yet the expected model is the name under "m1". The choice
  // thus follows the key and not the position in the text.
  provider.answer("200 OK",
                  R"({"metadata":{"model_info":{"m2":{"name":"late"},"m1":{"name":"nova-3-general"}}},)"
                  R"("results":{"channels":[{"alternatives":[{"transcript":"bonjour"}]}]}})");
  auto reply = upload({{"file", kAudio, "a.webm", "audio/webm;codecs=opus"}, {"languageHint", "en-US"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"success":true,"data":{"text":"bonjour","model":"nova-3-general","provider":"deepgram","language":"en-US"}})");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/v1/listen?model=nova-3&language=en-US&punctuate=true");
  EXPECT_EQ(header(seen[0], "authorization"), "Token dg-test-5678");
  EXPECT_EQ(header(seen[0], "content-type"), "audio/webm;codecs=opus");
  EXPECT_EQ(seen[0].body, kAudio);
}

TEST_F(OneShot, DeepgramDetectsTheLanguageWhenNoneIsGiven) {
  store("tools.speechToText", deepgram_settings(provider.base(), R"(,"detect_language":true)"));
  serve();
  // This answer has neither metadata nor alternatives. The model then falls back to the "nova-3"
  // that was asked for, the text is empty, and the language is the one the provider detected.
  provider.answer("200 OK", R"({"results":{"channels":[{"detected_language":"de","alternatives":[]}]}})");
  // An empty audio part still counts as a present file. It is forwarded with an empty body and not
  // refused as missing.
  auto reply = upload({{"file", "", "a.wav", "audio/wav"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"success":true,"data":{"text":"","model":"nova-3","provider":"deepgram","language":"de"}})");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/v1/listen?model=nova-3&detect_language=true");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(OneShot, ProviderFailuresAreBadGatewayWithTheirBody) {
  struct Case {
    bool openai;
    std::string status_line;
    std::string body;
    // The error as it stands inside the JSON reply, with its quotes already escaped, because the
    // check below pastes it between two pieces of raw JSON.
    std::string error;
  };
  // The third case answers 200 with a body that can't be parsed. That is a failed request just
  // like an error status, so it has to give the same 502 and code.
  const std::vector<Case> cases = {
      {true, "401 Unauthorized", R"({"error":"bad key"})",
       R"(STT request failed: OpenAI API returned 401 Unauthorized: {\"error\":\"bad key\"})"},
      {false, "429 Too Many Requests", "slow down",
       "STT request failed: Deepgram API returned 429 Too Many Requests: slow down"},
      {true, "200 OK", "not json",
       "STT request failed: failed to parse OpenAI response: the body is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    store("tools.speechToText",
          c.openai ? openai_settings(provider.base()) : deepgram_settings(provider.base()));
    serve();
    provider.answer(c.status_line, c.body);
    auto reply = upload({{"file", kAudio, "a.webm", "audio/webm"}});
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, R"({"success":false,"error":")" + c.error + R"(","code":"STT_REQUEST_FAILED"})");
  }
}

TEST_F(OneShot, AnUnreachableProviderIsARequestFailure) {
  // The test counts on nothing listening on port 1 of the loopback address, so the connection
  // fails before any HTTP is spoken.
  store("tools.speechToText", openai_settings("https://127.0.0.1:1"));
  serve();
  auto reply = upload({{"file", kAudio, "a.webm", "audio/webm"}});
  EXPECT_EQ(reply.status, 502);
  // Just the start of the message is compared, since the rest describes the network error and can
  // differ between systems.
  EXPECT_NE(reply.body.find(R"("error":"STT request failed: OpenAI request error: )"), std::string::npos)
      << reply.body;
}

TEST_F(OneShot, BadUploadsAndSettingsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string settings;
    std::optional<std::vector<FormPart>> parts;  // none: not multipart
    int status;
    std::string body;
  };
  // Valid settings, so that in the cases using them the upload is the one thing that can be
  // refused.
  const std::string on = openai_settings(provider.base());
  // The cases also fix the order of the checks. "bad upload while off" has two faults and gets the
  // upload's error, while the same settings with a good upload give STT_DISABLED, so the form is
  // read before the settings are judged. A MIME type that is present but malformed is a 500 with
  // STT_UNKNOWN, unlike the missing fields, which are 400.
  const std::vector<Case> cases = {
      {"not multipart", on, std::nullopt, 400,
       R"({"success":false,"error":"Bad request: Invalid `boundary` for `multipart/form-data` request","code":"BAD_REQUEST"})"},
      {"no audio", on, std::vector<FormPart>{{"fileName", "a.webm"}, {"mimeType", "audio/webm"}}, 400,
       R"({"success":false,"error":"Bad request: missing 'file' field","code":"BAD_REQUEST"})"},
      {"no file name", on, std::vector<FormPart>{{"file", "x", std::nullopt, "audio/webm"}}, 400,
       R"({"success":false,"error":"Bad request: missing 'fileName' field","code":"BAD_REQUEST"})"},
      {"no MIME type", on, std::vector<FormPart>{{"file", "x", "a.webm", std::nullopt}}, 400,
       R"({"success":false,"error":"Bad request: missing 'mimeType' field","code":"BAD_REQUEST"})"},
      {"bad upload while off", R"({"enabled":false,"provider":"openai"})",
       std::vector<FormPart>{{"fileName", "a.webm"}}, 400,
       R"({"success":false,"error":"Bad request: missing 'file' field","code":"BAD_REQUEST"})"},
      {"switched off", R"({"enabled":false,"provider":"openai"})",
       std::vector<FormPart>{{"file", "x", "a.webm", "audio/webm"}}, 400,
       R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})"},
      {"no key", R"({"enabled":true,"provider":"deepgram"})",
       std::vector<FormPart>{{"file", "x", "a.webm", "audio/webm"}}, 400,
       R"({"success":false,"error":"Deepgram STT is not configured: missing API key","code":"STT_DEEPGRAM_NOT_CONFIGURED"})"},
      {"refused MIME type", on, std::vector<FormPart>{{"file", "x", "a.webm", "audio webm"}}, 500,
       R"({"success":false,"error":"STT unknown error: invalid MIME type: audio webm","code":"STT_UNKNOWN"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store("tools.speechToText", c.settings);
    serve();
    ht::Reply reply;
    // A case without parts posts JSON, so the request has no boundary to find. An empty list would
    // be different: it would still be sent as a multipart form.
    if (c.parts) {
      reply = upload(*c.parts);
    } else {
      reply = ht::RequestBuilder::post("/api/stt").json("{}").send(port);
    }
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
  // Checked once after the loop because all cases share the provider: a single request sent by any
  // of them makes the list non-empty.
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(OneShot, AClipOverTheBodyLimitIsRefused) {
  store("tools.speechToText", openai_settings(provider.base()));
  serve();
  // The clip is 11 * 1024 * 1024 = 11534336 bytes, which is over the limit for a request body. The
  // refusal comes from reading the form, so it has the status 400 and the BAD_REQUEST code of the
  // other upload faults.
  auto reply = upload({{"file", std::string(11 * 1024 * 1024, 'a'), "a.webm", "audio/webm"}});
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"success":false,"error":"Bad request: multipart error: request body is too large","code":"BAD_REQUEST"})");
  EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
}  // namespace shell_test
