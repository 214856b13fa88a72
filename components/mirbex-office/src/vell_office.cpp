#include "mirbex/office/vell_office.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

#include "log.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/common/text.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace {

// The most bytes read of a status reply or a page.
constexpr std::size_t kProbeBodyCap = std::size_t{1} << 20;

bool is_loopback_host(std::string_view host) {
  const std::string lower = common::text::ascii_lower(host);
  return lower == "localhost" || lower == "[::1]" || lower.starts_with("127.");
}

// Decimal digits after one optional "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](auto w) { return text.find(w) != std::string_view::npos; });
}

asio::awaitable<std::optional<std::string>> get_text(std::shared_ptr<http::HttpClient> client,
                                                     std::string url, std::chrono::milliseconds limit,
                                                     bool need_success) {
  http::ClientRequest request;
  request.url = std::move(url);
  request.connect_timeout = limit;
  request.idle_timeout = limit;
  request.total_timeout = limit;
  std::expected<http::ClientResponse, http::ClientError> sent;
  sent = co_await client->send(std::move(request));
  std::optional<std::string> result;
  if (!sent) co_return result;
  if (need_success) {
    if (sent->status() >= 200 && sent->status() <= 299) result.emplace();
    co_return result;
  }
  std::expected<std::string, http::ClientError> body;
  body = co_await sent->read_all(kProbeBodyCap);
  if (body) result = common::text::ascii_lower(common::text::utf8_lossy(*body));
  co_return result;
}

asio::awaitable<bool> probe(std::shared_ptr<http::HttpClient> client, std::string url,
                            std::chrono::milliseconds limit) {
  bool passed = false;
  passed = co_await check_health(std::move(client), std::move(url), limit);
  co_return passed;
}

}  // namespace

void push_unique(std::vector<std::string>& list, std::string url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

std::vector<std::string> build_candidate_urls(const std::optional<std::string>& preferred,
                                              bool include_local_ports) {
  std::vector<std::string> urls;
  std::vector<std::uint16_t> bases;
  if (preferred && preferred->size() > 6) {
    std::string_view text(*preferred);
    std::string_view scheme;
    if (text.starts_with("http://")) {
      scheme = "http";
      text.remove_prefix(7);
    } else if (text.starts_with("https://")) {
      scheme = "https";
      text.remove_prefix(8);
    }
    if (!scheme.empty()) {
      const auto authority = text.substr(0, text.find('/'));
      const auto colon = authority.rfind(':');
      if (colon != std::string_view::npos) {
        const auto host = authority.substr(0, colon);
        const auto port = parse_port(authority.substr(colon + 1));
        if (port && is_loopback_host(host)) {
          urls.push_back(fmt::format("{}://{}:{}", scheme, host, *port));
          bases.push_back(*port);
        }
      }
    }
  }
  if (include_local_ports) {
    for (std::uint16_t port : {std::uint16_t{19000}, std::uint16_t{18791}}) {
      if (std::find(bases.begin(), bases.end(), port) == bases.end()) bases.push_back(port);
    }
    std::vector<std::uint16_t> neighbours;
    for (const auto base : bases) {
      const int low = std::max(static_cast<int>(base) - 24, 0);
      const int high = std::min(static_cast<int>(base) + 24, 65535);
      for (int q = low; q <= high; ++q) {
        if (q == 0) continue;
        const auto port = static_cast<std::uint16_t>(q);
        if (std::find(neighbours.begin(), neighbours.end(), port) == neighbours.end())
          neighbours.push_back(port);
      }
    }
    for (const auto base : bases) push_unique(urls, fmt::format("http://localhost:{}", base));
    for (const auto port : neighbours) {
      if (std::find(bases.begin(), bases.end(), port) == bases.end())
        push_unique(urls, fmt::format("http://localhost:{}", port));
    }
  }
  return urls;
}

asio::awaitable<bool> check_health(std::shared_ptr<http::HttpClient> client, std::string url,
                                   std::chrono::milliseconds limit) {
  bool passed = false;
  // A zero limit lets no request through (the client reads 0 as none).
  if (limit.count() <= 0) co_return passed;
  // GCC 12 rule 1 (task.hpp): the URLs are named before their awaits.
  std::string health_url = fmt::format("{}/health", url);
  std::string status_url = fmt::format("{}/status", url);
  std::optional<std::string> health;
  health = co_await get_text(client, std::move(health_url), limit, true);
  if (!health) co_return passed;
  std::optional<std::string> status;
  status = co_await get_text(client, std::move(status_url), limit, false);
  if (!status || !contains_any(*status, {"idle", "writing", "researching", "executing", "syncing", "error"}))
    co_return passed;
  std::optional<std::string> page;
  page = co_await get_text(client, url, limit, false);
  if (!page) co_return passed;
  passed = contains_any(*page, {"vell office", "decorate room", "asset sidebar"}) &&
           page->find("openclaw control") == std::string::npos;
  co_return passed;
}

VellOfficeDetector::VellOfficeDetector(std::shared_ptr<http::HttpClient> client)
    : client_(std::move(client)) {}

asio::awaitable<std::optional<std::string>> VellOfficeDetector::scan_candidates(
    std::vector<std::string> candidates, std::chrono::milliseconds probe_limit) {
  std::optional<std::string> result;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t start = 0; start < candidates.size() && !result; start += kProbeBatch) {
    const std::size_t end = std::min(start + kProbeBatch, candidates.size());
    using Op = decltype(asio::co_spawn(executor, probe(client_, std::string(), probe_limit), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t i = start; i < end; ++i)
      ops.push_back(asio::co_spawn(executor, probe(client_, candidates[i], probe_limit), asio::deferred));
    auto waiting = common::async::every_one(std::move(ops));
    std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>, std::vector<bool>> outcome;
    outcome = co_await std::move(waiting);
    const auto& failures = std::get<1>(outcome);
    const auto& passed = std::get<2>(outcome);
    for (std::size_t i = 0; i < passed.size(); ++i) {
      if (!failures[i] && passed[i]) {
        result = candidates[start + i];
        break;
      }
    }
  }
  co_return result;
}

asio::awaitable<std::optional<std::string>> VellOfficeDetector::detect_inner(
    std::optional<std::string> preferred, bool force, std::chrono::milliseconds probe_limit) {
  std::optional<std::string> result;
  if (!force) {
    auto guard = co_await cache_lock_.lock();
    if (cache_) {
      const auto age = std::chrono::steady_clock::now() - cache_->at;
      if (age < (cache_->url ? kFoundFreshFor : kMissFreshFor)) {
        vell_logger()->debug("returning cached vell-office result cached_url={}", cache_->url.value_or(""));
        result = cache_->url;
        co_return result;
      }
    }
  }
  auto candidates = build_candidate_urls(preferred, true);
  vell_logger()->debug("scanning vell-office candidate URLs count={}", candidates.size());
  result = co_await scan_candidates(std::move(candidates), probe_limit);
  auto guard = co_await cache_lock_.lock();
  cache_ = Cached{result, std::chrono::steady_clock::now()};
  co_return result;
}

}  // namespace mirbex::office
