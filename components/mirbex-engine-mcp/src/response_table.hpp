#pragma once
// The requests of one transport that wait for their answers, by id. The
// reader of the transport hands each response to the request with its id;
// responses for nobody are dropped.
//
// An error answer without an id (JSON-RPC's answer to a request the server
// could not read, such as "Parse error") cannot say which request it ends:
// it ends every request waiting at that moment, each with that error, since
// any of them may be the one that will never be answered. A message the
// client refuses (not JSON, too long, too deep, no readable response) ends
// the request whose id it names at its top level, with the refusal; one that
// names none is logged and dropped, and the answers after it are matched as
// usual.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>

#include "incoming.hpp"
#include "mirbex/common/async/pending_requests.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

class ResponseTable {
 public:
  using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  McpResult<JsonRpcResponse>)>;

  // Registers a request; a request already waiting under the id is ended
  // ("Response channel closed unexpectedly"). Fails once the table has ended.
  McpResult<std::shared_ptr<Slot>> add(const boost::asio::any_io_executor& executor, std::uint64_t id);
  // Forgets the request (when its message could not be sent).
  void remove(std::uint64_t id, const std::shared_ptr<Slot>& slot);
  // Waits for the answer; the response's error object becomes an McpError. A
  // cancelled wait forgets the request and ends the caller.
  boost::asio::awaitable<McpResult<JsonRpcResponse>> wait(std::uint64_t id, std::shared_ptr<Slot> slot);

  void deliver(JsonRpcResponse response);
  // An answer is delivered; a refused message ends the request it names.
  // Requests and notifications of the server are not looked at.
  void take(IncomingMessage message);
  // Fails every waiting request with `error`.
  void fail_waiting(const McpError& error);
  // No answer can come any more: fails the waiting and every later request.
  void end(const McpError& error);

 private:
  // The request waiting under `id`, taken out of the table; null when none.
  std::shared_ptr<Slot> take_waiting(std::uint64_t id);

  common::async::PendingRequests<std::uint64_t, std::shared_ptr<Slot>, McpError> waiting_;
};

}  // namespace mirbex::engine_mcp
