/*
 * Sends provider requests, streams their answers into an event channel and repeats what failed
 * early enough to be repeated. The first send happens in the caller's coroutine, so its failure
 * comes back as a return value; once a 2xx status has arrived, a spawned task owns the response
 * and the sender. From then on failures can reach the reader only as an Error event, and that task
 * resends the request only while no output has been produced.
 */
#include "mirbex/engine_providers/retry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/openai.hpp"

namespace mirbex::engine_providers::retry {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Counts repeats, not sends: with the request that opened the stream, a request goes out at most
// three times.
constexpr std::uint32_t stream_retries = 2;
constexpr std::uint32_t connect_retries = 2;
constexpr std::size_t error_body_limit = 4 * 1024 * 1024;

asio::awaitable<void> sleep_for(milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The sender is taken by reference and must outlive this coroutine; run_stream_task ensures that
// by keeping its StreamTask in its own frame while it awaits.
asio::awaitable<StreamOutcome> run_processor(http::ClientResponse response, EventSender& sender,
                                             StreamFormat format, bool auto_tool_id, std::size_t text_limit) {
  if (format == StreamFormat::OpenAiSse)
    co_return co_await openai::process_sse_stream(std::move(response), sender, auto_tool_id, text_limit);
  co_return co_await anthropic_shared::process_sse_stream(std::move(response), sender, text_limit);
}

// Whether a failure before output leads to another send of the request.
bool may_resend(const StreamOutcome& outcome) {
  // Once output has gone out, a resend would give the reader the beginning of an answer twice,
  // hence the demand for a failure before output. The kind is tested first, so the error is
  // dereferenced only for a failed outcome.
  return outcome.kind == StreamOutcome::Kind::FailedBeforeOutput && outcome.resendable &&
         is_retryable(*outcome.error);
}

}  // namespace

http::ClientRequest make_post(const RequestSpec& spec, const ProviderSettings& settings) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = spec.url;
  req.headers = spec.headers;
  req.body = spec.body;
  req.connect_timeout = settings.connect_timeout;
  req.idle_timeout = settings.idle_timeout;
  return req;
}

asio::awaitable<std::string> read_error_body(http::ClientResponse& response) {
  auto body = co_await response.read_all(error_body_limit);
  // A body that can't be read gives empty text, so the caller still reports the HTTP status
  // instead of a second failure.
  if (!body) co_return std::string();
  co_return common::text::utf8_lossy(*body);
}

// Takes its arguments by value, so the coroutine frame owns them across suspensions and the caller
// keeps its own spec for another attempt. A transport failure becomes a Connection error, which
// is_retryable accepts unless it is an idle timeout; a status outside 200 to 299 becomes an Api
// error with the body as its message.
asio::awaitable<std::expected<http::ClientResponse, ProviderError>> send_and_check(
    std::shared_ptr<http::HttpClient> client, RequestSpec spec, ProviderSettings settings) {
  auto response = co_await client->send(make_post(spec, settings));
  if (!response) co_return std::unexpected(ProviderError::connection_from(std::move(response.error())));
  const int status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*response);
  auto text = co_await read_error_body(*response);
  co_return std::unexpected(ProviderError::api(static_cast<std::uint16_t>(status), std::move(text)));
}

asio::awaitable<milliseconds> backoff_sleep(milliseconds delay, std::uint32_t attempt, milliseconds cap) {
  logger()->warn("retrying stream after mid-stream disconnect attempt={} max={}", attempt, stream_retries);
  co_await sleep_for(delay);
  // Sleeps for the given delay and returns the next one, doubled up to the cap: with a delay of
  // 100 ms and a cap of 150 ms, the two waits are 100 and 150. The first delay is not held to the
  // cap.
  co_return std::min(delay * 2, cap);
}

asio::awaitable<std::expected<http::ClientResponse, ProviderError>> with_initial_connect_retry(
    ConnectOperation operation, ProviderSettings settings) {
  auto delay = settings.connect_retry_delay;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = co_await operation();
    if (result) co_return result;
    const auto& error = result.error();
    const bool qualifies = error.kind == ProviderError::Kind::Connection || error.is_connect_failure();
    // Attempts count from 0, so the operation runs at most three times, with a sleep after the
    // first and second failures. Success, any other kind of error and the last failure are
    // returned as they are.
    if (!qualifies || attempt >= connect_retries) co_return result;
    logger()->warn(
        "retrying initial provider request after connect failure attempt={} max_retries={} error={}",
        attempt + 1, connect_retries, error.display());
    co_await sleep_for(delay);
    delay = std::min(delay * 2, settings.connect_retry_cap);
  }
}

bool is_retryable(const ProviderError& error) {
  // A model that sent nothing for the idle limit is most likely still
  // working: asking again bills the request again and waits as long.
  if (error.is_idle_timeout()) return false;
  switch (error.kind) {
    case ProviderError::Kind::RateLimited:
    case ProviderError::Kind::Connection:
      return true;
    case ProviderError::Kind::Api:
    case ProviderError::Kind::Parse:
    case ProviderError::Kind::PromptTooLong:
      return false;
    case ProviderError::Kind::Http: {
      // An Http error without its transport cause gives nothing to judge by, so it is not
      // repeated.
      if (!error.http) return false;
      switch (error.http->kind) {
        case http::ClientErrorKind::Connect:
        case http::ClientErrorKind::ConnectTimeout:
        case http::ClientErrorKind::Tls:
        case http::ClientErrorKind::Timeout:
        case http::ClientErrorKind::Transfer:
          return true;  // all arise while sending or connecting
        default:
          return false;
      }
    }
  }
  return false;
}

// Runs the stream to its end, resending where allowed, and reports at most one error, the last
// one. A resend that succeeds clears the earlier error, so the reader never hears of it.
asio::awaitable<void> run_stream_task(StreamTask task) {
  const std::size_t text_limit = task.settings.stream_text_limit;
  auto outcome = co_await run_processor(std::move(task.response), task.sender, task.format, task.auto_tool_id,
                                        text_limit);
  std::optional<ProviderError> final_error = std::move(outcome.error);
  if (may_resend(outcome)) {
    auto delay = task.settings.stream_retry_delay;
    for (std::uint32_t attempt = 1; attempt <= stream_retries; ++attempt) {
      // A receiver that went away cut the stream short itself: nobody is
      // left to read another answer.
      if (task.sender.receiver_gone()) co_return;
      delay = co_await backoff_sleep(delay, attempt, task.settings.stream_retry_cap);
      // Asked again because the reader may have left during the sleep, and a new request would
      // then be sent for nobody.
      if (task.sender.receiver_gone()) co_return;
      // The client and spec are passed as copies, since the next round may need them again.
      auto response = co_await send_and_check(task.client, task.spec, task.settings);
      if (!response) {
        final_error = std::move(response.error());
        if (final_error->is_idle_timeout()) break;
        // A failed send uses up an attempt and the loop goes on without consulting is_retryable;
        // only an idle timeout ends it early.
        continue;
      }
      auto again = co_await run_processor(std::move(*response), task.sender, task.format, task.auto_tool_id,
                                          text_limit);
      final_error = std::move(again.error);
      // Leaves the loop on success as well as on a failure that must not be repeated, with
      // final_error already set to match.
      if (!may_resend(again)) break;
    }
  }
  if (final_error) {
    LlmEvent error = engine_types::llm_event::Error{final_error->display()};
    co_await task.sender.send(std::move(error));
  }
  // The request kept for a resend is let go off the way: the engine waits
  // for this task's end (its channel closing) to end the answer.
  common::async::release_off_the_way(std::move(task.spec.body));
}

asio::awaitable<std::expected<EventReceiver, ProviderError>> send_first_and_stream(
    std::shared_ptr<http::HttpClient> client, retry::RequestSpec spec, ProviderSettings settings,
    StreamFormat format) {
  auto response = co_await client->send(retry::make_post(spec, settings));
  // Keeps Kind::Http here, unlike send_and_check, so is_connect_failure can recognise a failed
  // connect and with_initial_connect_retry can act on it.
  if (!response) co_return std::unexpected(ProviderError::from_http(std::move(response.error())));
  const int status = response->status();
  if (status < 200 || status > 299) {
    auto text = co_await retry::read_error_body(*response);
    // The wait is a fixed 5000 ms, not taken from the response, and the body text is dropped.
    if (status == 429) co_return std::unexpected(ProviderError::rate_limited(5000));
    co_return std::unexpected(ProviderError::api(static_cast<std::uint16_t>(status), std::move(text)));
  }
  auto channel = make_event_channel();
  auto executor = co_await asio::this_coro::executor;
  retry::StreamTask task{std::move(*response),
                         std::move(channel.sender),
                         std::move(client),
                         std::move(spec),
                         format,
                         false,
                         settings};
  // The task is tied to the receiver before the receiver is handed out; moving the receiver takes
  // the handle along, so a caller who drops it stops the stream.
  retry::spawn_stream_task(executor, std::move(task), channel.receiver);
  co_return std::move(channel.receiver);
}

void spawn_stream_task(const asio::any_io_executor& executor, StreamTask task, EventReceiver& receiver) {
  receiver.own_producer(common::async::spawn(executor, run_stream_task(std::move(task)), "provider stream"));
}

}  // namespace mirbex::engine_providers::retry
