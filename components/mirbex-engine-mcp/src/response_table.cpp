/*
 * Pairs each waiting request with its outcome through a channel that holds one value. A caller
 * first calls add, then sends its message, then awaits wait, or calls remove if the sending
 * failed. On the other side, deliver, take, fail_waiting and end take the slot out of the table
 * before sending into it, so a later answer with the same id finds nothing.
 */
#include "response_table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"

namespace mirbex::engine_mcp {

McpResult<std::shared_ptr<ResponseTable::Slot>> ResponseTable::add(
    const boost::asio::any_io_executor& executor, std::uint64_t id) {
  // Room for one value lets an answer that arrives before wait() is reached, for example while the
  // request is still being written, stay in the channel; with no room, try_send would fail and the
  // answer would be lost.
  auto slot = std::make_shared<Slot>(executor, 1);
  auto added = waiting_.add(id, slot);
  if (!added.has_value()) return std::unexpected(std::move(added.error()));
  if (const auto& displaced = *added; displaced.has_value() && *displaced) {
    (*displaced)
        ->try_send(boost::system::error_code{},
                   std::unexpected(McpError::transport("Response channel closed unexpectedly")));
  }
  return slot;
}

void ResponseTable::remove(std::uint64_t id, const std::shared_ptr<Slot>& slot) {
  // The slot is compared as well as the id: if a second request has displaced the first under id
  // 7, the first one's late remove must leave the second waiting.
  waiting_.forget_if(id, [&slot](const std::shared_ptr<Slot>& waiting) { return waiting == slot; });
}

boost::asio::awaitable<McpResult<JsonRpcResponse>> ResponseTable::wait(std::uint64_t id,
                                                                       std::shared_ptr<Slot> slot) {
  // The coroutine holds its own share of the slot, so the channel survives being taken out of the
  // table.
  auto [ec, outcome] = co_await slot->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    remove(id, slot);
    throw boost::system::system_error(ec);  // the caller was cancelled
  }
  if (!outcome.has_value()) co_return std::unexpected(outcome.error());
  co_return response_or_error(std::move(*outcome));
}

void ResponseTable::deliver(JsonRpcResponse response) {
  if (!response.id.has_value()) {
    if (!response.error.has_value()) return;
    McpError error = McpError::json_rpc(response.error->code, response.error->message);
    // Read before fail_waiting empties the table, for the log line.
    const std::size_t waiting = waiting_.size();
    logger()->warn("mcp error answer without id ends every waiting request waiting={} error={}", waiting,
                   error.text());
    fail_waiting(error);
    return;
  }
  if (auto slot = take_waiting(*response.id))
    slot->try_send(boost::system::error_code{}, std::move(response));
}

std::shared_ptr<ResponseTable::Slot> ResponseTable::take_waiting(std::uint64_t id) {
  // Folds "no entry" into a null pointer, so callers need a single test.
  return waiting_.take(id).value_or(nullptr);
}

void ResponseTable::take(IncomingMessage message) {
  switch (message.kind) {
    case IncomingMessage::Kind::Answer:
      deliver(std::move(message.answer));
      return;
    case IncomingMessage::Kind::Refused: {
      logger()->warn("mcp message refused error={}", message.refusal);
      if (!message.refused_id.has_value()) return;
      if (auto slot = take_waiting(*message.refused_id)) {
        slot->try_send(boost::system::error_code{}, std::unexpected(McpError::transport(message.refusal)));
      }
      return;
    }
    case IncomingMessage::Kind::ServerRequest:
    case IncomingMessage::Kind::Notification:
      return;
  }
}

// The table stays open: requests added afterwards wait as usual, unlike after end().
void ResponseTable::fail_waiting(const McpError& error) {
  for (auto& [id, slot] : waiting_.take_all())
    slot->try_send(boost::system::error_code{}, std::unexpected(error));
}

void ResponseTable::end(const McpError& error) {
  for (auto& [id, slot] : waiting_.end(error))
    slot->try_send(boost::system::error_code{}, std::unexpected(error));
}

}  // namespace mirbex::engine_mcp
