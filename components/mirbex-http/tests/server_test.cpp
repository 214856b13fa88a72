/*
 * Exercises a running HTTP server over real connections to `port`, checking status, body and
 * headers, and what becomes of the connection afterwards. Single exchanges go through
 * `send_request`. Tests that need exact bytes, or several exchanges on one socket, hold a
 * `Connection` and pair each write with a read. Handlers that block are steered by shared flags: a
 * test waits for `slow_entered` or `stuck_entered` before it acts, and `release_slow` lets the
 * slow reply out. Tests of other limits stop the server, start it with new `ServerOptions` and
 * only then open their connections.
 */
#include "mirbex/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "server_fixture.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using namespace mirbex::http::testing;
using namespace server_test;

namespace {
// The whole body expected with a 431. It is compared byte for byte, so key order, spacing and the
// final full stop all count.
const std::string kHeaderTooLarge =
    R"({"success":false,"error":"Request header fields too large.","code":"REQUEST_HEADER_FIELDS_TOO_LARGE"})";
}  // namespace

// All five requests share one socket, so each reply has to end exactly where its headers say or
// the next one is misread.
TEST_F(ServerTest, ServesHealthOnAKeptAliveConnection) {
  Connection connection(port);
  for (int i = 0; i < 3; ++i) {
    Reply reply = connection.request("GET", "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    // `value_or("")` turns an absent header into a failed comparison instead of a read from an
    // empty optional.
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_TRUE(reply.header("date").has_value());
    EXPECT_TRUE(reply.keep_alive);
  }
  Reply head = connection.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have sent, here the 15 bytes of {"status":"ok"}, but no
  // body follows.
  EXPECT_EQ(head.header("content-length").value_or(""), "15");
  // Shows that the HEAD reply left no stray bytes behind: a body sent after it would be read as
  // the start of this reply.
  EXPECT_EQ(connection.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, FrameworkErrorsLeaveInTheJsonEnvelope) {
  Reply missing = send_request(port, "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, kNotFound);
  EXPECT_EQ(missing.header("content-type").value_or(""), "application/json");
  // A length that disagreed with the envelope would make a client cut it short or wait for bytes
  // that never come.
  EXPECT_EQ(missing.header("content-length").value_or(""), std::to_string(kNotFound.size()));

  // The path exists and only the method is wrong, so the answer is 405 rather than 404, and it has
  // to list the methods that would work.
  Reply wrong_method = send_request(port, "DELETE", "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body,
            R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})");
  // Compared as one string, so the order and the missing space after the comma are part of the
  // check. HEAD is listed beside GET.
  EXPECT_EQ(wrong_method.header("allow").value_or(""), "GET,HEAD");

  // Without the upgrade headers the route still matches, so the request is a bad one (400) and not
  // an unknown path (404).
  Reply plain_get_on_ws = send_request(port, "GET", "/ws");
  EXPECT_EQ(plain_get_on_ws.status, 400);
  EXPECT_EQ(plain_get_on_ws.body, kBadRequest);
}

// Every row runs over the same connection, so a refused body must still leave the stream in step
// for the next row.
TEST_F(ServerTest, JsonBodiesAreCheckedForTypeAndShape) {
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    int status;
    std::string reply;
  };
  // The second row sends count before name and gets name first, so the reply is written from the
  // parsed value and is not an echo of the bytes. It also shows that a "+json" type with a
  // parameter is accepted. 4294967295 is the largest 32-bit unsigned value, which is why both "2"
  // in quotes and -1 get the same message. The row with \xff\xfe is not valid UTF-8 and uses an
  // ordinary literal, because a raw string would keep the escapes as text.
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"a","count":2})", 200, R"({"name":"a","count":2})"},
      {"application/vnd.mirbex+json; charset=utf-8", R"({"count":3,"name":"b"})", 200,
       R"({"name":"b","count":3})"},
      {"text/plain", R"({"name":"a","count":2})", 415, kUnsupported},
      {nullptr, R"({"name":"a","count":2})", 415, kUnsupported},
      {"application/json", R"({"name":"a","count":2)", 400, kInvalidJson},
      // A fault in a field names it and what it should hold; the reader's
      // own words (and what the client sent) stay out.
      {"application/json", R"({"name":"a"})", 400, invalid_field("count", "a value: the field is required")},
      {"application/json", R"({"name":"a","count":"2"})", 400,
       invalid_field("count", "a whole number from 0 to 4294967295")},
      {"application/json", R"({"name":"a","count":-1})", 400,
       invalid_field("count", "a whole number from 0 to 4294967295")},
      {"application/json", R"({"name":7,"count":2})", 400, invalid_field("name", "a string")},
      {"application/json", R"({"name":"a","name":"b","count":2})", 400,
       invalid_field("name", "the field given once")},
      {"application/json", "[1]", 400, kInvalidJson},
      {"application/json", R"({"name":"a","count":2} {})", 400, kInvalidJson},
      {"application/json", "{\"name\":\"\xff\xfe\",\"count\":2}", 400, kInvalidJson},
      {"application/json", "", 400, kInvalidJson},
  };
  Connection connection(port);
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // For the nullptr rows the header is left out entirely, which differs from sending it empty.
    // The test also keeps a null pointer from being made into a string.
    if (c.content_type) headers.emplace_back("content-type", c.content_type);
    Reply reply = connection.request("POST", "/json", c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
}

// The limit is inclusive: a body of exactly `kLimit` bytes is parsed, and one byte more is
// refused. The padding does not show in the accepted reply, which holds just the two fields.
TEST_F(ServerTest, BodyLimitIsTenMebibytes) {
  const std::vector<std::pair<std::string, std::string>> json{{"content-type", "application/json"}};
  Reply at_limit = send_request(port, "POST", "/json", padded_probe(kLimit), json);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, R"({"name":"x","count":1})");

  Reply over = send_request(port, "POST", "/json", padded_probe(kLimit + 1), json);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, kTooLarge);

  // A route that does not read JSON is refused by the body limit layer.
  Reply over_plain = send_request(port, "POST", "/size", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over_plain.status, 413);
  EXPECT_EQ(over_plain.body, kTooLarge);
  expect_healthy();
}

// A chunked request declares no total length, so the server can only find the excess by counting
// while it reads.
TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedWhileReading) {
  Connection connection(port);
  connection.write_raw(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: "
      "application/json\r\n\r\n");
  // One mebibyte per chunk, so the size line below reads "100000" in hexadecimal.
  const std::string chunk(1024 * 1024, 'a');
  // Large enough for any size: 16 hexadecimal digits of a 64-bit value, CRLF and the terminating
  // zero take 19 bytes.
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  Reply reply;
  // Eleven chunks make 11 MiB, one past the limit of ten. All are written before the reply is
  // read, so the refusal must still reach a client that is busy sending; a connection reset at
  // that point could discard it.
  for (int i = 0; i < 11; ++i) {
    connection.write_raw(size_line);
    connection.write_raw(chunk);
    connection.write_raw("\r\n");
  }
  connection.write_raw("0\r\n\r\n");
  reply = connection.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, kTooLarge);
  expect_healthy();

  Connection small(port);
  // Two chunks of 3 and 2 bytes give "5": the route counts the data alone, without size lines or
  // line ends.
  small.write_raw(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  Reply ok = small.read_reply();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5");
}

TEST_F(ServerTest, BadInputGetsAClearReplyAndTheServerKeepsServing) {
  struct Case {
    std::string name;
    std::string bytes;
    // Ends the sending side after the bytes while leaving the reading side open. The truncated
    // body declares 100 bytes and sends 4, so without this the server would go on waiting for the
    // other 96.
    bool half_close;
    int status;
    std::string body;
  };
  // The filler alone is 20000 bytes, so the 431 depends on the server's limit for a request head
  // staying below that.
  const std::string big_header =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", false, 400, kBadRequest},
      {"bad version", "GET /health HTTP/9\r\n\r\n", false, 400, kBadRequest},
      {"bad header line", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", false, 400, kBadRequest},
      {"oversized header", big_header, false, 431, kHeaderTooLarge},
      {"truncated body",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
       true, 400, kBadRequest},
  };
  for (const auto& c : cases) {
    Connection connection(port);
    connection.write_raw(c.bytes);
    if (c.half_close) connection.shutdown_send();
    Reply reply = connection.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // After input it could not parse, the server cannot tell where a next request would begin, so
    // the connection must not be reused.
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
    expect_healthy();
  }
}

// Raw requests and how each is answered: the status line (after a
// "100 Continue" where one is due) and what becomes of the connection.
TEST_F(ServerTest, RequestsAreAnsweredAsHttpRequires) {
  // Each value selects the check made after the reply: a second request for `KeepsAlive`, an end
  // of stream for `Closes`, and nothing further for `Upgrades`.
  enum class Then { KeepsAlive, Closes, Upgrades };
  struct Case {
    std::string name;
    std::string bytes;
    // When false, the row also asserts that no interim reply is sent, because the first reply read
    // must already carry the final status.
    bool continue_first;
    int status;
    Then then;
    std::string body;  // checked when not empty
  };
  // Holds the blank line that ends the head, so it has to come last among the headers, directly
  // before the ten body bytes.
  const std::string post_ten = "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  // Left without the closing blank line so that `with_key` can still add the key header.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
      "13\r\n";
  // Builds a complete upgrade request. An empty version keeps 13; otherwise the 11 characters
  // "Version: 13" are replaced, so "12" gives "Sec-WebSocket-Version: 12". The last CRLF ends the
  // head.
  auto with_key = [&](std::string_view key, std::string_view version = "") {
    std::string bytes = upgrade + "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    if (!version.empty()) {
      bytes.replace(bytes.find("Version: 13"), 11, "Version: " + std::string(version));
    }
    return bytes + "\r\n";
  };
  // A complete second request placed behind a body of unknown length. If the server took it for
  // the next request, a 404 would follow where the row expects the connection to close.
  const std::string smuggled = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sixteen bytes are 128 bits, while the 22 base64 characters before "==" carry 132, so the last
  // 4 bits must be zero. The accepted key ends in Q (value 16, low bits 0000); the row with stray
  // bits ends in R (17, low bits 0001). Twenty characters without padding make 15 bytes. Refused
  // keys keep the connection alive, since the head itself was well formed and has no body. In the
  // row that expects a continue, 22 is the exact size of its JSON body.
  const std::vector<Case> cases = {
      // A body whose end the server cannot find is refused, never taken for the next request.
      {"transfer coding other than chunked",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, false, 400,
       Then::Closes, kBadRequest},
      {"chunked not the last coding",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, false, 400,
       Then::Closes, kBadRequest},
      {"chunked as the last of two fields",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 200, Then::KeepsAlive, "3"},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", false, 400, Then::Closes, kBadRequest},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", false, 400, Then::Closes,
       kBadRequest},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", false, 200, Then::Closes, ""},
      {"absolute-form target", "GET http://127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 200,
       Then::KeepsAlive, R"({"status":"ok"})"},
      // Chunked bodies take CRLF line ends only.
      {"bare LF after a chunk size",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", false, 400,
       Then::Closes, kBadRequest},
      {"bare LF after chunk data",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", false, 400,
       Then::Closes, kBadRequest},
      {"bare LF after the last chunk",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\n", false, 400,
       Then::Closes, kBadRequest},
      {"bare LF in a trailer",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\n\r\n",
       false, 400, Then::Closes, kBadRequest},
      // WebSocket keys must be 16 bytes of base64.
      {"WebSocket key accepted", with_key("dGhlIHNhbXBsZSBub25jZQ=="), false, 101, Then::Upgrades, ""},
      {"WebSocket key without padding", with_key("dGhlIHNhbXBsZSBub25jZQ"), false, 400, Then::KeepsAlive,
       kBadRequest},
      {"WebSocket key of 15 bytes", with_key("AAAAAAAAAAAAAAAAAAAA"), false, 400, Then::KeepsAlive,
       kBadRequest},
      {"WebSocket key not base64", with_key("not-base64-at-all!!!!!=="), false, 400, Then::KeepsAlive,
       kBadRequest},
      {"WebSocket key with stray bits", with_key("dGhlIHNhbXBsZSBub25jZR=="), false, 400, Then::KeepsAlive,
       kBadRequest},
      {"WebSocket version 12", with_key("dGhlIHNhbXBsZSBub25jZQ==", "12"), false, 400, Then::KeepsAlive,
       kBadRequest},
      // "100 Continue" only for a body the matched route will read; a body
      // that is not read closes the connection after the reply.
      {"continue for a route reading JSON",
       "POST /typed-json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
       "Expect: 100-continue\r\n\r\n{\"name\":\"c\",\"count\":9}",
       true, 200, Then::KeepsAlive, R"({"name":"c","count":9})"},
      {"no route", "POST /nowhere HTTP/1.1\r\nHost: x\r\n" + post_ten + "0123456789", false, 404,
       Then::Closes, kNotFound},
      {"method not allowed", "DELETE /health HTTP/1.1\r\nHost: x\r\n" + post_ten + "0123456789", false, 405,
       Then::Closes, ""},
      {"not a JSON content type",
       "POST /typed-json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + post_ten + "0123456789",
       false, 415, Then::Closes, kUnsupported},
      {"declared length over the limit",
       "POST /typed-json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
       "Content-Length: " +
           std::to_string(kLimit + 1) + "\r\n\r\n",
       false, 413, Then::Closes, kTooLarge},
      {"route ignoring a small body", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       false, 200, Then::KeepsAlive, "kept=0"},
      {"route ignoring a body it was asked to continue",
       "POST /ignore HTTP/1.1\r\nHost: x\r\n" + post_ten + "0123456789", false, 200, Then::Closes, "kept=0"},
      {"route ignoring a large body",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), false,
       200, Then::Closes, "kept=0"},
  };
  for (const auto& c : cases) {
    Connection connection(port);
    connection.write_raw(c.bytes);
    if (c.continue_first) {
      // The interim reply is read as a reply of its own, so the final one needs the second read
      // below.
      EXPECT_EQ(connection.read_reply().status, 100) << c.name;
    }
    Reply reply = connection.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    switch (c.then) {
      case Then::Closes:
        EXPECT_TRUE(connection.closed_by_peer()) << c.name;
        break;
      case Then::KeepsAlive:
        // Sent on the same connection: body bytes the server had left unread would be taken for
        // the start of this request and spoil it.
        EXPECT_EQ(connection.request("GET", "/health").status, 200) << c.name;
        break;
      // After a 101 the socket carries WebSocket frames, so another HTTP request cannot be used as
      // a probe.
      case Then::Upgrades:
        break;
    }
  }
  expect_healthy();
}

// Two Host lines are refused unless the server leaves them to a layer of the
// router, which then sees both.
TEST_F(ServerTest, RepeatedHostLinesReachTheRouterOnlyWhenAllowed) {
  const std::string head = "GET /hosts HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n";
  {
    // The scope ends this connection before the server is restarted with the other option.
    Connection connection(port);
    connection.write_raw(head);
    EXPECT_EQ(connection.read_reply().status, 400);
  }
  ServerOptions options;
  options.refuse_repeated_host = false;
  restart(options);
  Connection connection(port);
  connection.write_raw(head);
  const Reply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  // Both values arrive separately and in the order sent, each followed by a semicolon.
  EXPECT_EQ(reply.body, "x;y;");
  // A head without Host is refused either way.
  connection.write_raw("GET /hosts HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.read_reply().status, 400);
}

// What a test builds is what the server gets: the JSON body with its content
// type, the headers in order, a Host of the test's own instead of the default.
TEST_F(ServerTest, RequestBuilderSendsWhatItWasGiven) {
  const Reply echoed = RequestBuilder::post("/typed-json").json(R"({"name":"n","count":3})").send(port);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"name":"n","count":3})");
  // The same bytes without the content type that `json` adds, so the server answers 415.
  EXPECT_EQ(RequestBuilder::post("/typed-json").body(R"({"name":"n","count":3})").send(port).status, 415);
  EXPECT_EQ(RequestBuilder::get("/hosts").send(port).body, "127.0.0.1;");
  Connection connection(port);
  const auto own_host = RequestBuilder::get("/hosts").header("Host", "localhost:1").bearer("t");
  // `bearer` appends its header after those already given, with the name in lower case.
  EXPECT_EQ(own_host.headers().back(), (std::pair<std::string, std::string>{"authorization", "Bearer t"}));
  // A single value shows that the default Host was replaced; had it been sent as well, the head
  // would carry two Host lines and be refused.
  EXPECT_EQ(own_host.send(connection).body, "localhost:1;");
  EXPECT_EQ(RequestBuilder::del("/health").send(connection).status, 405);
}

// The body is held back until the interim reply has arrived. A server that waited for the body
// first would leave both sides waiting, which sending head and body in one write would not reveal.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Connection connection(port);
  const std::string body = R"({"name":"c","count":9})";
  connection.write_raw(
      "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  Reply interim = connection.read_reply();
  EXPECT_EQ(interim.status, 100);
  connection.write_raw(body);
  Reply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
}

TEST_F(ServerTest, WebSocketRouteEchoes) {
  WsClient client(port, "/ws");
  client.send("hello");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo:hello");
  client.send("again");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo:again");
  client.close();
  // The server lets go of the connection in its own time after the close, so the count is polled
  // rather than read once.
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
}

// One message brings back 50 frames numbered from 0. Frames 9, 19, 29, 39 and 49 are 102400 bytes
// and the others are just their label, such as "a:7" with 3 bytes, so small frames queue behind
// large ones. The second round would expose a frame left over from the first.
TEST_F(ServerTest, WebSocketFramesSentTogetherArriveWholeAndInOrder) {
  WsClient client(port, "/ws-burst");
  for (const std::string round : {"a", "b"}) {
    client.send(round);
    for (int i = 0; i < 50; ++i) {
      auto frame = client.receive();
      // An assertion that stops the test, because the frame is dereferenced next.
      ASSERT_TRUE(frame) << i;
      const std::string head = round + ":" + std::to_string(i);
      EXPECT_EQ(frame->substr(0, head.size()), head);
      EXPECT_EQ(frame->size(), i % 10 == 9 ? 100 * 1024 : head.size());
    }
  }
}

TEST_F(ServerTest, TheFirstReplyWrittenIsAwaitedUntilOneIsOut) {
  // The coroutine runs on the runtime's context, and the future lets this thread look at its
  // progress without joining in.
  auto first = asio::co_spawn(rt.context(), server->first_reply_written(), asio::use_future);
  // `send_request` blocks until the reply is in, so it needs a thread of its own; the port is
  // copied into the lambda instead of being read through the fixture.
  auto slow = std::async(std::launch::async, [port = port] { return send_request(port, "GET", "/slow"); });
  ASSERT_TRUE(wait_until([&] { return slow_entered.load(); }));
  // A request in its handler has no reply out yet.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  // Has to come before `slow.get()`, which would otherwise wait for a handler that is still being
  // held.
  release_slow.set();
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(first.wait_for(30s), std::future_status::ready);
  // Rethrows an exception from the coroutine, which `wait_for` alone would report as ready.
  first.get();
  // Once one is out, a wait ends at once.
  auto later = asio::co_spawn(rt.context(), server->first_reply_written(), asio::use_future);
  EXPECT_EQ(later.wait_for(30s), std::future_status::ready);
}

TEST_F(ServerTest, ShutdownLetsTheRequestInFlightFinishAndClosesIdleConnections) {
  Connection idle(port);
  // A finished exchange makes this connection truly idle: accepted, kept alive and with no request
  // under way.
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  auto slow = std::async(std::launch::async, [port = port] { return send_request(port, "GET", "/slow"); });
  ASSERT_TRUE(wait_until([&] { return slow_entered.load(); }));

  auto stopped = asio::co_spawn(rt.context(), server->shutdown(), asio::use_future);
  // Checked while the slow handler is still held, so idle connections must close without waiting
  // for busy ones.
  EXPECT_TRUE(idle.closed_by_peer());
  // No new connection is accepted once the listener is closed.
  EXPECT_TRUE(wait_until([&] {
    // Either outcome counts as refused: connecting throws, or the connection opens but yields no
    // reply and the status stays 0. The listener may take a moment to close, so the attempt is
    // repeated.
    try {
      Connection late(port);
      return late.request("GET", "/health").status == 0;
    } catch (const std::exception&) {
      return true;
    }
  }));
  // Shutdown must still be pending here, since the slow request has not been released.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  release_slow.set();
  Reply reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finally");
  // The last reply announces that the connection ends, so the client does not try to reuse it.
  EXPECT_FALSE(reply.keep_alive);
  stopped.get();
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(ServerTest, ShutdownEndsRequestsThatOutliveTheGracePeriod) {
  // The options are handed over at the start, so the running server is stopped first and another
  // is started with no grace period.
  rt.block_on(server->shutdown());
  ServerOptions options;
  options.shutdown_grace = std::chrono::seconds(0);
  start(options);
  Connection connection(port);
  connection.write_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return stuck_entered.load(); }));
  // Returns only if shutdown gives up on the handler of /stuck, which is known to be running by
  // now.
  rt.block_on(server->shutdown());
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(ServerTest, StalledReadsAreCutOffAtTheirDeadline) {
  // Hides the fixture's `restart` within this test. The arguments are the head, idle and body
  // limits, in that order.
  auto restart = [&](std::chrono::seconds header, std::chrono::seconds idle, std::chrono::seconds body) {
    rt.block_on(server->shutdown());
    ServerOptions options;
    options.header_timeout = header;
    options.idle_timeout = idle;
    options.body_timeout = body;
    start(options);
  };

  // The other limits are far beyond any wait of this test, so only the short
  // one can end each connection.
  restart(1s, 1h, 1h);
  Connection stalled_head(port);
  // The blank line that ends a head is missing, so the request never becomes complete.
  stalled_head.write_raw("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(stalled_head.closed_by_peer());

  // A body that stops arriving is cut off after the head's time, however
  // long the body as a whole may take.
  Connection stopped_body(port);
  // Declares 10 bytes and sends 2. The body as a whole may take an hour, so it is the one-second
  // head limit that ends the wait for the rest.
  stopped_body.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(stopped_body.closed_by_peer());

  // A short body limit that follows long head and idle limits still applies.
  restart(1h, 1h, 1s);
  Connection stalled_body(port);
  // Completes an exchange under the hour-long head and idle limits first, so the body read that
  // follows must replace a distant deadline with its own of one second.
  EXPECT_EQ(stalled_body.request("GET", "/health").status, 200);
  stalled_body.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
  EXPECT_TRUE(stalled_body.closed_by_peer());
  expect_healthy();
}

// The header is dropped whole: no x-note means its value was not shortened or repaired, and no
// x-injected means the text after the break did not become a header. The status, the body and the
// other headers still arrive.
TEST_F(ServerTest, ReplyHeaderWithALineBreakIsDropped) {
  Reply reply = send_request(port, "GET", "/split-header");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "kept");
  EXPECT_FALSE(reply.header("x-note").has_value());
  EXPECT_FALSE(reply.header("x-injected").has_value());
  EXPECT_EQ(reply.header("x-plain").value_or(""), "b");
  EXPECT_FALSE(reply.header("x-smuggled").has_value());
  EXPECT_EQ(reply.header("x-fixed").value_or(""), "c");
}

TEST_F(ServerTest, DestroyingTheServerEndsItsConnections) {
  Connection connection(port);
  connection.write_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return stuck_entered.load(); }));
  // No `shutdown` comes first, so the destructor alone has to end a connection whose handler is
  // still running.
  server.reset();
  EXPECT_TRUE(connection.closed_by_peer());
}
