// AcpProtocol: the "initialize" handshake within its time limit, the
// connection's background task (the handshake beside the reading of the
// agent's output, and the close of the connection), and the client's ACP
// methods over the connection.
#include "mirbex/ai_agent/protocol/acp.hpp"

#include <cstddef>
#include <utility>
#include <variant>

#include "acp_parts.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/protocol/acp_log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::ai_agent::protocol {

namespace asio = boost::asio;

namespace {

// Runs one background task for an agent connection and sends the client's session methods over it
// as JSON-RPC requests. connect spawns run_sdk_background, which runs connection_main beside the
// processing of the agent's output. The initialize answer comes back first and the connection
// second, over one-shot channels, and connect builds the protocol object once it has both. The
// session methods share send_request, which refuses to start when the connected flag is down. The
// background task lowers that flag as it finishes, and the destructor's shutdown signal is what
// connection_main waits for after the handshake.
Json initialize_request() {
  Json fs = Json::object();
  // File access and the terminal are declared off, which matches handle_agent_message: it refuses
  // any request other than session/request_permission as an unknown method.
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  Json request = Json::object();
  request["protocolVersion"] = 1;
  request["clientCapabilities"] = std::move(capabilities);
  return request;
}

using InitSender = std::shared_ptr<Oneshot<InitResult>::Sender>;
using ConnectionSender = std::shared_ptr<Oneshot<std::shared_ptr<AcpConnection>>::Sender>;
using ShutdownReceiver = std::shared_ptr<Oneshot<std::monostate>::Receiver>;

// Ends early when the handshake fails or nobody takes the connection. Otherwise it stays suspended
// until shutdown, and that wait keeps run_sdk_background from moving on to its cleanup while the
// agent is in use.
asio::awaitable<void> connection_main(std::shared_ptr<AcpConnection> connection, InitSender init_tx,
                                      ConnectionSender connection_tx, ShutdownReceiver shutdown_rx) {
  Json request = initialize_request();
  // Logged before the request is moved into the call below.
  log_client_request("initialize", json_str(request));
  RpcResult result;
  result = co_await connection->request("initialize", std::move(request));
  log_agent_response("initialize", result.has_value() ? json_str(*result) : debug_text(result.error()));
  if (!result.has_value()) {
    init_tx->send(std::unexpected(AcpError::from_sdk(std::move(result.error()), "initialize")));
    co_return;
  }
  // The answer goes out before the connection because connect awaits them in this order.
  init_tx->send(std::move(*result));
  if (!connection_tx->send(connection)) co_return;
  (void)co_await shutdown_rx->recv();
}

// The cleanup after the inner block is shared by a failed handshake, a shutdown and the end of the
// agent's output; only the last sets error.
asio::awaitable<void> run_sdk_background(std::shared_ptr<AcpConnection> connection,
                                         AcpProtocol::Pipe stdout_pipe, EventSender event_tx,
                                         PermissionSender permission_tx, NotificationSender notification_tx,
                                         acp_parts::Flag connected,
                                         std::shared_ptr<common::async::Event> ended,
                                         acp_parts::Flag loading_session, InitSender init_tx,
                                         ConnectionSender connection_tx, ShutdownReceiver shutdown_rx) {
  std::optional<std::string> error;
  {
    // connection is copied, not moved, since the handshake and the cleanup below use it too.
    acp_parts::Handlers handlers{connection,
                                 std::move(event_tx),
                                 std::move(permission_tx),
                                 std::move(notification_tx),
                                 loading_session,
                                 std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<AnnouncedToolCalls>()};
    auto handshake = connection_main(connection, init_tx, std::move(connection_tx), std::move(shutdown_rx));
    // Inside this block the name hides the Event parameter: here it is the text that says why
    // processing ended. After the block, ended is the Event again.
    auto ended = std::make_shared<std::string>();
    auto processing = acp_parts::process_messages(std::move(handlers), std::move(stdout_pipe), ended);
    std::size_t first = 0;
    first = co_await common::async::first_to_end(std::move(handshake), std::move(processing));
    // Index 1 is processing, the second argument. It also comes first when the output ends long
    // after a successful handshake, because connection_main is then still waiting for the shutdown
    // signal.
    if (first == 1) {
      error = *ended;
      // The output ended before the handshake did.
      init_tx->send(
          std::unexpected(AcpError::from_sdk(acp_parts::never_received("initialize", *error), "initialize")));
    }
  }
  // Waiting requests are failed first, so that their callers resume with a reason. The event is
  // set last, so that whoever wakes on it already finds connected false.
  connection->end(error.value_or("the connection closed"));
  connection->close_input();
  connected->store(false);
  ended->set();
  if (error.has_value()) {
    common::log_event(*logger(), spdlog::level::warn, "ACP SDK connection closed with error",
                      {{"error", *error}});
  } else {
    common::log_event(*logger(), spdlog::level::debug, "ACP SDK connection closed normally", {});
  }
}

// Tells three outcomes apart: done false means the time ran out, done true with no result means
// the sender went away without a value, and a result holds the agent's answer or its error.
struct InitWait {
  bool done = false;
  std::optional<InitResult> result;
};

// Owns the receiver and shares waited with connect, so neither depends on the other's locals.
asio::awaitable<void> receive_init(std::shared_ptr<InitWait> waited, Oneshot<InitResult>::Receiver init_rx) {
  std::optional<InitResult> result;
  result = co_await init_rx.recv();
  waited->result = std::move(result);
  waited->done = true;
}

}  // namespace

// Gives a protocol object only after a successful handshake. A timeout, an error answer, a dropped
// channel and a connection that never arrives each return their own AcpError.
asio::awaitable<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> AcpProtocol::connect(
    Pipe stdin_pipe, Pipe stdout_pipe, EventSender event_tx, PermissionSender permission_tx,
    NotificationSender notification_tx, std::chrono::milliseconds init_timeout) {
  // Starts true because nothing raises it later; the background task only lowers it.
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<common::async::Event>();
  auto loading_session = std::make_shared<std::atomic<bool>>(false);
  auto [init_tx, init_rx] = Oneshot<InitResult>::make();
  auto [connection_tx, connection_rx] = Oneshot<std::shared_ptr<AcpConnection>>::make();
  auto [shutdown_tx, shutdown_rx] = Oneshot<std::monostate>::make();
  // Taken before stdout_pipe is moved into the background task.
  auto executor = stdout_pipe.get_executor();
  auto connection = std::make_shared<AcpConnection>(std::move(stdin_pipe));
  // The connection's task, kept by the protocol: it ends on the shutdown
  // signal of the protocol's end, or when the agent's output ends.
  common::async::TaskHandle background = common::async::spawn(
      executor,
      run_sdk_background(
          std::move(connection), std::move(stdout_pipe), std::move(event_tx), std::move(permission_tx),
          std::move(notification_tx), connected, ended, loading_session,
          std::make_shared<Oneshot<InitResult>::Sender>(std::move(init_tx)),
          std::make_shared<Oneshot<std::shared_ptr<AcpConnection>>::Sender>(std::move(connection_tx)),
          std::make_shared<Oneshot<std::monostate>::Receiver>(std::move(shutdown_rx))),
      "acp-connection");

  // The handshake's answer is handed over through `waited`.
  auto waited = std::make_shared<InitWait>();
  auto receiving = receive_init(waited, std::move(init_rx));
  (void)co_await common::async::within(nullptr, init_timeout, std::move(receiving));
  // The cast drops fractions of a second: a limit of 1500 ms is reported as 1.
  if (!waited->done) {
    co_return std::unexpected(
        AcpError::init_timeout(std::chrono::duration_cast<std::chrono::seconds>(init_timeout).count()));
  }
  // A reference into waited, which must stay alive until the answer is moved out below.
  std::optional<InitResult>& init = waited->result;
  if (!init.has_value())
    co_return std::unexpected(AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"));
  // Carries either the agent's refusal of initialize or the end of its output during the
  // handshake.
  if (!init->has_value()) co_return std::unexpected(std::move(init->error()));
  std::optional<std::shared_ptr<AcpConnection>> handle;
  handle = co_await connection_rx.recv();
  if (!handle.has_value()) co_return std::unexpected(AcpError::not_connected());

  std::unique_ptr<AcpProtocol> protocol(new AcpProtocol());
  protocol->connection_ = std::move(*handle);
  protocol->background_ = std::move(background);
  protocol->shutdown_tx_.emplace(std::move(shutdown_tx));
  protocol->connected_ = std::move(connected);
  protocol->ended_ = std::move(ended);
  // The first star opens the optional, the second the expected, which the checks above have shown
  // to hold a value.
  protocol->init_response_ = std::move(**init);
  protocol->loading_session_ = std::move(loading_session);
  co_return protocol;
}

AcpProtocol::~AcpProtocol() {
  // The signal lets connection_main return first, so the close is logged as normal and not as an
  // error.
  if (shutdown_tx_.has_value()) (void)shutdown_tx_->send(std::monostate{});
}

std::optional<Json> AcpProtocol::initialize_response() const { return init_response_; }

// Returns a copy, or nothing when the agent's initialize answer has no such key.
std::optional<Json> AcpProtocol::agent_capabilities() const {
  const Json* found = acp_parts::member(init_response_, "agentCapabilities");
  return found != nullptr ? std::optional<Json>(*found) : std::nullopt;
}

std::optional<Json> AcpProtocol::auth_methods() const {
  const Json* found = acp_parts::member(init_response_, "authMethods");
  // The protocol's default: an agent that names no methods has none.
  return found != nullptr ? *found : Json::array();
}

std::expected<void, AcpError> AcpProtocol::ensure_connected() const {
  // Only a snapshot: the connection can end right after it, and a request made then fails through
  // its own error.
  if (!connected_->load()) return std::unexpected(AcpError::not_connected());
  return {};
}

// A notification has no answer, so the caller learns neither of a lost connection nor of a failed
// write.
asio::awaitable<void> AcpProtocol::cancel(Json notification) {
  if (!connected_->load()) co_return;
  log_client_notify("session/cancel", json_str(notification));
  co_await connection_->notify("session/cancel", std::move(notification));
}

// The common path of the session methods. It sets no time limit: the caller waits until the agent
// answers or the connection ends.
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::send_request(std::string method, Json request) {
  if (!connected_->load()) co_return std::unexpected(AcpError::not_connected());
  // A prompt and its answer are debug lines: not written out for nothing.
  const bool logged = logs_request_of(method);
  // Must come before the call below, which moves the request away.
  if (logged) log_client_request(method, json_str(request));
  RpcResult result;
  result = co_await connection_->request(method, std::move(request));
  if (logged) log_agent_response(method, result.has_value() ? json_str(*result) : debug_text(result.error()));
  // The method name goes into the error, which is why request above was given a copy of it.
  if (!result.has_value()) co_return std::unexpected(AcpError::from_sdk(std::move(result.error()), method));
  co_return std::move(*result);
}

asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::new_session(Json request) {
  // The starting error is overwritten by the awaited answer before the return; the methods below
  // follow the same pattern.
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/new", std::move(request));
  co_return answer;
}
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::set_config_option(Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/set_config_option", std::move(request));
  co_return answer;
}
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::load_session(Json request) {
  // Raised before the request goes out, so that updates arriving during the load are neither
  // logged nor broadcast. Those that change session state still reach the notification channel.
  loading_session_->store(true);
  // Lowers the flag on every way out, a failed request or a destroyed coroutine included; left up,
  // it would silence all later updates. It holds a reference, so the protocol must outlive this
  // call.
  struct Lower {
    std::atomic<bool>& flag;
    ~Lower() { flag.store(false); }
  } lower{*loading_session_};
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/load", std::move(request));
  co_return answer;
}
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::set_mode(Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/set_mode", std::move(request));
  co_return answer;
}
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::set_model(Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/set_model", std::move(request));
  co_return answer;
}
// Returns only the final answer; the streamed reply arrives meanwhile as session updates through
// the event broadcast.
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::prompt(Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/prompt", std::move(request));
  co_return answer;
}

}  // namespace mirbex::ai_agent::protocol
