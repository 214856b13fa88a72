#pragma once
// AcpProtocol: the client side of the Agent Client Protocol over one agent
// process's standard input and output (JSON-RPC 2.0, one message per line).
//
//   auto protocol = co_await AcpProtocol::connect(std::move(in), std::move(out), events, permissions,
//                                                 notifications);
//   auto session = co_await (*protocol)->new_session(request);
//
// connect starts the connection's background task and waits at most 30 s
// for the "initialize" handshake. The task owns both pipes for the life of
// the connection:
//
// - Responses are matched to the client's requests by id (a number or a
//   string, wherever "id" stands in the object) and handed over as soon as
//   they arrive, in order with the agent's other messages, except while a
//   permission request waits for the user's decision: then they are handed
//   over at once, so that a request to the agent (a cancel, a mode change)
//   is not held up by the question.
// - The agent's notifications and requests are handled one at a time, in
//   arrival order: "session/update" goes raw onto the notification channel
//   and, translated, onto the event broadcast; "session/request_permission"
//   goes onto the permission channel and its decision back to the agent; any
//   other request is answered with -32601 "Method not found"; other
//   notifications and unknown members are ignored.
// - The end of the agent's output (or a read error, or a line longer than
//   kAcpLineLimit) ends the connection: every request still waiting fails at
//   once ("response to `<method>` never received: <why>"), after the
//   messages read before the end were handled, and later requests fail with
//   NotConnected. The connection's end is then signalled (ended()).
// - A line that is not JSON is logged (a short quote of it) and skipped.
// - Messages read and not yet handled are held to 256 and to
//   kAcpQueueByteLimit bytes of text; past that the reader, and with it the
//   agent's output, waits.
//
// Dropping the AcpProtocol sends the shutdown signal: the connection ends
// and the agent's standard input is closed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "mirbex/ai_agent/protocol/channel.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::protocol {

inline constexpr std::chrono::seconds kInitTimeout{30};
// The longest line read from an agent; its JSON may nest 127 levels.
inline constexpr std::size_t kAcpLineLimit = 32 * 1024 * 1024;
// The most text of messages read from an agent and not yet handled (256
// messages at most); one message of any size up to kAcpLineLimit always fits.
inline constexpr std::size_t kAcpQueueByteLimit = 16 * 1024 * 1024;

// The user's answer to a permission request: the chosen option's id, or
// none for a cancellation.
struct PermissionDecision {
  std::optional<std::string> option_id;
};

struct PermissionRequest {
  Json request;  // the params of session/request_permission, tool call completed
  // Answered at most once; dropped unanswered counts as a cancellation.
  std::shared_ptr<Oneshot<PermissionDecision>::Sender> reply;
};

using EventSender = common::async::Broadcast<events::AgentStreamEvent>;
using PermissionSender = Channel<PermissionRequest>::Sender;
using NotificationSender = Channel<Json>::Sender;  // the params of each session/update

class AcpConnection;

class AcpProtocol {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // The connection's background task runs on the pipes' executor.
  static boost::asio::awaitable<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connect(
      Pipe stdin_pipe, Pipe stdout_pipe, EventSender event_tx, PermissionSender permission_tx,
      NotificationSender notification_tx, std::chrono::milliseconds init_timeout = kInitTimeout);

  ~AcpProtocol();
  AcpProtocol(const AcpProtocol&) = delete;
  AcpProtocol& operator=(const AcpProtocol&) = delete;

  std::optional<Json> initialize_response() const;
  std::optional<Json> agent_capabilities() const;
  std::optional<Json> auth_methods() const;
  std::expected<void, AcpError> ensure_connected() const;
  bool connected() const { return connected_->load(); }
  // Set once the connection has ended (the agent's output ended, a read
  // failed, or the protocol went), after connected() turned false; it
  // outlives the protocol for whoever holds it.
  std::shared_ptr<common::async::Event> ended() const { return ended_; }

  // session/cancel; nothing happens on a connection that has ended.
  boost::asio::awaitable<void> cancel(Json notification);

  boost::asio::awaitable<std::expected<Json, AcpError>> new_session(Json request);
  boost::asio::awaitable<std::expected<Json, AcpError>> set_config_option(Json request);
  // While it waits, the session updates that replay the session are passed
  // on raw but neither logged nor published as events.
  boost::asio::awaitable<std::expected<Json, AcpError>> load_session(Json request);
  boost::asio::awaitable<std::expected<Json, AcpError>> set_mode(Json request);
  boost::asio::awaitable<std::expected<Json, AcpError>> set_model(Json request);
  boost::asio::awaitable<std::expected<Json, AcpError>> prompt(Json request);

 private:
  AcpProtocol() = default;
  boost::asio::awaitable<std::expected<Json, AcpError>> send_request(std::string method, Json request);

  std::shared_ptr<AcpConnection> connection_;
  // The connection's background task; the destructor's shutdown signal ends
  // it (it then closes the connection, which a cancel would skip).
  common::async::TaskHandle background_;
  std::optional<Oneshot<std::monostate>::Sender> shutdown_tx_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<common::async::Event> ended_;
  Json init_response_;
  std::shared_ptr<std::atomic<bool>> loading_session_;
};

}  // namespace mirbex::ai_agent::protocol
