#pragma once
// The preview proxy: the desktop client loads a live preview through the
// server, under /api/ppt-proxy/{port} or /api/office-watch-proxy/{port},
// never from the office tool's port directly. Only ports of running
// previews of the route's kind are reached, only on 127.0.0.1, only by GET.
//
// Headers are filtered both ways (no cookies, credentials, hop-by-hop or
// CORS headers), redirects are confined to the proxy's own path (or
// refused), and HTML pages get a small script that keeps in-page navigation
// under that path.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/headers.hpp"
#include "mirbex/office/watch_manager.hpp"

namespace mirbex::office {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ProxiedResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // lower-case names, in the order they are added
  std::string body;
};

struct ProxyError {
  enum class Kind { PortNotActive, Timeout, Connect, Upstream };
  Kind kind = Kind::Upstream;
  std::uint16_t port = 0;  // PortNotActive
  std::string message;     // Connect, Upstream: the client's error text

  std::string text() const;
  common::ApiError to_api_error() const;
};

// The time limit of one proxied request, body included.
inline constexpr std::chrono::seconds kProxyRequestLimit{30};
// The most bytes of one upstream body held in memory.
inline constexpr std::size_t kProxyBodyCap = std::size_t{256} << 20;

class ProxyService {
 public:
  ProxyService(std::shared_ptr<const QuarnixWatchManager> watch_manager,
               std::shared_ptr<http::HttpClient> client);

  // A PowerPoint preview's port.
  boost::asio::awaitable<std::expected<ProxiedResponse, ProxyError>> forward(std::uint16_t port,
                                                                             std::string path,
                                                                             HeaderPairs headers) const;
  // A Word or Excel preview's port.
  boost::asio::awaitable<std::expected<ProxiedResponse, ProxyError>> forward_watch(std::uint16_t port,
                                                                                   std::string path,
                                                                                   HeaderPairs headers) const;

  // The forwarding step, to any port, under `proxy_base`.
  static boost::asio::awaitable<std::expected<ProxiedResponse, ProxyError>> forward_to(
      std::shared_ptr<http::HttpClient> client, std::uint16_t port, std::string path, HeaderPairs headers,
      std::string proxy_base);

 private:
  std::shared_ptr<const QuarnixWatchManager> watch_manager_;
  std::shared_ptr<http::HttpClient> client_;
};

// "http://127.0.0.1:{port}" + path ("/" put in front when missing); bytes
// that may not stand in a URL path are percent-encoded.
std::string build_target_url(std::uint16_t port, std::string_view path);
// The upstream request's headers: host set to the preview's address, the
// browser's credentials, hop-by-hop headers, the CSRF token and the
// server's own x-mirbex-* headers left out.
http::Headers outbound_headers(std::uint16_t port, const HeaderPairs& pairs);
bool is_hop_by_hop(std::string_view lower_name);
// A Location confined under `proxy_base`, or none when it must be refused.
std::optional<std::string> confined_location(std::string_view value, std::uint16_t port,
                                             std::string_view proxy_base);
bool is_html_content_type(const http::Headers& headers);
std::string inject_navigation_guard(std::string_view body, std::string_view proxy_base);
// The response headers kept for the client (see proxy.cpp); `status` becomes
// 502 when a redirect's Location is refused.
HeaderPairs filter_response_headers(const http::Headers& upstream, bool html, std::uint16_t port,
                                    std::string_view proxy_base, std::uint16_t& status);

}  // namespace mirbex::office
