#pragma once
// What the files of AcpProtocol share: the JSON-RPC message builders, the
// connection handle (its request table and writer), and the handlers of what
// the agent sends. One file per concern:
//
//   acp.cpp              AcpProtocol: the initialize handshake, the
//                        connection's background task, the client's methods
//   acp_connection.cpp   the JSON-RPC connection: messages, the requests
//                        waiting for their answers by id, one line per message
//   acp_reader.cpp       the agent's output: read line by line under the
//                        line and queue caps, dispatched in arrival order
//   acp_agent_calls.cpp  what the agent sends the client: session updates,
//                        permission requests, a refusal for anything else

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/ai_agent/protocol/acp_log.hpp"
#include "mirbex/common/async/pending_requests.hpp"

namespace mirbex::ai_agent::protocol {

using RpcResult = std::expected<Json, RpcError>;
using InitResult = std::expected<Json, AcpError>;

namespace acp_parts {

// Messages are built by these functions.

// {"jsonrpc": "2.0", "id"?, "method"?, <body_key>: body}
Json rpc_message(std::optional<Json> id, const std::string* method, Json body, const char* body_key);
Json rpc_error(Json code, const char* text);
RpcError never_received(std::string_view method, std::string_view why);
const Json* member(const Json& object, std::string_view key);

}  // namespace acp_parts

// The connection handle: writes messages to the agent and pairs responses
// with the requests waiting for them.
class AcpConnection {
 public:
  explicit AcpConnection(AcpProtocol::Pipe stdin_pipe);

  boost::asio::awaitable<RpcResult> request(std::string method, Json params);
  boost::asio::awaitable<void> notify(std::string method, Json params);
  // Writes one message as one line; the error's text, or empty.
  boost::asio::awaitable<std::string> write(const Json& message);
  // Hands a response to the request with its id; false when none waits.
  bool deliver(const Json& response);
  // No response can come any more: every waiting and later request fails.
  void end(const std::string& why);
  void close_input();

 private:
  struct Waiting {
    std::string method;
    std::shared_ptr<Oneshot<RpcResult>::Sender> reply;
  };

  AcpProtocol::Pipe stdin_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> write_lock_;
  // By the id's JSON text; the reason is why the connection ended.
  common::async::PendingRequests<std::string, Waiting, std::string> waiting_;
  std::atomic<std::uint64_t> next_id_ = 0;
};

namespace acp_parts {

using Flag = std::shared_ptr<std::atomic<bool>>;

struct Handlers {
  std::shared_ptr<AcpConnection> connection;
  EventSender event_tx;
  PermissionSender permission_tx;
  NotificationSender notification_tx;
  Flag loading_session;
  Flag asking;
  std::shared_ptr<AnnouncedToolCalls> calls;
};

// A notification of the session's progress, which the dispatcher hands to
// handle_session_notification.
bool is_session_update(const Json& message);
// `after_wait`: the dispatcher (or the reader, handling it itself) waited
// for the agent's output before this message (it is the first of what one
// read brought, or came alone).
boost::asio::awaitable<void> handle_session_notification(Handlers& h, Json notification, bool after_wait);
// A notification or request of the agent (not a response), handled to its end.
boost::asio::awaitable<void> handle_agent_message(Handlers& h, Json message, bool after_wait);

// Reads and handles the agent's output until it ends; `ended` then holds why.
boost::asio::awaitable<void> process_messages(Handlers h, AcpProtocol::Pipe stdout_pipe,
                                              std::shared_ptr<std::string> ended);

}  // namespace acp_parts

}  // namespace mirbex::ai_agent::protocol
