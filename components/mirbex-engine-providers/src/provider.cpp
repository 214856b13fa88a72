/*
 * Builds the error values of provider calls and the event channel that carries an answer from a
 * producing task to its reader. Each factory sets the kind and the fields that go with it, and
 * display, debug and the two predicates read them back. The receiver also owns the producing task,
 * so dropping the receiver cancels that task. In the other direction, a hook on the sender lets
 * the reader's departure cancel an HTTP response still being read.
 */
#include "mirbex/engine_providers/provider.hpp"

#include <mutex>

namespace mirbex::engine_providers {

namespace asio = boost::asio;

ProviderError ProviderError::from_http(http::ClientError error) {
  ProviderError e;
  e.kind = Kind::Http;
  // The text is copied before the whole error is moved on the next line; the other order would
  // read a moved-from string.
  e.message = error.message;
  e.http = std::move(error);
  return e;
}

ProviderError ProviderError::api(std::uint16_t status, std::string message) {
  ProviderError e;
  e.kind = Kind::Api;
  e.status = status;
  e.message = std::move(message);
  return e;
}

ProviderError ProviderError::parse(std::string text) {
  ProviderError e;
  e.kind = Kind::Parse;
  e.message = std::move(text);
  return e;
}

ProviderError ProviderError::rate_limited(std::uint64_t retry_after_ms) {
  ProviderError e;
  e.kind = Kind::RateLimited;
  e.retry_after_ms = retry_after_ms;
  return e;
}

ProviderError ProviderError::prompt_too_long(std::string text) {
  ProviderError e;
  e.kind = Kind::PromptTooLong;
  e.message = std::move(text);
  return e;
}

ProviderError ProviderError::connection(std::string text) {
  ProviderError e;
  e.kind = Kind::Connection;
  e.message = std::move(text);
  return e;
}

// Keeps the transport error beside the Connection kind, so is_idle_timeout can still see the
// cause, while is_connect_failure, which asks for Kind::Http, stays false.
ProviderError ProviderError::connection_from(http::ClientError error) {
  ProviderError e = connection(error.message);
  e.http = std::move(error);
  return e;
}

std::string ProviderError::display() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return fmt::format("API error {}: {}", status, message);
    case Kind::Parse:
      return "SSE parse error: " + message;
    case Kind::RateLimited:
      return fmt::format("Rate limited, retry after {}ms", retry_after_ms);
    case Kind::PromptTooLong:
      return "Prompt too long: " + message;
    case Kind::Connection:
      return "Connection error: " + message;
  }
  return message;
}

std::string ProviderError::debug() const {
  switch (kind) {
    case Kind::Http:
      return fmt::format("Http({}: {})", http ? http::client_error_kind_name(http->kind) : "transfer",
                         message);
    case Kind::Api:
      // Doubled braces print as single ones and {:?} quotes and escapes the text: status 503 with
      // message busy gives Api { status: 503, message: "busy" }, where display gives API error
      // 503: busy.
      return fmt::format("Api {{ status: {}, message: {:?} }}", status, message);
    case Kind::Parse:
      return fmt::format("Parse({:?})", message);
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after_ms: {} }}", retry_after_ms);
    case Kind::PromptTooLong:
      return fmt::format("PromptTooLong({:?})", message);
    case Kind::Connection:
      return fmt::format("Connection({:?})", message);
  }
  return message;
}

bool ProviderError::is_connect_failure() const {
  return kind == Kind::Http && http &&
         (http->kind == http::ClientErrorKind::Connect ||
          http->kind == http::ClientErrorKind::ConnectTimeout);
}

// Looks at the transport error alone and not at kind, so it holds for errors from both from_http
// and connection_from.
bool ProviderError::is_idle_timeout() const {
  return http && http->kind == http::ClientErrorKind::IdleTimeout;
}

// ---- the event channel ------------------------------------------------------

EventChannel make_event_channel(std::size_t capacity) {
  // A capacity of 0 is raised to 1, so the channel has room for at least one event.
  auto [sender, receiver] = common::async::Channel<LlmEvent>::make(capacity == 0 ? 1 : capacity);
  return EventChannel{EventSender(std::move(sender)), EventReceiver(std::move(receiver))};
}

EventReceiver::EventReceiver(common::async::Channel<LlmEvent>::Receiver receiver)
    : receiver_(std::move(receiver)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  // Without this check a self-move would cancel the receiver's own producer. Otherwise the old
  // producer is stopped before its handle is overwritten.
  if (this != &other) {
    producer_.cancel();
    receiver_ = std::move(other.receiver_);
    producer_ = std::move(other.producer_);
  }
  return *this;
}
EventReceiver::~EventReceiver() { producer_.cancel(); }

asio::awaitable<std::optional<LlmEvent>> EventReceiver::next() { return receiver_.recv(); }

void EventReceiver::own_producer(common::async::TaskHandle producer) {
  // A receiver has one producer at a time: taking a new one cancels the one before.
  producer_.cancel();
  producer_ = std::move(producer);
}

EventSender::EventSender(common::async::Channel<LlmEvent>::Sender sender) : sender_(std::move(sender)) {}
EventSender::EventSender(EventSender&&) noexcept = default;
EventSender& EventSender::operator=(EventSender&&) noexcept = default;
EventSender::~EventSender() = default;

bool EventSender::receiver_gone() const { return sender_.is_closed(); }

void EventSender::set_receiver_gone_hook(std::function<void()> hook) {
  sender_.on_receiver_gone(std::move(hook));
}

CancelOnReceiverGone::CancelOnReceiverGone(EventSender& sender, http::ClientResponse& response)
    : sender_(sender) {
  // The hook holds the response by reference, so the response must stay in place and outlive this
  // guard; the destructor clears the hook before that reference can dangle.
  sender_.set_receiver_gone_hook([&response] { response.cancel(); });
}

CancelOnReceiverGone::~CancelOnReceiverGone() { sender_.set_receiver_gone_hook(nullptr); }

asio::awaitable<bool> EventSender::send(LlmEvent event) { return sender_.send(std::move(event)); }

}  // namespace mirbex::engine_providers
