// AcpProtocol's JSON-RPC connection: the messages it builds, the requests
// waiting for their answers (by id), and the writer that puts one message on
// one line of the agent's input.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <utility>

#include "acp_parts.hpp"

namespace mirbex::ai_agent::protocol {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace acp_parts {

// Builds JSON-RPC messages, writes them to the agent's input and pairs responses with the requests
// awaiting them. request registers a one-shot sender under its id's text, writes, and suspends
// until deliver finds that entry or end fails it. Requests, notifications and replies to the agent
// all pass through write, which lets one message out at a time.
Json rpc_message(std::optional<Json> id, const std::string* method, Json body, const char* body_key) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  // Without an id the message is a notification; with a null method it is a response.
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

// Used when no answer came at all, so the code is an internal error, not one the agent sent.
RpcError never_received(std::string_view method, std::string_view why) {
  return RpcError{kInternalError, fmt::format("response to `{}` never received: {}", method, why),
                  std::nullopt};
}

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer is into
// object and lasts only as long as that value stays in place.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

}  // namespace acp_parts

namespace {

// The outcome a response carries: its result, or its error object.
RpcResult response_outcome(const Json& response) {
  // An error object wins over a result, while a null error falls through to the result.
  if (const Json* error = acp_parts::member(response, "error"); error != nullptr && error->is_object()) {
    RpcError out{kInternalError, "", std::nullopt};
    if (const Json* code = acp_parts::member(*error, "code"); code != nullptr && code->is_number_integer()) {
      const auto value = code->get<std::int64_t>();
      // A code outside 32 bits, such as 2147483648, leaves kInternalError in place.
      if (value >= INT32_MIN && value <= INT32_MAX) out.code = static_cast<std::int32_t>(value);
    }
    if (const Json* message = acp_parts::member(*error, "message");
        message != nullptr && message->is_string()) {
      out.message = message->get<std::string>();
    }
    if (const Json* data = acp_parts::member(*error, "data"); data != nullptr) out.data = *data;
    return std::unexpected(std::move(out));
  }
  if (const Json* result = acp_parts::member(response, "result"); result != nullptr) return *result;
  return std::unexpected(
      RpcError{kInternalError, "Invalid response: neither result nor error", std::nullopt});
}

}  // namespace

// The lock is a channel with one slot: filling it takes the lock, emptying it releases it.
AcpConnection::AcpConnection(AcpProtocol::Pipe stdin_pipe)
    : stdin_(std::move(stdin_pipe)), write_lock_(stdin_.get_executor(), 1) {}

asio::awaitable<RpcResult> AcpConnection::request(std::string method, Json params) {
  auto [tx, rx] = Oneshot<RpcResult>::make();
  const Json id = next_id_.fetch_add(1);
  const std::string key = common::json::to_text(id);
  // Registered before the write, or a quick answer could arrive with no entry to match.
  auto added =
      waiting_.add(key, Waiting{method, std::make_shared<Oneshot<RpcResult>::Sender>(std::move(tx))});
  if (!added.has_value()) co_return std::unexpected(acp_parts::never_received(method, added.error()));
  // Removes the entry on every exit, so a failed write or an abandoned request leaves none behind.
  struct Forget {
    AcpConnection& c;
    const std::string& key;
    ~Forget() { c.waiting_.forget(key); }
  } forget{*this, key};
  Json message = acp_parts::rpc_message(id, &method, std::move(params), "params");
  std::string written;
  written = co_await write(message);
  if (!written.empty()) {
    co_return std::unexpected(acp_parts::never_received(method, written));
  }
  std::optional<RpcResult> outcome;
  outcome = co_await rx.recv();
  if (!outcome.has_value()) co_return std::unexpected(acp_parts::never_received(method, "connection closed"));
  co_return std::move(*outcome);
}

asio::awaitable<void> AcpConnection::notify(std::string method, Json params) {
  Json message = acp_parts::rpc_message(std::nullopt, &method, std::move(params), "params");
  (void)co_await write(message);
}

// Returns an empty string on success, otherwise the reason for the failure.
asio::awaitable<std::string> AcpConnection::write(const Json& message) {
  std::string text = common::json::to_text(message);
  text.push_back('\n');
  // A second writer suspends here; without this, parts of two messages could mix on the pipe.
  co_await write_lock_.async_send(ErrorCode(), asio::use_awaitable);
  struct Release {
    AcpConnection& c;
    ~Release() {
      c.write_lock_.try_receive([](ErrorCode) {});
    }
  } release{*this};
  // Checked after the lock is held, since the input may be closed during the wait.
  if (!stdin_.is_open()) co_return "the agent's input is closed";
  std::tuple<ErrorCode, std::size_t> written;
  written = co_await asio::async_write(stdin_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  const ErrorCode ec = std::get<0>(written);
  if (ec) co_return "write to the agent failed: " + ec.message();
  co_return std::string{};
}

bool AcpConnection::deliver(const Json& response) {
  const Json* id = acp_parts::member(response, "id");
  // Only a number or string can match; take then removes the entry, so a repeated response returns
  // false.
  if (id == nullptr || !(id->is_number() || id->is_string())) return false;
  std::optional<Waiting> waiting = waiting_.take(common::json::to_text(*id));
  if (!waiting.has_value()) return false;
  waiting->reply->send(response_outcome(response));
  return true;
}

void AcpConnection::end(const std::string& why) {
  for (auto& [key, entry] : waiting_.end(why))
    entry.reply->send(std::unexpected(acp_parts::never_received(entry.method, why)));
}

// Later writes see the closed pipe and return a reason.
void AcpConnection::close_input() {
  ErrorCode ignored;
  stdin_.close(ignored);
}

}  // namespace mirbex::ai_agent::protocol
