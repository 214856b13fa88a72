/*
 * Joins two byte streams with a pair of coroutines, one for each direction. run_mcp_bridge reads
 * the environment and hands it to bridge_stdio, which connects the socket, opens both descriptors
 * and only then starts the two directions against each other. Both write their result into one
 * shared BridgeRun, and the first one recorded decides the exit status. Expected failures travel
 * as CliBoundaryError values; an exception in either direction becomes a single general failure.
 */
#include "commands/cmd_mcp_bridge.hpp"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "commands/mcp_stdio_server.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_mcp/framing.hpp"
#include "mirbex/team/mcp/frame.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace mirbex::app {

namespace {

constexpr const char* kBridgeSubcommand = "mcp-bridge";
using BridgeDescriptor = asio::posix::stream_descriptor;
using BridgeResult = std::expected<void, CliBoundaryError>;

CliBoundaryError bridge_failure(CliBoundaryCode code, std::string message) {
  return CliBoundaryError(code, kBridgeSubcommand, std::move(message));
}

// What the first of the two directions to end came to.
struct BridgeRun {
  // Empty until a direction reports; if it is still empty after the race, bridge_stdio returns
  // McpTaskJoinPanic.
  std::optional<BridgeResult> first;
  void finish(BridgeResult result) {
    // A later result is dropped. If standard input ends cleanly and the socket read then fails
    // during teardown, the outcome stays a success.
    if (!first) first = std::move(result);
  }
};

// The compact text of one input line to send on, or the failure it is.
std::expected<std::string, CliBoundaryError> bridge_message(std::string_view line, const BridgeEnv& env) {
  auto parsed = common::json::parse(line);
  if (!parsed) {
    return std::unexpected(
        bridge_failure(CliBoundaryCode::McpStdinJsonInvalid, "stdin MCP frame body is not valid JSON"));
  }
  Json& message = *parsed;
  // Other valid JSON, such as an array, is forwarded without the token, even if it holds an
  // "initialize" inside.
  if (message.is_object()) {
    const auto method = message.find("method");
    // The type test has to come before get_ref, which throws on a value that is not a string, and
    // this code lies outside the try below.
    if (method != message.end() && method->is_string() &&
        method->get_ref<const std::string&>() == "initialize")
      inject_auth(message, env.token, env.slot_id);
  }
  // An exception leaving here would end the calling coroutine before it reaches finish, and the
  // specific error code would be lost.
  try {
    return common::json::to_text(message);
  } catch (const std::exception&) {
    return std::unexpected(
        bridge_failure(CliBoundaryCode::McpJsonSerializeFailed, "failed to serialize MCP JSON frame"));
  }
}

asio::awaitable<void> forward_stdin_to_tcp(std::shared_ptr<BridgeRun> run,
                                           std::shared_ptr<BridgeDescriptor> input,
                                           std::shared_ptr<tcp::socket> socket,
                                           std::shared_ptr<const BridgeEnv> env) {
  // One byte over the limit is kept, so that a line of exactly the limit
  // may still end with a carriage return.
  engine_mcp::DelimitedSplitter lines("\n", team::mcp::kMaxFrameBody + 1);
  // Bounds one read, not one line: the splitter joins a longer line from several reads.
  std::string buffer(64 * 1024, '\0');
  std::optional<engine_mcp::DelimitedSplitter::Piece> piece;
  BridgeResult result;
  bool ended = false;
  while (!ended && result) {
    boost::system::error_code ec;
    std::size_t n = 0;
    n = co_await input->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    lines.feed(std::string_view(buffer.data(), n));
    if (ec == asio::error::eof) {
      // No break here: the lines already received are still handled below, and then the unfinished
      // rest is checked.
      ended = true;
    } else if (ec) {
      result = std::unexpected(
          bridge_failure(CliBoundaryCode::McpStdinReadFailed, "failed to read MCP stdio frame from stdin"));
      break;
    }
    // One read can complete several lines or none, so all complete ones are drained before the
    // next read.
    for (;;) {
      piece = lines.next();
      if (!piece) break;
      // Stripped before the size test: a body of exactly kMaxFrameBody bytes plus a carriage
      // return passes, while the same length plus any other byte is refused.
      if (piece->text.ends_with('\r')) piece->text.pop_back();
      if (piece->cut || piece->text.size() > team::mcp::kMaxFrameBody) {
        result = std::unexpected(
            bridge_failure(CliBoundaryCode::McpFrameTooLarge, "MCP stdio frame exceeds configured size limit")
                .with_field("limitBytes", std::to_string(team::mcp::kMaxFrameBody)));
        // Leaves only the inner loop; the failure now in result is what stops the outer one.
        break;
      }
      // An empty line would not parse as JSON and would end the bridge.
      if (common::is_blank(piece->text)) continue;
      auto text = bridge_message(piece->text, *env);
      if (!text) {
        result = std::unexpected(std::move(text.error()));
        break;
      }
      std::expected<void, team::mcp::IoError> written;
      // Awaited before the next line is taken, so frames keep their order and a slow endpoint
      // holds back further reading of standard input.
      written = co_await team::mcp::write_frame(*socket, *text);
      if (!written) {
        result = std::unexpected(
            bridge_failure(CliBoundaryCode::McpTcpWriteFailed, "failed to write MCP frame to TCP listener"));
        break;
      }
    }
    // Input that ends inside a line lost the rest of that message.
    if (ended && result && !common::is_blank(lines.buffered())) {
      // Even a complete {"id":1} counts as cut off when its newline is missing; trailing white
      // space alone does not.
      result = std::unexpected(
          bridge_failure(CliBoundaryCode::McpStdinReadFailed, "failed to read MCP stdio frame from stdin"));
    }
  }
  run->finish(std::move(result));
}

asio::awaitable<void> forward_tcp_to_stdout(std::shared_ptr<BridgeRun> run,
                                            std::shared_ptr<tcp::socket> socket,
                                            std::shared_ptr<BridgeDescriptor> output) {
  BridgeResult result;
  std::expected<std::string, team::mcp::IoError> body;
  for (;;) {
    body = co_await team::mcp::read_frame(*socket);
    if (!body) {
      // The endpoint closing the connection, between frames or inside one,
      // is the end of the relay.
      if (body.error().kind != team::mcp::IoErrorKind::UnexpectedEof) {
        result = std::unexpected(
            bridge_failure(CliBoundaryCode::McpTcpReadFailed, "failed to read MCP frame from TCP listener"));
      }
      break;
    }
    static constexpr char kLineEnd = '\n';
    // The buffers hold only pointers, so the body and the newline must stay alive until the write
    // completes. Writing them together ends the line without copying the body.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(*body), asio::buffer(&kLineEnd, 1)};
    boost::system::error_code ec;
    co_await asio::async_write(*output, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = std::unexpected(
          bridge_failure(CliBoundaryCode::McpStdoutWriteFailed, "failed to write MCP stdio frame to stdout"));
      break;
    }
  }
  run->finish(std::move(result));
}

}  // namespace

// Values the client already sent under these two keys are replaced. {"method":"initialize"} gains
// a "params" object holding both.
void inject_auth(Json& message, std::string_view token, std::string_view slot_id) {
  if (!message.is_object()) return;
  auto params = message.find("params");
  // emplace returns the new entry's iterator, which must replace end() before params is
  // dereferenced.
  if (params == message.end()) params = message.emplace("params", Json::object()).first;
  if (!params->is_object()) return;
  (*params)["auth_token"] = token;
  (*params)["slot_id"] = slot_id;
}

asio::awaitable<std::expected<int, CliBoundaryError>> bridge_stdio(BridgeEnv env, BridgeStdio stdio) {
  std::expected<int, CliBoundaryError> outcome = 0;
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), env.port);
  boost::system::error_code ec;
  // Connecting comes first, so an unreachable port is reported even when standard input is a
  // terminal.
  co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  auto input = std::make_shared<BridgeDescriptor>(executor);
  auto output = std::make_shared<BridgeDescriptor>(executor);
  if (ec) {
    outcome = std::unexpected(
        bridge_failure(CliBoundaryCode::McpTcpConnectFailed, "failed to connect to local MCP TCP listener")
            .with_field("host", "127.0.0.1")
            .with_field("port", std::to_string(env.port)));
  } else if (::isatty(stdio.input_fd) == 1) {
    outcome = std::unexpected(
        bridge_failure(CliBoundaryCode::McpStdinTty, "stdin must be provided by an MCP-capable agent CLI"));
  } else if (!open_stdio_descriptor(*input, stdio.input_fd)) {
    outcome = std::unexpected(
        bridge_failure(CliBoundaryCode::McpStdinReadFailed, "failed to read MCP stdio frame from stdin"));
  } else if (!open_stdio_descriptor(*output, stdio.output_fd)) {
    outcome = std::unexpected(
        bridge_failure(CliBoundaryCode::McpStdoutWriteFailed, "failed to write MCP stdio frame to stdout"));
  } else {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto run = std::make_shared<BridgeRun>();
    // Moves env away, so nothing below may read it; the port was used above.
    auto shared_env = std::make_shared<const BridgeEnv>(std::move(env));
    // Calling the coroutine does not run it yet. Its shared pointers are held by value, so the
    // socket and descriptors live as long as either direction does.
    auto upstream = forward_stdin_to_tcp(run, input, socket, shared_env);
    auto downstream = forward_tcp_to_stdout(run, socket, output);
    try {
      (void)co_await common::async::first_to_end(std::move(upstream), std::move(downstream));
    } catch (const std::exception&) {
      // Drops a result recorded before the exception, so the failure is reported even if one
      // direction had ended well.
      run->first.reset();
    }
    if (!run->first) {
      outcome =
          std::unexpected(bridge_failure(CliBoundaryCode::McpTaskJoinPanic, "MCP bridge worker task failed"));
    } else if (!*run->first) {
      outcome = std::unexpected(std::move(run->first->error()));
    }
  }
  // Reached after a failed connect too; the error it stores in ec is not read again.
  socket->close(ec);
  co_return outcome;
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_bridge() {
  // A message's buffers (up to 10 MiB each) go back to the system when it has
  // been relayed, instead of staying in the heap of whichever thread freed
  // them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::expected<int, CliBoundaryError> outcome = 0;
  auto env = BridgeEnv::from_env(kBridgeSubcommand);
  if (!env) {
    outcome = std::unexpected(std::move(env.error()));
  } else {
    const BridgeStdio stdio;
    auto bridging = bridge_stdio(std::move(*env), stdio);
    outcome = co_await std::move(bridging);
  }
  co_return outcome;
}

}  // namespace mirbex::app
