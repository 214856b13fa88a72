#include "mirbex/engine_mcp/stdio.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "incoming.hpp"
#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_mcp/framing.hpp"
#include "response_table.hpp"

namespace mirbex::engine_mcp {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

struct StdioTransport::State {
  State(const asio::any_io_executor& executor, common::ChildProcess process)
      : child(std::move(process)), write_lock(executor, 1), tasks(executor, "mcp-stdio") {}

  common::ChildProcess child;
  // Held while the child is ended: by the reader once the server's output
  // has ended, and by the transport's close and end, on any thread.
  std::mutex child_mutex;
  ResponseTable responses;
  // Held (one value in it) while one message is written, so that messages
  // never interleave on the pipe.
  asio::experimental::concurrent_channel<void(ErrorCode)> write_lock;
  // The reader and the answers to the server's requests.
  common::async::TaskGroup tasks;
  // The server's output ended or broke, or its input did (see ended()).
  std::atomic<bool> ended{false};
  // The last lines of its standard error, at most kStdioStderrTail bytes.
  std::mutex tail_mutex;
  std::string stderr_tail;
  common::async::Event stderr_ended;  // read to its end (or not piped)
};

namespace {

using StdioState = StdioTransport::State;

asio::awaitable<McpResult<void>> stdio_write(std::shared_ptr<StdioState> s, std::string text) {
  text.push_back('\n');
  co_await s->write_lock.async_send(ErrorCode(), asio::use_awaitable);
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
  if (ec) {
    if (ec != asio::error::operation_aborted) s->ended = true;
    co_return std::unexpected(McpError::transport("Write to stdin failed: " + ec.message()));
  }
  co_return McpResult<void>{};
}

asio::awaitable<void> stdio_answer(std::shared_ptr<StdioState> s, std::string reply) {
  (void)co_await stdio_write(std::move(s), std::move(reply));
}

// Answers a request of the server: "ping" with an empty result, anything
// else with "Method not found" (the client offers no methods). The answer is
// written by a task of its own, so that the reader goes on reading while the
// server's input is full.
void answer_server_request(const std::shared_ptr<StdioState>& s, const Json& request) {
  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":";
  common::json::write(reply, request.at("id"));
  if (request["method"] == "ping") {
    reply.append(",\"result\":{}}");
  } else {
    reply.append(",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  }
  s->tasks.spawn(stdio_answer(s, std::move(reply)), "mcp-stdio-answer");
}

void handle_line(const std::shared_ptr<StdioState>& s, const DelimitedSplitter::Piece& piece) {
  std::string_view line = piece.text;
  if (!piece.cut) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return;  // blank lines are skipped
    const auto last = line.find_last_not_of(" \t\r\n");
    line = line.substr(first, last + 1 - first);
  }
  IncomingMessage message = sort_incoming(line, piece.cut);
  if (message.kind == IncomingMessage::Kind::ServerRequest) {
    answer_server_request(s, message.request);
    return;
  }
  s->responses.take(std::move(message));
}

// Keeps one line of the server's standard error (without its line feed) and
// logs it unless blank.
void take_stderr_line(StdioState& s, std::string_view bytes, pid_t pid) {
  std::string line = common::text::utf8_lossy(bytes);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto trimmed = common::trim_white_space(line);
  if (!trimmed.empty()) logger()->info("mcp server stderr pid={} line={}", pid, trimmed);
  std::lock_guard lock(s.tail_mutex);
  s.stderr_tail.append(line).push_back('\n');
  if (s.stderr_tail.size() > kStdioStderrTail) {
    const auto kept = common::text::utf8_suffix(s.stderr_tail, kStdioStderrTail);
    s.stderr_tail.erase(0, s.stderr_tail.size() - kept.size());
  }
}

constexpr std::size_t kStderrDrainLimit = 64 * 1024;

// Reads the server's standard error until it ends. Of a line longer than
// the tail its start is kept.
asio::awaitable<void> read_stderr(std::shared_ptr<StdioState> s) {
  auto* pipe = s->child.stderr_pipe();
  const pid_t pid = s->child.pid();
  DelimitedSplitter lines("\n", kStdioStderrTail);
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    lines.feed(std::string_view(chunk.data(), n));
    while (auto line = lines.next()) take_stderr_line(*s, line->text, pid);
    if (ec == asio::error::operation_aborted) {
      // The transport went: what the pipe holds now is still taken, without
      // waiting, so that a server that wrote its last words and exited is
      // told by them (at most a pipe's worth).
      ErrorCode blocking;
      pipe->non_blocking(true, blocking);
      for (std::size_t taken = 0; !blocking && taken < kStderrDrainLimit;) {
        ErrorCode read;
        const std::size_t got = pipe->read_some(asio::buffer(chunk), read);
        if (read || got == 0) break;
        taken += got;
        lines.feed(std::string_view(chunk.data(), got));
        while (auto line = lines.next()) take_stderr_line(*s, line->text, pid);
      }
    }
    if (ec) break;  // its end, a failed read, or the transport closed
  }
  if (!lines.buffered().empty()) take_stderr_line(*s, lines.buffered(), pid);
  s->stderr_ended.set();
}

constexpr auto kStderrEndLimit = std::chrono::seconds(2);

std::string exit_text(const common::ChildExit& exit) {
  if (exit.exit_status) return "exit code " + std::to_string(*exit.exit_status);
  if (exit.signal) return "signal " + std::to_string(*exit.signal);
  return "exit status unknown";
}

// How long a server whose output ended is given to exit by itself before
// its job is ended, and how often it is looked at meanwhile: one that
// closes its output on its way out (a runtime closes its streams, then
// finishes) is told by its own exit, not by the kill.
constexpr auto kOwnExitLimit = std::chrono::seconds(2);
constexpr auto kOwnExitLook = std::chrono::milliseconds(10);

// Gives a server whose output or input ended a moment to exit by itself
// (looked at every kOwnExitLook, at most kOwnExitLimit), so that it is
// told by its own exit and not by the kill that follows.
asio::awaitable<void> give_own_exit_a_moment(std::shared_ptr<StdioState> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = std::chrono::milliseconds(0); waited < kOwnExitLimit; waited += kOwnExitLook) {
    {
      std::lock_guard lock(s->child_mutex);
      if (s->child.reaped() || s->child.has_exited()) co_return;
    }
    timer.expires_after(kOwnExitLook);
    auto [waited_ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited_ec) co_return;
  }
}

// Reads the server's output until it ends. The waiting requests are failed
// when the reader ends as a coroutine ends (its output's end, a read error,
// the transport closed or cancelled, a throw), never from the frame's
// destructor: a frame that is destroyed without being resumed goes with its
// context, whose waiters can no longer be woken. A reader that ends by
// itself (not cancelled by the transport's close or end) marks the
// transport ended before the requests learn it.
asio::awaitable<McpError> read_until_end(std::shared_ptr<StdioState> s) {
  auto* pipe = s->child.stdout_pipe();
  DelimitedSplitter lines("\n", kMcpMessageLimit);
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    lines.feed(std::string_view(chunk.data(), n));
    while (auto line = lines.next()) handle_line(s, *line);
    if (ec == asio::error::eof) {
      s->ended = true;
      // The server is done (it exited, or closed its output, which no
      // server lives on without): its job ends now, with what it started,
      // not when the transport goes, which may be long after; a server on
      // its way out is given a moment to exit by itself first, so that it
      // keeps its own exit (end_report).
      co_await give_own_exit_a_moment(s);
      std::lock_guard lock(s->child_mutex);
      s->child.kill_group();
      co_return McpError::transport("Child process stdout closed");
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        s->ended = true;
        co_return McpError::transport("Read from stdout failed: " + ec.message());
      }
      co_return McpError::transport("Transport closed");
    }
  }
}

asio::awaitable<void> stdio_reader(std::shared_ptr<StdioState> s) {
  // However the reader ends, no answer can come any more.
  McpError ended = McpError::transport("Transport closed");
  try {
    ended = co_await read_until_end(s);
  } catch (...) {
    s->responses.end(ended);
    throw;
  }
  s->responses.end(ended);
}

}  // namespace

StdioTransport::StdioTransport(const asio::any_io_executor& executor, common::ChildProcess child)
    : state_(std::make_shared<State>(executor, std::move(child))) {
  state_->tasks.spawn(stdio_reader(state_), "mcp-stdio-reader");
  if (state_->child.stderr_pipe() != nullptr) {
    state_->tasks.spawn(read_stderr(state_), "mcp-stdio-stderr");
  } else {
    state_->stderr_ended.set();
  }
}

asio::awaitable<std::optional<std::string>> StdioTransport::EndReport::text() const {
  if (!state_->ended) co_return std::nullopt;
  // Its input may have broken before it exited (a write refused as it
  // closed its streams on its way out): it is given the same moment as
  // when its output ends.
  co_await give_own_exit_a_moment(state_);
  {
    // (Ended by now, unless only its input broke: its end is how it went.)
    std::lock_guard lock(state_->child_mutex);
    state_->child.kill_group();
  }
  const common::ChildExit exit = co_await state_->child.end();
  // Its job is gone: what it wrote last is read soon (bounded, should a
  // stray process have kept the pipe).
  (void)co_await common::async::wait_within(state_->stderr_ended, kStderrEndLimit);
  std::string tail;
  {
    std::lock_guard lock(state_->tail_mutex);
    tail = state_->stderr_tail;
  }
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  if (tail.empty()) co_return exit_text(exit) + "; it wrote nothing to stderr";
  co_return exit_text(exit) + "; the end of its stderr: " + tail;
}

std::string ended_before_ready(std::string_view name, std::string_view report) {
  return "MCP server '" + std::string(name) + "' ended before it was ready (" + std::string(report) + ")";
}

StdioTransport::~StdioTransport() {
  // The reader sees the end of the output and fails whatever still waits.
  {
    std::lock_guard lock(state_->child_mutex);
    state_->child.kill_group();
  }
  state_->tasks.cancel_all();
}

pid_t StdioTransport::pid() const { return state_->child.pid(); }

bool StdioTransport::ended() const { return state_->ended; }

asio::awaitable<std::optional<std::string>> StdioTransport::end_text() const {
  co_return co_await end_report().text();
}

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
  {
    std::lock_guard lock(state_->child_mutex);
    state_->child.kill_group();
  }
  auto state = state_;
  // The process has exited (its end, bounded, runs off this loop).
  co_await state->child.ended();
  (void)co_await state->tasks.shutdown(kMcpCloseLimit);
  co_return McpResult<void>{};
}

}  // namespace mirbex::engine_mcp
