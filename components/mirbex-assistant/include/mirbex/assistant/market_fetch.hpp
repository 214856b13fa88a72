#pragma once
// The only way the server talks to the marketplace's static host: one GET of
// a plain relative path under the configured static base, over HTTPS on the
// default port of a configured download host only, redirects followed by
// hand (at most 5, each target checked the same way), with a size cap, a
// time limit for the whole download, 10 s to connect and 15 s for any read.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/assistant/error.hpp"
#include "mirbex/assistant/market.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::assistant {

// `stopped`: the server stops (its code "server_stopping").
enum class FetchError { network, timeout, http_status, too_large, redirect_refused, stopped };
std::string_view fetch_error_code(FetchError error);

// One or more '/'-separated segments, none empty or beginning with '.', of
// ASCII letters, digits, '-', '.' and '_'.
bool is_plain_path(std::string_view path);

inline constexpr std::string_view kMarketUserAgent = "mirbex-core/0.1.49";

class MarketFetcher {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kCatalogTimeout{30};
  static constexpr std::chrono::seconds kPackageTimeout{60};
  static constexpr std::chrono::seconds kReadTimeout{15};
  static constexpr int kMaxRequests = 6;

  // Over the process's outgoing client (each request names the marketplace's
  // user agent); Internal "build the marketplace http client: none given"
  // without one. Once `stopping` is set, every download ends at once with
  // FetchError::stopped.
  static AssistantResult<std::shared_ptr<const MarketFetcher>> create(
      const MarketConfig& config, std::shared_ptr<http::HttpClient> client,
      std::shared_ptr<common::async::Event> stopping = nullptr);

  // True for an absolute "https" URL without user data or a port other than
  // 443 whose host is one of the download hosts exactly.
  bool permitted(std::string_view url) const;

  boost::asio::awaitable<std::expected<std::string, FetchError>> get(std::string path, std::size_t max_bytes,
                                                                     std::chrono::milliseconds limit) const;

  MarketFetcher(std::shared_ptr<http::HttpClient> client, std::string static_base,
                std::vector<std::string> download_hosts,
                std::chrono::milliseconds read_timeout = kReadTimeout,
                std::shared_ptr<common::async::Event> stopping = nullptr);

 private:
  boost::asio::awaitable<std::expected<std::string, FetchError>> follow_hops(
      std::string url, std::size_t max_bytes, std::chrono::milliseconds limit) const;

  std::shared_ptr<http::HttpClient> client_;
  std::string static_base_;
  std::vector<std::string> download_hosts_;
  std::chrono::milliseconds read_timeout_;
  std::shared_ptr<common::async::Event> stopping_;
};

}  // namespace mirbex::assistant
