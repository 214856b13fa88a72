#include "mirbex/ai_agent/protocol/acp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "log.hpp"
#include "mirbex/ai_agent/protocol/acp_log.hpp"
#include "mirbex/ai_agent/protocol/translate.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/engine_mcp/framing.hpp"

namespace mirbex::ai_agent::protocol {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using ErrorCode = boost::system::error_code;
using RpcResult = std::expected<Json, RpcError>;
using InitResult = std::expected<Json, AcpError>;

namespace {

// Messages read and not yet handled; past this many (or kAcpQueueByteLimit
// bytes of them) the reader waits, and so does the agent's output.
constexpr std::size_t kInboundQueue = 256;

// Messages are built by these plain functions (GCC 12 rule 3, task.hpp).

// {"jsonrpc": "2.0", "id"?, "method"?, <body_key>: body}
Json rpc_message(std::optional<Json> id, const std::string* method, Json body, const char* body_key) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  if (id.has_value()) message["id"] = std::move(*id);
  if (method != nullptr) message["method"] = *method;
  message[body_key] = std::move(body);
  return message;
}

Json rpc_error(Json code, const char* text) {
  Json error = Json::object();
  error["code"] = std::move(code);
  error["message"] = text;
  return error;
}

Json initialize_request() {
  Json fs = Json::object();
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

RpcError never_received(std::string_view method, std::string_view why) {
  return RpcError{kInternalError, fmt::format("response to `{}` never received: {}", method, why),
                  std::nullopt};
}

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// The outcome a response carries: its result, or its error object.
RpcResult response_outcome(const Json& response) {
  if (const Json* error = member(response, "error"); error != nullptr && error->is_object()) {
    RpcError out{kInternalError, "", std::nullopt};
    if (const Json* code = member(*error, "code"); code != nullptr && code->is_number_integer()) {
      const auto value = code->get<std::int64_t>();
      if (value >= INT32_MIN && value <= INT32_MAX) out.code = static_cast<std::int32_t>(value);
    }
    if (const Json* message = member(*error, "message"); message != nullptr && message->is_string()) {
      out.message = message->get<std::string>();
    }
    if (const Json* data = member(*error, "data"); data != nullptr) out.data = *data;
    return std::unexpected(std::move(out));
  }
  if (const Json* result = member(response, "result"); result != nullptr) return *result;
  return std::unexpected(
      RpcError{kInternalError, "Invalid response: neither result nor error", std::nullopt});
}

}  // namespace

// The connection handle: writes messages to the agent and pairs responses
// with the requests waiting for them.
class AcpConnection {
 public:
  explicit AcpConnection(AcpProtocol::Pipe stdin_pipe)
      : stdin_(std::move(stdin_pipe)), write_lock_(stdin_.get_executor(), 1) {}

  asio::awaitable<RpcResult> request(std::string method, Json params) {
    auto [tx, rx] = Oneshot<RpcResult>::make();
    Json id;
    std::string key;
    {
      std::lock_guard lock(mutex_);
      if (ended_.has_value()) co_return std::unexpected(never_received(method, *ended_));
      id = next_id_++;
      key = common::json::to_text(id);
      waiting_.emplace(key, Waiting{method, std::make_shared<Oneshot<RpcResult>::Sender>(std::move(tx))});
    }
    struct Forget {
      AcpConnection& c;
      const std::string& key;
      ~Forget() {
        std::lock_guard lock(c.mutex_);
        c.waiting_.erase(key);
      }
    } forget{*this, key};
    Json message = rpc_message(id, &method, std::move(params), "params");
    // Assigned, not initialised from the await: GCC 12 rule 2 (task.hpp).
    std::string written;
    written = co_await write(message);
    if (!written.empty()) {
      co_return std::unexpected(never_received(method, written));
    }
    std::optional<RpcResult> outcome;
    outcome = co_await rx.recv();
    if (!outcome.has_value()) co_return std::unexpected(never_received(method, "connection closed"));
    co_return std::move(*outcome);
  }

  asio::awaitable<void> notify(std::string method, Json params) {
    Json message = rpc_message(std::nullopt, &method, std::move(params), "params");
    (void)co_await write(message);
  }

  // Writes one message as one line; the error's text, or empty.
  asio::awaitable<std::string> write(const Json& message) {
    std::string text = common::json::to_text(message);
    text.push_back('\n');
    co_await write_lock_.async_send(ErrorCode{}, asio::use_awaitable);
    struct Release {
      AcpConnection& c;
      ~Release() {
        c.write_lock_.try_receive([](ErrorCode) {});
      }
    } release{*this};
    if (!stdin_.is_open()) co_return "the agent's input is closed";
    std::tuple<ErrorCode, std::size_t> written;
    written = co_await asio::async_write(stdin_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    const ErrorCode ec = std::get<0>(written);
    if (ec) co_return "write to the agent failed: " + ec.message();
    co_return std::string{};
  }

  // Hands a response to the request with its id; false when none waits.
  bool deliver(const Json& response) {
    const Json* id = member(response, "id");
    if (id == nullptr || !(id->is_number() || id->is_string())) return false;
    std::shared_ptr<Oneshot<RpcResult>::Sender> reply;
    {
      std::lock_guard lock(mutex_);
      const auto found = waiting_.find(common::json::to_text(*id));
      if (found == waiting_.end()) return false;
      reply = std::move(found->second.reply);
      waiting_.erase(found);
    }
    reply->send(response_outcome(response));
    return true;
  }

  // No response can come any more: every waiting and later request fails.
  void end(const std::string& why) {
    std::map<std::string, Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (ended_.has_value()) return;
      ended_ = why;
      waiting.swap(waiting_);
    }
    for (auto& [key, entry] : waiting) entry.reply->send(std::unexpected(never_received(entry.method, why)));
  }

  void close_input() {
    ErrorCode ignored;
    stdin_.close(ignored);
  }

 private:
  struct Waiting {
    std::string method;
    std::shared_ptr<Oneshot<RpcResult>::Sender> reply;
  };

  AcpProtocol::Pipe stdin_;
  asio::experimental::concurrent_channel<void(ErrorCode)> write_lock_;
  std::mutex mutex_;
  std::map<std::string, Waiting> waiting_;
  std::optional<std::string> ended_;
  std::uint64_t next_id_ = 0;
};

namespace {

struct Inbound {
  enum class Kind : unsigned char { Message, Response, End };
  Kind kind = Kind::Message;
  Json message;
  std::string why;        // End
  std::size_t bytes = 0;  // the length of the line it was read from
};

// The text size of the messages read and not yet taken by the dispatcher:
// past kAcpQueueByteLimit the reader waits (and so does the agent's output),
// except that a message of any size is let in when nothing is queued.
class QueuedBytes {
 public:
  // Room for a message of `n` bytes; the message counts as unhandled from
  // here until the dispatcher calls handled() for it.
  asio::awaitable<void> reserve(std::size_t n) {
    for (;;) {
      const auto seen = waits_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (closed_ || bytes_ == 0 || bytes_ + n <= kAcpQueueByteLimit) {
          bytes_ += n;
          ++unhandled_;
          co_return;
        }
      }
      co_await waits_.wait(seen);
    }
  }
  // The dispatcher is done with a message: what it had to pass on is passed on.
  void handled() {
    std::lock_guard lock(mutex_);
    if (unhandled_ > 0) --unhandled_;
  }
  // Every message handed to the dispatcher has been handled to its end.
  bool all_handled() {
    std::lock_guard lock(mutex_);
    return unhandled_ == 0;
  }
  void release(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      bytes_ -= std::min(n, bytes_);
    }
    waits_.notify_all();
  }
  // The dispatcher has ended: nothing waits for room any more.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    waits_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::size_t unhandled_ = 0;
  bool closed_ = false;
  common::async::WaitSet waits_;
};

using InitSender = std::shared_ptr<Oneshot<InitResult>::Sender>;
using ConnectionSender = std::shared_ptr<Oneshot<std::shared_ptr<AcpConnection>>::Sender>;
using ShutdownReceiver = std::shared_ptr<Oneshot<std::monostate>::Receiver>;
using Flag = std::shared_ptr<std::atomic<bool>>;

asio::awaitable<void> connection_main(std::shared_ptr<AcpConnection> connection, InitSender init_tx,
                                      ConnectionSender connection_tx, ShutdownReceiver shutdown_rx) {
  Json request = initialize_request();
  log_client_request("initialize", json_str(request));
  RpcResult result;
  result = co_await connection->request("initialize", std::move(request));
  log_agent_response("initialize", result.has_value() ? json_str(*result) : debug_text(result.error()));
  if (!result.has_value()) {
    init_tx->send(std::unexpected(AcpError::from_sdk(std::move(result.error()), "initialize")));
    co_return;
  }
  init_tx->send(std::move(*result));
  if (!connection_tx->send(connection)) co_return;
  (void)co_await shutdown_rx->recv();
}

struct Handlers {
  std::shared_ptr<AcpConnection> connection;
  EventSender event_tx;
  PermissionSender permission_tx;
  NotificationSender notification_tx;
  Flag loading_session;
  Flag asking;
  std::shared_ptr<AnnouncedToolCalls> calls;
};

// `after_wait`: the dispatcher (or the reader, handling it itself) waited
// for the agent's output before this message (it is the first of what one
// read brought, or came alone).
asio::awaitable<void> handle_session_notification(Handlers& h, Json notification, bool after_wait) {
  h.calls->record(notification);
  auto translated = events::session_notification_to_events(notification);
  // The session's state is kept from the notifications that change it; the
  // pieces of a streamed reply do not go there.
  const auto changes_state = [](const auto& event) { return events::changes_session_state(event.type()); };
  if (std::ranges::any_of(translated, changes_state)) (void)co_await h.notification_tx.send(notification);
  if (h.loading_session->load()) co_return;
  log_agent_update(notification);
  for (auto& event : translated) {
    if (h.event_tx.send(std::move(event)) == 0) {
      common::log_event(*logger(), spdlog::level::debug, "Dropping ACP event: no active broadcast receivers",
                        {{"error", "channel closed"}});
    }
  }
  // A turn's relay that falls behind slows the agent down rather than lose
  // its output: the next message waits here, and the reader stops reading
  // the agent's output once the queued bytes reach their cap.
  if (!h.event_tx.has_room()) {
    co_await h.event_tx.wait_for_room();
  } else if (after_wait) {
    // The next message waits its turn behind what these events woke on this
    // executor (a turn's relay, most often), so that the first update of a
    // burst reaches the clients before the rest of it is handled; the rest
    // is then handled in one go.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// A notification of the session's progress, which the dispatcher hands to
// handle_session_notification.
bool is_session_update(const Json& message) {
  const Json* method = member(message, "method");
  const Json* params = member(message, "params");
  // Compared as a string: a comparison with a literal would build a JSON
  // value from it for every line the agent writes.
  return method != nullptr && method->is_string() &&
         method->get_ref<const std::string&>() == "session/update" && member(message, "id") == nullptr &&
         params != nullptr && params->is_object();
}

// Reads the agent's output line by line. While the dispatcher has handled
// everything read before (and no permission question is open), a response
// goes to its request and a session update to the broadcast at once, as the
// dispatcher would next: nothing can overtake what the agent sent first, and
// the turn's text and end skip a hop to the dispatcher. Otherwise everything
// goes to the dispatcher, in order, but for responses while a permission
// question is open, which go to their requests at once. The end of the
// output ends the connection.
asio::awaitable<void> read_agent(Handlers h, AcpProtocol::Pipe stdout_pipe, Channel<Inbound>::Sender inbound,
                                 std::shared_ptr<QueuedBytes> queued) {
  const auto& connection = h.connection;
  const auto& asking = h.asking;
  engine_mcp::DelimitedSplitter lines("\n", kAcpLineLimit);
  std::array<char, 8192> chunk;
  std::string why;
  for (bool open = true; open;) {
    std::tuple<ErrorCode, std::size_t> read;
    read = co_await stdout_pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    const auto [ec, n] = read;
    lines.feed(std::string_view(chunk.data(), n));
    // The first message of a read lets what it woke run before the rest.
    bool first_of_read = true;
    while (auto line = lines.next()) {
      if (line->cut) {
        why = fmt::format("the agent sent a line longer than {} bytes", kAcpLineLimit);
        open = false;
        break;
      }
      const auto first = line->text.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      auto parsed = common::json::parse(line->text);
      if (!parsed.has_value() || !parsed->is_object()) {
        logger()->warn("Skipping a line from the ACP agent that is not a JSON-RPC message error={} line={}",
                       parsed.has_value() ? "not an object" : parsed.error(),
                       engine_mcp::quote_prefix(line->text));
        continue;
      }
      const bool first_message = std::exchange(first_of_read, false);
      const bool in_order_now = !asking->load() && queued->all_handled();
      Inbound item;
      if (member(*parsed, "method") == nullptr) {
        if (member(*parsed, "id") == nullptr) continue;  // neither a request nor a response
        if (asking->load() || in_order_now) {
          connection->deliver(*parsed);
          continue;
        }
        item.kind = Inbound::Kind::Response;
      } else if (in_order_now && is_session_update(*parsed)) {
        co_await handle_session_notification(h, std::move((*parsed)["params"]), first_message);
        continue;
      }
      item.message = std::move(*parsed);
      item.bytes = line->text.size();
      co_await queued->reserve(item.bytes);
      co_await inbound.send(std::move(item));
    }
    if (!open) break;
    if (ec == asio::error::eof) {
      why = "the agent closed its output";
      break;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      why = "read from the agent failed: " + ec.message();
      break;
    }
  }
  // With a question open nothing queued can be handled soon: end the waits
  // now rather than after the question.
  if (asking->load()) connection->end(why);
  Inbound end{Inbound::Kind::End, Json(), why};
  co_await inbound.send(std::move(end));
}

Json permission_outcome(const std::optional<std::string>& option_id) {
  if (option_id.has_value()) return {{"outcome", {{"outcome", "selected"}, {"optionId", *option_id}}}};
  return {{"outcome", {{"outcome", "cancelled"}}}};
}

asio::awaitable<void> answer(Handlers& h, const Json& id, Json result) {
  Json message = rpc_message(id, nullptr, std::move(result), "result");
  (void)co_await h.connection->write(message);
}

asio::awaitable<void> handle_permission_request(Handlers& h, Json id, Json request) {
  if (Json* tool_call = request.contains("toolCall") ? &request["toolCall"] : nullptr)
    h.calls->fill_in(*tool_call);
  log_agent_request("session/request_permission", json_str(request));
  auto [reply_tx, reply_rx] = Oneshot<PermissionDecision>::make();
  h.asking->store(true);
  struct Asked {
    Flag& asking;
    ~Asked() { asking->store(false); }
  } asked{h.asking};
  PermissionRequest item;
  item.request = std::move(request);
  item.reply = std::make_shared<Oneshot<PermissionDecision>::Sender>(std::move(reply_tx));
  bool queued = false;
  queued = co_await h.permission_tx.send(std::move(item));
  if (!queued) {
    logger()->warn("Permission channel closed, cancelling request");
    Json cancelled = permission_outcome(std::nullopt);
    co_await answer(h, id, std::move(cancelled));
    co_return;
  }
  std::optional<PermissionDecision> decision;
  decision = co_await reply_rx.recv();
  Json result = permission_outcome(decision.has_value() ? decision->option_id : std::nullopt);
  log_client_response("session/request_permission", json_str(result));
  co_await answer(h, id, std::move(result));
}

// Handles what the agent sent, one message at a time, in arrival order.
// Ends with `why` holding why the connection ended.
asio::awaitable<void> dispatch_agent(Handlers h, Channel<Inbound>::Receiver inbound,
                                     std::shared_ptr<QueuedBytes> queued,
                                     std::shared_ptr<std::string> ended) {
  struct Closing {
    QueuedBytes& queued;
    ~Closing() { queued.close(); }
  } closing{*queued};
  std::string& why = *ended;
  why = "the connection closed";
  for (;;) {
    std::optional<Inbound> item = inbound.try_recv();
    const bool after_wait = !item.has_value();
    if (after_wait) item = co_await inbound.recv();
    if (!item.has_value()) break;
    queued->release(item->bytes);
    // Counted as handled once this pass of the loop is over, however it ends.
    struct Handled {
      QueuedBytes& queued;
      ~Handled() { queued.handled(); }
    } handled{*queued};
    if (item->kind == Inbound::Kind::End) {
      why = std::move(item->why);
      h.connection->end(why);
      break;
    }
    Json& message = item->message;
    if (item->kind == Inbound::Kind::Response) {
      h.connection->deliver(message);
      continue;
    }
    const Json* method = member(message, "method");
    const std::string name = method->is_string() ? method->get<std::string>() : std::string();
    const Json* id = member(message, "id");
    Json params = message.contains("params") ? std::move(message["params"]) : Json();
    if (id == nullptr) {
      if (name == "session/update" && params.is_object())
        co_await handle_session_notification(h, std::move(params), after_wait);
      continue;  // other notifications are not acted on
    }
    if (name == "session/request_permission" && params.is_object()) {
      co_await handle_permission_request(h, *id, std::move(params));
      continue;
    }
    const Json code = name == "session/request_permission" ? kInvalidParams : kMethodNotFound;
    const char* text = name == "session/request_permission" ? "Invalid params" : "Method not found";
    Json refusal = rpc_message(*id, nullptr, rpc_error(code, text), "error");
    (void)co_await h.connection->write(refusal);
  }
}

// Asio's operators on awaitables are used with void results only: GCC 12
// rule 5 (task.hpp).
asio::awaitable<void> process_messages(Handlers h, AcpProtocol::Pipe stdout_pipe,
                                       std::shared_ptr<std::string> ended) {
  auto [inbound_tx, inbound_rx] = Channel<Inbound>::make(kInboundQueue);
  auto queued = std::make_shared<QueuedBytes>();
  auto reading = read_agent(h, std::move(stdout_pipe), std::move(inbound_tx), queued);
  auto dispatching = dispatch_agent(h, std::move(inbound_rx), queued, std::move(ended));
  co_await (std::move(reading) && std::move(dispatching));
}

asio::awaitable<void> run_sdk_background(std::shared_ptr<AcpConnection> connection,
                                         AcpProtocol::Pipe stdout_pipe, EventSender event_tx,
                                         PermissionSender permission_tx, NotificationSender notification_tx,
                                         Flag connected, Flag loading_session, InitSender init_tx,
                                         ConnectionSender connection_tx, ShutdownReceiver shutdown_rx) {
  std::optional<std::string> error;
  {
    Handlers handlers{connection,
                      std::move(event_tx),
                      std::move(permission_tx),
                      std::move(notification_tx),
                      loading_session,
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<AnnouncedToolCalls>()};
    auto handshake = connection_main(connection, init_tx, std::move(connection_tx), std::move(shutdown_rx));
    auto ended = std::make_shared<std::string>();
    auto processing = process_messages(std::move(handlers), std::move(stdout_pipe), ended);
    std::variant<std::monostate, std::monostate> outcome;
    outcome = co_await (std::move(handshake) || std::move(processing));
    if (outcome.index() == 1) {
      error = *ended;
      // The output ended before the handshake did.
      init_tx->send(std::unexpected(AcpError::from_sdk(never_received("initialize", *error), "initialize")));
    }
  }
  connection->end(error.value_or("the connection closed"));
  connection->close_input();
  connected->store(false);
  if (error.has_value()) {
    common::log_event(*logger(), spdlog::level::warn, "ACP SDK connection closed with error",
                      {{"error", *error}});
  } else {
    common::log_event(*logger(), spdlog::level::debug, "ACP SDK connection closed normally", {});
  }
}

struct InitWait {
  bool done = false;
  std::optional<InitResult> result;
};

asio::awaitable<void> receive_init(std::shared_ptr<InitWait> waited, Oneshot<InitResult>::Receiver init_rx) {
  std::optional<InitResult> result;
  result = co_await init_rx.recv();
  waited->result = std::move(result);
  waited->done = true;
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> AcpProtocol::connect(
    Pipe stdin_pipe, Pipe stdout_pipe, EventSender event_tx, PermissionSender permission_tx,
    NotificationSender notification_tx, std::chrono::milliseconds init_timeout) {
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto loading_session = std::make_shared<std::atomic<bool>>(false);
  auto [init_tx, init_rx] = Oneshot<InitResult>::make();
  auto [connection_tx, connection_rx] = Oneshot<std::shared_ptr<AcpConnection>>::make();
  auto [shutdown_tx, shutdown_rx] = Oneshot<std::monostate>::make();
  auto executor = stdout_pipe.get_executor();
  auto connection = std::make_shared<AcpConnection>(std::move(stdin_pipe));
  // The connection's task, kept by the protocol: it ends on the shutdown
  // signal of the protocol's end, or when the agent's output ends.
  common::async::TaskHandle background = common::async::spawn(
      executor,
      run_sdk_background(
          std::move(connection), std::move(stdout_pipe), std::move(event_tx), std::move(permission_tx),
          std::move(notification_tx), connected, loading_session,
          std::make_shared<Oneshot<InitResult>::Sender>(std::move(init_tx)),
          std::make_shared<Oneshot<std::shared_ptr<AcpConnection>>::Sender>(std::move(connection_tx)),
          std::make_shared<Oneshot<std::monostate>::Receiver>(std::move(shutdown_rx))),
      "acp-connection");

  asio::any_io_executor here;
  here = co_await asio::this_coro::executor;
  asio::steady_timer limit(here, init_timeout);
  // The handshake's answer is handed over through `waited`: the race's own
  // result stays void.
  auto waited = std::make_shared<InitWait>();
  auto receiving = receive_init(waited, std::move(init_rx));
  auto expiry = limit.async_wait(asio::use_awaitable);
  co_await (std::move(receiving) || std::move(expiry));
  if (!waited->done) {
    co_return std::unexpected(
        AcpError::init_timeout(std::chrono::duration_cast<std::chrono::seconds>(init_timeout).count()));
  }
  std::optional<InitResult>& init = waited->result;
  if (!init.has_value())
    co_return std::unexpected(AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"));
  if (!init->has_value()) co_return std::unexpected(std::move(init->error()));
  std::optional<std::shared_ptr<AcpConnection>> handle;
  handle = co_await connection_rx.recv();
  if (!handle.has_value()) co_return std::unexpected(AcpError::not_connected());

  std::unique_ptr<AcpProtocol> protocol(new AcpProtocol());
  protocol->connection_ = std::move(*handle);
  protocol->background_ = std::move(background);
  protocol->shutdown_tx_.emplace(std::move(shutdown_tx));
  protocol->connected_ = std::move(connected);
  protocol->init_response_ = std::move(**init);
  protocol->loading_session_ = std::move(loading_session);
  co_return protocol;
}

AcpProtocol::~AcpProtocol() {
  if (shutdown_tx_.has_value()) (void)shutdown_tx_->send(std::monostate{});
}

std::optional<Json> AcpProtocol::initialize_response() const { return init_response_; }

std::optional<Json> AcpProtocol::agent_capabilities() const {
  const Json* found = member(init_response_, "agentCapabilities");
  return found != nullptr ? std::optional<Json>(*found) : std::nullopt;
}

std::optional<Json> AcpProtocol::auth_methods() const {
  const Json* found = member(init_response_, "authMethods");
  // The protocol's default: an agent that names no methods has none.
  return found != nullptr ? *found : Json::array();
}

std::expected<void, AcpError> AcpProtocol::ensure_connected() const {
  if (!connected_->load()) return std::unexpected(AcpError::not_connected());
  return {};
}

asio::awaitable<void> AcpProtocol::cancel(Json notification) {
  if (!connected_->load()) co_return;
  log_client_notify("session/cancel", json_str(notification));
  co_await connection_->notify("session/cancel", std::move(notification));
}

asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::send_request(std::string method, Json request) {
  if (!connected_->load()) co_return std::unexpected(AcpError::not_connected());
  log_client_request(method, json_str(request));
  RpcResult result;
  result = co_await connection_->request(method, std::move(request));
  log_agent_response(method, result.has_value() ? json_str(*result) : debug_text(result.error()));
  if (!result.has_value()) co_return std::unexpected(AcpError::from_sdk(std::move(result.error()), method));
  co_return std::move(*result);
}

asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::new_session(Json request) {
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
  loading_session_->store(true);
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
asio::awaitable<std::expected<Json, AcpError>> AcpProtocol::prompt(Json request) {
  std::expected<Json, AcpError> answer = std::unexpected(AcpError::not_connected());
  answer = co_await send_request("session/prompt", std::move(request));
  co_return answer;
}

}  // namespace mirbex::ai_agent::protocol
