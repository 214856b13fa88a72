// Remote images from an allow-list of hosts, as data URLs.

#include <fmt/core.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "log.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/file/service.hpp"
#include "mirbex/http/client.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace {

// This is 5242880 bytes, counted on the raw image; Base64 then lengthens the data by a third, to
// about 7 million characters. A declared length of exactly this size still passes, one byte more
// does not.
constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;

// The standard reason phrase of the statuses a server usually sends.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // A status not listed gives an empty text, so the warning then carries the number alone.
    default:
      return "";
  }
}

// Bytes from 0x80 up fail whether char is signed or not, being either negative or above 0x7E. An
// empty value passes.
bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The result is a view into the same text and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The common end of the refusals and failures in fetch_remote_image(): the reason goes to the log
// only, and the caller gets an image it can show instead of an error.
std::string placeholder(const std::string& warning) {
  service_logger()->warn("{}", warning);
  return placeholder_svg_data_url();
}

}  // namespace

// fetch_remote_image() lower-cases the URL's host and compares whole strings, so a host list needs
// lower-case names and an entry of its own for each subdomain: "github.com" does not admit
// "gist.github.com".
std::vector<std::string> default_image_hosts() {
  return {"github.com",
          "raw.githubusercontent.com",
          "camo.githubusercontent.com",
          "avatars.githubusercontent.com",
          "objects.githubusercontent.com",
          "user-images.githubusercontent.com",
          "repository-images.githubusercontent.com"};
}

std::string placeholder_svg_data_url() {
  // Built once, on the first call, even when several threads arrive together; callers get a copy.
  static const std::string url = [] {
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">)"
        R"(<rect fill="#f0f0f0" width="200" height="200"/>)"
        R"(<text x="100" y="96" text-anchor="middle" fill="#999" font-family="sans-serif" font-size="14">)"
        R"(Image Unavailable</text></svg>)";
    return "data:image/svg+xml;base64," + common::base64::encode(svg);
  }();
  return url;
}

asio::awaitable<std::string> FileService::fetch_remote_image(std::string url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return placeholder(fmt::format("remote image rejected: invalid URL: {}", parsed.error().message()));
  const std::string scheme = common::text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    co_return placeholder(
        fmt::format("remote image rejected: unsupported protocol '{}', only HTTP/HTTPS allowed", scheme));
  const std::string host = common::text::ascii_lower(parsed->encoded_host());
  if (host.empty() || std::find(remote_images_.hosts.begin(), remote_images_.hosts.end(), host) == remote_images_.hosts.end())
    co_return placeholder(
        fmt::format("remote image rejected: host '{}' is not in the allowed image host list",
                    host.empty() ? "unknown" : host));
  const std::string log_url = common::url_for_log(url);
  // A shared pointer of its own keeps the client alive while this coroutine is suspended in the
  // request.
  std::shared_ptr<http::HttpClient> client = remote_images_.client;
  if (!client) co_return placeholder("failed to build HTTP client: the process has no outgoing HTTP client");
  http::ClientRequest request;
  // Copied, not moved: `parsed` is a view into `url`, and its path is read again after the reply
  // has come.
  request.url = url;
  request.max_redirects = 5;
  request.total_timeout = std::chrono::seconds(30);
  auto response = co_await client->send(std::move(request));
  if (!response)
    co_return placeholder(
        fmt::format("remote image fetch failed for '{}': {}", log_url, response.error().message));
  const int status = response->status();
  if (status < 200 || status > 299)
    co_return placeholder(fmt::format("remote image fetch returned status {} {} for '{}'", status,
                                      reason_phrase(status), log_url));
  // Refuses a large image before its body is read. A length that is missing, no number or too big
  // for 64 bits is passed over here, and the limit given to read_all() decides.
  if (auto length = response->headers().get("content-length")) {
    std::uint64_t declared = 0;
    const auto text = trim_ascii(*length);
    if (std::from_chars(text.data(), text.data() + text.size(), declared).ec == std::errc() &&
        declared > kMaxImageBytes)
      co_return placeholder(fmt::format("remote image too large ({} bytes) for '{}'", declared, log_url));
  }
  std::string type;
  const auto content_type = response->headers().get("content-type");
  if (content_type && printable_header(*content_type)) {
    // Parameters are dropped: "image/png; charset=binary" gives "image/png". Without a ';' the
    // whole value is kept.
    type = std::string(trim_ascii(content_type->substr(0, content_type->find(';'))));
  } else {
    // With no usable header the type comes from the last path segment: "/a/b/logo.png" is judged
    // as "logo.png".
    const std::string path(parsed->path());
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    type = common::content_type_for_path(name);
  }
  // The declared length may be absent or untrue, so the limit is applied again to what really
  // arrives.
  auto body = co_await response->read_all(kMaxImageBytes);
  if (!body) {
    if (body.error().kind == http::ClientErrorKind::TooLarge)
      co_return placeholder(
          fmt::format("remote image body too large (over {} bytes) for '{}'", kMaxImageBytes, log_url));
    co_return placeholder(
        fmt::format("failed to read remote image body for '{}': {}", log_url, body.error().message));
  }
  co_return "data:" + type + ";base64," + common::base64::encode(*body);
}

}  // namespace mirbex::file
