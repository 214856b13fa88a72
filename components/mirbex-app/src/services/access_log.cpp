#include "services/access_log.hpp"

#include <array>
#include <chrono>
#include <exception>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr std::array<std::string_view, 2> kShortenedPrefixes = {"/api/tunnel/devices/",
                                                                "/api/tunnel/workspaces/"};
constexpr std::array<std::string_view, 4> kRouteWords = {"leftovers", "revoke-all", "force-remove",
                                                         "revoke-and-remove"};
constexpr std::size_t kKeptChars = 8;

// Byte length of the first `chars` characters, or npos when it has no more.
std::size_t prefix_bytes(std::string_view segment, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    if (pos >= segment.size()) return std::string_view::npos;
    pos += std::max<std::size_t>(1, common::text::decode_utf8(segment, pos).length);
  }
  return pos;
}

bool hidden(std::string_view segment) {
  if (std::ranges::find(kRouteWords, segment) != kRouteWords.end()) return false;
  const auto bytes = prefix_bytes(segment, kKeptChars);
  return bytes != std::string_view::npos && bytes < segment.size();
}

std::string_view reason_of(int status) {
  switch (status) {
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

std::int64_t whole_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

asio::awaitable<http::Response> log_request(http::Request& request, http::Next next) {
  const auto started = std::chrono::steady_clock::now();
  const auto path = logged_path(request.path);
  const auto& log = trace_logger();
  log->debug("started processing request method={} path={}", request.method_name, path);
  std::exception_ptr failure;
  try {
    auto response = co_await next(request);
    const auto latency = whole_ms(started);
    const int status = response.status;
    const auto level = status >= 500   ? spdlog::level::err
                       : status >= 400 ? spdlog::level::warn
                                       : spdlog::level::info;
    log->log(level, "response method={} path={} status={} latency_ms={}", request.method_name, path, status,
             latency);
    if (status >= 500) {
      const auto reason = reason_of(status);
      log->error("request failed method={} path={} error=Status code: {}{}{} latency_ms={}",
                 request.method_name, path, status, reason.empty() ? "" : " ", reason, latency);
    }
    co_return response;
  } catch (const std::exception& e) {
    log->error("request failed method={} path={} error={} latency_ms={}", request.method_name, path, e.what(),
               whole_ms(started));
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

}  // namespace

std::string logged_path(std::string_view path) {
  std::string_view prefix;
  for (const auto candidate : kShortenedPrefixes) {
    if (path.starts_with(candidate)) prefix = candidate;
  }
  if (prefix.empty()) return std::string(path);
  const auto rest = path.substr(prefix.size());
  std::string out(prefix);
  std::size_t start = 0;
  for (;;) {
    const auto slash = rest.find('/', start);
    const auto segment =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (hidden(segment)) {
      out += segment.substr(0, prefix_bytes(segment, kKeptChars));
      out += "\u2026";
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

http::Layer access_log_layer() {
  return [](http::Request& request, http::Next next) { return log_request(request, next); };
}

}  // namespace mirbex::app
