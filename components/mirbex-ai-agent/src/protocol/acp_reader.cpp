// AcpProtocol's reading of the agent's output: line by line under the line
// cap, held under the queue caps, and handled one message at a time in
// arrival order by the dispatcher; responses go to their requests.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "acp_parts.hpp"
#include "log.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/engine_mcp/framing.hpp"

namespace mirbex::ai_agent::protocol::acp_parts {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using ErrorCode = boost::system::error_code;

namespace {

// Messages read and not yet handled; past this many (or kAcpQueueByteLimit
// bytes of them) the reader waits, and so does the agent's output.
constexpr std::size_t kInboundQueue = 256;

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
    co_await handle_agent_message(h, std::move(message), after_wait);
  }
}

}  // namespace

asio::awaitable<void> process_messages(Handlers h, AcpProtocol::Pipe stdout_pipe,
                                       std::shared_ptr<std::string> ended) {
  auto [inbound_tx, inbound_rx] = Channel<Inbound>::make(kInboundQueue);
  auto queued = std::make_shared<QueuedBytes>();
  auto reading = read_agent(h, std::move(stdout_pipe), std::move(inbound_tx), queued);
  auto dispatching = dispatch_agent(h, std::move(inbound_rx), queued, std::move(ended));
  co_await (std::move(reading) && std::move(dispatching));
}

}  // namespace mirbex::ai_agent::protocol::acp_parts
