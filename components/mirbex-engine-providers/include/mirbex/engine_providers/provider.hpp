#pragma once
// The streaming interface of the engine's LLM clients, their one error type
// and the bounded event channel between a client's stream task and the engine.
//
//   std::shared_ptr<LlmProvider> provider = create_provider(config, http);   // factory.hpp
//   auto events = co_await provider->stream(request);
//   if (!events) co_return fail(events.error().display());   // refused before the answer
//   while (auto event = co_await events->next()) {            // closes at the end of the turn
//     ...                                                     // a failure mid-stream is one Error event
//   }
//
// A `stream` call that returns an error sent nothing the engine will see;
// once it returns a receiver every later failure arrives as one
// `llm_event::Error` carrying ProviderError::display(), and the channel
// closes when the client's stream task ends. Dropping the receiver ends the
// task at once: a wait for the service's next bytes is cut short and the
// connection closed (CancelOnReceiverGone). The channel holds 64 events: a reader that lags holds
// the task back, and so the reading of the response body.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/engine_types/llm.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::engine_providers {

using engine_types::LlmEvent;
using engine_types::LlmRequest;

struct ProviderError {
  enum class Kind : std::uint8_t { Http, Api, Parse, RateLimited, PromptTooLong, Connection };

  Kind kind = Kind::Connection;
  std::uint16_t status = 0;          // Api
  std::uint64_t retry_after_ms = 0;  // RateLimited
  std::string message;               // Api, Parse, PromptTooLong, Connection
  // Http, and Connection from a failed transfer: the HTTP client's error.
  std::optional<http::ClientError> http;

  static ProviderError from_http(http::ClientError error);
  // Connection carrying the client's error text, keeping the error itself.
  static ProviderError connection_from(http::ClientError error);
  static ProviderError api(std::uint16_t status, std::string message);
  static ProviderError parse(std::string text);
  static ProviderError rate_limited(std::uint64_t retry_after_ms);
  static ProviderError prompt_too_long(std::string text);
  static ProviderError connection(std::string text);

  // "HTTP error: ...", "API error 404: ...", "SSE parse error: ...",
  // "Rate limited, retry after 5000ms", "Prompt too long: ...",
  // "Connection error: ...".
  std::string display() const;
  // The variant's name with its fields, for logs and test failures.
  std::string debug() const;
  // An Http error of a connection that could not be made (refused, no
  // route, name not resolved, connect time limit).
  bool is_connect_failure() const;
  // A transfer that received nothing for its idle-read limit.
  bool is_idle_timeout() const;
};

// ---- the event channel ------------------------------------------------------

// The receiving end. next() waits for the next event; nothing once the
// sending end is gone and every event was taken. The receiver owns the task
// that produces its events (own_producer): its end cancels that task.
class EventReceiver {
 public:
  EventReceiver() = default;
  explicit EventReceiver(common::async::Channel<LlmEvent>::Receiver receiver);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();  // the sender's next send fails; the producer is cancelled

  boost::asio::awaitable<std::optional<LlmEvent>> next();
  // The task that sends this receiver's events (a stream task).
  void own_producer(common::async::TaskHandle producer);

 private:
  common::async::Channel<LlmEvent>::Receiver receiver_;
  common::async::TaskHandle producer_;
};

// The sending end, owned by one stream task; dropping it closes the channel.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(common::async::Channel<LlmEvent>::Sender sender);
  EventSender(EventSender&&) noexcept;
  EventSender& operator=(EventSender&&) noexcept;
  ~EventSender();

  // Waits for room; false when the receiver is gone (the event is dropped).
  boost::asio::awaitable<bool> send(LlmEvent event);
  bool receiver_gone() const;
  // Runs `hook` once the receiver goes away, at once when it is already
  // gone. The hook runs under the channel's lock, so it must be short and
  // must not use the channel. Replaced by the next call; an empty function
  // removes it, after which it is never called.
  void set_receiver_gone_hook(std::function<void()> hook);

 private:
  common::async::Channel<LlmEvent>::Sender sender_;
};

// Cancels a streamed response as soon as the receiver of the sender's
// channel is gone, for as long as this guard lives: the stream task then
// stops waiting for bytes and the connection to the service is closed.
class CancelOnReceiverGone {
 public:
  CancelOnReceiverGone(EventSender& sender, http::ClientResponse& response);
  ~CancelOnReceiverGone();
  CancelOnReceiverGone(const CancelOnReceiverGone&) = delete;
  CancelOnReceiverGone& operator=(const CancelOnReceiverGone&) = delete;

 private:
  EventSender& sender_;
};

inline constexpr std::size_t event_channel_capacity = 64;

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};
EventChannel make_event_channel(std::size_t capacity = event_channel_capacity);

// ---- the interface ----------------------------------------------------------

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // Sends one request; the receiver of its events once the service accepted
  // it, else the error. The request is taken by value (coroutines own their
  // arguments); the engine moves or copies it in.
  virtual boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) = 0;
};

// The longest line (OpenAI-compatible stream), event block (Anthropic format)
// or collected tool input a stream reader holds; more ends the stream with an
// error that quotes the start of what was refused.
inline constexpr std::size_t kStreamTextLimit = 8 * 1024 * 1024;
// The longest AWS event-stream frame: the format's own largest message.
inline constexpr std::size_t kEventFrameLimit = 16 * 1024 * 1024;

// Time limits and retry waits shared by every client. Every request has a
// connect limit and an idle-read limit (the engine configuration's
// `stream_idle_timeout_secs`, see factory.hpp): a stalled stream ends the
// turn with an error instead of hanging it, and is never sent again.
struct ProviderSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  // The stream task's waits before re-sending a stream that broke before any
  // output: first, doubled after each wait, at most cap.
  std::chrono::milliseconds stream_retry_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds stream_retry_cap{std::chrono::seconds(15)};
  // The waits before retrying a first request whose connection failed.
  std::chrono::milliseconds connect_retry_delay{std::chrono::milliseconds(300)};
  std::chrono::milliseconds connect_retry_cap{std::chrono::seconds(2)};
  // See kStreamTextLimit.
  std::size_t stream_text_limit = kStreamTextLimit;
};

}  // namespace mirbex::engine_providers
