/*
 * Reads tokens, cookies and the client address from request headers, builds the session and CSRF
 * cookies, and supplies two layers that wrap the handlers. One layer compares the CSRF header with
 * the CSRF cookie before the handler runs; the other sets security headers on the reply
 * afterwards. Token, cookie and forwarded-address reads go through header_text, so a value with an
 * unprintable byte counts as absent.
 */
#include "mirbex/auth/extract.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "mirbex/common/text.hpp"
#include "mirbex/http/reply.hpp"
#include "random.hpp"

namespace asio = boost::asio;

namespace mirbex::auth {

namespace {

// Raw bytes: as hexadecimal text the token has twice as many characters, 64.
constexpr std::size_t kCsrfTokenBytes = 32;
constexpr http::FixedText kSetCookie{"Set-Cookie"};

// Tab and the bytes 0x20 to 0x7E pass; a single other byte, such as part of a UTF-8 letter,
// refuses the whole value.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The result is a view into the given text and must not outlive it. A text of blanks comes back
// empty.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the part before the first comma, so " a , b" gives "a". An empty first entry, as in ", b",
// gives nothing; later entries are not tried.
std::optional<std::string> first_entry(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto entry = trim_ascii(value->substr(0, value->find(',')));
  if (entry.empty()) return std::nullopt;
  return std::string(entry);
}

// csrf_check asks a token of these four methods only, so a route that changes state has to use one
// of them to be covered.
bool is_state_changing(http::Method method) {
  return method == http::Method::Post || method == http::Method::Put || method == http::Method::Delete ||
         method == http::Method::Patch;
}

// (`config` is the layer's own, which lives as long as the router.)
asio::awaitable<http::Response> csrf_check(const std::shared_ptr<const CookieConfig>& config,
                                           http::Request& request, http::Next next) {
  // An owned copy, still valid when it is tested again after the handler has run.
  const auto cookie = extract_cookie_value(request.headers, kCsrfCookie);
  // Exact matches: a path below one of these, such as "/login/x", still needs the token.
  const bool exempt = request.path == "/login" || request.path == "/api/auth/qr-login";
  if (is_state_changing(request.method) && !exempt) {
    const auto header = header_text(request.headers, kCsrfHeader);
    // The sizes must agree first, as CRYPTO_memcmp reads cookie->size() bytes from both sides. An
    // empty header cannot match, because extract_cookie_value never returns an empty value.
    const bool valid = header && cookie && header->size() == cookie->size() &&
                       CRYPTO_memcmp(header->data(), cookie->data(), cookie->size()) == 0;
    // Returns before next, so the handler does not run and no cookie is issued here; a client
    // without one gets it from a request that passes, such as a GET.
    if (!valid) co_return http::error_reply(common::ApiError::CsrfInvalid("CSRF token validation failed"));
  }
  auto response = co_await next(request);
  if (!cookie) response.headers.add(kSetCookie, config->new_csrf_cookie());
  co_return response;
}

// The security headers' names and values: the same on every reply.
constexpr http::FixedText kFrameOptions{"X-Frame-Options"};
constexpr http::FixedText kContentSecurityPolicy{"Content-Security-Policy"};
constexpr http::FixedText kContentTypeOptions{"X-Content-Type-Options"};
constexpr http::FixedText kXssProtection{"X-XSS-Protection"};
constexpr http::FixedText kReferrerPolicy{"Referrer-Policy"};
constexpr http::FixedText kSameOrigin{"SAMEORIGIN"};
constexpr http::FixedText kDeny{"DENY"};
constexpr http::FixedText kFrameAncestorsSelf{"frame-ancestors 'self'"};
constexpr http::FixedText kNosniff{"nosniff"};
constexpr http::FixedText kXssBlock{"1; mode=block"};
constexpr http::FixedText kStrictOrigin{"strict-origin-when-cross-origin"};

// Whether `name` is one of the fields the layer sets (replacing), given
// whether it sets X-Frame-Options too.
bool replaced_by_stamp(std::string_view name, bool frame_options) {
  // Content-Security-Policy is left out, so a handler's own policy is not removed. X-Frame-Options
  // counts only when the layer sets it, which leaves a handler's value in place on embeddable
  // paths.
  return (frame_options && http::iequals(name, kFrameOptions.text)) ||
         http::iequals(name, kContentTypeOptions.text) || http::iequals(name, kXssProtection.text) ||
         http::iequals(name, kReferrerPolicy.text);
}

asio::awaitable<http::Response> stamp_security_headers(http::Request& request, http::Next next) {
  // Copied first, since the handler gets the request by reference and may change it.
  const std::string path = request.path;
  auto response = co_await next(request);
  auto& headers = response.headers;
  const bool same_origin = allows_same_origin_embedding(path);
  // Three outcomes: same-origin paths get SAMEORIGIN, embeddable paths get no X-Frame-Options from
  // this layer, and the rest get DENY.
  const bool frame_options = same_origin || !allows_embedding(path);
  // Every field set below replaces the handler's of its name: those go in
  // one pass, and the new ones follow in their order, as setting each in
  // turn would leave them.
  if (std::any_of(headers.begin(), headers.end(),
                  [&](const auto& field) { return replaced_by_stamp(field.first, frame_options); })) {
    if (frame_options) headers.remove(kFrameOptions.text);
    headers.remove(kContentTypeOptions.text);
    headers.remove(kXssProtection.text);
    headers.remove(kReferrerPolicy.text);
  }
  if (same_origin) {
    headers.add(kFrameOptions, kSameOrigin);
    headers.add(kContentSecurityPolicy, kFrameAncestorsSelf);
  } else if (frame_options) {
    headers.add(kFrameOptions, kDeny);
  }
  headers.add(kContentTypeOptions, kNosniff);
  headers.add(kXssProtection, kXssBlock);
  headers.add(kReferrerPolicy, kStrictOrigin);
  co_return response;
}

}  // namespace

// A missing header and one with a refused byte look the same to the caller. The result is a view,
// valid only while the header's text is.
std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !is_header_text(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> extract_bearer_token(const http::Headers& headers) {
  auto value = header_text(headers, "authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  // Skips the seven characters of "Bearer ", matched above in exactly that case; the rest is taken
  // untrimmed.
  auto token = value->substr(7);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> extract_cookie_value(const http::Headers& headers, std::string_view name) {
  auto value = header_text(headers, "cookie");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const auto semi = rest.find(';');
    auto piece = trim_ascii(rest.substr(0, semi));
    // Splits at the first '=', so a value may itself contain that sign.
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && trim_ascii(piece.substr(0, eq)) == name) {
      auto found = trim_ascii(piece.substr(eq + 1));
      // An empty value does not end the search: for the name "a", the header "a=; a=x" gives "x".
      if (!found.empty()) return std::string(found);
    }
    // Needed to end the loop: npos + 1 wraps to 0, so the last piece would never be removed.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// A bearer token wins over the cookie, which is not tried later if that token proves invalid.
std::optional<std::string> extract_token_from_headers(const http::Headers& headers) {
  if (auto bearer = extract_bearer_token(headers)) return bearer;
  return extract_cookie_value(headers, kSessionCookie);
}

// Browser scripts cannot set an Authorization header on a WebSocket but can name subprotocols, so
// the first one listed serves as the token when the other sources have none.
std::optional<std::string> extract_token_from_ws_headers(const http::Headers& headers) {
  if (auto token = extract_token_from_headers(headers)) return token;
  return first_entry(header_text(headers, "sec-websocket-protocol"));
}

// The forwarding headers are read only when the peer's text equals an entry of trusted_proxies.
// X-Forwarded-For goes before X-Real-IP, and the peer is the answer when neither holds a usable
// value.
std::string extract_client_ip_from_headers(const http::Headers& headers, std::optional<std::string> peer,
                                           const std::vector<std::string>& trusted_proxies) {
  if (!peer) return "unknown";
  if (std::find(trusted_proxies.begin(), trusted_proxies.end(), *peer) != trusted_proxies.end()) {
    if (auto forwarded = first_entry(header_text(headers, "x-forwarded-for"))) return *forwarded;
    if (auto real_ip = header_text(headers, "x-real-ip")) {
      auto trimmed = trim_ascii(*real_ip);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return *peer;
}

std::optional<std::string> peer_address(const http::Request& request) {
  const auto address = request.remote.address();
  // An endpoint that was never filled in has port 0 and the unspecified address, and so counts as
  // no peer.
  if (request.remote.port() == 0 && address.is_unspecified()) return std::nullopt;
  // An IPv4 client on an IPv6 socket appears in mapped form; the plain form lets it equal an IPv4
  // entry in trusted_proxies.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string generate_csrf_token() { return detail::random_hex(kCsrfTokenBytes); }

// Only "true", in any mix of case, turns on Secure and Strict; "1", "yes" or " true" leave the
// defaults.
CookieConfig CookieConfig::from_value(std::optional<std::string_view> mirbex_https) {
  CookieConfig config;
  if (mirbex_https && mirbex_https->size() == 4) {
    std::string lowered;
    for (char c : *mirbex_https) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered == "true") {
      config.same_site = "Strict";
      config.secure = true;
    }
  }
  return config;
}

CookieConfig CookieConfig::from_env() {
  const char* value = std::getenv("MIRBEX_HTTPS");
  // A null pointer cannot become a string_view, so an unset variable is passed on as nullopt.
  return from_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

namespace {

// The CSRF cookie's value for `config`, its token of `token_size`
// characters written by `write_token` (made on every reply to a request
// without the cookie: put together in one string rather than formatted).
template <class WriteToken>
std::string compose_csrf_cookie(const CookieConfig& config, std::size_t token_size, WriteToken write_token) {
  constexpr std::string_view kPath = "; Path=/; SameSite=";
  constexpr std::string_view kSecure = "; Secure";
  constexpr std::string_view kMaxAge = "; Max-Age=";
  char age[16];
  // to_chars writes no terminator, so age_end is what marks the end of the digits.
  const auto age_end = std::to_chars(age, age + sizeof age, kCookieMaxAgeSeconds).ptr;
  std::string cookie;
  // Counts "; Secure" even when it is not added, so the one allocation is enough either way.
  cookie.reserve(kCsrfCookie.size() + 1 + token_size + kPath.size() + config.same_site.size() +
                 kSecure.size() + kMaxAge.size() + static_cast<std::size_t>(age_end - age));
  cookie.append(kCsrfCookie).append(1, '=');
  write_token(cookie);
  // No HttpOnly, unlike the session cookie: the page's script has to read this value to repeat it
  // in the header that csrf_check compares.
  cookie.append(kPath).append(config.same_site);
  if (config.secure) cookie.append(kSecure);
  cookie.append(kMaxAge).append(age, age_end);
  return cookie;
}

}  // namespace

// The token is written unescaped, so it must not contain a ';', which would end the value early.
std::string CookieConfig::build_csrf_cookie(std::string_view token) const {
  return compose_csrf_cookie(*this, token.size(), [&](std::string& out) { out.append(token); });
}

std::string CookieConfig::new_csrf_cookie() const {
  return compose_csrf_cookie(*this, 2 * kCsrfTokenBytes, [](std::string& out) {
    std::array<std::uint8_t, kCsrfTokenBytes> bytes{};
    detail::csprng_bytes(bytes);
    common::text::append_hex(out, bytes);
    // Wipes the raw bytes once their text is written; a plain memset on an array about to die
    // could be optimized away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
  });
}

std::string CookieConfig::build_session_cookie(std::string_view token) const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite={}{}; Max-Age={}", kSessionCookie, token, same_site,
                     secure ? "; Secure" : "", kCookieMaxAgeSeconds);
}

// Path matches build_session_cookie, because a browser replaces a cookie only under the same name
// and path; Max-Age=0 then makes it drop the cookie.
std::string CookieConfig::build_session_clear_cookie() const {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite={}{}; Max-Age=0", kSessionCookie, same_site,
                     secure ? "; Secure" : "");
}

bool allows_same_origin_embedding(std::string_view path) {
  return path.starts_with("/api/ppt-proxy/") || path.starts_with("/api/office-watch-proxy/");
}

// Splits off at most four segments after the leading slashes: "/api/extensions/x/assets/y.js"
// gives api, extensions, x and assets, and passes. "/api/extensions/assets" stops at three and
// fails.
bool allows_embedding(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::array<std::string_view, 4> segments;
  std::size_t count = 0;
  while (count < 4) {
    const auto slash = path.find('/');
    segments[count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return count == 4 && segments[0] == "api" && segments[1] == "extensions" && segments[3] == "assets";
}

http::Layer csrf_layer(std::shared_ptr<const CookieConfig> config) {
  // The closure holds its own share, since csrf_check keeps just a reference to it while waiting
  // for the handler.
  return [config = std::move(config)](http::Request& request, http::Next next) {
    return csrf_check(config, request, next);
  };
}

// There is no state to capture, so the coroutine function itself serves as the layer.
http::Layer security_headers_layer() { return stamp_security_headers; }

}  // namespace mirbex::auth
