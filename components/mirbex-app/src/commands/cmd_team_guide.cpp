/*
 * Serves the guide tools over standard input and output by turning each call into an HTTP POST on
 * 127.0.0.1. run_mcp_guide_stdio reads the environment first, then builds the client and the
 * server, and hands run_stdio_tool_server the tool table and a callback. That callback goes
 * through forward_tool to guide_forward, which sends, waits and retries, and classify_guide_reply
 * turns a 2xx body into the tool result. Calls share one read-only environment and one client.
 */
#include "commands/cmd_team_guide.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "commands/error.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/client.hpp"
#include "services/guide_tools.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr const char* kGuideSubcommand = "mcp-guide-stdio";
constexpr std::string_view kGuideConnectFailed =
    "failed to connect to local guide server or request timed out";
constexpr std::string_view kGuideReadFailed = "failed to read local guide server response";
constexpr std::string_view kGuideRemoteError = "local guide tool returned an error";
constexpr std::string_view kGuideUnexpected = "unexpected local guide tool response";

Json guide_request_body(const GuideEnv& env, std::string tool, Json arguments) {
  Json body = Json::object();
  body["args"] = std::move(arguments);
  body["backend"] = env.backend;
  body["conversation_id"] = env.conversation_id;
  body["tool"] = std::move(tool);
  body["user_id"] = env.user_id;
  return body;
}

void guide_report_line(CliBoundaryCode code, std::string_view message) {
  write_stderr_line(CliBoundaryError(code, kGuideSubcommand, std::string(message)).stderr_line());
}

// Whether a failed send left the request unseen by the guide server: no
// connection was made, or nothing was sent. Only such a send is tried again.
bool guide_never_reached(http::ClientErrorKind kind) {
  using enum http::ClientErrorKind;
  return kind == Connect || kind == ConnectTimeout || kind == InvalidRequest;
}

// The tool result for the body of a 2xx reply.
Json classify_guide_reply(std::string_view body) {
  auto parsed = common::json::parse(common::text::utf8_lossy(body));
  if (!parsed) return tool_error(CliBoundaryCode::McpToolResponseUnexpected, kGuideUnexpected);
  const Json& reply = *parsed;
  if (reply.is_object()) {
    // A string result wins even when an error key is present too; a result of another type falls
    // through to the error check. So {"result": 5} ends as unexpected, while {"result": null,
    // "error": {"code": 7}} becomes a remote error with upstream code 7.
    const auto result = reply.find("result");
    if (result != reply.end() && result->is_string()) return tool_text_result(result->get<std::string>());
    if (reply.contains("error")) {
      auto upstream = extract_nested_code(reply, {"error", "code"});
      // The first of domainCode, code and errorCode that holds a number or string is taken: data
      // of {"code": "A", "errorCode": "B"} gives "A". A domainCode of another type, such as null,
      // counts as absent and the search goes on.
      auto domain = extract_nested_code(reply, {"error", "data", "domainCode"});
      if (!domain) domain = extract_nested_code(reply, {"error", "data", "code"});
      if (!domain) domain = extract_nested_code(reply, {"error", "data", "errorCode"});
      return tool_error(CliBoundaryCode::McpToolRemoteError, kGuideRemoteError, std::move(upstream),
                        std::move(domain));
    }
  }
  return tool_error(CliBoundaryCode::McpToolResponseUnexpected, kGuideUnexpected);
}

http::ClientRequest guide_request(const GuideEnv& env, const std::string& body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(env.port) + "/tool";
  request.headers.add("authorization", "Bearer " + env.token);
  request.headers.add("content-type", "application/json");
  request.body = body;
  request.connect_timeout = GuideServer::kConnectLimit;
  request.idle_timeout = GuideServer::kRequestLimit;
  request.total_timeout = GuideServer::kRequestLimit;
  return request;
}

asio::awaitable<Json> guide_forward(std::shared_ptr<const GuideEnv> env,
                                    std::shared_ptr<http::HttpClient> client, GuideServer::Delays delays,
                                    std::string tool, Json arguments) {
  // Serialised once ahead of the loop: tool and arguments are moved away here, and each attempt
  // sends this same text.
  const std::string body =
      common::json::to_text(guide_request_body(*env, std::move(tool), std::move(arguments)));
  // Starts as a connect failure so that a null client needs no path of its own: no round replaces
  // this value, guide_never_reached holds for it, and all four rounds run. With the default delays
  // such a call waits 0 + 1 + 2 + 3 = 6 s, reports four lines, and then returns the connect error.
  std::expected<http::ClientResponse, http::ClientError> response =
      std::unexpected(http::ClientError{http::ClientErrorKind::Connect, {}});
  for (const auto delay : delays) {
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (client) {
      auto sending = client->send(guide_request(*env, body));
      response = co_await std::move(sending);
      // An HTTP response ends the loop whatever its status, so a 503 is reported below and not
      // retried.
      if (response) break;
    }
    guide_report_line(CliBoundaryCode::McpHttpConnectOrTimeout, kGuideConnectFailed);
    // response holds an error here, since success has already left the loop. A failure outside the
    // three retried kinds stops at once, because the guide server may already have acted on the
    // request.
    if (!guide_never_reached(response.error().kind)) break;
  }
  Json result;
  if (!response) {
    result = tool_error(CliBoundaryCode::McpHttpConnectOrTimeout, kGuideConnectFailed);
  } else if (response->status() < 200 || response->status() > 299) {
    result = tool_error(CliBoundaryCode::McpHttpStatusError,
                        "local guide server returned HTTP " + std::to_string(response->status()));
  } else {
    std::expected<std::string, http::ClientError> text;
    text = co_await response->read_all(kGuideReplyLimit);
    if (!text) {
      guide_report_line(CliBoundaryCode::McpHttpResponseReadFailed, kGuideReadFailed);
      result = tool_error(CliBoundaryCode::McpHttpResponseReadFailed, kGuideReadFailed);
    } else {
      result = classify_guide_reply(*text);
    }
  }
  co_return result;
}

}  // namespace

std::expected<GuideEnv, CliBoundaryError> GuideEnv::from_env() {
  const auto port = required_mcp_env(kGuideSubcommand, "MIRBEX_MCP_PORT");
  if (!port) return std::unexpected(port.error());
  auto token = required_mcp_env(kGuideSubcommand, "MIRBEX_MCP_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  GuideEnv env;
  env.token = std::move(*token);
  // A value that is set but not valid UTF-8 is treated like an unset one and becomes empty, with
  // no error.
  env.backend = mcp_env("MIRBEX_MCP_BACKEND").value_or("");
  env.conversation_id = mcp_env("MIRBEX_MCP_CONVERSATION_ID").value_or("");
  env.user_id = mcp_env("MIRBEX_MCP_USER_ID").value_or("");
  // Parsed last so that a missing variable is reported ahead of a malformed one: with the port set
  // to abc and no token, the error names MIRBEX_MCP_TOKEN.
  const auto parsed = parse_required_port(kGuideSubcommand, "MIRBEX_MCP_PORT", *port);
  if (!parsed) return std::unexpected(parsed.error());
  env.port = *parsed;
  return env;
}

GuideServer::GuideServer(GuideEnv env, std::shared_ptr<http::HttpClient> client, Delays delays)
    : env_(std::make_shared<const GuideEnv>(std::move(env))), client_(std::move(client)), delays_(delays) {}

std::vector<StdioTool> GuideServer::tool_router() { return guide_tool_table(); }

// A plain function, not a coroutine: it copies the two shared pointers and the delays into
// guide_forward's parameters, so a call in progress keeps its environment and client alive even if
// the server object is gone.
asio::awaitable<Json> GuideServer::forward_tool(std::string tool, Json arguments) const {
  return guide_forward(env_, client_, delays_, std::move(tool), std::move(arguments));
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_guide_stdio() {
  std::expected<int, CliBoundaryError> outcome = 0;
  auto env = GuideEnv::from_env();
  if (!env) {
    outcome = std::unexpected(std::move(env.error()));
  } else {
    // The process's one outgoing client (this subcommand runs without the
    // server's container). Without one every call fails as unreachable.
    std::shared_ptr<http::HttpClient> client;
    try {
      client = std::make_shared<http::HttpClient>();
    } catch (const std::exception&) {
      client = nullptr;
    }
    auto server = std::make_shared<const GuideServer>(std::move(*env), std::move(client));
    StdioToolCall call = [server](std::string tool, Json arguments) {
      return server->forward_tool(std::move(tool), std::move(arguments));
    };
    std::string name = kGuideSubcommand;
    auto serving = run_stdio_tool_server(std::move(name), &GuideServer::tool_router, std::move(call));
    outcome = co_await std::move(serving);
  }
  co_return outcome;
}

}  // namespace mirbex::app
