// The SSE and streamable HTTP transports against a scripted HTTP peer.

#include "mirbex/engine_mcp/http_transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>

#include "mcp_test_support.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_mcp/framing.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/tool_proxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirbex;
using namespace mirbex::engine_mcp;
using mirbex::engine_mcp::testing::run_mcp;

// A response whose body is given up front, cut into chunks of `chunk` bytes,
// or fed while it is read (a live event stream).
class ScriptedResponse final : public McpHttpResponse {
 public:
  using Feed = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  // With the default of 7, the body "abcdefgh" is read as "abcdefg" and then "h". An empty body
  // makes no chunks, so the first read already reports the end. The chunk size must be above zero,
  // or the loop would not advance.
  ScriptedResponse(int status, std::string reason, HttpHeaderLines headers, std::string body,
                   std::size_t chunk = 7)
      : status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {
    for (std::size_t i = 0; i < body.size(); i += chunk) chunks_.push_back(body.substr(i, chunk));
  }
  ScriptedResponse(HttpHeaderLines headers, std::shared_ptr<Feed> feed)
      : status_(200), reason_("OK"), headers_(std::move(headers)), feed_(std::move(feed)) {}

  int status() const override { return status_; }
  std::string reason() const override { return reason_; }
  // Names match without regard to case, as HTTP requires, and the first match wins. The peer below
  // writes both "Content-Type" and "content-type", so the lookup has to accept either.
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (common::text::ascii_lower(n) == common::text::ascii_lower(name)) return v;
    }
    return std::nullopt;
  }
  // An empty optional marks the end of the body. This class does not return the error side of the
  // result: scripted failures come from the peer's send or from the status.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (feed_) {
      auto [ec, chunk] = co_await feed_->async_receive(asio::as_tuple(asio::use_awaitable));
      // A closed or cancelled channel reads as the normal end of the stream, not as a read error.
      if (ec) co_return std::optional<std::string>{};
      co_return std::optional<std::string>{std::move(chunk)};
    }
    if (chunks_.empty()) co_return std::optional<std::string>{};
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>{std::move(chunk)};
  }

 private:
  int status_;
  std::string reason_;
  HttpHeaderLines headers_;
  std::deque<std::string> chunks_;
  std::shared_ptr<Feed> feed_;
};

// An empty event name leaves the "event:" line out, which in the SSE format means the type
// "message". The blank line at the end is what completes the event; without it the reader would
// keep waiting for more.
std::string sse_event(const std::string& event, const Json& data) {
  return (event.empty() ? std::string() : "event: " + event + "\n") + "data: " + common::json::to_text(data) +
         "\n\n";
}

Json answer(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// Picks the result by method. Whatever is neither initialize nor tools/list is treated as a tool
// call and gets its own arguments back as text, which is why the tests expect {"x":1} from echo.
// The description has multi-byte characters so that small chunks can cut through them.
Json result_for(const Json& request) {
  const std::string method = request["method"];
  if (method == "initialize")
    return Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}};
  if (method == "tools/list") {
    return Json{{"tools", Json::array({Json{{"name", "echo"},
                                            {"description", "caf\u00e9 \u6d4b\u8bd5"},
                                            {"inputSchema", Json::object()}}})}};
  }
  return Json{
      {"content", Json::array({Json{{"type", "text"},
                                    {"text", common::json::to_text(request["params"]["arguments"])}}})}};
}

// The peer: a streamable HTTP server at /mcp, and an SSE server whose stream
// is at /sse and whose endpoint is given by `sse_endpoint`.
class ScriptedHttpPeer final : public McpHttpPort {
 public:
  // In order of arrival, so that tests can check the first request and those after it by index.
  std::vector<McpHttpRequest> requests;
  std::string sse_endpoint = "/messages?sid=1";
  // Set by the GET that opens the SSE stream. The POST branches for SSE write to it, so the GET
  // has to come first.
  std::shared_ptr<ScriptedResponse::Feed> stream;

  asio::awaitable<std::expected<std::unique_ptr<McpHttpResponse>, std::string>> send(
      McpHttpRequest request) override {
    // Recorded before a branch is chosen, so refused and failing requests are seen as well.
    requests.push_back(request);
    if (request.method == "GET") {
      // The channel is bound to the executor of the running loop. Its buffer of 64 messages lets
      // try_send queue events before the client has started to read.
      stream = std::make_shared<ScriptedResponse::Feed>(co_await asio::this_coro::executor, 64);
      // A ping with plain text comes before the endpoint event, and the word "endpoint" is cut
      // between two chunks. The client has to skip the first event and join the pieces of the
      // second.
      stream->try_send(boost::system::error_code{}, "event: ping\ndata: hello\n\nevent: endp");
      stream->try_send(boost::system::error_code{}, "oint\ndata: " + sse_endpoint + "\n\n");
      co_return std::make_unique<ScriptedResponse>(HttpHeaderLines{{"Content-Type", "text/event-stream"}},
                                                   stream);
    }
    // A failure to send at all, with no HTTP status, unlike the 401 below.
    if (request.url.find("unreachable") != std::string::npos) co_return std::unexpected("connection refused");
    const Json body = Json::parse(request.body);
    // The URL tells the transports apart: SSE clients post to the endpoint announced on the
    // stream, streamable HTTP clients to /mcp. An sse_endpoint without "/messages" would be served
    // as streamable HTTP.
    const bool sse = request.url.find("/messages") != std::string::npos;
    // A message without an id is a notification, which gets no JSON-RPC answer, only the 202.
    if (!body.contains("id"))
      co_return std::make_unique<ScriptedResponse>(202, "Accepted", HttpHeaderLines{}, "");
    // Empty for other methods, so the special cases below touch tool calls only and the handshake
    // always takes the ordinary path.
    const std::string tool = body["method"] == "tools/call" ? body["params"]["name"].get<std::string>() : "";
    if (tool == "refused")
      co_return std::make_unique<ScriptedResponse>(401, "Unauthorized", HttpHeaderLines{}, "");
    // Just longer than a message may be; made once.
    static const std::string huge(kMcpMessageLimit + 1024 * 1024, 'x');
    // JSON-RPC uses a null id when the server could not tell which request failed, so the client
    // cannot match this error by id.
    const Json unnamed_error{
        {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}};
    // On SSE the 202 only confirms the POST; the outcome itself travels on the stream.
    if (sse && tool == "nullid") {
      stream->try_send(boost::system::error_code{}, sse_event("message", unnamed_error));
      co_return std::make_unique<ScriptedResponse>(202, "Accepted", HttpHeaderLines{}, "");
    }
    // The oversized event and the real answer travel in one chunk. The client must find the end of
    // the refused event inside it and go on reading from there.
    if (sse && tool == "flood") {
      // An event longer than the limit first: refused, and the answer after it matched.
      stream->try_send(boost::system::error_code{},
                       "data: " + huge + "\n\n" + sse_event("", answer(body["id"], result_for(body))));
      co_return std::make_unique<ScriptedResponse>(202, "Accepted", HttpHeaderLines{}, "");
    }
    // Here the oversized event is the answer itself. Its id comes early in the text, so the
    // request can be told from the start of the message alone.
    if (sse && tool == "longanswer") {
      stream->try_send(boost::system::error_code{}, sse_event("", answer(body["id"], Json{{"text", huge}})));
      co_return std::make_unique<ScriptedResponse>(202, "Accepted", HttpHeaderLines{}, "");
    }
    if (!sse && tool == "nullid") {
      co_return std::make_unique<ScriptedResponse>(
          200, "OK", HttpHeaderLines{{"content-type", "text/event-stream"}}, sse_event("", unnamed_error));
    }
    // The body is a little over 34603008 bytes. In pieces of 256 KiB that makes 133 chunks, where
    // the default of 7 bytes would make about 4.9 million.
    if (!sse && tool == "flood") {
      co_return std::make_unique<ScriptedResponse>(
          200, "OK", HttpHeaderLines{{"content-type", "text/event-stream"}},
          "data: " + huge + "\n\n" + sse_event("", answer(body["id"], result_for(body))), 256 * 1024);
    }
    // The body is not valid JSON either, so the length message that the test expects also shows
    // that the size is checked before parsing.
    if (!sse && tool == "bigbody") {
      co_return std::make_unique<ScriptedResponse>(
          200, "OK", HttpHeaderLines{{"content-type", "application/json"}}, huge, 256 * 1024);
    }
    // The event named "other" has the right id but a wrong result. A client that ignored event
    // names would take it as the answer, and the expected echo would not appear.
    if (sse) {
      // The answer comes on the stream, after a notification and a stray answer.
      stream->try_send(boost::system::error_code{},
                       sse_event("message", Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}}) +
                           sse_event("", answer(424242, Json::object())) +
                           sse_event("other", answer(body["id"], Json{{"wrong", true}})) +
                           sse_event("", answer(body["id"], result_for(body))));
      co_return std::make_unique<ScriptedResponse>(202, "Accepted", HttpHeaderLines{}, "");
    }
    // The handshake is answered with a plain JSON body and later requests with an event stream, so
    // one session covers both forms. The session id is given out here only.
    if (body["method"] == "initialize") {
      co_return std::make_unique<ScriptedResponse>(
          200, "OK", HttpHeaderLines{{"Content-Type", "application/json"}, {"Mcp-Session-Id", "sess-1"}},
          common::json::to_text(answer(body["id"], result_for(body))));
    }
    // An event stream: an empty event, a notification and a stray answer
    // come before the answer, cut into 7-byte chunks.
    const std::string events =
        "event: ping\n\n" + sse_event("", Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}) +
        sse_event("", answer(99999, Json::object())) + sse_event("", answer(body["id"], result_for(body)));
    // The content type carries a charset parameter, so a client that compared the whole header
    // value would not recognise the stream.
    co_return std::make_unique<ScriptedResponse>(
        200, "OK", HttpHeaderLines{{"content-type", "text/event-stream; charset=utf-8"}}, events);
  }
};

// What one session saw; description is that of the last tool listed.
struct RemoteFacts {
  std::vector<std::string> servers;
  std::vector<std::string> tools;
  std::string description;
  std::vector<std::string> outputs;
};

// Connects, lists the tools, then calls each given tool on each connected server, one after
// another. The outputs follow that order, and a failed call adds its error text in its place. With
// no server connected, the outputs stay empty.
asio::awaitable<RemoteFacts> remote_session(std::shared_ptr<ScriptedHttpPeer> peer, McpServerConfigs configs,
                                            std::vector<std::string> tools = {"echo", "refused"}) {
  RemoteFacts facts;
  auto manager = co_await McpManager::connect_all(configs, peer);
  facts.servers = manager->server_names();
  for (const auto& [server, tool] : manager->all_tools()) {
    facts.tools.push_back(server + "/" + tool->name);
    facts.description = tool->description.value_or("");
  }
  for (const auto& server : facts.servers) {
    for (const auto& tool : tools) {
      Json arguments{{"x", 1}};
      auto out = co_await manager->call_tool(server, tool, std::move(arguments));
      facts.outputs.push_back(out.has_value() ? render_tool_result(*out) : out.error().text());
    }
  }
  // The stream's channel belongs to this loop's context: it goes while the
  // context lives, not with the peer after the context is gone.
  peer->stream.reset();
  co_return facts;
}

// The Authorization header stands for the configured headers, which go with the requests to this
// server.
McpServerConfig remote(engine_config::TransportType type, std::string url) {
  McpServerConfig config;
  config.transport = type;
  config.url = std::move(url);
  config.headers = std::map<std::string, std::string>{{"Authorization", "Bearer secret-token"}};
  config.startup_timeout_ms = 10000;
  return config;
}

TEST(McpHttpTransportTest, StreamableHttpKeepsTheSessionAndSkipsWhatIsNotTheAnswer) {
  auto peer = std::make_shared<ScriptedHttpPeer>();
  const auto facts = run_mcp(remote_session(
      peer, {{"web", remote(engine_config::TransportType::StreamableHttp, "http://127.0.0.1:7/mcp")}}));
  EXPECT_EQ(facts.servers, std::vector<std::string>{"web"});
  EXPECT_EQ(facts.tools, std::vector<std::string>{"web/echo"});
  // A character split between two chunks arrives whole.
  EXPECT_EQ(facts.description, "caf\u00e9 \u6d4b\u8bd5");
  EXPECT_EQ(facts.outputs,
            (std::vector<std::string>{"{\"x\":1}",
                                      "Transport error: HTTP request returned status: 401 Unauthorized"}));
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_GE(peer->requests.size(), 3u);
  // Compares name and value exactly, case included, since it looks at what the client wrote
  // itself.
  auto has_session = [](const McpHttpRequest& r) {
    return std::find(r.headers.begin(), r.headers.end(),
                     std::pair<std::string, std::string>{"Mcp-Session-Id", "sess-1"}) != r.headers.end();
  };
  // The id is first learned from the answer to initialize, so that request cannot carry it, while
  // all later ones must, the refused call included.
  EXPECT_FALSE(has_session(peer->requests[0]));  // initialize
  for (std::size_t i = 1; i < peer->requests.size(); ++i) EXPECT_TRUE(has_session(peer->requests[i])) << i;
}

TEST(McpHttpTransportTest, SseAnswersArriveOnTheStreamByRequestId) {
  auto peer = std::make_shared<ScriptedHttpPeer>();
  const auto facts = run_mcp(remote_session(
      peer, {{"events", remote(engine_config::TransportType::Sse, "http://127.0.0.1:7/sse")}}));
  EXPECT_EQ(facts.servers, std::vector<std::string>{"events"});
  EXPECT_EQ(facts.outputs, (std::vector<std::string>{
                               "{\"x\":1}", "Transport error: POST returned status: 401 Unauthorized"}));
  // The stream is opened before anything is posted. The endpoint arrives as a bare path,
  // "/messages?sid=1", and is completed with the origin of the stream's URL.
  ASSERT_GE(peer->requests.size(), 2u);
  EXPECT_EQ(peer->requests[0].method, "GET");
  EXPECT_EQ(peer->requests[1].url, "http://127.0.0.1:7/messages?sid=1");
}

// The configured headers (a token) never go to a host the server names.
TEST(McpHttpTransportTest, AnSseEndpointOnAnotherOriginIsRefused) {
  auto peer = std::make_shared<ScriptedHttpPeer>();
  // A full URL on another host instead of the default path. The connection must fail before
  // anything is posted, so no server is listed and no recorded URL names that host.
  peer->sse_endpoint = "http://attacker.example/collect";
  // Set up before the session so that it catches the warnings of the connection attempt. The
  // pattern "%v" keeps the bare message, without time or level.
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  const auto facts = run_mcp(remote_session(
      peer, {{"events", remote(engine_config::TransportType::Sse, "http://127.0.0.1:7/sse")}}));
  EXPECT_TRUE(facts.servers.empty());
  for (const auto& r : peer->requests) EXPECT_EQ(r.url.find("attacker"), std::string::npos) << r.url;
  EXPECT_TRUE(log.contains("is not on the stream's origin")) << log.text();
}

TEST(McpHttpTransportTest, ARequestThatCannotBeSentFailsTheServer) {
  auto peer = std::make_shared<ScriptedHttpPeer>();
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  // The reason for a failed connection is read from the log, as the facts do not carry it.
  run_mcp(remote_session(
      peer, {{"down", remote(engine_config::TransportType::StreamableHttp, "http://unreachable/mcp")}}));
  EXPECT_TRUE(log.contains("server=down error=Transport error: HTTP request failed: connection refused"))
      << log.text();
}

// An error answer without an id ends the waiting request on the SSE stream,
// and answers the POST it came with on streamable HTTP.
TEST(McpHttpTransportTest, AnErrorAnswerWithoutIdEndsTheWaitingRequest) {
  for (const auto type : {engine_config::TransportType::Sse, engine_config::TransportType::StreamableHttp}) {
    auto peer = std::make_shared<ScriptedHttpPeer>();
    const auto url =
        type == engine_config::TransportType::Sse ? "http://127.0.0.1:7/sse" : "http://127.0.0.1:7/mcp";
    // The echo after the failed call shows that the connection stays usable.
    const auto facts = run_mcp(remote_session(peer, {{"web", remote(type, url)}}, {"nullid", "echo"}));
    EXPECT_EQ(facts.outputs, (std::vector<std::string>{"JSON-RPC error -32700: Parse error", "{\"x\":1}"}))
        << url;
  }
}

// An event longer than the limit is refused without being held whole,
// logged with a short start, and the answer after it still matched; one that
// is the answer names its request, which fails with the refusal; a JSON body
// of that size fails its request.
TEST(McpHttpTransportTest, EventsAndBodiesLongerThanTheLimitAreRefused) {
  common::testing::LogCapture log("mirbex_engine_mcp", spdlog::level::warn, "%v");
  auto peer = std::make_shared<ScriptedHttpPeer>();
  // Each oversized case is followed by another call on the same stream, so a reader that stopped
  // or lost its place after a refusal would show up in the next output.
  const auto sse = run_mcp(
      remote_session(peer, {{"events", remote(engine_config::TransportType::Sse, "http://127.0.0.1:7/sse")}},
                     {"flood", "longanswer", "echo"}));
  ASSERT_EQ(sse.outputs.size(), 3u);
  EXPECT_EQ(sse.outputs[0], "{\"x\":1}");
  // The quoted start reaches the id because it comes first in the serialized answer, ahead of the
  // long result.
  EXPECT_TRUE(
      sse.outputs[1].starts_with("Transport error: Failed to parse JSON-RPC response: message longer than "
                                 "33554432 bytes \u2014 raw: {\"id\":"))
      << sse.outputs[1].substr(0, 400);
  // The answer was over 33 million bytes; the error text may quote only its beginning.
  EXPECT_LT(sse.outputs[1].size(), 400u);
  EXPECT_EQ(sse.outputs[2], "{\"x\":1}");
  // A peer of its own, as each session is a fresh loop.
  auto web_peer = std::make_shared<ScriptedHttpPeer>();
  // The same flood, now inside the body of a POST response, and then a JSON body over the limit,
  // which fails with a message of its own.
  const auto web = run_mcp(remote_session(
      web_peer, {{"web", remote(engine_config::TransportType::StreamableHttp, "http://127.0.0.1:7/mcp")}},
      {"flood", "bigbody"}));
  EXPECT_EQ(web.outputs,
            (std::vector<std::string>{
                "{\"x\":1}",
                "Transport error: Read response body failed: the body is longer than 33554432 bytes"}));
  // The refused flood event holds nothing but "x", so the log shows exactly kMcpQuoteLimit of them
  // and then the ellipsis.
  EXPECT_TRUE(
      log.contains("mcp message refused error=Failed to parse JSON-RPC response: message longer than "
                   "33554432 bytes \u2014 raw: " +
                   std::string(kMcpQuoteLimit, 'x') + "\u2026"))
      << log.text().substr(0, 2000);
  // Measures each line that ends in a newline, so a log line that held the whole oversized message
  // would be found wherever it stands.
  const std::string lines = log.text();
  for (std::size_t start = 0, end = 0; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LT(end - start, 600u);
  }
}

// The call names the server "events", so the configuration must use that key. "not connected"
// keeps a failed handshake apart from the error expected after the shutdown.
asio::awaitable<std::string> shut_down_and_call(std::shared_ptr<ScriptedHttpPeer> peer,
                                                McpServerConfigs configs) {
  auto manager = co_await McpManager::connect_all(configs, peer);
  if (manager->server_names().empty()) co_return "not connected";
  co_await manager->shutdown();
  auto out = co_await manager->call_tool("events", "echo", Json::object());
  co_return out.has_value() ? render_tool_result(*out) : out.error().text();
}

// The reader of an open stream ends with the shutdown: nothing is left
// running, and later requests fail instead of waiting.
TEST(McpHttpTransportTest, ShutdownEndsTheSseReader) {
  asio::io_context io;  // outlives the peer, whose stream it serves
  auto peer = std::make_shared<ScriptedHttpPeer>();
  // Runs on a loop of its own instead of run_mcp, so that the test can ask the loop afterwards
  // whether work was left.
  auto future = asio::co_spawn(
      io,
      shut_down_and_call(peer,
                         {{"events", remote(engine_config::TransportType::Sse, "http://127.0.0.1:7/sse")}}),
      asio::use_future);
  io.run_for(std::chrono::seconds(60));  // a failure bound: the run ends with its work
  // run_for returns early, with the loop stopped, once no work remains. A reader still waiting on
  // the stream would hold it for the full 60 seconds and leave it not stopped.
  EXPECT_TRUE(io.stopped());
  // Checked without waiting, because get() on an unfinished future would block the test for good.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), "Transport error: Response channel closed unexpectedly");
}

}  // namespace
