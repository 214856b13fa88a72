#include "services/access_log.hpp"

#include <array>
#include <chrono>
#include <exception>

#include "log.hpp"
#include "mirbex/common/log.hpp"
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

std::int64_t whole_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// The path as logged: the request's own text, or `storage` holding the
// shortened form.
std::string_view logged_path_of(std::string_view path, std::string& storage);

void log_access_response(spdlog::logger& log, const http::Request& request, std::string_view path, int status,
                         std::int64_t latency) {
  const auto level = status >= 500   ? spdlog::level::err
                     : status >= 400 ? spdlog::level::warn
                                     : spdlog::level::info;
  common::log_event(
      log, level, "response",
      {{"method", request.method_name}, {"path", path}, {"status", status}, {"latency_ms", latency}});
  if (status < 500) return;
  const auto reason = http::reason_phrase(status);
  const auto error = fmt::format("Status code: {}{}{}", status, reason.empty() ? "" : " ", reason);
  common::log_event(
      log, spdlog::level::err, "request failed",
      {{"method", request.method_name}, {"path", path}, {"error", error}, {"latency_ms", latency}});
}

asio::awaitable<http::Response> log_request(http::Request& request, http::Next next) {
  const auto started = std::chrono::steady_clock::now();
  // Only the server sets the request's path, so the view stays valid.
  std::string shortened;
  const auto path = logged_path_of(request.path, shortened);
  auto& log = *trace_logger();
  common::log_event(log, spdlog::level::debug, "started processing request",
                    {{"method", request.method_name}, {"path", path}});
  std::exception_ptr failure;
  try {
    auto response = co_await next(request);
    log_access_response(log, request, path, response.status, whole_ms(started));
    co_return response;
  } catch (const std::exception& e) {
    common::log_event(log, spdlog::level::err, "request failed",
                      {{"method", request.method_name},
                       {"path", path},
                       {"error", e.what()},
                       {"latency_ms", whole_ms(started)}});
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

// Calls `each(segment, last)` for the segments of `rest`, split at every "/".
template <class Each>
void for_each_path_segment(std::string_view rest, Each each) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      each(rest.substr(start), true);
      return;
    }
    each(rest.substr(start, slash - start), false);
    start = slash + 1;
  }
}

std::string_view logged_path_of(std::string_view path, std::string& storage) {
  std::string_view prefix;
  for (const auto candidate : kShortenedPrefixes) {
    if (path.starts_with(candidate)) prefix = candidate;
  }
  if (prefix.empty()) return path;
  const auto rest = path.substr(prefix.size());
  bool any_hidden = false;
  for_each_path_segment(rest,
                        [&](std::string_view segment, bool) { any_hidden = any_hidden || hidden(segment); });
  if (!any_hidden) return path;
  storage.assign(prefix);
  for_each_path_segment(rest, [&](std::string_view segment, bool last) {
    if (hidden(segment)) {
      storage += segment.substr(0, prefix_bytes(segment, kKeptChars));
      storage += "\u2026";
    } else {
      storage += segment;
    }
    if (!last) storage += '/';
  });
  return storage;
}

}  // namespace

std::string logged_path(std::string_view path) {
  std::string storage;
  return std::string(logged_path_of(path, storage));
}

http::Layer access_log_layer() {
  return [](http::Request& request, http::Next next) { return log_request(request, next); };
}

}  // namespace mirbex::app
