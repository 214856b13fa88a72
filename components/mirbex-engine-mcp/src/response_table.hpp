#pragma once
// The requests of one transport that wait for their answers, by id. The
// reader of the transport hands each response to the request with its id;
// responses for nobody are dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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
  // Fails every waiting request with `error`.
  void fail_waiting(const McpError& error);
  // No answer can come any more: fails the waiting and every later request.
  void end(const McpError& error);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting_;
  std::optional<McpError> ended_;
};

}  // namespace mirbex::engine_mcp
