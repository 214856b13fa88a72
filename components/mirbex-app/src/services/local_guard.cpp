/*
 * Decides whether a request may reach the router. admit checks Host, then Origin, then the token,
 * and the first failed check fixes the refusal code. guard_request turns that decision into a call
 * of the next handler, the same call with an extra response header, or a 403. The guard is built
 * once and shared read-only between requests, so admit keeps nothing from one to the next.
 */
#include "services/local_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr std::string_view kTokenHeader = "x-mirbex-local-token";

using common::text::ascii_lower;
using http::is_header_text;
using http::target_authority;

// admit compares exact paths, so "/health?x=1" has to become "/health"; a path that is only a
// query, "?x", becomes "/".
std::string_view path_without_query(std::string_view path) {
  const auto query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace

std::string_view refusal_code(AdmitDecision decision) {
  switch (decision) {
    case AdmitDecision::RefusedHost:
      return "LOCAL_HOST_REJECTED";
    case AdmitDecision::RefusedOrigin:
      return "LOCAL_ORIGIN_REJECTED";
    case AdmitDecision::RefusedAuth:
      return "LOCAL_AUTH_REQUIRED";
    default:
      return "";
  }
}

bool is_extension_asset(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/extensions/";
  constexpr std::string_view kAssets = "/assets/";
  if (!path.starts_with(kPrefix)) return false;
  const auto rest = path.substr(kPrefix.size());
  const auto slash = rest.find('/');
  // A slash at 0 means an empty name. For "/api/extensions/foo/assets/a.png" the slash is at 3 and
  // the remainder "/assets/a.png" has 13 characters, more than the 8 of "/assets/"; a bare
  // "/assets/" is not enough.
  if (slash == 0 || slash == std::string_view::npos) return false;
  const auto after = rest.substr(slash);
  return after.starts_with(kAssets) && after.size() > kAssets.size();
}

// Only the token's digest is kept. The hosts are stored in lower case and with the port, so admit
// lowers the Host before the lookup, and a Host without the port does not match.
LocalGuard::LocalGuard(LocalToken token, std::uint16_t port, std::vector<std::string> ui_origins)
    : token_digest_(common::sha256(token.text())),
      allowed_hosts_{fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port),
                     fmt::format("[::1]:{}", port)},
      ui_origins_(std::move(ui_origins)) {}

AdmitDecision LocalGuard::admit(std::string_view method, std::string_view path, const http::Headers& headers,
                                std::optional<std::string_view> authority) const {
  // Host
  const auto hosts = headers.get_all("host");
  std::string_view host;
  if (hosts.size() > 1) return AdmitDecision::RefusedHost;
  if (hosts.size() == 1) {
    if (!is_header_text(hosts.front())) return AdmitDecision::RefusedHost;
    host = hosts.front();
  } else if (authority) {
    // The authority from the request line counts only when there is no Host header.
    host = *authority;
  } else {
    return AdmitDecision::RefusedHost;
  }
  const auto lowered = ascii_lower(host);
  if (std::ranges::find(allowed_hosts_, lowered) == allowed_hosts_.end()) return AdmitDecision::RefusedHost;

  // Origin
  bool from_ui_origin = false;
  const auto origins = headers.get_all("origin");
  if (origins.size() > 1) return AdmitDecision::RefusedOrigin;
  if (origins.size() == 1) {
    const auto origin = origins.front();
    if (!is_header_text(origin)) return AdmitDecision::RefusedOrigin;
    const bool own = origin.starts_with("http://") &&
                     std::ranges::find(allowed_hosts_, origin.substr(7)) != allowed_hosts_.end();
    if (!own) {
      if (std::ranges::find(ui_origins_, origin) == ui_origins_.end()) return AdmitDecision::RefusedOrigin;
      // Kept for the end, where an interface origin gets none of the exemptions from the token.
      from_ui_origin = true;
    }
  }

  // Token: both sides hashed, the digests compared whole.
  const auto tokens = headers.get_all(kTokenHeader);
  // A missing, repeated or wrong token is not refused yet, since an exemption below may still
  // admit the request.
  if (tokens.size() == 1 && common::constant_time_eq(common::sha256(tokens.front()), token_digest_))
    return AdmitDecision::AdmittedWithToken;

  if (!from_ui_origin) {
    const bool read = method == "GET" || method == "HEAD";
    if (read && (path == "/health" || is_extension_asset(path))) return AdmitDecision::AdmittedWithoutToken;
    if (method == "POST" && path == "/api/token-usage/record") return AdmitDecision::AdmittedWithoutToken;
  }
  return AdmitDecision::RefusedAuth;
}

namespace {

http::Response refusal(AdmitDecision decision) {
  const common::ErrorBody body{"Forbidden.", std::string(refusal_code(decision)), std::nullopt};
  return http::Response::json(403, body.to_text());
}

// The shared_ptr is taken by value so that the coroutine's own frame keeps the guard alive while
// it is suspended.
asio::awaitable<http::Response> guard_request(std::shared_ptr<const std::optional<LocalGuard>> guard,
                                              http::Request& request, http::Next next) {
  if (!*guard) co_return refusal(AdmitDecision::RefusedAuth);
  const auto decision = (*guard)->admit(request.method_name, path_without_query(request.path),
                                        request.headers, target_authority(request.target));
  switch (decision) {
    case AdmitDecision::AdmittedWithToken:
      co_return co_await next(request);
    case AdmitDecision::AdmittedWithoutToken: {
      auto response = co_await next(request);
      response.headers.set("cross-origin-resource-policy", "same-origin");
      co_return response;
    }
    default:
      co_return refusal(decision);
  }
}

}  // namespace

http::Layer local_guard_layer(std::optional<LocalGuard> guard) {
  auto shared = std::make_shared<const std::optional<LocalGuard>>(std::move(guard));
  return [shared](http::Request& request, http::Next next) { return guard_request(shared, request, next); };
}

}  // namespace mirbex::app
