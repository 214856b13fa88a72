/*
 * Tests an MCP server by opening it, running a short exchange of initialize and tools/list, and
 * giving the outcome as one result. A stdio server is spawned, after its command has been resolved
 * if it is a Node tool; a remote one is reached over HTTP or SSE through a TracingPort. The port
 * and the exchange share one HttpTrace, from which a failure learns the status that the
 * transport's error text does not give apart. The time limit covers the exchange and the opening
 * of an SSE stream, and an open transport is closed afterwards, also when the limit has passed.
 */
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/api_types/runtime.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/engine_mcp/http_transports.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/stdio.hpp"
#include "mirbex/mcp/connection_test.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::connection_test {

using api_types::mcp::McpConnectionTestErrorCode;
using engine_mcp::McpError;
using engine_mcp::McpHttpPort;
using engine_mcp::McpHttpRequest;
using engine_mcp::McpHttpResponse;
using engine_mcp::McpTransport;

namespace {

// What the HTTP requests of one test met that the engine's client reports
// only as text: a request that got no response, or a status that is no
// success, with the challenge header of a 401.
struct HttpTrace {
  std::optional<std::string> send_error;
  std::optional<int> status;
  std::string reason;
  std::optional<std::string> www_authenticate;

  void clear() { *this = {}; }
};

// Hands requests and replies through unchanged and notes failures in the shared trace on the way.
// A later failure overwrites an earlier one and a success erases nothing, so run_exchange has to
// clear the trace before each request it wants to judge.
class TracingPort final : public McpHttpPort {
 public:
  TracingPort(std::shared_ptr<McpHttpPort> inner, std::shared_ptr<HttpTrace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}

  asio::awaitable<std::expected<std::unique_ptr<McpHttpResponse>, std::string>> send(
      McpHttpRequest request) override {
    std::expected<std::unique_ptr<McpHttpResponse>, std::string> sent =
        std::unexpected(std::string("not sent"));
    // Which request met a status is told in the log: the reply's shape holds
    // only the status.
    const std::string method = request.method;
    const std::string origin = common::url_for_log(request.url);
    // Without an inner port the request fails like one that could not be sent, and is traced in
    // the same way.
    if (!inner_) {
      sent = std::unexpected(std::string("no HTTP client"));
    } else {
      sent = co_await inner_->send(std::move(request));
    }
    if (!sent) {
      trace_->send_error = sent.error();
    } else if ((*sent)->status() < 200 || (*sent)->status() > 299) {
      trace_->status = (*sent)->status();
      trace_->reason = (*sent)->reason();
      trace_->www_authenticate = (*sent)->header("www-authenticate");
      test_logger()->info(
          "a connection test request was answered with an error status method={} url={} status={}", method,
          origin, *trace_->status);
    }
    co_return sent;
  }

 private:
  std::shared_ptr<McpHttpPort> inner_;
  std::shared_ptr<HttpTrace> trace_;
};

enum class Wire { Stdio, Sse, Http };

std::string_view wire_name(Wire wire) {
  switch (wire) {
    case Wire::Stdio:
      return "stdio";
    case Wire::Sse:
      return "sse";
    case Wire::Http:
      return "http";
  }
  return "http";
}

McpConnectionTestResult protocol_failure(Wire wire, std::string error,
                                         std::optional<std::string_view> stage) {
  Json details{{"transport", wire_name(wire)}};
  if (stage && wire != Wire::Http) details["stage"] = *stage;
  return failure_result(std::move(error), McpConnectionTestErrorCode::ProtocolError, std::move(details));
}

McpConnectionTestResult http_status_failure(const HttpTrace& trace) {
  // The caller must have seen that status is set. A 401 becomes a demand for sign-in rather than
  // an error; a 503 with the reason "Service Unavailable" gives "HTTP 503 Service Unavailable from
  // server".
  if (*trace.status == 401) return auth_result(trace.www_authenticate);
  std::string reason = trace.reason.empty() ? "<unknown status code>" : trace.reason;
  return failure_result("HTTP " + std::to_string(*trace.status) + " " + reason + " from server",
                        McpConnectionTestErrorCode::HttpError, Json{{"status", *trace.status}});
}

McpConnectionTestResult connection_failure(Wire wire, const std::string& text) {
  return failure_result("Connection failed: " + text, McpConnectionTestErrorCode::ConnectionFailed,
                        Json{{"transport", wire_name(wire)}});
}

// A failed request of the exchange as a result. `method` names the request
// ("initialize", "tools/list").
McpConnectionTestResult request_failure(Wire wire, std::string_view method, const McpError& error,
                                        const HttpTrace* trace) {
  // The order decides which cause is told. A JSON-RPC error is the server's own answer and comes
  // first, then what the trace has noted, and last the bare error text. When initialize cannot be
  // sent, SSE gives "Failed to send initialize: ..." with the stage initialize_send, while HTTP
  // gives a connection failure without a stage.
  if (error.kind == McpError::Kind::JsonRpc) return rpc_error_result(method, error.code, error.message);
  const std::string stage_name = method == "initialize" ? "initialize" : "tools_list";
  if (trace != nullptr && trace->status) return http_status_failure(*trace);
  if (trace != nullptr && trace->send_error) {
    if (wire == Wire::Http) return connection_failure(wire, *trace->send_error);
    return protocol_failure(wire, "Failed to send " + std::string(method) + ": " + *trace->send_error,
                            stage_name + "_send");
  }
  // A failed write is known only by how its text begins. Should the engine word it differently,
  // the failure would be told as one of the response stage.
  if (wire == Wire::Stdio && error.message.starts_with("Write to stdin failed")) {
    return protocol_failure(wire, "Failed to send " + std::string(method) + ": " + error.message,
                            stage_name + "_send");
  }
  return protocol_failure(wire, std::string(method) + " response: " + error.message,
                          stage_name + "_response");
}

// How a stdio server that ended is told: by how it ended and what it last
// wrote, as the engine tells it ("MCP server '<name>' ended before it was
// ready (exit code 3; the end of its stderr: ...)"); another failure, or
// one of a server still running, as it is.
struct StdioEnd {
  engine_mcp::StdioTransport::EndReport report;
  std::string name;
};

asio::awaitable<McpError> told_by_its_end(std::optional<StdioEnd> end, McpError error) {
  // A JSON-RPC error shows that the server did answer, so how it ended has nothing to add. The
  // report is asked only for other errors, and its text then replaces the original message.
  if (!end || error.kind == McpError::Kind::JsonRpc) co_return error;
  std::optional<std::string> ended;
  ended = co_await end->report.text();
  if (!ended) co_return error;
  co_return McpError::transport(engine_mcp::ended_before_ready(end->name, *ended));
}

// initialize, notifications/initialized, tools/list over an open transport.
asio::awaitable<McpConnectionTestResult> run_exchange(McpTransport& transport, Wire wire,
                                                      std::shared_ptr<HttpTrace> trace,
                                                      std::optional<StdioEnd> end = std::nullopt) {
  McpConnectionTestResult out;
  engine_mcp::McpResult<engine_mcp::JsonRpcResponse> answer =
      std::unexpected(McpError::transport("no answer"));
  trace->clear();
  auto initialize = protocol::build_initialize_request(1);
  answer = co_await transport.request(std::move(initialize));
  if (!answer) {
    const McpError error = co_await told_by_its_end(end, answer.error());
    // No HTTP request fills the trace of a stdio test, so nullptr is passed and the failure is
    // judged by its message alone.
    co_return request_failure(wire, "initialize", error, wire == Wire::Stdio ? nullptr : trace.get());
  }

  auto initialized = protocol::build_initialized_notification();
  engine_mcp::McpResult<void> notified;
  notified = co_await transport.notify(std::move(initialized));
  // Over stdio a notification that cannot be written ends the test. Over HTTP and SSE the failure
  // is passed over, and the answer to tools/list decides.
  if (!notified && wire == Wire::Stdio) {
    const McpError error = co_await told_by_its_end(end, notified.error());
    co_return protocol_failure(wire, "Failed to send initialized: " + error.message, "initialized_send");
  }

  // Clearing once more keeps a status or send error that the notification met from being told as
  // the failure of tools/list.
  trace->clear();
  auto tools = protocol::build_tools_list_request();
  answer = co_await transport.request(std::move(tools));
  if (!answer) {
    const McpError error = co_await told_by_its_end(end, answer.error());
    co_return request_failure(wire, "tools/list", error, wire == Wire::Stdio ? nullptr : trace.get());
  }
  out = success_result(answer->result);
  co_return out;
}

// `work` under the test's limit: its result, or timeout_result once the limit
// passes (the work is then cancelled and waited for). A cancelled caller is
// no time-out: it ends as cancelled.
asio::awaitable<McpConnectionTestResult> or_timeout_result(std::chrono::milliseconds limit,
                                                           asio::awaitable<McpConnectionTestResult> work) {
  std::optional<McpConnectionTestResult> result;
  // An asio awaitable does not run until it is awaited, so none of the work has been done before
  // this call. The text gives whole seconds, cut off rather than rounded: a limit of 2500 ms is
  // told as 2s.
  result = co_await common::async::result_within(nullptr, limit, std::move(work));
  if (result) co_return std::move(*result);
  co_return timeout_result(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

asio::awaitable<McpConnectionTestResult> open_and_exchange(
    std::shared_ptr<std::unique_ptr<McpTransport>> holder, std::shared_ptr<McpHttpPort> port, Wire wire,
    std::string url, engine_mcp::HttpHeaderLines headers, std::shared_ptr<HttpTrace> trace) {
  // holder is shared with test_remote, which can thus still close the transport after the limit
  // has cut this coroutine short. A transport kept in a local variable would be out of its reach.
  if (wire == Wire::Http) {
    *holder = std::make_unique<engine_mcp::StreamableHttpTransport>(port, std::move(url), std::move(headers));
  } else {
    engine_mcp::McpResult<std::unique_ptr<engine_mcp::SseTransport>> opened =
        std::unexpected(McpError::transport("not opened"));
    opened = co_await engine_mcp::SseTransport::open(port, std::move(url), std::move(headers));
    if (!opened) {
      // Opening the stream already sends through the port, so the trace is read here, before
      // run_exchange would clear it. A status tells more than a send error, and with neither the
      // failure is one of the "endpoint" stage.
      if (trace->status) co_return http_status_failure(*trace);
      if (trace->send_error) co_return connection_failure(wire, *trace->send_error);
      co_return protocol_failure(wire, opened.error().message, "endpoint");
    }
    *holder = std::move(*opened);
  }
  co_return co_await run_exchange(**holder, wire, trace);
}

}  // namespace

runtime::node_runtime::NodeRuntimeProgressReporter McpConnectionTestService::runtime_reporter(
    std::string scope) const {
  // The callback holds its own copies of the bus and the scope and does not refer to the service.
  // Without a bus, progress is dropped.
  auto bus = event_bus_;
  return [bus, scope = std::move(scope)](runtime::node_runtime::NodeRuntimeProgress progress) {
    if (!bus) return;
    api_types::runtime::RuntimeStatusPayload payload;
    payload.resource = api_types::runtime::RuntimeResourceKind::Node;
    payload.scope = {api_types::runtime::RuntimeStatusScopeKind::Mcp, scope};
    payload.phase = progress.phase;
    payload.failure_kind = progress.failure_kind;
    payload.message = std::move(progress.message);
    payload.status_code = progress.status_code;
    bus->broadcast(
        api_types::WebSocketMessage::make("runtime.statusChanged", common::record::write_json(payload)));
  };
}

asio::awaitable<McpConnectionTestResult> McpConnectionTestService::test_stdio(
    std::string name, McpStdio transport, std::optional<std::string> scope) const {
  namespace node = runtime::node_runtime;
  std::optional<runtime::spawn::Builder> builder;
  // Only a command that the probe takes for a Node tool goes through the resolver; others are
  // spawned as given. The reporter is passed by address, so it has to live across the co_await.
  // Failures name the command as configured, not the resolved one.
  if (std::holds_alternative<node::NodeToolCommand>(node::probe_runtime_command(transport.command))) {
    std::optional<node::NodeRuntimeProgressReporter> reporter;
    if (scope) reporter = runtime_reporter(*scope);
    std::expected<runtime::ResolvedCommand, node::NodeRuntimeError> resolved =
        std::unexpected(node::NodeRuntimeError::plain("not resolved"));
    resolved = co_await node::ensure_runtime_command_with_reporter(transport.command,
                                                                   reporter ? &*reporter : nullptr);
    if (!resolved)
      co_return spawn_error_result(transport.command, runtime_resolution_error(resolved.error().message));
    builder.emplace(runtime::spawn::Builder::from_resolved(*resolved));
  } else {
    builder.emplace(transport.command);
  }
  builder->args(transport.args);
  for (auto& [name, value] : transport.env) builder->env(name, value);
  // Its standard error is read (logged, and its end kept), so that a server
  // that ends is told by it.
  builder->stdin_mode(common::ChildStdio::Pipe)
      .stdout_mode(common::ChildStdio::Pipe)
      .stderr_mode(common::ChildStdio::Pipe);
  const auto executor = co_await asio::this_coro::executor;
  auto child = builder->spawn(executor);
  if (!child) co_return spawn_error_result(transport.command, spawn_error_of(child.error()));

  // The transport owns the child; closing it kills the child's whole group
  // and reaps the child, whatever the exchange came to.
  auto stdio = std::make_shared<engine_mcp::StdioTransport>(executor, std::move(*child));
  McpConnectionTestResult result;
  // Resolving the runtime and spawning lie outside the limit, which covers just the exchange.
  // run_exchange works on a reference to *stdio, so close() must wait until or_timeout_result has
  // returned, when the work has ended or been cancelled.
  auto exchange =
      run_exchange(*stdio, Wire::Stdio, std::make_shared<HttpTrace>(), StdioEnd{stdio->end_report(), name});
  result = co_await or_timeout_result(timeout_, std::move(exchange));
  (void)co_await stdio->close();
  co_return result;
}

asio::awaitable<McpConnectionTestResult> McpConnectionTestService::test_remote(
    McpServerTransport transport) const {
  // A stdio transport must be sorted out by the caller: each kind but McpSse is taken for HTTP
  // here, and transport_url is dereferenced below.
  const Wire wire = std::holds_alternative<McpSse>(transport) ? Wire::Sse : Wire::Http;
  // Header names and values that HTTP cannot carry are left out.
  engine_mcp::HttpHeaderLines headers;
  // Pairs are checked one at a time, so one that cannot be carried costs only itself. Checked as a
  // set, a single bad header could lose the others.
  for (const auto& [name, value] : secret_map(transport)) {
    auto checked = engine_mcp::build_header_lines({{name, value}});
    if (checked) headers.insert(headers.end(), checked->begin(), checked->end());
  }
  auto trace = std::make_shared<HttpTrace>();
  auto port = std::make_shared<TracingPort>(http_, trace);
  auto holder = std::make_shared<std::unique_ptr<McpTransport>>();
  McpConnectionTestResult result;
  auto exchange = open_and_exchange(holder, port, wire, *transport_url(transport), std::move(headers), trace);
  result = co_await or_timeout_result(timeout_, std::move(exchange));
  // holder is still empty when the SSE stream could not be opened or the limit passed before it
  // was; there is then no transport to close.
  if (*holder) (void)co_await (*holder)->close();
  co_return result;
}

asio::awaitable<McpConnectionTestResult> McpConnectionTestService::test_connection_with_runtime_scope(
    std::string name, McpServerTransport transport, std::optional<std::string> scope) const {
  // url is null for a transport without one, and an empty text is logged in its place. The log
  // line has to stay ahead of the moves below, which give up name and transport.
  const std::string* url = transport_url(transport);
  test_logger()->debug("starting MCP connection test name={} transport={} url={}", name,
                       transport_type(transport), url ? common::url_for_log(*url) : std::string());
  if (auto* stdio = std::get_if<McpStdio>(&transport))
    co_return co_await test_stdio(std::move(name), std::move(*stdio), std::move(scope));
  co_return co_await test_remote(std::move(transport));
}

}  // namespace mirbex::mcp::connection_test
