// GET /api/stt/stream against loopback stand-ins of Deepgram's live socket
// and OpenAI's realtime socket over TLS with the test CA: what they receive
// (upgrade target and auth, audio, "CloseStream", "session.update", base64
// audio, commit, our close), the frames the client gets, the error roads,
// and the client leaving in each state with no task or socket left.
#include <atomic>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

namespace asio = boost::asio;
using mirbex::common::testing::wait_until;

enum class Peer {
  Normal,
  Refuse,
  CloseBeforeStop,
  SilentAfterStop,
  HoldUpgrade,
  CommitEmpty,
  ItemFails,
  ErrorFrame
};

// What a stand-in saw, and how it behaves.
struct PeerRecord {
  // Guards the strings, the list, the connection count and the close flag, which the server's
  // coroutines write and the tests read.
  std::mutex mutex;
  // Read by the coroutines without the lock, so a test has to set it before its client sends the
  // start frame that leads to a connection.
  Peer mode = Peer::Normal;
  std::string target;
  std::string authorization;
  std::vector<std::string> texts;
  std::string audio;
  // Counts upgrade requests, including those that are refused or held, so zero means the shell
  // didn't contact this service at all.
  std::size_t connections = 0;
  // The number of peer loops now running. It is atomic so that a test can poll it without the
  // lock. Each loop lowers it as its last step, after it has written what it saw.
  std::atomic<int> active{0};
  bool ended_by_close_frame = false;
  mirbex::common::async::Event release_upgrade;
  std::atomic<bool> upgrade_waiting{false};

  // Returns a copy taken under the lock, so a test can poll it while the loop is still adding
  // texts.
  std::vector<std::string> texts_seen() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

// The text is taken by value so that the coroutine owns it while the send is pending. A failed
// send is ignored on purpose: the other side may already have left, and the loop learns that from
// its next receive.
asio::awaitable<void> send_frame(http::WebSocketSession* ws, std::string text) {
  (void)co_await ws->send_text(std::move(text));
}

// The transcript is pasted in without escaping, so it must not contain quotes or backslashes.
std::string deepgram_results(bool final, const std::string& transcript) {
  return std::string(R"({"type":"Results","is_final":)") + (final ? "true" : "false") +
         R"(,"channel":{"alternatives":[{"transcript":")" + transcript + R"("}]}})";
}

// Plays Deepgram's live socket: binary messages are audio and text messages are control frames.
// The shared pointer keeps the record alive while the loop runs, even if the test has already
// replaced its peer.
asio::awaitable<void> deepgram_peer(std::shared_ptr<PeerRecord> rec, http::WebSocketSession* ws) {
  ++rec->active;
  bool first_audio = true;
  for (;;) {
    std::expected<http::WsMessage, http::WsError> m;
    m = co_await ws->receive();
    // A failed receive is the normal end when the shell closes first. The error kind tells a
    // proper close from a broken connection.
    if (!m) {
      std::lock_guard lock(rec->mutex);
      rec->ended_by_close_frame = m.error().kind == http::WsError::Kind::Closed;
      break;
    }
    if (m->binary) {
      {
        std::lock_guard lock(rec->mutex);
        rec->audio += m->data;
      }
      // The first audio chunk sets off the interim answers, and the exchange makes sure this
      // happens once. The metadata, the text that isn't JSON and the blank transcript must all be
      // passed over, since the client's first transcript is "hel".
      if (std::exchange(first_audio, false)) {
        if (rec->mode == Peer::CloseBeforeStop) {
          co_await ws->close(1000, {});
          break;
        }
        co_await send_frame(ws, R"({"type":"Metadata","request_id":"r"})");
        co_await send_frame(ws, "not json");
        co_await send_frame(ws, deepgram_results(false, "  "));
        co_await send_frame(ws, deepgram_results(false, "hel"));
      }
      // Audio doesn't reach the list of texts, so a test can compare that list with the control
      // frames alone.
      continue;
    }
    {
      std::lock_guard lock(rec->mutex);
      rec->texts.push_back(m->data);
    }
    // The end of the stream is answered with the final transcript and then a close. In
    // SilentAfterStop the frame is recorded but not answered, and the loop reads on until the
    // shell gives up and closes.
    if (m->data == R"({"type":"CloseStream"})" && rec->mode != Peer::SilentAfterStop) {
      co_await send_frame(ws, deepgram_results(true, "hello world"));
      co_await ws->close(1000, {});
      break;
    }
  }
  --rec->active;
}

std::string openai_frame(const std::string& type, const std::string& members) {
  return R"({"type":")" + type + "\"" + members + "}";
}

// Plays OpenAI's realtime socket, where audio also arrives as JSON text, in base64. Unlike the
// Deepgram loop it doesn't close after the final transcript, so the shell has to end the
// connection.
asio::awaitable<void> openai_peer(std::shared_ptr<PeerRecord> rec, http::WebSocketSession* ws) {
  ++rec->active;
  bool first_audio = true;
  for (;;) {
    std::expected<http::WsMessage, http::WsError> m;
    m = co_await ws->receive();
    if (!m) {
      std::lock_guard lock(rec->mutex);
      rec->ended_by_close_frame = m.error().kind == http::WsError::Kind::Closed;
      break;
    }
    // With these arguments the parser returns a discarded value instead of throwing on bad input.
    // That value isn't an object, so the checks below skip it, but its text is still recorded.
    const auto frame = mirbex::Json::parse(m->data, nullptr, false);
    {
      std::lock_guard lock(rec->mutex);
      rec->texts.push_back(m->data);
      // Each chunk is decoded on its own and appended. A chunk that can't be decoded leaves a
      // marker in the audio, which makes the comparison in the test fail visibly.
      if (frame.is_object() && frame.value("type", "") == "input_audio_buffer.append")
        rec->audio += mirbex::common::base64::decode(frame.value("audio", "")).value_or("<bad base64>");
    }
    const std::string type = frame.is_object() ? frame.value("type", "") : "";
    // The deltas "Hel", "" and "lo" lead to two partial frames at the client, "Hel" and "Hello":
    // the shell adds them up for each item, and the empty one produces no frame.
    if (type == "input_audio_buffer.append" && std::exchange(first_audio, false)) {
      if (rec->mode == Peer::CloseBeforeStop) {
        co_await ws->close(1000, {});
        break;
      }
      co_await send_frame(ws, openai_frame("session.updated", ""));
      co_await send_frame(ws, openai_frame("conversation.item.input_audio_transcription.delta",
                                           R"(,"item_id":"i1","delta":"Hel")"));
      co_await send_frame(ws, openai_frame("conversation.item.input_audio_transcription.delta",
                                           R"(,"item_id":"i1","delta":"")"));
      co_await send_frame(ws, openai_frame("conversation.item.input_audio_transcription.delta",
                                           R"(,"item_id":"i1","delta":"lo")"));
    }
    // An error with this code after a commit means that there was no audio to transcribe. The
    // shell has to treat it as a normal end, so the matching road expects "done" and no error
    // frame.
    if (type == "input_audio_buffer.commit" && rec->mode == Peer::CommitEmpty) {
      co_await send_frame(
          ws, R"({"type":"error","error":{"code":"input_audio_buffer_commit_empty","message":"empty"}})");
      continue;
    }
    // The failure carries no details, which is why the expected message ends in "unknown error".
    if (type == "input_audio_buffer.commit" && rec->mode == Peer::ItemFails) {
      co_await send_frame(ws, openai_frame("input_audio_buffer.committed", R"(,"item_id":"i1")"));
      co_await send_frame(
          ws, openai_frame("conversation.item.input_audio_transcription.failed", R"(,"item_id":"i1")"));
      continue;
    }
    if (type == "input_audio_buffer.commit" && rec->mode == Peer::ErrorFrame) {
      co_await send_frame(ws, R"({"type":"error","error":{"code":"rate_limit","message":"slow down"}})");
      continue;
    }
    if (type == "input_audio_buffer.commit" && rec->mode != Peer::SilentAfterStop) {
      co_await send_frame(ws, openai_frame("input_audio_buffer.committed", R"(,"item_id":"i1")"));
      co_await send_frame(ws, openai_frame("conversation.item.input_audio_transcription.completed",
                                           R"(,"item_id":"i1","transcript":"Hello")"));
      // The stream closes once the item is final; reading on sees our close.
    }
  }
  --rec->active;
}

// One stand-in serving both paths behind TLS.
class SpeechPeer {
 public:
  // The plain server binds to port 0 and gets a free port from the system. It has to be bound
  // before the TLS front is made, because the front forwards to that port.
  explicit SpeechPeer(mirbex::common::async::Runtime& rt) : rt_(rt) {
    auto router = std::make_shared<http::Router>();
    router->route(http::Method::Get, "/v1/listen", upgrade_handler(deepgram));
    router->route(http::Method::Get, "/v1/realtime", upgrade_handler(openai));
    auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error("cannot bind the speech peer");
    server_ = std::move(*bound);
    server_->start(router);
    front_.emplace(test_ca(), server_->local_endpoint().port());
  }
  // The events are set first so that an upgrade still held can finish. Otherwise its handler would
  // stay parked while the server shuts down. The runtime must still be alive here, as the shutdown
  // runs on it.
  ~SpeechPeer() {
    deepgram->release_upgrade.set();
    openai->release_upgrade.set();
    rt_.block_on(server_->shutdown());
  }
  std::string base() const { return front_->base(); }
  // Counts the sockets the server still holds, which can outlast the peer loops, so tests check
  // both.
  std::size_t open_connections() const { return server_->connection_count(); }

  std::shared_ptr<PeerRecord> deepgram = std::make_shared<PeerRecord>();
  std::shared_ptr<PeerRecord> openai = std::make_shared<PeerRecord>();

 private:
  static http::Handler upgrade_handler(std::shared_ptr<PeerRecord> rec) {
    // The lambda isn't a coroutine itself. It passes its captures as arguments to a static one,
    // which keeps its own copies, so they don't depend on the lambda object staying alive.
    return [rec](http::Request& request, http::RouteContext&) { return upgrade(rec, &request); };
  }
  static asio::awaitable<http::Response> upgrade(std::shared_ptr<PeerRecord> rec, http::Request* request) {
    {
      // The request is recorded before the mode is looked at, so refused and held upgrades are
      // counted too.
      std::lock_guard lock(rec->mutex);
      rec->target = request->target;
      rec->authorization = std::string(request->headers.get("authorization").value_or(""));
      ++rec->connections;
    }
    if (rec->mode == Peer::Refuse) co_return http::json_reply(401, R"({"error":"invalid key"})");
    if (rec->mode == Peer::HoldUpgrade) {
      // The flag is raised before the wait, so once a test sees it, the shell has sent its upgrade
      // request and is still without an answer.
      rec->upgrade_waiting = true;
      co_await rec->release_upgrade.wait();
    }
    // The service is worked out now and captured as a plain bool, so the handler, which runs after
    // the upgrade, doesn't need the request any more.
    const bool deepgram = request->path == "/v1/listen";
    http::WebSocketHandler handler = [rec, deepgram](http::WebSocketSession& ws) {
      return deepgram ? deepgram_peer(rec, &ws) : openai_peer(rec, &ws);
    };
    co_return http::accept_websocket(*request, std::move(handler));
  }

  mirbex::common::async::Runtime& rt_;
  std::unique_ptr<http::Server> server_;
  // Optional because the front can't be built until the server's port is known, which is in the
  // body of the constructor.
  std::optional<ht::TlsFront> front_;
};

const std::string kStart16k =
    R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,"languageHint":"en-US"})";
// The hint has blanks around it and differs from the "fr" configured in the test that uses it, so
// the session shows which of the two was taken.
const std::string kStart24k =
    R"({"type":"start","format":"pcm16","sampleRate":24000,"channels":1,"languageHint":" en-GB "})";
const std::string kStop = R"({"type":"stop"})";
const std::string kReady = R"({"type":"ready"})";
const std::string kDone = R"({"type":"done"})";

class Streaming : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Both limits are a minute, far longer than a test should take, so a slow machine doesn't run
    // into them by accident. Tests about a limit lower it before they call use().
    limits.start_wait = std::chrono::milliseconds(60'000);
    limits.finish_silence = std::chrono::milliseconds(60'000);
  }
  void TearDown() override {
    // The peer's destructor blocks on the runtime, so it has to run before the fixture below takes
    // its parts down.
    peer.reset();
    ShellTest::TearDown();
  }
  void use(const std::string& settings) {
    store("tools.speechToText", settings);
    serve();
  }
  std::unique_ptr<ht::WsClient> open() { return std::make_unique<ht::WsClient>(port, "/api/stt/stream"); }
  // Nothing of the session is left: its tasks, our socket, the peer's.
  void expect_all_gone() {
    // Sessions wind down in the background, so each count is polled. Don't call this while holding
    // a record's mutex: the peer loops need it to write down how they ended, and `active` would
    // not reach zero.
    EXPECT_TRUE(wait_until([&] { return tasks->running() == 0; })) << tasks->running();
    EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
    EXPECT_TRUE(wait_until([&] { return peer->deepgram->active == 0 && peer->openai->active == 0; }));
    EXPECT_TRUE(wait_until([&] { return peer->open_connections() == 0; })) << peer->open_connections();
  }

  // Made anew for each test, and again for each round in the tests that loop over cases. It uses
  // the runtime of the base class, which is built before this member.
  std::unique_ptr<SpeechPeer> peer = std::make_unique<SpeechPeer>(rt);
};

TEST_F(Streaming, DeepgramRelaysAudioAndTranscripts) {
  use(deepgram_settings(peer->base(), R"(,"punctuate":true)"));
  auto ws = open();
  ws->send(kStart16k);
  EXPECT_EQ(ws->receive(), kReady);
  // The chunks have 2 and 3 bytes, so the second isn't a whole number of 16-bit samples. The audio
  // check below expects all 5 bytes in order, which shows that chunks are passed on unchanged.
  ws->send_binary(std::string("\x01\x02", 2));
  ws->send_binary(std::string("\x03\x04\x05", 3));
  EXPECT_EQ(ws->receive(), R"({"type":"partial","text":"hel"})");
  ws->send(kStop);
  EXPECT_EQ(ws->receive(), R"({"type":"final","text":"hello world"})");
  EXPECT_EQ(ws->receive(), kDone);
  EXPECT_EQ(ws->receive(), std::nullopt);
  EXPECT_EQ(ws->close_code(), 0);  // a close frame without a status code
  std::lock_guard lock(peer->deepgram->mutex);
  EXPECT_EQ(peer->deepgram->target,
            "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true&model=nova-3"
            "&language=en-US&punctuate=true");
  EXPECT_EQ(peer->deepgram->authorization, "Token dg-test-5678");
  EXPECT_EQ(peer->deepgram->audio, std::string("\x01\x02\x03\x04\x05", 5));
  // The one text is the frame that ends the stream: the client's own start and stop frames aren't
  // passed on.
  EXPECT_EQ(peer->deepgram->texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
}

TEST_F(Streaming, OpenAiRealtimeRelaysAudioAndClosesOnceTheItemIsFinal) {
  // The prompt consists of blanks, so it must be missing from the session update checked below.
  use(openai_settings(peer->base() + "/v1", R"(,"prompt":"  ","language":"fr")"));
  auto ws = open();
  ws->send(kStart24k);
  EXPECT_EQ(ws->receive(), kReady);
  ws->send_binary(std::string("\x10\x20\x30", 3));
  EXPECT_EQ(ws->receive(), R"({"type":"partial","text":"Hel"})");
  // A partial holds the whole text so far and not just the new piece, so a client can replace what
  // it shows.
  EXPECT_EQ(ws->receive(), R"({"type":"partial","text":"Hello"})");
  ws->send(kStop);
  EXPECT_EQ(ws->receive(), R"({"type":"final","text":"Hello"})");
  EXPECT_EQ(ws->receive(), kDone);
  EXPECT_EQ(ws->receive(), std::nullopt);
  // This has to come before the lock. The peer loop takes the mutex to set its close flag and
  // lowers `active` after that, so the flag is final once this returns.
  expect_all_gone();
  std::lock_guard lock(peer->openai->mutex);
  EXPECT_EQ(peer->openai->target, "/v1/realtime?intent=transcription");
  EXPECT_EQ(peer->openai->authorization, "Bearer sk-test-1234");
  ASSERT_EQ(peer->openai->texts.size(), 3U);
  // The configured language wins over the hint in the session; sorted keys.
  EXPECT_EQ(peer->openai->texts[0],
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
            R"("transcription":{"language":"fr","model":"gpt-4o-transcribe"}}},"type":"transcription"},)"
            R"("type":"session.update"})");
  // The bytes 10 20 30 encode to "ECAw", and three bytes need no padding.
  EXPECT_EQ(peer->openai->texts[1], R"({"audio":"ECAw","type":"input_audio_buffer.append"})");
  EXPECT_EQ(peer->openai->texts[2], R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(peer->openai->audio, std::string("\x10\x20\x30", 3));
  // The shell ended the connection with a close frame and didn't just drop the socket.
  EXPECT_TRUE(peer->openai->ended_by_close_frame);
}

struct Road {
  std::string name;
  bool deepgram;
  std::string settings_extra;  // inside the provider's section
  Peer mode;
  std::vector<std::string> sent;      // "@bin" sends a binary chunk, "@wait" waits for one server frame
  std::vector<std::string> expected;  // the frames received after the sent ones, to the end
  bool contacts_peer;
};

TEST_F(Streaming, ErrorRoadsEndWithOneErrorFrameAndTheClose) {
  const std::string start = kStart16k;
  const std::vector<Road> roads = {
      {"binary first",
       true,
       "",
       Peer::Normal,
       {"@bin"},
       {R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: expected start frame, got binary audio"})"},
       false},
      {"stop first",
       true,
       "",
       Peer::Normal,
       {kStop},
       {R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: expected start frame, got stop"})"},
       false},
      {"format in capitals",
       true,
       "",
       Peer::Normal,
       {R"({"type":"start","format":"PCM16","sampleRate":16000,"channels":2})"},
       {R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: unsupported audio format: PCM16"})"},
       false},
      {"two channels",
       true,
       "",
       Peer::Normal,
       {R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":2})"},
       {R"j({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: unsupported channel count: 2 (expected 1)"})j"},
       false},
      {"whisper-1",
       false,
       R"(,"model":"whisper-1")",
       Peer::Normal,
       {start},
       {R"({"type":"error","code":"STT_STREAM_UNSUPPORTED","msg":"STT streaming is not supported for this model or endpoint"})"},
       false},
      {"upstream refuses",
       true,
       "",
       Peer::Refuse,
       {start},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: Deepgram WS handshake returned 401 Unauthorized: {\"error\":\"invalid key\"}"})"},
       true},
      {"openai refuses",
       false,
       "",
       Peer::Refuse,
       {start},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: OpenAI realtime WS handshake returned 401 Unauthorized: {\"error\":\"invalid key\"}"})"},
       true},
      {"upstream closes mid-stream",
       true,
       "",
       Peer::CloseBeforeStop,
       {start, "@wait", "@bin"},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: upstream closed unexpectedly"})"},
       true},
      {"openai closes mid-stream",
       false,
       "",
       Peer::CloseBeforeStop,
       {start, "@wait", "@bin"},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: upstream closed unexpectedly"})"},
       true},
      {"openai commit empty", false, "", Peer::CommitEmpty, {start, "@wait", kStop}, {kDone}, true},
      {"openai item fails",
       false,
       "",
       Peer::ItemFails,
       {start, "@wait", kStop},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: OpenAI transcription failed: unknown error"})"},
       true},
      {"openai error frame",
       false,
       "",
       Peer::ErrorFrame,
       {start, "@wait", kStop},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: OpenAI realtime error (rate_limit): slow down"})"},
       true},
      {"second start",
       true,
       "",
       Peer::Normal,
       {start, "@wait", start},
       {R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: unexpected control frame mid-session"})"},
       true},
      {"silent after stop",
       true,
       "",
       Peer::SilentAfterStop,
       {start, "@wait", kStop},
       {R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: upstream sent nothing for 1 s after stop"})"},
       true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    peer = std::make_unique<SpeechPeer>(rt);
    auto rec = road.deepgram ? peer->deepgram : peer->openai;
    rec->mode = road.mode;
    // Shortened for the road that stays silent after the stop, whose message names the limit: 1000
    // ms appear as "1 s".
    limits.finish_silence = std::chrono::milliseconds(1000);
    std::string settings = road.deepgram ? deepgram_settings(peer->base()) : openai_settings(peer->base());
    // Inserts the extra members before the last two characters. This relies on the settings text
    // ending in two closing braces, the section's and the outer one: with `,"model":"whisper-1"`
    // the new member lands inside the section.
    settings.insert(settings.size() - 2, road.settings_extra);
    use(settings);
    auto ws = open();
    for (const auto& frame : road.sent) {
      if (frame == "@bin") {
        ws->send_binary("\x01\x02");
      } else if (frame == "@wait") {
        // The "ready" frame is consumed here and so isn't part of the expected list. Waiting for
        // it also makes sure that the frames sent next arrive after the upstream connection is up.
        EXPECT_EQ(ws->receive(), kReady);
      } else {
        ws->send(frame);
      }
    }
    // Reading until the socket ends proves more than the one frame: anything sent after the error
    // or after "done" would make the lists differ.
    std::vector<std::string> got;
    while (auto frame = ws->receive()) got.push_back(*frame);
    EXPECT_EQ(got, road.expected);
    EXPECT_EQ(rec->connections > 0, road.contacts_peer);
    expect_all_gone();
  }
}

TEST_F(Streaming, DisabledOrUnconfiguredSettingsAreRefusedWithoutContactingAService) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"enabled":false,"provider":"deepgram"})",
       R"({"type":"error","code":"STT_DISABLED","msg":"STT is not enabled"})"},
      {R"({"enabled":true,"provider":"deepgram"})",
       R"({"type":"error","code":"STT_DEEPGRAM_NOT_CONFIGURED","msg":"Deepgram STT is not configured: missing API key"})"},
      {R"({"enabled":true,"provider":"openai"})",
       R"({"type":"error","code":"STT_OPENAI_NOT_CONFIGURED","msg":"OpenAI STT is not configured: missing API key"})"},
  };
  // The client sends a correct start frame each time, so the settings are the sole reason for the
  // refusal. Every case gives one error frame followed by the close.
  for (const auto& [settings, expected] : cases) {
    use(settings);
    auto ws = open();
    ws->send(kStart16k);
    EXPECT_EQ(ws->receive(), expected);
    EXPECT_EQ(ws->receive(), std::nullopt);
  }
  EXPECT_EQ(peer->deepgram->connections + peer->openai->connections, 0U);
  expect_all_gone();
}

TEST_F(Streaming, APlainGetIsRefusedAndStartsNothing) {
  use(deepgram_settings(peer->base()));
  // A request without the upgrade headers gets a normal HTTP error, and no session task is running
  // once the reply is there.
  auto reply = ht::RequestBuilder::get("/api/stt/stream").send(port);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(tasks->running(), 0U);
  EXPECT_EQ(peer->deepgram->connections, 0U);
}

TEST_F(Streaming, AClientThatNeverStartsIsToldSoAtTheLimit) {
  // Set before use() so that it applies to the server started there. The client then stays silent,
  // and the limit of 1000 ms shows up as "1 s" in the message.
  limits.start_wait = std::chrono::milliseconds(1000);
  use(deepgram_settings(peer->base()));
  auto ws = open();
  EXPECT_EQ(
      ws->receive(),
      R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: no start frame within 1 s"})");
  EXPECT_EQ(ws->receive(), std::nullopt);
  expect_all_gone();
}

TEST_F(Streaming, AClientLeavingInAnyStateEndsItsSessionAndUpstream) {
  // The points at which a client can leave: before its start frame, while the upstream upgrade is
  // pending, while audio flows, and after the stop while the final transcript is awaited.
  enum class When { BeforeStart, Connecting, Streaming, Finishing };
  for (const auto when : {When::BeforeStart, When::Connecting, When::Streaming, When::Finishing}) {
    SCOPED_TRACE(static_cast<int>(when));
    peer = std::make_unique<SpeechPeer>(rt);
    if (when == When::Connecting) peer->deepgram->mode = Peer::HoldUpgrade;
    if (when == When::Finishing) peer->deepgram->mode = Peer::SilentAfterStop;
    use(deepgram_settings(peer->base()));
    auto ws = open();
    if (when != When::BeforeStart) ws->send(kStart16k);
    if (when == When::Connecting) {
      // Without this wait the client might leave before the shell had contacted the service, and
      // the round would test the first state again.
      ASSERT_TRUE(wait_until([&] { return peer->deepgram->upgrade_waiting.load(); }));
    }
    if (when == When::Streaming || when == When::Finishing) {
      EXPECT_EQ(ws->receive(), kReady);
      ws->send_binary("\x01\x02");
      // The partial proves that audio went up and a transcript came back, so the session really is
      // streaming.
      EXPECT_EQ(ws->receive(), R"({"type":"partial","text":"hel"})");
    }
    if (when == When::Finishing) {
      ws->send(kStop);
      ASSERT_TRUE(wait_until([&] { return peer->deepgram->texts_seen().size() == 1; }));
    }
    ws->close();
    ws.reset();
    // Gone while the peer still holds its side, if it does.
    EXPECT_TRUE(wait_until([&] { return tasks->running() == 0; })) << tasks->running();
    // In the Connecting round this must hold while the upgrade is still held, so a session can't
    // wait for the service before it lets go of its client.
    EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
    EXPECT_TRUE(wait_until([&] { return peer->deepgram->active == 0; }));
    // Leaving isn't the same as stopping: the upstream socket is ended without asking for a final
    // transcript nobody would read.
    if (when == When::Streaming) {  // no CloseStream
      EXPECT_TRUE(peer->deepgram->texts_seen().empty());
    }
    if (when == When::BeforeStart) {
      EXPECT_EQ(peer->deepgram->connections, 0U);
    }
    // Lets a held upgrade finish, since its connection would otherwise still be counted by the
    // check that follows. In the other rounds nothing waits for the event.
    peer->deepgram->release_upgrade.set();
    expect_all_gone();
  }
}

TEST_F(Streaming, StoppingTheModuleTasksEndsOpenSessions) {
  peer->deepgram->mode = Peer::SilentAfterStop;
  use(deepgram_settings(peer->base()));
  auto ws = open();
  ws->send(kStart16k);
  EXPECT_EQ(ws->receive(), kReady);
  // Gives the tasks up to a minute and returns the names of those that are left. Each name is
  // reported by itself, so a failure shows which task didn't end.
  auto left = rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
  for (const auto& n : left) ADD_FAILURE() << "left: " << n;
  EXPECT_TRUE(left.empty());
  // The client sees its socket end without another frame, and the upstream connection is let go as
  // well.
  EXPECT_EQ(ws->receive(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
  EXPECT_TRUE(wait_until([&] { return peer->deepgram->active == 0; }));
}

}  // namespace
}  // namespace shell_test
