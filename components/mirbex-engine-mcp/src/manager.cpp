#include "mirbex/engine_mcp/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/engine_mcp/http_transports.hpp"
#include "mirbex/engine_mcp/stdio.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::engine_mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using engine_config::TransportType;

namespace {

constexpr std::uint64_t kDefaultStartupTimeoutMs = 30000;

// The faults of a configuration that need no waiting to be found.
McpResult<void> check_server_config(const McpServerConfig& config) {
  switch (config.transport) {
    case TransportType::Stdio:
      if (!config.command.has_value()) {
        return std::unexpected(McpError::initialization_failed("stdio transport requires 'command'"));
      }
      break;
    case TransportType::Sse:
      if (!config.url.has_value())
        return std::unexpected(McpError::initialization_failed("SSE transport requires 'url'"));
      break;
    case TransportType::StreamableHttp:
      if (!config.url.has_value()) {
        return std::unexpected(McpError::initialization_failed("streamable-http transport requires 'url'"));
      }
      break;
  }
  return {};
}

bool is_header_name_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

asio::awaitable<void> wait_startup_limit(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

McpResult<std::unique_ptr<McpTransport>> open_stdio(const asio::any_io_executor& executor,
                                                    const McpServerConfig& config) {
  common::ChildCommand command{*config.command, config.args.value_or(std::vector<std::string>{})};
  command.cwd = config.cwd;
  command.env = config.env.value_or(std::map<std::string, std::string>{});
  command.stdin_mode = common::ChildStdio::Pipe;
  command.stdout_mode = common::ChildStdio::Pipe;
  command.stderr_mode = common::ChildStdio::Inherit;
  auto child = common::ChildProcess::spawn(executor, command);
  if (!child.has_value()) {
    return std::unexpected(
        McpError::transport("Failed to spawn '" + *config.command + "': " + child.error()));
  }
  if (child->stdin_pipe() == nullptr)
    return std::unexpected(McpError::transport("Failed to capture child stdin"));
  if (child->stdout_pipe() == nullptr)
    return std::unexpected(McpError::transport("Failed to capture child stdout"));
  return std::make_unique<StdioTransport>(executor, std::move(*child));
}

}  // namespace

McpResult<std::vector<std::pair<std::string, std::string>>> build_header_lines(
    const std::map<std::string, std::string>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return is_header_name_char(static_cast<unsigned char>(c));
    });
    if (!name_ok)
      return std::unexpected(
          McpError::transport("Invalid header name '" + name + "': invalid HTTP header name"));
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 8 || (c >= 10 && c <= 31) || c == 127) {
        return std::unexpected(
            McpError::transport("Invalid header value '" + name + "': failed to parse header value"));
      }
    }
    out.emplace_back(name, value);
  }
  return out;
}

asio::awaitable<McpResult<McpServer>> initialize_server(std::string name,
                                                        std::unique_ptr<McpTransport> transport) {
  const InitializeParams params{kMcpProtocolVersion, Json::object(), {kMcpClientName, kMcpClientVersion}};
  JsonRpcRequest init_request = JsonRpcRequest::make(1, "initialize", params.to_json());
  auto init = co_await transport->request(std::move(init_request));
  if (!init.has_value()) co_return std::unexpected(init.error());
  if (!init->result.has_value()) {
    co_return std::unexpected(McpError::initialization_failed("No result in initialize response"));
  }
  auto init_result = read_initialize_result(*init->result);
  if (!init_result.has_value()) {
    co_return std::unexpected(
        McpError::initialization_failed("Failed to parse init result: " + init_result.error()));
  }
  const Json& caps = init_result->capabilities;
  const bool supports_resources =
      caps.is_object() && caps.contains("resources") && !caps["resources"].is_null();

  auto notified = co_await transport->notify(JsonRpcRequest::notification("notifications/initialized"));
  if (!notified.has_value()) co_return std::unexpected(notified.error());

  auto listed = co_await transport->request(JsonRpcRequest::make(2, "tools/list"));
  if (!listed.has_value()) co_return std::unexpected(listed.error());
  if (!listed->result.has_value()) {
    co_return std::unexpected(McpError::initialization_failed("No result in tools/list response"));
  }
  auto tools = read_tools_list_result(*listed->result);
  if (!tools.has_value()) {
    co_return std::unexpected(
        McpError::initialization_failed("Failed to parse tools list: " + tools.error()));
  }
  co_return McpServer{std::move(name), std::move(tools->tools), std::move(transport), supports_resources};
}

asio::awaitable<McpResult<McpServer>> connect_server(std::string name, McpServerConfig config,
                                                     std::shared_ptr<McpHttpPort> http) {
  if (auto checked = check_server_config(config); !checked.has_value())
    co_return std::unexpected(checked.error());
  const auto executor = co_await asio::this_coro::executor;
  switch (config.transport) {
    case TransportType::Stdio: {
      auto transport = open_stdio(executor, config);
      if (!transport.has_value()) co_return std::unexpected(transport.error());
      co_return co_await initialize_server(std::move(name), std::move(*transport));
    }
    case TransportType::Sse:
    case TransportType::StreamableHttp: {
      auto headers = build_header_lines(config.headers.value_or(std::map<std::string, std::string>{}));
      if (!headers.has_value()) co_return std::unexpected(headers.error());
      if (!http) co_return std::unexpected(McpError::transport("no HTTP client for remote MCP servers"));
      if (config.transport == TransportType::StreamableHttp) {
        auto transport =
            std::make_unique<StreamableHttpTransport>(std::move(http), *config.url, std::move(*headers));
        co_return co_await initialize_server(std::move(name), std::move(transport));
      }
      auto transport = co_await SseTransport::open(std::move(http), *config.url, std::move(*headers));
      if (!transport.has_value()) co_return std::unexpected(transport.error());
      co_return co_await initialize_server(std::move(name), std::move(*transport));
    }
  }
  co_return std::unexpected(McpError::transport("unknown transport"));
}

asio::awaitable<McpResult<McpServer>> with_startup_timeout(std::string name, McpServerConfig config,
                                                           McpConnector open) {
  // Faults that need no waiting are reported as themselves, whatever the limit.
  if (auto checked = check_server_config(config); !checked.has_value())
    co_return std::unexpected(checked.error());
  const std::uint64_t limit_ms = config.startup_timeout_ms.value_or(kDefaultStartupTimeoutMs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = asio::steady_timer::clock_type::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      asio::steady_timer::clock_type::time_point::max() - now);
  if (limit_ms <= static_cast<std::uint64_t>(room.count())) {
    timer.expires_at(now + std::chrono::milliseconds(limit_ms));
  } else {
    timer.expires_at(asio::steady_timer::clock_type::time_point::max());
  }
  auto opening = open(name, config);
  auto outcome = co_await (std::move(opening) || wait_startup_limit(timer));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(McpError::transport("MCP server '" + name + "' startup timed out after " +
                                                std::to_string(limit_ms) +
                                                "ms; set startup_timeout_ms to increase it"));
}

namespace {

using ConnectOutcome = std::pair<std::string, McpResult<McpServer>>;
using ConnectChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectOutcome)>;

// One connect in flight: the strand it runs on and the signal that cancels
// it. Shared by the connect task (so the signal outlives its slot) and the
// call that waits for it.
struct PendingConnect {
  explicit PendingConnect(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
};

// Cancels every connect still in flight when the waiting call ends, also
// when its caller abandoned it: their transports are dropped, which kills
// the processes of stdio servers. The signal is emitted on the connect's own
// strand, where its slot is used.
class PendingConnects {
 public:
  PendingConnects() = default;
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;
  ~PendingConnects() {
    for (auto& pending : pending_) {
      auto emit = [pending] { pending->cancel.emit(asio::cancellation_type::terminal); };
      asio::dispatch(pending->strand, std::move(emit));
    }
  }
  std::shared_ptr<PendingConnect> add(const asio::any_io_executor& executor) {
    return pending_.emplace_back(std::make_shared<PendingConnect>(executor));
  }

 private:
  std::vector<std::shared_ptr<PendingConnect>> pending_;
};

asio::awaitable<void> connect_one(std::shared_ptr<ConnectChannel> results,
                                  std::shared_ptr<PendingConnect> pending, std::string name,
                                  McpServerConfig config, McpConnector connector) {
  (void)pending;  // held until the connect ends: its slot refers to the signal
  McpResult<McpServer> outcome = std::unexpected(McpError::transport("connection task failed"));
  try {
    outcome = co_await with_startup_timeout(name, std::move(config), std::move(connector));
  } catch (const std::exception& e) {
    outcome = std::unexpected(McpError::transport(std::string("connection task failed: ") + e.what()));
  }
  results->try_send(boost::system::error_code{}, ConnectOutcome{std::move(name), std::move(outcome)});
}

}  // namespace

asio::awaitable<std::shared_ptr<McpManager>> McpManager::connect_all(McpServerConfigs configs,
                                                                     std::shared_ptr<McpHttpPort> http) {
  // Remote servers go through a client of this manager's own when none is given.
  const bool any_remote = std::any_of(configs.begin(), configs.end(), [](const auto& entry) {
    return entry.second.transport != TransportType::Stdio;
  });
  if (!http && any_remote) http = make_http_client_port(std::make_shared<http::HttpClient>());
  McpConnector connector = [http](std::string name, McpServerConfig config) {
    return connect_server(std::move(name), std::move(config), http);
  };
  co_return co_await connect_all_with_connector(std::move(configs), std::move(connector));
}

asio::awaitable<std::shared_ptr<McpManager>> McpManager::connect_all_with_connector(McpServerConfigs configs,
                                                                                    McpConnector connector) {
  const auto executor = co_await asio::this_coro::executor;
  auto manager = std::make_shared<McpManager>();
  auto results = std::make_shared<ConnectChannel>(executor, configs.size() + 1);
  PendingConnects pending;
  for (const auto& [name, config] : configs) {
    auto connect = pending.add(executor);
    auto strand = connect->strand;
    auto slot = connect->cancel.slot();
    asio::co_spawn(std::move(strand), connect_one(results, std::move(connect), name, config, connector),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
  for (std::size_t i = 0; i < configs.size(); ++i) {
    auto [ec, outcome] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto& [name, server] = outcome;
    if (server.has_value()) {
      logger()->info("mcp server connected server={} tools={} resources={}", name, server->tools.size(),
                     server->supports_resources);
      manager->servers_.insert_or_assign(name, std::move(*server));
    } else {
      logger()->warn("mcp server connection failed server={} error={}", name, server.error().text());
    }
  }
  co_return manager;
}

McpServer* McpManager::find(const std::string& name) {
  const auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : &it->second;
}

asio::awaitable<McpResult<McpToolResult>> McpManager::call_tool(std::string server, std::string tool,
                                                                Json arguments) {
  McpServer* s = find(server);
  if (s == nullptr) co_return std::unexpected(McpError::server_not_found(server));
  // Each call gets an id of its own, so that its answer cannot be taken for
  // another's.
  Json params{{"name", tool}, {"arguments", std::move(arguments)}};
  JsonRpcRequest request = JsonRpcRequest::make(take_request_id(), "tools/call", std::move(params));
  auto response = co_await s->transport->request(std::move(request));
  if (!response.has_value()) co_return std::unexpected(response.error());
  if (!response->result.has_value())
    co_return std::unexpected(McpError::transport("No result in tool call response"));
  auto result = read_tool_result(*response->result);
  if (!result.has_value())
    co_return std::unexpected(McpError::transport("Failed to parse tool result: " + result.error()));
  co_return std::move(*result);
}

asio::awaitable<McpResult<std::vector<McpResource>>> McpManager::list_resources(std::string server) {
  McpServer* s = find(server);
  if (s == nullptr) co_return std::unexpected(McpError::server_not_found(server));
  auto response = co_await s->transport->request(JsonRpcRequest::make(take_request_id(), "resources/list"));
  if (!response.has_value()) co_return std::unexpected(response.error());
  if (!response->result.has_value()) {
    co_return std::unexpected(McpError::transport("No result in resources/list response"));
  }
  auto result = read_resources_list_result(*response->result);
  if (!result.has_value()) {
    co_return std::unexpected(McpError::transport("Failed to parse resources/list: " + result.error()));
  }
  co_return std::move(result->resources);
}

asio::awaitable<McpResult<std::string>> McpManager::read_resource(std::string server, std::string uri) {
  McpServer* s = find(server);
  if (s == nullptr) co_return std::unexpected(McpError::server_not_found(server));
  JsonRpcRequest request = JsonRpcRequest::make(take_request_id(), "resources/read", Json{{"uri", uri}});
  auto response = co_await s->transport->request(std::move(request));
  if (!response.has_value()) co_return std::unexpected(response.error());
  if (!response->result.has_value()) {
    co_return std::unexpected(McpError::transport("No result in resources/read response"));
  }
  auto result = read_resources_read_result(*response->result);
  if (!result.has_value()) {
    co_return std::unexpected(McpError::transport("Failed to parse resources/read: " + result.error()));
  }
  for (auto& content : result->contents) {
    if (content.text.has_value()) co_return std::move(*content.text);
  }
  co_return std::unexpected(McpError::transport("No text content in resource '" + uri + "'"));
}

std::vector<std::string> McpManager::server_names() const {
  std::vector<std::string> out;
  for (const auto& [name, server] : servers_) out.push_back(name);
  return out;
}

bool McpManager::server_supports_resources(const std::string& server) const {
  const auto it = servers_.find(server);
  return it != servers_.end() && it->second.supports_resources;
}

std::vector<std::pair<std::string, const McpToolDef*>> McpManager::all_tools() const {
  std::vector<std::pair<std::string, const McpToolDef*>> out;
  for (const auto& [name, server] : servers_) {
    for (const auto& tool : server.tools) out.emplace_back(name, &tool);
  }
  return out;
}

}  // namespace mirbex::engine_mcp
