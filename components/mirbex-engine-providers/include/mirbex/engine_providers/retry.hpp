#pragma once
// Sending a provider request, retrying its first send after a failed connect,
// and the stream task that feeds one response into the turn's event channel
// and re-sends a stream that broke before any output.
//
//   auto first = co_await retry::send_and_check(http, spec);        // status checked
//   if (!first) co_return std::unexpected(first.error());
//   auto [sender, receiver] = make_event_channel();
//   retry::spawn_stream_task(executor, {std::move(*first), std::move(sender), http, spec,
//                                       StreamFormat::AnthropicSse, false, settings}, receiver);
//   co_return std::move(receiver);
//
// The stream task runs the format's processor on the response. A break after
// output (text, tool use, thinking; for the Anthropic format also a signature)
// is reported as one error event and never retried, so nothing is delivered
// twice. A break before output with a retryable error (is_retryable) re-sends
// the same request up to twice, after 1 s and 2 s, and streams the new answer
// from its start; the last failure becomes the one error event. Every re-send
// is billed, so a request that timed out idle (a slow model would only time
// out again) or whose answer ended without a reply is never sent again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::engine_providers {

// How one streamed response ended.
struct StreamOutcome {
  enum class Kind : std::uint8_t { Completed, FailedBeforeOutput, FailedAfterOutput };
  Kind kind = Kind::Completed;
  std::optional<ProviderError> error;  // the failures
  // False for a failure before output that must not be sent again whatever
  // its error (an answer that ended without a reply).
  bool resendable = true;

  static StreamOutcome completed() { return {}; }
  static StreamOutcome failed(bool output_delivered, ProviderError error) {
    return {output_delivered ? Kind::FailedAfterOutput : Kind::FailedBeforeOutput, std::move(error)};
  }
  // A failure before output that is reported, never re-sent.
  static StreamOutcome failed_final(ProviderError error) {
    return {Kind::FailedBeforeOutput, std::move(error), false};
  }
};

// The wire format of a response body, which picks the stream processor.
enum class StreamFormat : std::uint8_t { AnthropicSse, OpenAiSse };

namespace retry {

// One POST, kept whole so that it can be sent again.
struct RequestSpec {
  std::string url;
  http::Headers headers;
  std::string body;
};

// Sends the POST; a 2xx response (body unread), else Api {status, body as
// text} or Connection with the client's error (connection_from).
boost::asio::awaitable<std::expected<http::ClientResponse, ProviderError>> send_and_check(
    std::shared_ptr<http::HttpClient> client, RequestSpec spec, ProviderSettings settings);

// Logs "retrying stream after mid-stream disconnect", waits `delay` and
// returns the next delay (doubled, at most `cap`).
boost::asio::awaitable<std::chrono::milliseconds> backoff_sleep(std::chrono::milliseconds delay,
                                                                std::uint32_t attempt,
                                                                std::chrono::milliseconds cap);

using ConnectOperation =
    std::function<boost::asio::awaitable<std::expected<http::ClientResponse, ProviderError>>()>;

// Runs `operation` up to three times while it fails with Connection or an Http
// connect failure, waiting 300 ms and then 600 ms (the settings' delays).
boost::asio::awaitable<std::expected<http::ClientResponse, ProviderError>> with_initial_connect_retry(
    ConnectOperation operation, ProviderSettings settings);

// Whether a failure before output may be retried: Connection and
// RateLimited, and Http errors of sending or connecting; never an idle
// time-out.
bool is_retryable(const ProviderError& error);

struct StreamTask {
  http::ClientResponse response;
  EventSender sender;
  std::shared_ptr<http::HttpClient> client;
  RequestSpec spec;
  StreamFormat format = StreamFormat::AnthropicSse;
  bool auto_tool_id = false;  // the OpenAI-compatible processor's switch
  ProviderSettings settings;
};

// The task's body; ends by dropping the sender, which closes the channel.
boost::asio::awaitable<void> run_stream_task(StreamTask task);

// Starts run_stream_task on `executor` through the async toolkit's spawn
// (a failure is logged with the task's name), owned by `receiver`, the
// receiving end of the task's sender: the task ends with its stream, or at
// once when the receiver is dropped.
void spawn_stream_task(const boost::asio::any_io_executor& executor, StreamTask task,
                       EventReceiver& receiver);

// Sends the first request of a turn once: Http when the send fails,
// RateLimited 5000 for 429, Api {status, body} for any other status outside
// 200 to 299; on success starts the stream task and returns the receiver.
boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> send_first_and_stream(
    std::shared_ptr<http::HttpClient> client, RequestSpec spec, ProviderSettings settings,
    StreamFormat format);

// Reads a whole error body as text (invalid UTF-8 replaced); empty when the
// read fails.
boost::asio::awaitable<std::string> read_error_body(http::ClientResponse& response);

// The request limits of the settings applied to a POST of `spec`.
http::ClientRequest make_post(const RequestSpec& spec, const ProviderSettings& settings);

}  // namespace retry
}  // namespace mirbex::engine_providers
