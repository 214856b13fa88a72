#include "mirbex/engine_providers/provider.hpp"

#include <deque>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::engine_providers {

namespace asio = boost::asio;

ProviderError ProviderError::from_http(http::ClientError error) {
  ProviderError e;
  e.kind = Kind::Http;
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

bool ProviderError::is_idle_timeout() const {
  return http && http->kind == http::ClientErrorKind::IdleTimeout;
}

// ---- the event channel ------------------------------------------------------

struct EventChannelState {
  std::mutex mu;
  std::deque<LlmEvent> queue;
  std::size_t capacity = event_channel_capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> receiver_gone_hook;  // under mu
  common::async::WaitSet waits;
};

EventChannel make_event_channel(std::size_t capacity) {
  auto state = std::make_shared<EventChannelState>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return EventChannel{EventSender(state), EventReceiver(state)};
}

EventReceiver::EventReceiver(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    state_->queue.clear();
    if (state_->receiver_gone_hook) {
      // Under the lock: the hook's owner removes it under the same lock
      // before what it refers to goes away.
      auto hook = std::move(state_->receiver_gone_hook);
      state_->receiver_gone_hook = nullptr;
      hook();
    }
  }
  state_->waits.notify_all();
  state_.reset();
}

asio::awaitable<std::optional<LlmEvent>> EventReceiver::next() {
  auto st = state_;
  if (!st) co_return std::nullopt;
  for (;;) {
    const auto seen = st->waits.epoch();
    {
      std::lock_guard lock(st->mu);
      if (!st->queue.empty()) {
        LlmEvent event = std::move(st->queue.front());
        st->queue.pop_front();
        const bool was_full = st->queue.size() + 1 == st->capacity;
        if (was_full) st->waits.notify_all();
        co_return event;
      }
      if (st->sender_gone) co_return std::nullopt;
    }
    co_await st->waits.wait(seen);
  }
}

EventSender::EventSender(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
EventSender::EventSender(EventSender&&) noexcept = default;
EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
EventSender::~EventSender() { close(); }

void EventSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_gone = true;
    state_->receiver_gone_hook = nullptr;
  }
  state_->waits.notify_all();
  state_.reset();
}

bool EventSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

void EventSender::set_receiver_gone_hook(std::function<void()> hook) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->receiver_gone) {
    if (hook) hook();
    state_->receiver_gone_hook = nullptr;
    return;
  }
  state_->receiver_gone_hook = std::move(hook);
}

CancelOnReceiverGone::CancelOnReceiverGone(EventSender& sender, http::ClientResponse& response)
    : sender_(sender) {
  sender_.set_receiver_gone_hook([&response] { response.cancel(); });
}

CancelOnReceiverGone::~CancelOnReceiverGone() { sender_.set_receiver_gone_hook(nullptr); }

asio::awaitable<bool> EventSender::send(LlmEvent event) {
  auto st = state_;
  if (!st) co_return false;
  for (;;) {
    const auto seen = st->waits.epoch();
    {
      std::lock_guard lock(st->mu);
      if (st->receiver_gone) co_return false;
      if (st->queue.size() < st->capacity) {
        st->queue.push_back(std::move(event));
        const bool was_empty = st->queue.size() == 1;
        if (was_empty) st->waits.notify_all();
        co_return true;
      }
    }
    co_await st->waits.wait(seen);
  }
}

}  // namespace mirbex::engine_providers
