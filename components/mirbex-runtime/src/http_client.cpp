/*
 * Makes download clients that share one underlying HTTP client but carry their own time limits and
 * user agent, and words their failures. The builders take the client the server gave, or a
 * fallback made on first use, and wrap it. get() fills in a request and sends it; get_bytes() goes
 * through get(), then checks the status and reads the body up to a limit. One mutex guards the
 * given client, another the silence limit set for tests.
 */
#include "mirbex/runtime/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

namespace mirbex::runtime::http_client {

namespace {

constexpr std::string_view kDownloadUserAgent = "mirbex-core/0.1.49";
constexpr int kDownloadRedirects = 10;

std::mutex process_client_mutex;
// Held weakly: the server owns its client and ends its transfers when it stops.
std::weak_ptr<http::HttpClient> process_client;

// The process's client when the server gave one; else one made on first use
// and kept for the process's life (transfers end with their io_context).
std::expected<std::shared_ptr<http::HttpClient>, std::string> shared_download_client() {
  {
    // The lock covers the weak pointer only and is released before the fallback is made. A client
    // found here is returned as a strong reference, so it stays alive while a DownloadClient holds
    // it.
    std::lock_guard lock(process_client_mutex);
    if (auto given = process_client.lock()) return given;
  }
  // Built once even when several threads arrive together. A failed construction is stored as well,
  // so later calls give the same error without another try.
  static const auto* client = []() -> std::expected<std::shared_ptr<http::HttpClient>, std::string>* {
    try {
      return new std::expected<std::shared_ptr<http::HttpClient>, std::string>(
          std::make_shared<http::HttpClient>());
    } catch (const std::exception& e) {
      return new std::expected<std::shared_ptr<http::HttpClient>, std::string>(std::unexpected(e.what()));
    }
  }();
  return *client;
}

std::expected<DownloadClient, std::string> build_with(std::chrono::milliseconds connect_limit,
                                                      std::chrono::milliseconds request_limit,
                                                      std::optional<std::string> user_agent) {
  auto client = shared_download_client();
  if (!client) return std::unexpected(fmt::format("build http client: {}", client.error()));
  // `client` is this call's own copy of the result, so moving out of it leaves the kept fallback
  // intact.
  return DownloadClient(std::move(*client), connect_limit, request_limit, std::move(user_agent));
}

std::mutex silence_mutex;
std::optional<std::chrono::milliseconds> silence_for_tests;

}  // namespace

std::chrono::milliseconds silence_limit() {
  std::lock_guard lock(silence_mutex);
  return silence_for_tests.value_or(kSilenceLimit);
}

// nullopt brings kSilenceLimit back. get() reads the limit for each request, so a change does not
// reach requests already sent.
void set_silence_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(silence_mutex);
  silence_for_tests = limit;
}

bool is_silent_publisher(const http::ClientError& error) {
  return error.kind == http::ClientErrorKind::IdleTimeout ||
         error.kind == http::ClientErrorKind::ConnectTimeout;
}

std::string silent_publisher_text(std::chrono::milliseconds waited) {
  // An error that carries no waiting time falls back to the limit in force now, which may differ
  // from the one the request ran with.
  const auto limit = waited.count() > 0 ? waited : silence_limit();
  // Seconds are used only when nothing is lost by it: 30000 gives "30 s", while 1500 stays "1500
  // ms" and is not cut to 1 s.
  if (limit.count() % 1000 == 0)
    return fmt::format("{} (nothing received for {} s)", kPublisherSilent, limit.count() / 1000);
  return fmt::format("{} (nothing received for {} ms)", kPublisherSilent, limit.count());
}

std::string failure_text(const http::ClientError& error) {
  return is_silent_publisher(error) ? silent_publisher_text(error.waited) : error.message;
}

void use_process_client(std::shared_ptr<http::HttpClient> client) {
  std::lock_guard lock(process_client_mutex);
  // Clients built earlier keep the one they hold. After a null, or once the owner lets go of its
  // client and no one else holds it, new ones get the fallback.
  process_client = std::move(client);
}

DownloadClient::DownloadClient(std::shared_ptr<http::HttpClient> client,
                               std::chrono::milliseconds connect_limit,
                               std::chrono::milliseconds request_limit, std::optional<std::string> user_agent)
    : client_(std::move(client)),
      connect_limit_(connect_limit),
      request_limit_(request_limit),
      user_agent_(std::move(user_agent)) {}

// The body runs only when awaited and reads the members then, so this object has to outlive the
// awaitable. The url is taken by value for the same reason.
boost::asio::awaitable<std::expected<http::ClientResponse, http::ClientError>> DownloadClient::get(
    std::string url, bool https_only) const {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  if (user_agent_) request.headers.add("user-agent", *user_agent_);
  request.connect_timeout = connect_limit_;
  // This also caps the idle limit below: with 20 s here and a silence limit of 60 s, the idle
  // limit is 20 s.
  request.total_timeout = request_limit_;
  // A publisher that sends nothing for the silence limit (no answer, or a
  // body that stops) fails the download then, not at the whole-request
  // limit.
  request.idle_timeout = std::min(silence_limit(), request_limit_);
  request.max_redirects = kDownloadRedirects;
  request.https_only = https_only;
  co_return co_await client_->send(std::move(request));
}

boost::asio::awaitable<std::expected<std::string, std::string>> DownloadClient::get_bytes(
    std::string url, std::size_t limit, bool https_only) const {
  // The url is moved into get() next, and the error texts still need it.
  const std::string shown = url;
  auto response = co_await get(std::move(url), https_only);
  if (!response)
    co_return std::unexpected(
        fmt::format("error sending request for url ({}): {}", shown, failure_text(response.error())));
  // get() counts any answer as success, whatever its status, so anything outside 200 to 299 is
  // turned into an error here, before the body is read.
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(status_error_text(response->status(), shown));
  auto body = co_await response->read_all(limit);
  if (!body)
    co_return std::unexpected(
        fmt::format("error reading a response body from ({}): {}", shown, failure_text(body.error())));
  co_return std::move(*body);
}

std::expected<DownloadClient, std::string> build_http_client(std::chrono::milliseconds connect_limit,
                                                             std::chrono::milliseconds request_limit) {
  return build_with(connect_limit, request_limit, std::string(kDownloadUserAgent));
}

std::expected<DownloadClient, std::string> build_plain_http_client(std::chrono::milliseconds connect_limit,
                                                                   std::chrono::milliseconds request_limit) {
  // Without a user agent, get() adds no such header of its own.
  return build_with(connect_limit, request_limit, std::nullopt);
}

std::string status_error_text(int status, const std::string& url) {
  // The higher bound is tested first, as 503 is also above 400. 503 gives "server error", 404
  // "client error", and 304 "unexpected status".
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected status";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
}

}  // namespace mirbex::runtime::http_client
