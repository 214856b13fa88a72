#pragma once
// The client of the managed runtimes' downloads, over the process's one
// outgoing HTTP client (mirbex/http/client.hpp). Each request carries
// User-Agent "mirbex-core/0.1.49", follows up to 10 redirects, takes its
// proxies from the environment and trusts the system's roots; the connect
// limit bounds each connection, the whole-request limit the request from
// sending it to the end of its body. Copies share the connection pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/http/client.hpp"

namespace mirbex::runtime::http_client {

// The most a pinned download held whole in memory may be (no pinned file
// comes near it).
inline constexpr std::size_t kPinnedDownloadCap = std::size_t{1} << 30;

// A download fails once it has received nothing for this long: no answer
// to its request (a publisher that accepts the connection and stays
// silent), or no byte of its body. Tests set a shorter bound.
inline constexpr std::chrono::seconds kSilenceLimit{30};
std::chrono::milliseconds silence_limit();
void set_silence_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

// The words of a download whose publisher gave nothing: no connection, a
// TLS handshake never completed, or no byte for the silence limit.
inline constexpr std::string_view kPublisherSilent = "the publisher did not answer";
// Whether `error` is that: the connect limit or the idle limit passed.
bool is_silent_publisher(const http::ClientError& error);
// "the publisher did not answer (nothing received for 30 s)", with how
// long was waited (the silence limit when `waited` is zero).
std::string silent_publisher_text(std::chrono::milliseconds waited = std::chrono::milliseconds(0));
// The text a download failure shows: the silent publisher's words, else
// the client's own.
std::string failure_text(const http::ClientError& error);

class DownloadClient {
 public:
  DownloadClient(std::shared_ptr<http::HttpClient> client, std::chrono::milliseconds connect_limit,
                 std::chrono::milliseconds request_limit, std::optional<std::string> user_agent);

  // A GET whose response headers are in; the body is read from the response.
  // Nothing received for silence_limit() (before the headers or between two
  // reads of the body) fails it with ClientErrorKind::IdleTimeout.
  // With `https_only` the URL and every redirect must be https (a list of
  // digests is never read over anything else).
  boost::asio::awaitable<std::expected<http::ClientResponse, http::ClientError>> get(
      std::string url, bool https_only = false) const;
  // A GET read whole: the body of a success status (2xx), or the failure's
  // text (transport, a status that is not a success, a body over `limit`).
  boost::asio::awaitable<std::expected<std::string, std::string>> get_bytes(std::string url,
                                                                            std::size_t limit,
                                                                            bool https_only = false) const;

  std::chrono::milliseconds connect_limit() const { return connect_limit_; }
  std::chrono::milliseconds request_limit() const { return request_limit_; }

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::chrono::milliseconds connect_limit_;
  std::chrono::milliseconds request_limit_;
  std::optional<std::string> user_agent_;
};

// The server hands its one outgoing client (AppServices::http_client()) here
// at start, and every download client built after goes through it while the
// server keeps it (it is held weakly). The
// runtime used without the server (its tests, probes and benchmarks) makes
// one of its own on first use instead.
void use_process_client(std::shared_ptr<http::HttpClient> client);

// A client with the download defaults; the failure text is
// "build http client: {}".
std::expected<DownloadClient, std::string> build_http_client(std::chrono::milliseconds connect_limit,
                                                             std::chrono::milliseconds request_limit);

// The same without a User-Agent of its own (the office tool's installer).
std::expected<DownloadClient, std::string> build_plain_http_client(std::chrono::milliseconds connect_limit,
                                                                   std::chrono::milliseconds request_limit);

// The text of a status that is not a success, as the download errors quote it.
std::string status_error_text(int status, const std::string& url);

}  // namespace mirbex::runtime::http_client
