// Frames and the JSON-RPC envelope of the team MCP endpoint: lengths at and
// over the limit, frames that arrive a byte at a time or end early, the
// requests the server can and cannot read, and the exact text it answers.

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <thread>

#include "mirbex/team/mcp/frame.hpp"

namespace mirbex::team::mcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The length goes first, most significant byte first, and each cast to char keeps just the low
// eight bits. A body of 300 bytes (0x12C) gets the prefix 00 00 01 2C. Built by hand here, so the
// expected bytes don't come from the writer under test.
std::string framed(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// Starts from an empty frame for its four bytes and overwrites them, so the prefix can claim a
// body that is not there.
std::string length_only(std::uint32_t n) {
  std::string out = framed("");
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

// A stream over fixed bytes that hands out at most `chunk` bytes per read and
// then reports the end of the stream; it records what is written to it.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  // A chunk of zero would make reads succeed without moving forward, so callers pass at least one.
  ScriptedStream(asio::any_io_executor ex, std::string input, std::size_t chunk)
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk) {}
  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The bytes are copied when the read starts; only the result is posted. The lambda holds a
    // bare this, so the stream must outlive the operation.
    auto init = [this](auto handler, const Buffers& b) {
      boost::system::error_code ec;
      std::size_t n = 0;
      // The end is reported by the read after the last byte, not together with it, and that read
      // is not counted in reads_.
      if (at_ == input_.size()) {
        ec = asio::error::eof;
      } else {
        // The smallest of three bounds wins: with chunk 7, 3 bytes left and room for 4, the read
        // yields 3.
        n = std::min({chunk_, input_.size() - at_, asio::buffer_size(b)});
        asio::buffer_copy(b, asio::buffer(input_.data() + at_, n));
        at_ += n;
        ++reads_;
      }
      // Taken before the next line moves the handler away; asking a moved-from handler for its
      // executor would be wrong.
      auto ex = asio::get_associated_executor(handler, ex_);
      auto done = [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); };
      // Posted rather than called directly, because Asio requires that a completion handler does
      // not run inside the call that started the operation.
      asio::post(ex, std::move(done));
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(init, token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto init = [this](auto handler, const Buffers& b) {
      // A write takes all the buffers at once, so short writes are not exercised by this stream.
      const std::size_t n = asio::buffer_size(b);
      const std::size_t start = written_.size();
      // buffer_copy does not grow its target, so the room is made first; start keeps what earlier
      // writes left.
      written_.resize(start + n);
      asio::buffer_copy(asio::buffer(written_.data() + start, n), b);
      auto ex = asio::get_associated_executor(handler, ex_);
      auto done = [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); };
      asio::post(ex, std::move(done));
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(init, token, buffers);
  }

  const std::string& written() const { return written_; }
  std::size_t reads() const { return reads_; }

 private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::string written_;
};

// Drives one coroutine to its end on the calling thread. run() returns once no work is left, so
// the future is ready by then, and get() rethrows whatever the coroutine threw.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // A context that ran out of work stays stopped, and run() would return at once. Tests that call
  // this twice on one context depend on the restart.
  io.restart();
  io.run();
  return future.get();
}

std::expected<std::string, IoError> read_scripted(std::string input, std::size_t chunk,
                                                  std::size_t* reads = nullptr) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor(), std::move(input), chunk);
  auto out = run_on(io, read_frame(stream));
  // Copied out before the stream goes away with this function; it is set for failed reads too.
  if (reads != nullptr) *reads = stream.reads();
  return out;
}

TEST(McpFrameTest, FramesAreReassembledFromReadsOfAnySize) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Three bytes split the length prefix, four match it exactly, and the last size puts no bound on
  // a read below the whole frame.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, body.size() + 4}) {
    std::size_t reads = 0;
    auto got = read_scripted(framed(body), chunk, &reads);
    ASSERT_TRUE(got) << chunk << ": " << got.error().message;
    EXPECT_EQ(*got, body) << chunk;
    // Only with one byte per read is the count independent of how much the reader asks for: 46
    // body bytes plus 4 make 50 reads.
    if (chunk == 1) {
      EXPECT_EQ(reads, body.size() + 4);
    }
  }
}

TEST(McpFrameTest, StreamsThatEndEarlyFailWithEndOfStream) {
  // 204 bytes in all, so the cut at 104 below leaves the full prefix and 100 of the 200 body
  // bytes.
  const std::string whole = framed(std::string(200, 'x'));
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"two of the four length bytes", whole.substr(0, 2)},
      {"three length bytes", whole.substr(0, 3)},
      {"half a body", whole.substr(0, 104)},
      {"all but the last byte", whole.substr(0, whole.size() - 1)},
  };
  for (const auto& c : cases) {
    auto got = read_scripted(c.input, 7);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof) << c.name;
  }
}

TEST(McpFrameTest, LengthIsCheckedBeforeAnyBodyByteIsRead) {
  // Over the limit: refused at once, although no body byte follows.
  std::size_t reads = 0;
  auto over = read_scripted(length_only(kMaxFrameBody + 1), 4096, &reads);
  ASSERT_FALSE(over);
  // Trying to read a body here would meet the end of the stream and give UnexpectedEof, so this
  // kind is what shows that the length alone was judged.
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().message, "frame too large (>10MB)");
  EXPECT_EQ(reads, 1U);

  // All four bytes are 0xFF. Taken as a signed number this would be -1 and pass for small; adding
  // the prefix's 4 in 32 bits would wrap to 3.
  auto huge = read_scripted(length_only(std::numeric_limits<std::uint32_t>::max()), 4096);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "frame too large (>10MB)");

  // A smaller limit of the caller's own says its size.
  asio::io_context io;
  // One byte over the limit of 64, with the whole body present, so the refusal cannot come from a
  // stream that ended.
  ScriptedStream stream(io.get_executor(), framed(std::string(65, 'x')), 4096);
  auto small = run_on(io, read_frame(stream, 64));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(small.error().message, "frame too large (>64 bytes)");
}

TEST(McpFrameTest, EmptyFrameIsAFrameButNotARequest) {
  auto got = read_scripted(framed(""), 16);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  auto request = parse_request(*got);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind, IoErrorKind::Other);
}

TEST(McpFrameTest, ProgressTellsAFrameBegunFromOneFinished) {
  asio::io_context io;
  // One whole frame, then half of the next length. The explicit size of 2 is needed: a string
  // built from the bare literal would stop at its first zero byte and be empty.
  ScriptedStream stream(io.get_executor(), framed("abc") + std::string("\x00\x00", 2), 2);
  FrameProgress progress;
  auto first = run_on(io, read_frame(stream, kMaxFrameBody, &progress));
  ASSERT_TRUE(first);
  EXPECT_FALSE(progress.in_frame.load());
  EXPECT_NE(progress.last_bytes_at.load(), 0);
  auto second = run_on(io, read_frame(stream, kMaxFrameBody, &progress));
  ASSERT_FALSE(second);
  // The second read took in two length bytes before the end came, yet the flag is down once it has
  // returned.
  EXPECT_FALSE(progress.in_frame.load());
}

TEST(McpFrameTest, WriteFrameWritesTheLengthThenTheBody) {
  asio::io_context io;
  ScriptedStream stream(io.get_executor(), "", 1);
  auto wrote = run_on(io, write_frame(stream, "hello"));
  ASSERT_TRUE(wrote);
  // The size of 9 keeps the leading zero bytes: 4 for the length, 5 for the text.
  EXPECT_EQ(stream.written(), std::string("\x00\x00\x00\x05hello", 9));
  auto empty = run_on(io, write_frame(stream, ""));
  ASSERT_TRUE(empty);
  // The stream keeps adding to what was written: 9 bytes from before and the 4 of a bare zero
  // length.
  EXPECT_EQ(stream.written().size(), 13U);
}

TEST(McpFrameTest, RequestsTheServerCanAndCannotRead) {
  struct Case {
    const char* body;
    bool readable;
    std::optional<std::uint64_t> id;
    bool has_params;
  };
  // Limits worth noting: an id may be absent, null or anything up to 2^64-1, but not a string,
  // negative or fractional. The version must be present, though "1.0" passes. An unknown member is
  // ignored while a repeated known one is refused, and null params count as none.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", true, 7, false},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","method":"x"})", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", true, 18446744073709551615ULL, false},
      {R"({"jsonrpc":"1.0","id":1,"method":"x","extra":[1,2]})", true, 1, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":null})", true, 1, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1}})", true, 1, true},
      {" \n\t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\r\n ", true, 1, false},
      {R"({"jsonrpc":"2.0","id":"1","method":"x"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":-1,"method":"x"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1})", false, std::nullopt, false},
      {R"({"id":1,"method":"x"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","method":"y"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x"} {})", false, std::nullopt, false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", false, std::nullopt, false},
      {"not json", false, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x")", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.body);
    // Must be an ASSERT: after a mismatch the lines below could read a value or an error that is
    // not there.
    ASSERT_EQ(request.has_value(), c.readable) << c.body;
    if (!request) {
      EXPECT_EQ(request.error().kind, IoErrorKind::Other) << c.body;
      EXPECT_FALSE(request.error().message.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(request->id, c.id) << c.body;
    EXPECT_EQ(request->params.has_value(), c.has_params) << c.body;
  }
}

TEST(McpFrameTest, ResponsesAreCompactInTheirMemberOrder) {
  struct Case {
    JsonRpcResponse response;
    const char* text;
  };
  Json nested = Json::object();
  // Inserted as zeta, alpha but expected as alpha, zeta: members inside a result come out sorted,
  // whereas the envelope keeps jsonrpc, id, then result or error. A missing id is written as null,
  // not left out.
  nested["zeta"] = 1;
  nested["alpha"] = Json::array({true, nullptr});
  const Case cases[] = {
      {JsonRpcResponse::success(7, Json::object()), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {JsonRpcResponse::success(18446744073709551615ULL, nested),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"alpha":[true,null],"zeta":1}})"},
      {JsonRpcResponse::success(std::nullopt, Json("x")), R"({"jsonrpc":"2.0","id":null,"result":"x"})"},
      {JsonRpcResponse::failure(3, kInvalidRequest, "Expected 'initialize' as first request"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Expected 'initialize' as first request"}})"},
      {JsonRpcResponse::failure(std::nullopt, kMethodNotFound, "Unknown method: ping"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Unknown method: ping"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_response(c.response), c.text);
}

// Over a real loopback connection: a peer writes raw bytes from its own
// thread while the reader awaits frames.
class McpFrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one. The connect can finish before accept is called,
    // since the listening socket queues it, so one thread does both.
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Call it at most once per test: assigning to a std::thread that is still joinable ends the
  // process. The thread owns its bytes, and a write error shows only through what the reader gets.
  void send_from_peer(std::string bytes, bool close_after) {
    peer = std::thread([this, bytes = std::move(bytes), close_after] {
      boost::system::error_code ec;
      asio::write(client, asio::buffer(bytes), ec);
      // Closes just the sending side: the reader gets the bytes already sent, then the end of the
      // stream.
      if (close_after) client.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void TearDown() override {
    // The thread uses client, and destroying a joinable std::thread ends the process, so it is
    // joined before the members go. This also runs after a failed ASSERT.
    if (peer.joinable()) peer.join();
  }

  // Declared first, so it is destroyed after the sockets that are built on it.
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};
  std::thread peer;
};

TEST_F(McpFrameSocketTest, ABodyOfExactlyTheLimitIsRead) {
  std::string body(kMaxFrameBody, 'a');
  body.front() = '"';
  body.back() = '"';
  // The small frame behind the big one shows that the reader takes exactly the body and leaves the
  // next bytes alone.
  send_from_peer(framed(body) + framed("{}"), false);
  auto big = run_on(io, read_frame(server));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->size(), kMaxFrameBody);
  EXPECT_EQ(*big, body);
  auto next = run_on(io, read_frame(server));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "{}");
}

TEST_F(McpFrameSocketTest, OversizeLengthIsRefusedWithoutWaitingForTheBody) {
  // The connection stays open, so a reader that waited for the body would hang here instead of
  // failing.
  send_from_peer(length_only(kMaxFrameBody + 1), false);
  auto got = run_on(io, read_frame(server));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "frame too large (>10MB)");
}

TEST_F(McpFrameSocketTest, PeerClosingInsideABodyIsEndOfStream) {
  // The cut leaves the prefix and 496 of the 1000 body bytes.
  send_from_peer(framed(std::string(1000, 'x')).substr(0, 500), true);
  auto got = run_on(io, read_request(server));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof);
}

TEST_F(McpFrameSocketTest, ResponseWrittenIsAFrameThePeerReads) {
  auto wrote = run_on(io, write_response(server, JsonRpcResponse::success(1, Json::object())));
  ASSERT_TRUE(wrote);
  // The prefix plus the 36 characters of the expected text; the read below blocks until exactly
  // that many have arrived.
  std::string got(4 + 36, '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, framed(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

}  // namespace
}  // namespace mirbex::team::mcp
