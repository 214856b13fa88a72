#pragma once
// What the assistant service keeps of the marketplace: the configuration of
// this launch, the marketplace runtime (configuration outcome, fetcher,
// verdict on the saved catalog, last refresh, package shelf, locks), held in
// a write-once cell of the service, and the ids whose marketplace install or
// update is running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::db {
class IMarketInstallRepository;
}
namespace mirbex::package {
struct Accepted;
}
namespace mirbex::http {
class HttpClient;
}

namespace mirbex::assistant {

class MarketFetcher;
namespace detail {
class IdLocks;
}

// The accepted marketplace configuration of this launch.
struct MarketConfig {
  std::string brand;
  std::string static_base;  // "https://host[/segment...]" as written
  std::vector<std::string> download_hosts;
  std::string client_version;
  std::shared_ptr<const std::string> trust_root;  // canonical JSON text
  // How long a download waits for the host's next bytes before it gives up
  // ("timeout"); never read from the file (a test of a stalled host sets
  // less).
  std::chrono::milliseconds read_timeout{15'000};

  // The configuration file named at launch, checked against the expected
  // brand; one refusal code otherwise ("not_configured",
  // "incomplete_environment", "file_unreadable", "file_too_large",
  // "config_invalid", "static_base_invalid", "download_hosts_invalid",
  // "trust_root_invalid", "brand_mismatch", "test_keys"). Every refusal but
  // "not_configured" is logged.
  static std::expected<MarketConfig, std::string> load_configured(std::optional<std::string> path,
                                                                  std::optional<std::string> brand,
                                                                  std::string client_version);
  // The check of the file's bytes alone.
  static std::expected<MarketConfig, std::string> load(std::string_view bytes, std::string_view brand,
                                                       std::string client_version);
  // Whole Unix seconds; the largest value when the clock stands before 1970,
  // so that a catalog check refuses it ("now_invalid").
  static std::uint64_t now();
};

using MarketConfigOutcome = std::expected<MarketConfig, std::string>;

// 1 to 253 of a-z, 0-9, '-', '.', beginning and ending with a letter or digit.
bool is_host(std::string_view text);
// The host of a static base ("https://" exactly, a host, then optional
// non-empty segments of letters, digits, '-', '.', '_', '~' that begin with
// a letter or digit); nothing when the text breaks the rule.
std::optional<std::string> static_base_host(std::string_view text);
// The key ids of the Ed25519 keys that sign development catalogs; a trust
// root that holds one of them is refused.
const std::vector<std::string_view>& development_key_ids();

// The verdict of one full check of a saved catalog, under the row's key.
struct CheckedCatalog {
  std::string payload_sha256;
  std::string envelope_sha256;
  std::uint64_t cert_serial = 0;
  std::uint64_t sequence = 0;
  // A verification code, or the verified catalog.
  std::variant<std::string, std::shared_ptr<const package::Accepted>> verdict;
};

struct LastRefresh {
  std::optional<std::string> reason;  // none after a success
  std::int64_t at = 0;                // milliseconds, when recorded
  std::uint64_t attempted = 0;        // Unix seconds, when the refresh began
};

// Recently downloaded packages (a minute each) and the download rate limit.
class PackageShelf {
 public:
  static constexpr std::uint64_t kLifetime = 60;
  static constexpr std::size_t kMaxEntries = 2;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxFetches = 10;

  // Drops what expired; the bytes kept under the key.
  std::optional<std::string> kept(std::string_view key, std::uint64_t now);
  std::size_t kept_bytes(std::uint64_t now);
  void keep(std::string key, std::string_view bytes, std::uint64_t now);
  // True (and counted) when fewer than 10 downloads began in the last minute.
  bool may_fetch(std::uint64_t now);

 private:
  struct Kept {
    std::string key;
    std::uint64_t fetched_at = 0;
    std::string bytes;
  };
  void expire(std::uint64_t now);
  std::deque<Kept> kept_;
  std::deque<std::uint64_t> fetches_;
};

class MarketRuntime {
 public:
  // `client`: the process's outgoing HTTP client, which the marketplace's
  // downloads go through.
  MarketRuntime(std::shared_ptr<const db::IMarketInstallRepository> repository, MarketConfigOutcome config,
                std::shared_ptr<http::HttpClient> client);
  ~MarketRuntime();
  MarketRuntime(const MarketRuntime&) = delete;
  MarketRuntime& operator=(const MarketRuntime&) = delete;

  // Sets the version that catalog entries are checked against.
  MarketRuntime& for_client(std::string version);

  bool ready() const { return config_.has_value(); }
  // The configuration; only when ready().
  const MarketConfig& config() const { return *config_; }
  // The refusal code; only when !ready().
  const std::string& refusal() const { return config_.error(); }
  // The configuration's client version, else the one given by for_client.
  std::optional<std::string> client_version() const;
  const std::shared_ptr<const db::IMarketInstallRepository>& repository() const { return repository_; }
  const std::shared_ptr<http::HttpClient>& http_client() const { return http_client_; }

  std::optional<CheckedCatalog> checked_verdict(std::uint64_t cert_serial, std::uint64_t sequence,
                                                std::string_view payload_sha256,
                                                std::string_view envelope_sha256) const;
  void set_checked(std::optional<CheckedCatalog> checked);

  std::optional<LastRefresh> last_refresh() const;
  void record_refresh(LastRefresh record);

  // The shelf under its lock.
  std::unique_lock<std::mutex> lock_shelf() { return std::unique_lock(shelf_mutex_); }
  PackageShelf& shelf() { return shelf_; }

  // One of the two download permits, without waiting; false when none is free.
  bool try_take_permit();
  void give_permit();

  // The server stops: every download of the marketplace, running or to
  // come, ends at once (FetchError::stopped).
  void stop_downloads() { stopping_->set(); }
  const std::shared_ptr<common::async::Event>& stopping() const { return stopping_; }

  // Serialises full catalog checks, and refreshes.
  detail::IdLocks& check_lock() { return *check_lock_; }
  detail::IdLocks& refresh_lock() { return *refresh_lock_; }

  std::uint64_t full_checks() const { return full_checks_.load(); }
  void count_full_check() { full_checks_.fetch_add(1); }

  // Built on first use and kept; MarketRefused "market_unavailable" when not
  // ready, Internal when the client cannot be built. The error is the text
  // pair (kind, text) the caller turns into an AssistantError.
  std::shared_ptr<const MarketFetcher> fetcher_if_built() const;
  std::shared_ptr<const MarketFetcher> store_fetcher(std::shared_ptr<const MarketFetcher> fetcher);

 private:
  std::shared_ptr<const db::IMarketInstallRepository> repository_;
  MarketConfigOutcome config_;
  std::shared_ptr<http::HttpClient> http_client_;
  std::optional<std::string> client_version_;
  mutable std::shared_mutex checked_mutex_;
  std::optional<CheckedCatalog> checked_;
  mutable std::mutex refresh_mutex_;
  std::optional<LastRefresh> last_refresh_;
  std::mutex shelf_mutex_;
  PackageShelf shelf_;
  std::atomic<int> permits_{2};
  std::atomic<std::uint64_t> full_checks_{0};
  std::unique_ptr<detail::IdLocks> check_lock_;
  std::unique_ptr<detail::IdLocks> refresh_lock_;
  mutable std::mutex fetcher_mutex_;
  std::shared_ptr<const MarketFetcher> fetcher_;
  std::shared_ptr<common::async::Event> stopping_ = std::make_shared<common::async::Event>();
};

namespace detail {
struct MarketWorkSet {
  std::mutex mutex;
  std::multiset<std::string> ids;
};
}  // namespace detail

// Keeps its id in the service's market-work set until it goes.
class MarketWork {
 public:
  MarketWork() = default;
  MarketWork(std::shared_ptr<detail::MarketWorkSet> set, std::string id);
  MarketWork(MarketWork&&) noexcept = default;
  MarketWork& operator=(MarketWork&&) = delete;
  ~MarketWork();

 private:
  std::shared_ptr<detail::MarketWorkSet> set_;
  std::string id_;
};

}  // namespace mirbex::assistant
