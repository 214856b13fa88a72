#include "mirbex/engine_mcp/stdio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "response_table.hpp"

namespace mirbex::engine_mcp {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

struct StdioTransport::State {
  State(const asio::any_io_executor& executor, common::ChildProcess process)
      : child(std::move(process)), write_lock(executor, 1) {}

  common::ChildProcess child;
  ResponseTable responses;
  // Held (one value in it) while one message is written, so that messages
  // never interleave on the pipe.
  asio::experimental::concurrent_channel<void(ErrorCode)> write_lock;
};

namespace {

using StdioState = StdioTransport::State;

asio::awaitable<McpResult<void>> stdio_write(std::shared_ptr<StdioState> s, std::string text) {
  text.push_back('\n');
  co_await s->write_lock.async_send(ErrorCode{}, asio::use_awaitable);
  struct Release {
    StdioState& s;
    ~Release() {
      s.write_lock.try_receive([](ErrorCode) {});
    }
  } release{*s};
  auto* pipe = s->child.stdin_pipe();
  if (pipe == nullptr)
    co_return std::unexpected(McpError::transport("Write to stdin failed: no standard input"));
  auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(McpError::transport("Write to stdin failed: " + ec.message()));
  co_return McpResult<void>{};
}

// Answers a request of the server: "ping" with an empty result, anything
// else with "Method not found" (the client offers no methods).
void answer_server_request(const std::shared_ptr<StdioState>& s, const asio::any_io_executor& executor,
                           const Json& request) {
  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":";
  common::json::write(reply, request.at("id"));
  if (request["method"] == "ping") {
    reply.append(",\"result\":{}}");
  } else {
    reply.append(",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  }
  asio::co_spawn(executor, stdio_write(s, std::move(reply)), asio::detached);
}

void handle_line(const std::shared_ptr<StdioState>& s, const asio::any_io_executor& executor,
                 std::string_view raw) {
  const auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return;  // blank lines are skipped
  const auto last = raw.find_last_not_of(" \t\r\n");
  const std::string_view line = raw.substr(first, last + 1 - first);
  if (!common::text::is_valid_utf8(line)) {
    s->responses.fail_waiting(
        McpError::transport("Read from stdout failed: stream did not contain valid UTF-8"));
    return;
  }
  auto parsed = common::json::parse(line);
  if (parsed.has_value() && parsed->is_object() && parsed->contains("method")) {
    if (parsed->contains("id") && !(*parsed)["id"].is_null()) answer_server_request(s, executor, *parsed);
    return;  // a notification of the server is no answer
  }
  auto response = parsed.has_value() ? read_response_value(*parsed) : std::unexpected(parsed.error());
  if (!response.has_value()) {
    s->responses.fail_waiting(McpError::transport("Failed to parse JSON-RPC response: " + response.error() +
                                                  " \u2014 raw: " + std::string(line)));
    return;
  }
  s->responses.deliver(std::move(*response));
}

asio::awaitable<void> stdio_reader(std::shared_ptr<StdioState> s) {
  const auto executor = co_await asio::this_coro::executor;
  auto* pipe = s->child.stdout_pipe();
  std::string pending;
  std::size_t searched = 0;  // bytes of `pending` known to hold no line feed
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', searched); nl != std::string::npos; nl = pending.find('\n', start)) {
      handle_line(s, executor, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    searched = pending.size();
    if (ec) {
      McpError error = ec == asio::error::eof
                           ? McpError::transport("Child process stdout closed")
                           : McpError::transport("Read from stdout failed: " + ec.message());
      s->responses.end(error);
      co_return;
    }
  }
}

}  // namespace

StdioTransport::StdioTransport(const asio::any_io_executor& executor, common::ChildProcess child)
    : state_(std::make_shared<State>(executor, std::move(child))) {
  asio::co_spawn(executor, stdio_reader(state_), asio::detached);
}

StdioTransport::~StdioTransport() {
  // The reader sees the end of the output and fails whatever still waits.
  state_->child.kill_group();
}

pid_t StdioTransport::pid() const { return state_->child.pid(); }

asio::awaitable<McpResult<JsonRpcResponse>> StdioTransport::request(JsonRpcRequest request) {
  if (!request.id.has_value()) co_return std::unexpected(McpError::transport("Request must have an id"));
  const std::uint64_t id = *request.id;
  auto slot = state_->responses.add(co_await asio::this_coro::executor, id);
  if (!slot.has_value()) co_return std::unexpected(slot.error());
  auto written = co_await stdio_write(state_, request.to_text());
  if (!written.has_value()) {
    state_->responses.remove(id, *slot);
    co_return std::unexpected(written.error());
  }
  co_return co_await state_->responses.wait(id, std::move(*slot));
}

asio::awaitable<McpResult<void>> StdioTransport::notify(JsonRpcRequest notification) {
  co_return co_await stdio_write(state_, notification.to_text());
}

asio::awaitable<McpResult<void>> StdioTransport::close() {
  state_->child.kill_group();
  co_return McpResult<void>{};
}

}  // namespace mirbex::engine_mcp
