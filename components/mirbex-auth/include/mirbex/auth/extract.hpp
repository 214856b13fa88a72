#pragma once
// Credentials and identity read from request headers, the cookie settings,
// the CSRF double-submit layer and the security-headers layer.
//
// A header value counts only when every byte is visible ASCII (0x20..0x7E)
// or a tab; only the first value of a name is read.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/http/router.hpp"

namespace mirbex::auth {

inline constexpr std::string_view kSessionCookie = "mirbex-session";
inline constexpr std::string_view kCsrfCookie = "mirbex-csrf-token";
inline constexpr std::string_view kCsrfHeader = "x-csrf-token";
inline constexpr unsigned kCookieMaxAgeSeconds = 2592000;

// The first value of `name` under the header text rule.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name);

std::optional<std::string> extract_bearer_token(const http::Headers& headers);
std::optional<std::string> extract_cookie_value(const http::Headers& headers, std::string_view name);
// Bearer token, else the session cookie.
std::optional<std::string> extract_token_from_headers(const http::Headers& headers);
// As above, else the first Sec-WebSocket-Protocol entry.
std::optional<std::string> extract_token_from_ws_headers(const http::Headers& headers);
// The forwarded address when `peer` is one of `trusted_proxies`, else the
// peer address; "unknown" without a peer.
std::string extract_client_ip_from_headers(const http::Headers& headers, std::optional<std::string> peer,
                                           const std::vector<std::string>& trusted_proxies);
// The peer address of a request as text; none when the server knows none.
std::optional<std::string> peer_address(const http::Request& request);

std::string generate_csrf_token();

struct CookieConfig {
  std::string same_site = "Lax";  // "Lax" or "Strict"
  bool secure = false;            // true exactly with "Strict"

  // MIRBEX_HTTPS "true" (any letter case): Strict and Secure; else Lax.
  static CookieConfig from_env();
  static CookieConfig from_value(std::optional<std::string_view> mirbex_https);
  std::string build_csrf_cookie(std::string_view token) const;
  // The CSRF cookie's value with a new token (generate_csrf_token's), its
  // digits written straight into it.
  std::string new_csrf_cookie() const;
  std::string build_session_cookie(std::string_view token) const;
  std::string build_session_clear_cookie() const;
};

bool allows_same_origin_embedding(std::string_view path);
bool allows_embedding(std::string_view path);

// 403 "CSRF_INVALID" for POST, PUT, DELETE and PATCH (but "/login" and
// "/api/auth/qr-login") whose "x-csrf-token" differs from the CSRF cookie;
// a client without the cookie is given one on the way out.
http::Layer csrf_layer(std::shared_ptr<const CookieConfig> config);
// Framing, sniffing, XSS-filter and referrer headers on every reply.
http::Layer security_headers_layer();

}  // namespace mirbex::auth
