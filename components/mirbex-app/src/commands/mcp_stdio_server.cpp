#include "commands/mcp_stdio_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_info.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_mcp/framing.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using Piece = engine_mcp::DelimitedSplitter::Piece;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The protocol versions answered as asked; any other is answered with the
// newest of those the tools need no more than.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

struct StdioSession {
  StdioSession(const asio::any_io_executor& executor, StdioToolRouter r, StdioToolCall c)
      : output(executor), calls(executor, "mcp-stdio-calls"), router(r), call(std::move(c)) {}

  Descriptor output;
  common::async::Mutex write_lock;  // one message on the output at a time
  std::atomic<bool> output_failed{false};
  common::async::Notify output_gone;
  common::async::TaskGroup calls;
  StdioToolRouter router;
  StdioToolCall call;
  std::mutex running_lock;
  std::map<std::string, common::async::TaskHandle, std::less<>> running;  // by the id's JSON text
  std::atomic<std::size_t> in_flight{0};
  common::async::Notify call_ended;
};

// Holds one place among the calls in flight for the life of a call's frame.
struct CallPlace {
  explicit CallPlace(std::shared_ptr<StdioSession> s) : session(std::move(s)) {
    session->in_flight.fetch_add(1);
  }
  CallPlace(const CallPlace&) = delete;
  CallPlace& operator=(const CallPlace&) = delete;
  ~CallPlace() {
    session->in_flight.fetch_sub(1);
    session->call_ended.notify_one();
  }
  std::shared_ptr<StdioSession> session;
};

std::string line_of(const Json& message) {
  std::string text = common::json::to_text(message);
  text += '\n';
  return text;
}

std::string answer_text(const Json& id, Json result) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return line_of(message);
}

std::string refusal_text(const Json& id, int code, std::string_view text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = text;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = std::move(error);
  return line_of(message);
}

Json initialize_result(const Json& params) {
  std::string_view chosen = kDefaultProtocolVersion;
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), text) != kProtocolVersions.end())
        chosen = text;
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = chosen;
  result["capabilities"] = Json::object();
  result["capabilities"]["tools"] = Json::object();
  result["serverInfo"] = Json::object();
  result["serverInfo"]["name"] = "mirbex-core";
  result["serverInfo"]["version"] = version();
  return result;
}

}  // namespace

namespace {

asio::awaitable<void> write_message(std::shared_ptr<StdioSession> session, std::string text) {
  common::async::Mutex::Guard guard;
  guard = co_await session->write_lock.lock();
  if (session->output_failed.load()) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(session->output, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    session->output_failed.store(true);
    session->output_gone.notify_one();
  }
}

void forget_call(StdioSession& session, const std::string& key) {
  std::lock_guard lock(session.running_lock);
  session.running.erase(key);
}

// `place` is held by the call's frame, whether it runs or is dropped unrun.
asio::awaitable<void> run_call(std::shared_ptr<StdioSession> session, Json id, std::string key,
                               std::string tool, Json arguments, std::shared_ptr<const CallPlace> /*place*/) {
  auto calling = session->call(std::move(tool), std::move(arguments));
  Json result;
  result = co_await std::move(calling);
  forget_call(*session, key);
  // A call stopped by the client, or by the end of serving, is not answered.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  std::string text = answer_text(id, std::move(result));
  co_await write_message(session, std::move(text));
}

// Starts a call; the answer is written by the call's task.
void start_call(const std::shared_ptr<StdioSession>& session, const Json& id, std::string tool,
                Json arguments) {
  std::string key = common::json::to_text(id);
  auto place = std::make_shared<const CallPlace>(session);
  auto handle = session->calls.spawn(
      run_call(session, id, key, std::move(tool), std::move(arguments), std::move(place)), "mcp-stdio-call");
  std::lock_guard lock(session->running_lock);
  std::erase_if(session->running, [](const auto& entry) { return entry.second.done(); });
  if (!handle.done()) session->running.insert_or_assign(std::move(key), std::move(handle));
}

void cancel_call(StdioSession& session, const Json& params) {
  if (!params.is_object()) return;
  const auto id = params.find("requestId");
  if (id == params.end()) return;
  std::lock_guard lock(session.running_lock);
  const auto found = session.running.find(common::json::to_text(*id));
  if (found == session.running.end()) return;
  found->second.cancel();
  session.running.erase(found);
}

// The answer of a tools/call that is refused at once; none when the call
// was started.
std::optional<std::string> tools_call(const std::shared_ptr<StdioSession>& session, const Json& id,
                                      const Json& params) {
  if (!params.is_object()) return refusal_text(id, kInvalidParams, "Invalid params: missing tool name");
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return refusal_text(id, kInvalidParams, "Invalid params: missing tool name");
  const auto& tool_name = name->get_ref<const std::string&>();
  const auto tools = session->router();
  const auto tool =
      std::find_if(tools.begin(), tools.end(), [&](const StdioTool& t) { return t.name == tool_name; });
  if (tool == tools.end()) return refusal_text(id, kInvalidParams, "Unknown tool: " + tool_name);
  static const Json kNoArguments = Json::object();
  const Json* given = &kNoArguments;
  const auto arguments = params.find("arguments");
  if (arguments != params.end() && !arguments->is_null()) given = &*arguments;
  if (!given->is_object())
    return refusal_text(id, kInvalidParams, "Invalid params: arguments must be an object");
  auto forwarded = tool->arguments(*given);
  if (!forwarded) return refusal_text(id, kInvalidParams, forwarded.error());
  start_call(session, id, tool_name, std::move(*forwarded));
  return std::nullopt;
}

// What one line asks for: the answer to write at once, if any.
std::optional<std::string> answer_line(const std::shared_ptr<StdioSession>& session, const Piece& piece) {
  if (piece.cut) return refusal_text(nullptr, kInvalidRequest, "Invalid Request: message too large");
  std::string_view text = piece.text;
  if (common::is_blank(text)) return std::nullopt;
  auto parsed = common::json::parse(text);
  if (!parsed) return refusal_text(nullptr, kParseError, "Parse error");
  const Json& message = *parsed;
  if (!message.is_object()) return refusal_text(nullptr, kInvalidRequest, "Invalid Request");
  const auto id_at = message.find("id");
  const bool has_id = id_at != message.end() && !id_at->is_null();
  if (has_id && !id_at->is_string() && !id_at->is_number())
    return refusal_text(nullptr, kInvalidRequest, "Invalid Request");
  const Json id = has_id ? *id_at : Json(nullptr);
  const auto method_at = message.find("method");
  if (method_at == message.end()) {
    // An answer from the client: this server sends it no request.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return refusal_text(id, kInvalidRequest, "Invalid Request");
  }
  if (!method_at->is_string()) return refusal_text(id, kInvalidRequest, "Invalid Request");
  const auto& method = method_at->get_ref<const std::string&>();
  static const Json kNoParams = Json::object();
  const auto params_at = message.find("params");
  const Json& params = params_at == message.end() ? kNoParams : *params_at;
  if (!has_id) {
    if (method == "notifications/cancelled") cancel_call(*session, params);
    return std::nullopt;
  }
  if (method == "initialize") return answer_text(id, initialize_result(params));
  if (method == "ping") return answer_text(id, Json::object());
  if (method == "tools/list") return answer_text(id, tools_list_result(session->router));
  if (method == "tools/call") return tools_call(session, id, params);
  return refusal_text(id, kMethodNotFound, "Method not found");
}

asio::awaitable<void> wait_call_end(std::shared_ptr<StdioSession> session) {
  co_await session->call_ended.notified();
}

// Ends when the writer of the input has gone (a pipe's hang-up); waits on
// otherwise, until cancelled.
asio::awaitable<void> wait_hang_up(std::shared_ptr<Descriptor> input, bool* hung_up) {
  boost::system::error_code ec;
  co_await input->async_wait(Descriptor::wait_error, asio::redirect_error(asio::use_awaitable, ec));
  pollfd probe{input->native_handle(), POLLIN, 0};
  if (!ec && ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR)) != 0) {
    *hung_up = true;
    co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> read_messages(std::shared_ptr<StdioSession> session, std::shared_ptr<Descriptor> input,
                                    std::size_t line_limit) {
  engine_mcp::DelimitedSplitter lines("\n", line_limit);
  std::string buffer(64 * 1024, '\0');
  std::optional<Piece> piece;
  std::optional<std::string> reply;
  bool ended = false;
  while (!ended) {
    boost::system::error_code ec;
    std::size_t n = 0;
    n = co_await input->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    lines.feed(std::string_view(buffer.data(), n));
    if (ec) {
      // The last message may come without its line end.
      if (!lines.buffered().empty()) lines.feed("\n");
      ended = true;
    }
    for (;;) {
      piece = lines.next();
      if (!piece) break;
      if (piece->text.ends_with('\r')) piece->text.pop_back();
      reply = answer_line(session, *piece);
      if (reply) co_await write_message(session, std::move(*reply));
      if (session->output_failed.load()) co_return;
      // Reading waits while the most calls run, or until the other side
      // closes the input.
      while (session->in_flight.load() >= kStdioCallLimit) {
        bool hung_up = false;
        auto ending = wait_call_end(session);
        auto hanging = wait_hang_up(input, &hung_up);
        (void)co_await common::async::first_to_end(std::move(ending), std::move(hanging));
        if (hung_up) co_return;
      }
    }
  }
}

asio::awaitable<void> wait_output_failure(std::shared_ptr<StdioSession> session) {
  while (!session->output_failed.load()) co_await session->output_gone.notified();
}

}  // namespace

bool open_stdio_descriptor(Descriptor& descriptor, int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return false;
  boost::system::error_code ec;
  descriptor.assign(own, ec);
  if (ec) ::close(own);
  return !ec;
}

asio::awaitable<std::expected<void, CliBoundaryError>> serve_mcp_stdio(std::string subcommand,
                                                                       StdioToolRouter router,
                                                                       StdioToolCall call,
                                                                       StdioServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  std::expected<void, CliBoundaryError> outcome;
  auto session = std::make_shared<StdioSession>(executor, router, std::move(call));
  auto input = std::make_shared<Descriptor>(executor);
  bool failed = false;
  if (!open_stdio_descriptor(*input, options.input_fd) ||
      !open_stdio_descriptor(session->output, options.output_fd)) {
    outcome = std::unexpected(CliBoundaryError(CliBoundaryCode::McpStdioServeFailed, subcommand,
                                               "failed to start MCP stdio server"));
  } else {
    try {
      auto reading = read_messages(session, input, options.line_limit);
      auto failing = wait_output_failure(session);
      (void)co_await common::async::first_to_end(std::move(reading), std::move(failing));
    } catch (const std::exception&) {
      failed = true;
    }
  }
  // Serving ends at once: what still runs is cancelled, its connections
  // closed.
  const auto limit = std::chrono::seconds(2);
  co_await session->calls.shutdown(limit);
  if (failed) {
    outcome = std::unexpected(CliBoundaryError(CliBoundaryCode::McpSessionEndedWithError, subcommand,
                                               "MCP stdio session ended with an error"));
  }
  co_return outcome;
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_stdio_tool_server(std::string subcommand,
                                                                            StdioToolRouter router,
                                                                            StdioToolCall call) {
  const StdioServeOptions options;
  auto serving = serve_mcp_stdio(std::move(subcommand), router, std::move(call), options);
  std::expected<void, CliBoundaryError> served;
  served = co_await std::move(serving);
  std::expected<int, CliBoundaryError> outcome = 0;
  if (!served) outcome = std::unexpected(std::move(served.error()));
  co_return outcome;
}

}  // namespace mirbex::app
