// Downloads from the marketplace's static host.

#include "mirbex/assistant/market_fetch.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/http/client.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

// Fetches files below the configured static base over HTTPS, with a bound on their size and on the
// total time. get accepts only plain relative paths and races the download against the server's
// stop. follow_hops does the requests and follows redirects itself, so that permitted can judge
// each address before it is contacted. Failures come back as FetchError values, whose short codes
// callers pass on to clients.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Lets through tab and the bytes 0x20 to 0x7E. A Location header with any other byte is not even
// parsed.
bool printable_location(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// The three kinds of client timeout look the same to callers; every other transport error counts
// as "network".
FetchError transport_failure(const http::ClientError& error) {
  switch (error.kind) {
    case http::ClientErrorKind::ConnectTimeout:
    case http::ClientErrorKind::IdleTimeout:
    case http::ClientErrorKind::Timeout:
      return FetchError::timeout;
    default:
      return FetchError::network;
  }
}

// Logs the refusal without the address itself.
void refuse_address() {
  common::log_event(*market_logger(), spdlog::level::warn,
                    "marketplace download refused: address not permitted", {});
}

}  // namespace

std::string_view fetch_error_code(FetchError error) {
  switch (error) {
    case FetchError::network:
      return "network";
    case FetchError::timeout:
      return "timeout";
    case FetchError::http_status:
      return "http_status";
    case FetchError::too_large:
      return "too_large";
    case FetchError::redirect_refused:
      return "redirect_refused";
    case FetchError::stopped:
      return "server_stopping";
  }
  // Reached only by a value outside the enum, as every named one returns above.
  return "network";
}

// Accepts names joined by single slashes, such as "packages/a-1.0.zip". Empty segments and a
// leading dot are refused, which rules out "", "/a", "a//b", "a/" and "../x", so the path can't
// climb out of the base. Percent signs, question marks and colons are not path characters either.
bool is_plain_path(std::string_view path) {
  for (;;) {
    const auto slash = path.find('/');
    // On the last segment slash is npos, and substr then takes all that is left. For "a/" the rest
    // is empty after the slash, so the next round refuses it.
    const auto segment = path.substr(0, slash);
    if (segment.empty() || segment.front() == '.') return false;
    for (const char c : segment) {
      if (!is_path_char(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

MarketFetcher::MarketFetcher(std::shared_ptr<http::HttpClient> client, std::string static_base,
                             std::vector<std::string> download_hosts, std::chrono::milliseconds read_timeout,
                             std::shared_ptr<common::async::Event> stopping)
    : client_(std::move(client)),
      static_base_(std::move(static_base)),
      download_hosts_(std::move(download_hosts)),
      read_timeout_(read_timeout),
      stopping_(std::move(stopping)) {}

AssistantResult<std::shared_ptr<const MarketFetcher>> MarketFetcher::create(
    const MarketConfig& config, std::shared_ptr<http::HttpClient> client,
    std::shared_ptr<common::async::Event> stopping) {
  if (!client)
    return std::unexpected(AssistantError::internal("build the marketplace http client: none given"));
  return std::make_shared<const MarketFetcher>(std::move(client), config.static_base, config.download_hosts,
                                               config.read_timeout, std::move(stopping));
}

// Judges the first address and every redirect target by the same rules: HTTPS, no credentials,
// port 443 or none, and a host from the configured list.
bool MarketFetcher::permitted(std::string_view url) const {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https || !u.has_authority()) return false;
  if (u.has_userinfo() && (!u.encoded_user().empty() || u.has_password())) return false;
  // The port is compared as text, so ":0443" is refused although it is the same number.
  if (u.has_port() && u.port() != "443") return false;
  // Leaves names and IPv4 addresses; IPv6 and other address literals are refused.
  if (u.host_type() != boost::urls::host_type::name && u.host_type() != boost::urls::host_type::ipv4)
    return false;
  // Host names compare in lower case (the configured ones are lower case by rule).
  std::string host(u.encoded_host());
  // Changes ASCII letters only and so doesn't depend on the locale. The host is still
  // percent-encoded here, so an escaped spelling of a listed name doesn't match.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(download_hosts_.begin(), download_hosts_.end(), host) != download_hosts_.end();
}

asio::awaitable<std::expected<std::string, FetchError>> MarketFetcher::get(
    std::string path, std::size_t max_bytes, std::chrono::milliseconds limit) const {
  // A bad path is refused before any request and shares the code redirect_refused with refused
  // addresses.
  if (!is_plain_path(path)) {
    common::log_event(*market_logger(), spdlog::level::warn, "marketplace download refused: not a plain path",
                      {});
    co_return std::unexpected(FetchError::redirect_refused);
  }
  std::string url = static_base_ + "/" + path;
  if (!boost::urls::parse_absolute_uri(url)) co_return std::unexpected(FetchError::redirect_refused);
  // The server's stop ends the download at once (its request cancelled),
  // so that the stop neither waits for it nor leaves its caller unanswered.
  if (stopping_ && stopping_->is_set()) co_return std::unexpected(FetchError::stopped);
  std::optional<std::expected<std::string, FetchError>> fetched;
  // The download leaves its result in fetched, since unless_stopped only tells whether the
  // download ran to its end. fetched must therefore outlive the race.
  auto fetching = common::async::keeping(follow_hops(std::move(url), max_bytes, limit), fetched);
  bool done = false;
  done = co_await common::async::unless_stopped(std::move(fetching), stopping_);
  if (!done || !fetched) co_return std::unexpected(FetchError::stopped);
  co_return std::move(*fetched);
}

asio::awaitable<std::expected<std::string, FetchError>> MarketFetcher::follow_hops(
    std::string current, std::size_t max_bytes, std::chrono::milliseconds limit) const {
  // Every request is bounded by the time left of the whole download.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int request = 1;; ++request) {
    // Tested at the top of the loop, so the static base is held to the host list just like a
    // redirect target.
    if (!permitted(current)) {
      refuse_address();
      co_return std::unexpected(FetchError::redirect_refused);
    }
    // With a limit of 30 s and 12 s spent on the first request, the second gets 18 s. A chain of
    // slow redirects can't add up to more than the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) co_return std::unexpected(FetchError::timeout);
    http::ClientRequest req;
    req.method = "GET";
    req.url = current;
    req.connect_timeout = std::min<std::chrono::milliseconds>(kConnectTimeout, left);
    req.idle_timeout = read_timeout_;
    req.total_timeout = left;
    // The client must hand redirects back. If it followed them itself, the next host would be
    // contacted without passing permitted.
    req.max_redirects = 0;
    req.headers.add("User-Agent", std::string(kMarketUserAgent));
    auto response = co_await client_->send(std::move(req));
    if (!response) co_return std::unexpected(transport_failure(response.error()));
    const int status = response->status();
    if (status >= 300 && status <= 399) {
      const auto location = response->headers().get("location");
      // Applies to the whole 3xx range, so a 304 or any other answer without a usable Location
      // ends as http_status.
      if (!location || !printable_location(*location)) co_return std::unexpected(FetchError::http_status);
      const auto base = boost::urls::parse_absolute_uri(current);
      const auto reference = boost::urls::parse_uri_reference(*location);
      if (!base || !reference) co_return std::unexpected(FetchError::redirect_refused);
      boost::urls::url next;
      // A relative Location is resolved against the current address: "c.zip" seen from "/a/b.zip"
      // becomes "/a/c.zip" on the same host.
      if (!boost::urls::resolve(*base, *reference, next))
        co_return std::unexpected(FetchError::redirect_refused);
      // The last allowed request may answer with the file but not with another redirect.
      if (request >= kMaxRequests) co_return std::unexpected(FetchError::redirect_refused);
      current = std::string(next.buffer());
      continue;
    }
    if (status != 200) co_return std::unexpected(FetchError::http_status);
    if (const auto length = response->headers().get("content-length")) {
      std::uint64_t declared = 0;
      const auto* end = length->data() + length->size();
      // Only an early way out. A length that isn't a plain number, or that overflows and leaves
      // declared at 0, is let through, because the loop below counts the real bytes.
      if (std::from_chars(length->data(), end, declared).ptr == end && declared > max_bytes)
        co_return std::unexpected(FetchError::too_large);
    }
    std::string body;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return std::unexpected(transport_failure(chunk.error()));
      // An empty chunk marks the end of the body.
      if (chunk->empty()) co_return body;
      // Written as a subtraction so that it can't overflow; the body never exceeds max_bytes, so
      // it can't go below zero either. With a maximum of 100 and 80 read, a chunk of 20 fits and
      // one of 21 is refused before it is appended.
      if (chunk->size() > max_bytes - body.size()) co_return std::unexpected(FetchError::too_large);
      body += *chunk;
    }
  }
}

}  // namespace mirbex::assistant
