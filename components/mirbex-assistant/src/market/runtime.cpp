// The marketplace runtime of a launch and its package shelf.

#include <algorithm>

#include "mirbex/assistant/market.hpp"
#include "mirbex/assistant/market_fetch.hpp"
#include "mirbex/package/catalog.hpp"
#include "service/id_locks.hpp"

namespace mirbex::assistant {

namespace {
// Age with a clock that may go back: a time in the future is age 0.
bool alive(std::uint64_t then, std::uint64_t now) {
  // The comparison comes before the subtraction because unsigned values would wrap to a huge age.
  // An age equal to kLifetime is already too old.
  return (now > then ? now - then : 0) < PackageShelf::kLifetime;
}
}  // namespace

// Ages out packages and fetch records by the same lifetime. The other shelf methods call it first,
// so none of them sees an outdated entry.
void PackageShelf::expire(std::uint64_t now) {
  std::erase_if(kept_, [&](const Kept& k) { return !alive(k.fetched_at, now); });
  std::erase_if(fetches_, [&](std::uint64_t t) { return !alive(t, now); });
}

// Returns a copy of the bytes. A hit does not renew the entry, which still ages from the time it
// was put on the shelf.
std::optional<std::string> PackageShelf::kept(std::string_view key, std::uint64_t now) {
  expire(now);
  for (const auto& k : kept_) {
    if (k.key == key) return k.bytes;
  }
  return std::nullopt;
}

std::size_t PackageShelf::kept_bytes(std::uint64_t now) {
  expire(now);
  std::size_t total = 0;
  for (const auto& k : kept_) total += k.bytes.size();
  return total;
}

void PackageShelf::keep(std::string key, std::string_view bytes, std::uint64_t now) {
  expire(now);
  // The first copy under a key wins: a second keep changes neither its bytes nor its time.
  if (std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; })) return;
  // A package larger than the whole shelf is skipped. Without this test the size loop below would
  // push out every entry, the new one included.
  if (bytes.size() > kMaxBytes) return;
  // New entries go to the back, so the loops below drop the ones added earliest until both limits
  // hold.
  kept_.push_back(Kept{std::move(key), now, std::string(bytes)});
  while (kept_.size() > kMaxEntries) kept_.pop_front();
  while (kept_bytes(now) > kMaxBytes) kept_.pop_front();
}

// Asking uses up a slot: the time is recorded when permission is given, whether or not the fetch
// then succeeds. A refused call records nothing, so repeated asking does not prolong the wait.
bool PackageShelf::may_fetch(std::uint64_t now) {
  expire(now);
  if (fetches_.size() >= kMaxFetches) return false;
  fetches_.push_back(now);
  return true;
}

MarketRuntime::MarketRuntime(std::shared_ptr<const db::IMarketInstallRepository> repository,
                             MarketConfigOutcome config, std::shared_ptr<http::HttpClient> client)
    : repository_(std::move(repository)),
      config_(std::move(config)),
      http_client_(std::move(client)),
      check_lock_(std::make_unique<detail::IdLocks>()),
      refresh_lock_(std::make_unique<detail::IdLocks>()) {}

// Defined here, where id_locks.hpp is included, because destroying the lock members needs the
// complete IdLocks type.
MarketRuntime::~MarketRuntime() = default;

MarketRuntime& MarketRuntime::for_client(std::string version) {
  client_version_ = std::move(version);
  return *this;
}

// An accepted configuration supplies the version; the one given to for_client counts only when the
// configuration was refused.
std::optional<std::string> MarketRuntime::client_version() const {
  if (config_) return config_->client_version;
  return client_version_;
}

// The remembered verdict holds only for the very same catalog, so all four values must match. The
// copy is made while the shared lock is held, so a concurrent set_checked cannot change it
// halfway.
std::optional<CheckedCatalog> MarketRuntime::checked_verdict(std::uint64_t cert_serial,
                                                             std::uint64_t sequence,
                                                             std::string_view payload_sha256,
                                                             std::string_view envelope_sha256) const {
  std::shared_lock lock(checked_mutex_);
  if (!checked_ || checked_->cert_serial != cert_serial || checked_->sequence != sequence ||
      checked_->payload_sha256 != payload_sha256 || checked_->envelope_sha256 != envelope_sha256)
    return std::nullopt;
  return checked_;
}

// Passing nullopt forgets the verdict, and the next lookup finds nothing.
void MarketRuntime::set_checked(std::optional<CheckedCatalog> checked) {
  std::unique_lock lock(checked_mutex_);
  checked_ = std::move(checked);
}

std::optional<LastRefresh> MarketRuntime::last_refresh() const {
  std::lock_guard lock(refresh_mutex_);
  return last_refresh_;
}

void MarketRuntime::record_refresh(LastRefresh record) {
  std::lock_guard lock(refresh_mutex_);
  last_refresh_ = std::move(record);
}

// Takes a permit without waiting. A failed exchange reloads free, so with one permit left and two
// callers, one gets it and the other sees 0 and returns false; the count never drops below zero.
bool MarketRuntime::try_take_permit() {
  int free = permits_.load();
  while (free > 0) {
    if (permits_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

// Call it once for each successful take, since nothing here caps the count.
void MarketRuntime::give_permit() { permits_.fetch_add(1); }

std::shared_ptr<const MarketFetcher> MarketRuntime::fetcher_if_built() const {
  std::lock_guard lock(fetcher_mutex_);
  return fetcher_;
}

// The first fetcher stored stays. When two callers build one at the same time, the later one is
// discarded, so callers must go on with the returned pointer and not their own.
std::shared_ptr<const MarketFetcher> MarketRuntime::store_fetcher(
    std::shared_ptr<const MarketFetcher> fetcher) {
  std::lock_guard lock(fetcher_mutex_);
  if (!fetcher_) fetcher_ = std::move(fetcher);
  return fetcher_;
}

}  // namespace mirbex::assistant
