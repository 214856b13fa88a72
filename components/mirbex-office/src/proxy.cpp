#include "mirbex/office/proxy.hpp"

#include <fmt/core.h>

#include <array>

#include "mirbex/common/text.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace {

bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool token =
        std::isalnum(c) != 0 ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 10> kHopByHop = {"te",
                                                        "trailer",
                                                        "upgrade",
                                                        "connection",
                                                        "keep-alive",
                                                        "transfer-encoding",
                                                        "proxy-authenticate",
                                                        "proxy-authorization",
                                                        "authorization",
                                                        "cookie"};

// The guard script; PROXY_BASE_PLACEHOLDER stands for the proxy base.
constexpr std::string_view kGuardScript =
    "<script>(function(b){"
    "function rw(u){if(!u)return u;var s=String(u);"
    "var m=s.match(/^https?:\\/\\/(?:localhost|127\\.0\\.0\\.1)(:\\d+)?(\\/.*)?$/);"
    "if(m){var p=m[2]||'/';if(p.indexOf(b)!==0)return b+p;return s;}"
    "if(s==='/'||(s.charAt(0)==='/'&&s.charAt(1)!=='/'&&s.indexOf(b)!==0))return b+s;"
    "return s;}"
    "var la=location.assign.bind(location),lr=location.replace.bind(location);"
    "location.assign=function(u){return la(rw(u));};"
    "location.replace=function(u){return lr(rw(u));};"
    "var ps=history.pushState.bind(history),rs=history.replaceState.bind(history);"
    "history.pushState=function(s,t,u){return u?ps(s,t,rw(u)):ps(s,t,u);};"
    "history.replaceState=function(s,t,u){return u?rs(s,t,rw(u)):rs(s,t,u);};"
    "try{Object.defineProperty(location,'href',{configurable:true,"
    "get:function(){return window.location.toString();},set:function(v){la(rw(v));}});}catch(e){}"
    "document.addEventListener('click',function(ev){var el=ev.target;"
    "while(el&&el.tagName!=='A')el=el.parentElement;if(!el)return;"
    "var h=el.getAttribute('href');"
    "if(h&&h.charAt(0)==='/'&&h.charAt(1)!=='/'&&h.indexOf(b)!==0){ev.preventDefault();la(b+h);}"
    "},true);"
    "})('PROXY_BASE_PLACEHOLDER');</script>";

// Characters kept as they are in a URL path.
bool path_safe(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ProxyError::text() const {
  switch (kind) {
    case Kind::PortNotActive:
      return fmt::format("port {} is not an active preview port", port);
    case Kind::Timeout:
      return "proxy request timed out";
    case Kind::Connect:
      return fmt::format("connection to preview server failed: {}", message);
    case Kind::Upstream:
      return fmt::format("proxy request failed: {}", message);
  }
  return {};
}

common::ApiError ProxyError::to_api_error() const {
  switch (kind) {
    case Kind::PortNotActive:
      return common::ApiError::Forbidden(text());
    case Kind::Timeout:
      return common::ApiError::GatewayTimeout(text());
    case Kind::Connect:
    case Kind::Upstream:
      return common::ApiError::BadGateway(message);
  }
  return common::ApiError::BadGateway(message);
}

std::string build_target_url(std::uint16_t port, std::string_view path) {
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  if (!path.starts_with('/')) url += '/';
  for (const unsigned char c : path) {
    if (path_safe(c)) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

bool is_hop_by_hop(std::string_view lower_name) {
  for (auto name : kHopByHop) {
    if (name == lower_name) return true;
  }
  return false;
}

http::Headers outbound_headers(std::uint16_t port, const HeaderPairs& pairs) {
  http::Headers out;
  out.set("host", fmt::format("127.0.0.1:{}", port));
  for (const auto& [name, value] : pairs) {
    const std::string lower = common::text::ascii_lower(name);
    if (is_hop_by_hop(lower) || lower == "host" || lower == "sec-websocket-protocol" ||
        lower == "x-csrf-token" || lower.starts_with("x-mirbex-"))
      continue;
    if (!valid_header_name(lower) || !valid_header_value(value)) continue;
    out.set(lower, value);
  }
  return out;
}

std::optional<std::string> confined_location(std::string_view value, std::uint16_t port,
                                             std::string_view proxy_base) {
  std::optional<std::string_view> rest;  // after an upstream origin
  for (const auto& origin :
       {fmt::format("http://localhost:{}", port), fmt::format("http://127.0.0.1:{}", port)}) {
    if (!value.starts_with(origin)) continue;
    const auto after = value.substr(origin.size());
    if (after.empty() || after[0] == '/' || after[0] == '?' || after[0] == '#') {
      rest = after;
      break;
    }
  }
  std::string candidate;
  if (rest) {
    candidate = std::string(proxy_base) + std::string(*rest);
  } else {
    if (!value.starts_with('/') || value.starts_with("//") || value.starts_with("/\\")) return std::nullopt;
    if (value == "/") {
      candidate = std::string(proxy_base) + "/";
    } else if (value.starts_with(proxy_base)) {
      candidate = std::string(value);
    } else {
      candidate = std::string(proxy_base) + std::string(value);
    }
  }
  const std::string_view below = std::string_view(candidate).substr(proxy_base.size());
  if (!std::string_view(candidate).starts_with(proxy_base) ||
      !(below.empty() || below[0] == '/' || below[0] == '?' || below[0] == '#'))
    return std::nullopt;
  // The path below the base, decoded enough to see every way up.
  std::string path(below.substr(0, below.find_first_of("?#")));
  std::erase_if(path, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  auto replace_all = [&path](std::string_view from, std::string_view to) {
    for (auto at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size()))
      path.replace(at, from.size(), to);
  };
  replace_all("%2e", ".");
  replace_all("%2E", ".");
  replace_all("%5c", "/");
  replace_all("%5C", "/");
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view piece =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidate;
}

bool is_html_content_type(const http::Headers& headers) {
  const auto type = headers.get("content-type");
  return type && visible_ascii(*type) && type->find("text/html") != std::string_view::npos;
}

std::string inject_navigation_guard(std::string_view body, std::string_view proxy_base) {
  std::string page = common::text::utf8_lossy(body);
  std::string script(kGuardScript);
  const std::string placeholder = "PROXY_BASE_PLACEHOLDER";
  script.replace(script.find(placeholder), placeholder.size(), proxy_base);
  // The first "<head", ignoring ASCII case, without a lower-case copy.
  std::size_t head = std::string::npos;
  for (auto at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    if (page.size() - at >= 5 &&
        common::text::ascii_lower(std::string_view(page).substr(at + 1, 4)) == "head") {
      head = at;
      break;
    }
  }
  const auto close = head == std::string::npos ? std::string::npos : page.find('>', head);
  if (close == std::string::npos) return script + page;
  page.insert(close + 1, script);
  return page;
}

HeaderPairs filter_response_headers(const http::Headers& upstream, bool html, std::uint16_t port,
                                    std::string_view proxy_base, std::uint16_t& status) {
  HeaderPairs kept;
  for (const auto& field : upstream) {
    const std::string name = common::text::ascii_lower(field.first);
    const std::string_view value = field.second;
    if (is_hop_by_hop(name) || name == "set-cookie" || name == "set-cookie2") continue;
    if (name == "location") {
      std::optional<std::string> confined;
      if (visible_ascii(value)) confined = confined_location(value, port, proxy_base);
      if (confined) {
        kept.emplace_back(name, std::move(*confined));
      } else if (status >= 300 && status <= 399) {
        status = 502;
      }
      continue;
    }
    if (html && name == "content-length") continue;
    if (name.starts_with("access-control-")) continue;
    if (visible_ascii(value)) kept.emplace_back(name, std::string(value));
  }
  kept.emplace_back("x-frame-options", "SAMEORIGIN");
  return kept;
}

ProxyService::ProxyService(std::shared_ptr<const QuarnixWatchManager> watch_manager,
                           std::shared_ptr<http::HttpClient> client)
    : watch_manager_(std::move(watch_manager)), client_(std::move(client)) {}

asio::awaitable<std::expected<ProxiedResponse, ProxyError>> ProxyService::forward(std::uint16_t port,
                                                                                  std::string path,
                                                                                  HeaderPairs headers) const {
  std::expected<ProxiedResponse, ProxyError> result =
      std::unexpected(ProxyError{ProxyError::Kind::PortNotActive, port, {}});
  if (watch_manager_->is_active_port(port, DocType::Ppt)) {
    std::string base = fmt::format("/api/ppt-proxy/{}", port);
    result = co_await forward_to(client_, port, std::move(path), std::move(headers), std::move(base));
  }
  co_return result;
}

asio::awaitable<std::expected<ProxiedResponse, ProxyError>> ProxyService::forward_watch(
    std::uint16_t port, std::string path, HeaderPairs headers) const {
  std::expected<ProxiedResponse, ProxyError> result =
      std::unexpected(ProxyError{ProxyError::Kind::PortNotActive, port, {}});
  if (watch_manager_->is_active_watch_port(port)) {
    std::string base = fmt::format("/api/office-watch-proxy/{}", port);
    result = co_await forward_to(client_, port, std::move(path), std::move(headers), std::move(base));
  }
  co_return result;
}

asio::awaitable<std::expected<ProxiedResponse, ProxyError>> ProxyService::forward_to(
    std::shared_ptr<http::HttpClient> client, std::uint16_t port, std::string path, HeaderPairs headers,
    std::string proxy_base) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = build_target_url(port, path);
  request.headers = outbound_headers(port, headers);
  request.total_timeout = kProxyRequestLimit;
  request.connect_timeout = kProxyRequestLimit;
  request.idle_timeout = kProxyRequestLimit;
  request.max_redirects = 0;
  std::expected<http::ClientResponse, http::ClientError> sent;
  sent = co_await client->send(std::move(request));
  std::expected<ProxiedResponse, ProxyError> result =
      std::unexpected(ProxyError{ProxyError::Kind::Upstream, port, {}});
  if (!sent) {
    const auto& error = sent.error();
    switch (error.kind) {
      case http::ClientErrorKind::Timeout:
      case http::ClientErrorKind::ConnectTimeout:
      case http::ClientErrorKind::IdleTimeout:
        result = std::unexpected(ProxyError{ProxyError::Kind::Timeout, port, {}});
        break;
      case http::ClientErrorKind::Connect:
        result = std::unexpected(ProxyError{ProxyError::Kind::Connect, port, error.message});
        break;
      default:
        result = std::unexpected(ProxyError{ProxyError::Kind::Upstream, port, error.message});
    }
    co_return result;
  }
  std::expected<std::string, http::ClientError> body;
  body = co_await sent->read_all(kProxyBodyCap);
  if (!body) {
    result =
        std::unexpected(ProxyError{ProxyError::Kind::Upstream, port,
                                   fmt::format("failed to read response body: {}", body.error().message)});
    co_return result;
  }
  ProxiedResponse out;
  out.status = static_cast<std::uint16_t>(sent->status());
  const bool html = is_html_content_type(sent->headers());
  out.headers = filter_response_headers(sent->headers(), html, port, proxy_base, out.status);
  out.body = html ? inject_navigation_guard(*body, proxy_base) : std::move(*body);
  result = std::move(out);
  co_return result;
}

}  // namespace mirbex::office
