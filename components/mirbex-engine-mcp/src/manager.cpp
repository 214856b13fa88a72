/*
 * Connects to MCP servers over stdio, SSE or streamable HTTP, performs the handshake, and then
 * serves tool and resource requests through a manager. Connecting checks the configuration, opens
 * a transport under a time limit and records the server's tools. Each request then takes a lease
 * on the transport, which starts the server again if its process was released or has ended. The
 * server record's transport and the count of running requests are shared under one mutex per
 * server, while a second, awaitable mutex keeps restarts to one at a time. Shutdown raises a flag
 * before it collects transports, so a restart that is under way closes what it opened.
 */
#include "mirbex/engine_mcp/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/engine_mcp/http_transports.hpp"
#include "mirbex/engine_mcp/stdio.hpp"

namespace mirbex::engine_mcp {

namespace asio = boost::asio;
using engine_config::TransportType;

namespace {

constexpr std::uint64_t kDefaultStartupTimeoutMs = 30000;

// The faults of a configuration that need no waiting to be found.
McpResult<void> check_server_config(const McpServerConfig& config) {
  // Passing this check is what lets open_stdio and connect_server dereference command and url
  // without testing them again. Only presence is checked; an empty command or url gets through.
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
  // Takes an unsigned char because std::isalnum is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

McpResult<std::unique_ptr<StdioTransport>> open_stdio(const asio::any_io_executor& executor,
                                                      const McpServerConfig& config) {
  // Missing args and env become empty containers, so a configuration that gives just a command is
  // enough.
  common::ChildCommand command{*config.command, config.args.value_or(std::vector<std::string>{})};
  command.cwd = config.cwd;
  command.env = config.env.value_or(std::map<std::string, std::string>{});
  command.stdin_mode = common::ChildStdio::Pipe;
  command.stdout_mode = common::ChildStdio::Pipe;
  // Read by the transport: logged, and its end told when the server ends.
  command.stderr_mode = common::ChildStdio::Pipe;
  auto child = common::ChildProcess::spawn(executor, command);
  if (!child.has_value()) {
    return std::unexpected(
        McpError::transport("Failed to spawn '" + *config.command + "': " + child.error().message()));
  }
  // Both pipes are checked before the child is handed over, so a StdioTransport made here has a
  // way to write requests and a way to read answers.
  if (child->stdin_pipe() == nullptr)
    return std::unexpected(McpError::transport("Failed to capture child stdin"));
  if (child->stdout_pipe() == nullptr)
    return std::unexpected(McpError::transport("Failed to capture child stdout"));
  return std::make_unique<StdioTransport>(executor, std::move(*child));
}

}  // namespace

McpResult<std::vector<std::pair<std::string, std::string>>> build_header_lines(
    const std::map<std::string, std::string>& headers) {
  // One bad header refuses the whole set, so a server is not contacted with some of its headers
  // missing. An empty map gives an empty list.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    // An empty name is refused separately because all_of is true for an empty range. "X-Key"
    // passes; "X Key" fails on the space.
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return is_header_name_char(static_cast<unsigned char>(c));
    });
    if (!name_ok)
      return std::unexpected(
          McpError::transport("Invalid header name '" + name + "': invalid HTTP header name"));
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      // Tab (9) is the one control character let through; carriage return (13) and line feed (10)
      // are refused, as they would end the header line. Bytes from 128 up pass. The error names
      // the header but leaves out its value.
      if (c <= 8 || (c >= 10 && c <= 31) || c == 127) {
        return std::unexpected(
            McpError::transport("Invalid header value '" + name + "': failed to parse header value"));
      }
    }
    out.emplace_back(name, value);
  }
  return out;
}

namespace {

// The handshake over a transport its caller may still hold (to read how a
// server that ended went, before its job is ended).
asio::awaitable<McpResult<McpServer>> initialize_shared(std::string name,
                                                        std::shared_ptr<McpTransport> transport) {
  // The handshake has a fixed order: initialize with id 1, the initialized notification, then
  // tools/list with id 2. Each step is awaited before the next is sent, and the first failure ends
  // the handshake with that error.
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
  // An empty object counts as support: {"resources":{}} gives true, while {"resources":null} and a
  // missing member give false.
  const bool supports_resources =
      caps.is_object() && caps.contains("resources") && !caps["resources"].is_null();

  // A notification has no answer to wait for, so only a failure to send it can stop the handshake
  // here.
  auto notified = co_await transport->notify(JsonRpcRequest::notification("notifications/initialized"));
  if (!notified.has_value()) co_return std::unexpected(notified.error());

  auto listed = co_await transport->request(JsonRpcRequest::make(2, "tools/list"));
  if (!listed.has_value()) co_return std::unexpected(listed.error());
  // An answer can arrive without a result, so this is tested apart from a failed request and
  // before the result is dereferenced.
  if (!listed->result.has_value()) {
    co_return std::unexpected(McpError::initialization_failed("No result in tools/list response"));
  }
  auto tools = read_tools_list_result(*listed->result);
  if (!tools.has_value()) {
    co_return std::unexpected(
        McpError::initialization_failed("Failed to parse tools list: " + tools.error()));
  }
  // The transport goes into the record here; on the earlier returns this coroutine just drops its
  // own share of it.
  co_return McpServer{std::move(name), std::move(tools->tools), std::move(transport), supports_resources};
}

}  // namespace

asio::awaitable<McpResult<McpServer>> initialize_server(std::string name,
                                                        std::unique_ptr<McpTransport> transport) {
  // The unique_ptr becomes a shared_ptr with no other holder, so a failed handshake destroys the
  // transport. The stdio path calls initialize_shared itself because it needs the transport to
  // outlive the failure.
  co_return co_await initialize_shared(std::move(name), std::move(transport));
}

asio::awaitable<McpResult<McpServer>> connect_server(std::string name, McpServerConfig config,
                                                     std::shared_ptr<McpHttpPort> http) {
  // Must come before the switch, whose branches dereference command or url.
  if (auto checked = check_server_config(config); !checked.has_value())
    co_return std::unexpected(checked.error());
  const auto executor = co_await asio::this_coro::executor;
  switch (config.transport) {
    case TransportType::Stdio: {
      auto transport = open_stdio(executor, config);
      if (!transport.has_value()) co_return std::unexpected(transport.error());
      // Taken while the transport still has its concrete type; after the move below it is held as
      // a plain McpTransport.
      const auto end = (*transport)->end_report();
      // Held here while a failure is told: dropping the transport ends the
      // server's job, and a server that closed its output on its way out
      // would be told by that kill, not by its own exit.
      std::shared_ptr<McpTransport> held = std::move(*transport);
      // The name is copied, not moved, because the error text below still needs it.
      auto server = co_await initialize_shared(name, held);
      if (server.has_value()) co_return server;
      // A server that ended before it was ready is told by how it ended,
      // not by the pipe that closed.
      if (auto ended = co_await end.text())
        co_return std::unexpected(McpError::initialization_failed(ended_before_ready(name, *ended)));
      co_return server;
    }
    case TransportType::Sse:
    case TransportType::StreamableHttp: {
      // Headers are checked before the HTTP port is, and before anything is sent, so a bad header
      // is reported whether or not a client exists.
      auto headers = build_header_lines(config.headers.value_or(std::map<std::string, std::string>{}));
      if (!headers.has_value()) co_return std::unexpected(headers.error());
      if (!http) co_return std::unexpected(McpError::transport("no HTTP client for remote MCP servers"));
      if (config.transport == TransportType::StreamableHttp) {
        auto transport =
            std::make_unique<StreamableHttpTransport>(std::move(http), *config.url, std::move(*headers));
        co_return co_await initialize_server(std::move(name), std::move(transport));
      }
      // Opening an SSE transport is itself awaited and can fail, unlike constructing the
      // streamable HTTP one, so its error is returned before any handshake.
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
  // A limit past the end of the clock waits for ever.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now());
  // The smaller value is chosen while both are unsigned. Cast first, a limit of
  // 18446744073709551615 would turn into -1 ms in a signed 64-bit count and expire at once; the
  // default of 30000 passes through unchanged.
  const auto limit = std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(limit_ms, room.count())));
  std::optional<McpResult<McpServer>> opened;
  // The opening writes its result into opened, which lives in this coroutine's frame and so must
  // be declared before the opening and stay until the wait is over.
  auto opening = common::async::keeping(open(name, config), opened);
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, limit, std::move(opening));
  // A cancelled caller is no time-out, whatever the opening made of it.
  const bool caller_cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // Tested before in_time, so that a cancelled caller gets neither a server nor the time-out
  // message.
  if (caller_cancelled) common::throw_cancelled();
  // The result is read only when the opening finished within the limit; otherwise opened may be
  // empty.
  if (in_time) co_return std::move(*opened);
  co_return std::unexpected(McpError::transport("MCP server '" + name + "' startup timed out after " +
                                                std::to_string(limit_ms) +
                                                "ms; set startup_timeout_ms to increase it"));
}

namespace {

using ConnectOutcome = std::pair<std::string, McpResult<McpServer>>;

// Opens one server under its limit and logs how that went, as soon as it
// is known. A cancelled caller ends it with operation_aborted; any other
// failure of the task is that server's failure.
asio::awaitable<ConnectOutcome> connect_and_log(std::string name, McpServerConfig config,
                                                McpConnector connector) {
  // McpResult needs some value before the try block; this one is replaced by the result or by the
  // error of whichever handler runs.
  McpResult<McpServer> outcome = std::unexpected(McpError::transport("connection task failed"));
  try {
    outcome = co_await with_startup_timeout(name, std::move(config), std::move(connector));
  } catch (const boost::system::system_error& e) {
    // Cancellation must leave as an exception. Turned into an outcome, it would be recorded as
    // this server's failure and the caller would go on as if nothing had been cancelled.
    if (e.code() == asio::error::operation_aborted) throw;
    outcome = std::unexpected(McpError::transport(std::string("connection task failed: ") + e.what()));
  } catch (const std::exception& e) {
    outcome = std::unexpected(McpError::transport(std::string("connection task failed: ") + e.what()));
  }
  if (outcome.has_value()) {
    logger()->info("mcp server connected server={} tools={} resources={}", name, outcome->tools.size(),
                   outcome->supports_resources);
  } else {
    logger()->warn("mcp server connection failed server={} error={}", name, outcome.error().text());
  }
  // The name is moved last because the connector call and both log lines use it first.
  co_return ConnectOutcome{std::move(name), std::move(outcome)};
}

}  // namespace

// What starting a server again needs, and who uses it now. The transport
// of the server's record is read and replaced under `mutex`; `reopening`
// lets one request at a time start the server again.
struct McpManager::Use {
  // A copy kept for restarts, since the map given to connect_all is gone once connecting is over.
  McpServerConfig config;
  // A plain blocking mutex, so the code here releases it before any co_await; it also guards
  // in_flight.
  std::mutex mutex;
  // Goes up when a lease is made and down when it is destroyed; release_idle_processes leaves a
  // server alone unless this is 0.
  std::size_t in_flight = 0;
  // Awaitable, because its holder keeps it while closing the old transport and waiting for the new
  // start.
  common::async::Mutex reopening;
};

// A server's transport held for one request: while it is held, the process
// is not released.
class McpManager::Lease {
 public:
  // Does not raise in_flight itself: the caller must already have done so, under use->mutex, or
  // the destructor would lower a count that was never raised.
  Lease(std::shared_ptr<McpTransport> transport, Use* use) : transport_(std::move(transport)), use_(use) {}
  // The source is left with a null use_, so moving a lease out of a coroutine lowers the count
  // once and not twice.
  Lease(Lease&& other) noexcept
      : transport_(std::move(other.transport_)), use_(std::exchange(other.use_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Locks use_->mutex, so a lease must not be destroyed by code that already holds it. The Use is
  // a raw pointer owned by the manager, which therefore has to outlive its leases.
  ~Lease() {
    if (use_ == nullptr) return;
    std::lock_guard lock(use_->mutex);
    --use_->in_flight;
  }
  McpTransport* operator->() const { return transport_.get(); }
  // The transport itself, held beyond the lease (to tell how it ended).
  const std::shared_ptr<McpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<McpTransport> transport_;
  Use* use_;
};

McpManager::McpManager() = default;
// Defined here, where Use is a complete type, because destroying the unique_ptr<Use> entries needs
// its definition.
McpManager::~McpManager() = default;

asio::awaitable<std::shared_ptr<McpManager>> McpManager::connect_all(McpServerConfigs configs,
                                                                     std::shared_ptr<McpHttpPort> http,
                                                                     McpKnownTools known) {
  // The lambda is no coroutine itself: it copies http into connect_server's parameters, so a
  // running connection does not depend on the lambda still existing.
  McpConnector connector = [http](std::string name, McpServerConfig config) {
    return connect_server(std::move(name), std::move(config), http);
  };
  co_return co_await connect_all_with_connector(std::move(configs), std::move(connector), std::move(known));
}

asio::awaitable<std::shared_ptr<McpManager>> McpManager::connect_all_with_connector(McpServerConfigs configs,
                                                                                    McpConnector connector,
                                                                                    McpKnownTools known) {
  auto manager = std::make_shared<McpManager>();
  // Leaves reopen_ unset, which does no harm as lease finds no server in an empty manager and
  // returns before using it.
  if (configs.empty()) co_return manager;
  // A server whose tools are known waits, released, for its first request
  // (a configuration fault is still found now and leaves it out).
  for (auto& [name, config] : configs) {
    const auto tools = known.find(name);
    // Knowing the tools delays stdio servers only; a remote server is opened now even when its
    // tools are known.
    if (tools == known.end() || config.transport != TransportType::Stdio) continue;
    if (auto checked = check_server_config(config); !checked.has_value()) {
      logger()->warn("mcp server connection failed server={} error={}", name, checked.error().text());
      manager->failures_.push_back({name, checked.error().text()});
      continue;
    }
    logger()->info("mcp server starts at its first request server={} tools={}", name, tools->second.size());
    // The null transport is what makes the first lease start the process. No process is asked
    // here, so resource support is recorded as false.
    manager->servers_.insert_or_assign(name, McpServer{name, std::move(tools->second), nullptr, false});
  }
  // Every other server opens at once, inside this one operation: a caller
  // that abandons it cancels every open still running (its process is
  // killed) and the operation ends when they have.
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, connect_and_log({}, {}, connector), asio::deferred));
  // Deferred operations do not run when they are created; they start together once every_one is
  // awaited.
  std::vector<Operation> opens;
  opens.reserve(configs.size());
  for (const auto& [name, config] : configs) {
    // Repeats the test of the loop above, so a server that waits for its first request, or was
    // refused there, is not opened as well.
    if (known.contains(name) && config.transport == TransportType::Stdio) continue;
    opens.push_back(asio::co_spawn(executor, connect_and_log(name, config, connector), asio::deferred));
  }
  if (!opens.empty()) {
    auto [order, failures, outcomes] = co_await common::async::every_one(std::move(opens));
    // Ordinary connection errors come back as outcomes, so what is rethrown here is an exception
    // that connect_and_log let through, such as a cancellation.
    for (const auto& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    // In the order the opens finished, so a later server of a name replaces
    // an earlier one.
    for (const std::size_t i : order) {
      auto& [name, server] = outcomes[i];
      if (server.has_value()) {
        manager->servers_.insert_or_assign(name, std::move(*server));
      } else {
        manager->failures_.push_back({name, server.error().text()});
      }
    }
  }
  // Gives every recorded server a Use, which is why later calls can write uses_.at(name) without
  // handling a missing entry. A server that failed to connect gets neither record nor Use.
  for (const auto& [name, server] : manager->servers_) {
    auto use = std::make_unique<Use>();
    use->config = configs.at(name);
    manager->uses_.emplace(name, std::move(use));
  }
  // Stored last, after the opens have taken their copies of the connector; lease passes it to
  // with_startup_timeout.
  manager->reopen_ = std::move(connector);
  co_return manager;
}

namespace {

asio::awaitable<void> close_all(std::vector<std::shared_ptr<McpTransport>> transports) {
  // Also protects transports.front() in the type expression's pattern from ever mattering: with
  // nothing to close there is nothing to wait for.
  if (transports.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, transports.front()->close(), asio::deferred));
  std::vector<Operation> closing;
  closing.reserve(transports.size());
  for (const auto& transport : transports)
    closing.push_back(asio::co_spawn(executor, transport->close(), asio::deferred));
  // The transports stay in this coroutine's frame until every close has ended. What every_one
  // returns is not looked at, so the callers learn nothing of a close that failed.
  co_await common::async::every_one(std::move(closing));
}

}  // namespace

asio::awaitable<void> McpManager::shutdown() {
  // (A server being started again sees the flag and closes what it started.)
  shut_ = true;
  std::vector<std::shared_ptr<McpTransport>> open;
  for (auto& [name, server] : servers_) {
    Use& use = *uses_.at(name);
    std::lock_guard lock(use.mutex);
    // The transport is copied, not taken, and in_flight is not consulted, so requests still
    // running have their transport closed under them.
    if (server.transport) open.push_back(server.transport);
  }
  co_await close_all(std::move(open));
}

asio::awaitable<std::size_t> McpManager::release_idle_processes() {
  std::vector<std::shared_ptr<McpTransport>> idle;
  for (auto& [name, server] : servers_) {
    Use& use = *uses_.at(name);
    if (use.config.transport != TransportType::Stdio) continue;
    // Held to the end of this loop step. If a request is starting the server, the lock is not free
    // and the server is skipped rather than waited for.
    const auto reopening = use.reopening.try_lock();
    if (!reopening) continue;
    std::lock_guard lock(use.mutex);
    // The count is read under the same mutex that lease raises it under, so no request can take
    // the transport between this test and its removal.
    if (!server.transport || use.in_flight != 0) continue;
    // Removed from the record before it is closed, so a request that arrives during the close
    // finds no transport and starts a new process.
    idle.push_back(std::move(server.transport));
    server.transport.reset();
    logger()->info("mcp server process released while idle server={}", name);
  }
  const std::size_t count = idle.size();
  // Closing waits until the loop is done and its locks are released; the count is read beforehand
  // because the vector is moved away.
  co_await close_all(std::move(idle));
  co_return count;
}

McpServer* McpManager::find(const std::string& name) {
  const auto it = servers_.find(name);
  // Null for an unknown name. Otherwise it points into servers_, so it is good only while that
  // entry stays.
  return it == servers_.end() ? nullptr : &it->second;
}

asio::awaitable<McpResult<McpManager::Lease>> McpManager::lease(const std::string& name) {
  McpServer* s = find(name);
  if (s == nullptr) co_return std::unexpected(McpError::server_not_found(name));
  Use& use = *uses_.at(name);
  // A transport that has ended by itself (its process died) is no use: the
  // server is started again as a released one is.
  const auto held = [&]() -> std::optional<Lease> {
    // Testing the transport and raising the count form one locked step; with a gap between them
    // the process could be released before the lease existed.
    std::lock_guard lock(use.mutex);
    if (!s->transport || s->transport->ended()) return std::nullopt;
    ++use.in_flight;
    return Lease(s->transport, &use);
  };
  // The usual path: a running server is leased without touching the reopening lock, so requests to
  // it do not wait for one another here.
  if (auto lease = held()) co_return std::move(*lease);
  // Kept until the function returns. Of two requests that find the server gone, the first starts
  // it and the second waits here, then takes the new transport just below.
  auto reopening = co_await use.reopening.lock();
  // (Started meanwhile by another request.)
  if (auto lease = held()) co_return std::move(*lease);
  if (shut_) co_return std::unexpected(McpError::transport("MCP server '" + name + "' is shut down"));
  std::shared_ptr<McpTransport> dead;
  {
    std::lock_guard lock(use.mutex);
    // Taken out under the mutex but closed after it is released, since close is awaited.
    if (s->transport) dead = std::exchange(s->transport, nullptr);
  }
  if (dead) {
    logger()->warn("mcp server process ended by itself, starting it again server={}", name);
    co_await dead->close();
  }
  // If this fails the record keeps its null transport, so the next request tries to start the
  // server again.
  auto opened = co_await with_startup_timeout(name, use.config, reopen_);
  if (!opened) {
    logger()->warn("mcp server could not be started again server={} error={}", name, opened.error().text());
    co_return std::unexpected(opened.error());
  }
  // Only the transport of the new connection is kept; the recorded tools stay as they are, so
  // pointers given out by all_tools still hold.
  std::shared_ptr<McpTransport> fresh = std::move(opened->transport);
  const auto keep = [&]() -> std::optional<Lease> {
    std::lock_guard lock(use.mutex);
    // Checked again under the mutex because shutdown may have run during the start. Storing the
    // transport after that would leave a process nobody closes.
    if (shut_) return std::nullopt;
    s->transport = fresh;
    ++use.in_flight;
    return Lease(fresh, &use);
  };
  if (auto lease = keep()) {
    logger()->info("mcp server started for a request server={}", name);
    co_return std::move(*lease);
  }
  // Reached when shutdown won the race: the new transport was never stored, so it must be closed
  // here.
  co_await fresh->close();
  co_return std::unexpected(McpError::transport("MCP server '" + name + "' is shut down"));
}

asio::awaitable<McpResult<McpToolResult>> McpManager::call_tool(std::string server, std::string tool,
                                                                Json arguments) {
  // The lease lives to the end of the coroutine, so the process cannot be released as idle while
  // the call is waiting.
  auto s = co_await lease(server);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // Each call gets an id of its own, so that its answer cannot be taken for
  // another's.
  Json params{{"name", tool}, {"arguments", std::move(arguments)}};
  JsonRpcRequest request = JsonRpcRequest::make(take_request_id(), "tools/call", std::move(params));
  auto response = co_await (*s)->request(std::move(request));
  // Both conditions are needed: a failed request on a living server keeps its own error, and an
  // answer that arrived is used even if the server ended afterwards.
  if (!response.has_value() && (*s)->ended()) {
    // A server that ended during the call is told by how it ended, not by
    // the pipe that closed.
    const std::shared_ptr<McpTransport> ended = s->transport();
    std::optional<std::string> report;
    report = co_await ended->end_text();
    // Without a report the code falls through to the request's own error.
    if (report)
      co_return std::unexpected(
          McpError::transport(fmt::format("MCP server '{}' ended during the call ({})", server, *report)));
  }
  if (!response.has_value()) co_return std::unexpected(response.error());
  if (!response->result.has_value())
    co_return std::unexpected(McpError::transport("No result in tool call response"));
  auto result = read_tool_result(*response->result);
  // This covers a result that cannot be read; one that can be read is handed back as it is.
  if (!result.has_value())
    co_return std::unexpected(McpError::transport("Failed to parse tool result: " + result.error()));
  co_return std::move(*result);
}

asio::awaitable<McpResult<std::vector<McpResource>>> McpManager::list_resources(std::string server) {
  // May start the server first, so even a listing can take as long as the startup limit.
  auto s = co_await lease(server);
  if (!s) co_return std::unexpected(std::move(s.error()));
  auto response = co_await (*s)->request(JsonRpcRequest::make(take_request_id(), "resources/list"));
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
  auto s = co_await lease(server);
  if (!s) co_return std::unexpected(std::move(s.error()));
  JsonRpcRequest request = JsonRpcRequest::make(take_request_id(), "resources/read", Json{{"uri", uri}});
  auto response = co_await (*s)->request(std::move(request));
  if (!response.has_value()) co_return std::unexpected(response.error());
  if (!response->result.has_value()) {
    co_return std::unexpected(McpError::transport("No result in resources/read response"));
  }
  auto result = read_resources_read_result(*response->result);
  if (!result.has_value()) {
    co_return std::unexpected(McpError::transport("Failed to parse resources/read: " + result.error()));
  }
  // Returns the first content that has text and ignores the rest. An empty text still counts, as
  // the test is for presence; contents without text are passed over.
  for (auto& content : result->contents) {
    if (content.text.has_value()) co_return std::move(*content.text);
  }
  co_return std::unexpected(McpError::transport("No text content in resource '" + uri + "'"));
}

std::string McpServerFailure::note() const {
  // The error's own words, which name the server where they can.
  if (error.find("MCP server '" + name + "'") != std::string::npos) return error;
  return "MCP server '" + name + "': " + error;
}

std::vector<std::string> McpManager::server_names() const {
  std::vector<std::string> out;
  for (const auto& [name, server] : servers_) out.push_back(name);
  return out;
}

bool McpManager::server_supports_resources(const std::string& server) const {
  const auto it = servers_.find(server);
  // An unknown server gives false, the same as one without resources.
  return it != servers_.end() && it->second.supports_resources;
}

std::vector<std::pair<std::string, const McpToolDef*>> McpManager::all_tools() const {
  std::vector<std::pair<std::string, const McpToolDef*>> out;
  for (const auto& [name, server] : servers_) {
    // The pointers lead into the manager's own records, so they must not be used after the manager
    // is gone. A server with no tools adds no entry.
    for (const auto& tool : server.tools) out.emplace_back(name, &tool);
  }
  return out;
}

}  // namespace mirbex::engine_mcp
