// The catalog refresh (by hand and on the timer), its acceptance with the
// revocations it brings, and the reset of a broken anti-rollback state.

#include "mirbex/assistant/market_remote.hpp"

#include <chrono>

#include "log.hpp"
#include "mirbex/assistant/market_fetch.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/package/catalog.hpp"
#include "service/id_locks.hpp"
#include "service/market_common.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using api_types::market::MarketRefreshResult;

namespace {

// Keeps the saved marketplace catalog current and applies the revocations it carries. A timer loop
// and manual requests both go through one refresh method, which serializes attempts, fetches the
// envelope and hands it to the acceptance step. Acceptance checks the envelope against the saved
// state, then stores it together with the matching revocations under the install lock and switches
// off the affected assistants. The outcome of each attempt made is recorded in the shared runtime,
// where the manual cool-down reads it.
constexpr std::string_view kCatalogPath = "catalog/v1/catalog.json";
// The download limit, 8 * 1024 * 1024 = 8388608 bytes. The check applies its own limit,
// package::kEnvelopeMaxBytes, separately.
constexpr std::size_t kCatalogCap = 8 * 1024 * 1024;
// Applies to manual refreshes only, counted from the last recorded attempt, whether that one was
// timed or manual and whether it succeeded or failed.
constexpr std::uint64_t kCoolDown = 30;
// After failed refreshes: 5 minutes, doubled after each further one, at most
// 6 hours (and up to 30 s more at random).
constexpr common::async::BackoffPolicy kRefreshBackoff{
    .first = std::chrono::minutes(5), .factor = 2.0, .cap = std::chrono::hours(6)};

// Yields 0 to 999999999 as a cheap source of spread for the delays. A clock set before the epoch
// gives 0, since a negative remainder cast to unsigned would become a huge number.
std::uint64_t sub_second_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

// The shared pointer is taken by value, so the coroutine frame keeps the service alive while the
// loop sleeps. It sleeps before the first refresh, and a failed refresh only changes the next
// delay; the loop ends when the runtime is stopping.
asio::awaitable<void> refresh_until_stopped(std::shared_ptr<AssistantService> service,
                                            std::uint64_t first_delay) {
  std::uint32_t failures = 0;
  std::uint64_t delay = first_delay;
  const auto clock = common::async::steady_clock_source();
  for (;;) {
    co_await clock->sleep(std::chrono::seconds(delay));
    auto refreshed = co_await service->refresh_market_catalog(false);
    // The server stops: no failure, and nothing more to do.
    if (const auto runtime = service->market(); runtime && runtime->stopping()->is_set()) co_return;
    if (!refreshed) {
      // Saturates instead of wrapping: a wrap to 0 would select the normal delay in the middle of
      // a run of failures.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      const std::string error = refreshed.error().to_string();
      common::log_event(*market_logger(), spdlog::level::warn,
                        "timed marketplace refresh failed; the saved catalog stays in use",
                        {{"error", error}, {"failures", static_cast<std::int64_t>(failures)}});
    } else {
      failures = 0;
      if (!refreshed->newly_revoked.empty()) {
        common::log_event(*market_logger(), spdlog::level::warn,
                          "installed marketplace content was revoked by a refreshed catalog",
                          {{"count", static_cast<std::int64_t>(refreshed->newly_revoked.size())}});
      }
    }
    delay = next_refresh_delay(failures);
  }
}

}  // namespace

// Returns seconds. Without failures the range is 20400 to 22800, that is 6 hours give or take 20
// minutes: nanos = 5000 gives 5000 % 2401 = 198, so 20598. After failures the remainder adds 0 to
// 30 to the backoff: nanos = 100 adds 7. Taking nanos as a parameter makes the result repeatable
// for a given input.
std::uint64_t next_refresh_delay(std::uint32_t failures, std::uint64_t nanos) {
  if (failures == 0) return 20'400 + nanos % 2'401;
  const auto backoff = common::async::backoff_delay(kRefreshBackoff, failures);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()) +
         nanos % 31;
}

std::uint64_t next_refresh_delay(std::uint32_t failures) {
  return next_refresh_delay(failures, sub_second_nanos());
}

// Between 20 and 60 seconds after the start: nanos = 100 gives 100 % 41 = 18, so 38.
std::uint64_t first_refresh_delay(std::uint64_t nanos) { return 20 + nanos % 41; }

// Without a ready runtime no task is started and the caller gets nullopt. Readiness is looked at
// only here, so a runtime that becomes ready later does not start the timer by itself.
std::optional<common::async::TaskHandle> spawn_market_refresh(std::shared_ptr<AssistantService> service,
                                                              common::async::TaskGroup& tasks) {
  const auto first = first_refresh_delay(sub_second_nanos());
  const auto runtime = service->market();
  if (!runtime || !runtime->ready()) return std::nullopt;
  return tasks.spawn(refresh_until_stopped(std::move(service), first), "market-refresh");
}

AssistantAwaitable<MarketRefreshResult> AssistantService::refresh_market_catalog(bool manual) {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  // Held through the fetch and the recording, so two refreshes never overlap and a waiting request
  // sees the outcome of the one before it. The start time is taken after the wait for the same
  // reason: the cool-down is measured from when this request gets its turn.
  auto guard = co_await runtime->refresh_lock().lock("refresh");
  const std::uint64_t started = MarketConfig::now();
  if (manual) {
    if (const auto last = runtime->last_refresh()) {
      // A clock that went backwards counts as no time passed, where the unsigned subtraction would
      // wrap and let the request through. With a last attempt at 1000, a start at 1020 gives 20
      // and is refused, while 1030 gives 30 and proceeds. A refusal returns before anything is
      // recorded, so it does not lengthen the wait.
      const std::uint64_t since = started > last->attempted ? started - last->attempted : 0;
      if (since < kCoolDown) co_return std::unexpected(AssistantError::market_refused("refresh_too_soon"));
    }
  }
  auto result = co_await fetch_and_accept();
  std::optional<std::string> reason;
  if (!result) {
    // Only these two kinds carry a message meant as a reason code. Other errors are reduced to a
    // fixed code, which keeps their internal text out of the recorded state; the caller still
    // receives the full error.
    const auto kind = result.error().kind();
    reason = kind == AssistantError::Kind::CatalogRejected || kind == AssistantError::Kind::MarketUnreachable
                 ? result.error().message()
                 : std::string("internal_error");
  }
  runtime->record_refresh(LastRefresh{reason, common::now_ms(), started});
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The acceptance step filled in the last refresh before this attempt was recorded, so it is
  // filled in again now.
  result->catalog = with_last_refresh(std::move(result->catalog));
  co_return std::move(*result);
}

// Relies on its caller for a ready runtime and for the refresh lock. The fetcher is built on first
// use and stored in the runtime for later refreshes; a failed build stores nothing, so the next
// attempt tries again.
AssistantAwaitable<MarketRefreshResult> AssistantService::fetch_and_accept() {
  const auto runtime = market();
  auto fetcher = runtime->fetcher_if_built();
  if (!fetcher) {
    auto built = MarketFetcher::create(runtime->config(), runtime->http_client(), runtime->stopping());
    if (!built) co_return std::unexpected(std::move(built.error()));
    fetcher = runtime->store_fetcher(std::move(*built));
  }
  auto bytes = co_await fetcher->get(std::string(kCatalogPath), kCatalogCap, MarketFetcher::kCatalogTimeout);
  if (!bytes) {
    const std::string code(fetch_error_code(bytes.error()));
    // A stop is reported as a refusal and not logged as a failed fetch, because the server ended
    // the request itself.
    if (bytes.error() == FetchError::stopped) co_return std::unexpected(AssistantError::market_refused(code));
    common::log_event(*market_logger(), spdlog::level::warn, "marketplace catalog could not be fetched",
                      {{"reason", code}});
    co_return std::unexpected(AssistantError::market_unreachable(code));
  }
  co_return co_await accept_market_catalog(std::move(*bytes));
}

// Works in two phases: the envelope is checked against the saved state first, and only an accepted
// one goes on to the install lock and the database. It tests readiness itself, so it does not
// depend on having been reached through a refresh.
AssistantAwaitable<MarketRefreshResult> AssistantService::accept_market_catalog(std::string envelope) {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  const auto& brand = runtime->config().brand;
  auto row = co_await runtime->repository()->catalog_state(brand);
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  std::optional<std::string> state;
  // With no saved row the state stays nullopt, which tells the check that there is no earlier
  // catalog to compare with.
  if (*row) state = package::state_json((**row).cert_serial, (**row).sequence, (**row).payload_sha256);
  const std::size_t size = envelope.size();
  AssistantResult<detail::CheckVerdict> checked = std::unexpected(AssistantError::internal(""));
  {
    auto check = co_await runtime->check_lock().lock("check");
    // One byte beyond the limit is enough for the check to see that the envelope is too large,
    // without copying the rest. The original stays whole because its exact bytes are saved further
    // down. The inner scope releases the check lock before the install lock is awaited.
    std::string copy = envelope.substr(0, package::kEnvelopeMaxBytes + 1);
    checked = co_await detail::check_in_full(std::move(copy), runtime->config().trust_root, std::move(state),
                                             MarketConfig::now(), *runtime);
  }
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (const auto* code = std::get_if<std::string>(&*checked)) {
    common::log_event(*market_logger(), spdlog::level::warn, "marketplace catalog rejected",
                      {{"reason", *code}, {"size", static_cast<std::int64_t>(size)}});
    co_return std::unexpected(AssistantError::catalog_rejected(*code));
  }
  const auto accepted = std::get<std::shared_ptr<const package::Accepted>>(*checked);
  const auto& catalog = accepted->catalog;

  // Held until the method returns, so an uninstall cannot remove a record between the listing, the
  // save and the switch-off.
  auto installing = co_await detail::lock_installs();
  auto installs = co_await runtime->repository()->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  db::AcceptCatalogParams params;
  params.brand = brand;
  params.payload_sha256 = accepted->payload_sha256;
  params.envelope.assign(envelope.begin(), envelope.end());
  params.cert_serial = accepted->cert_serial;
  params.sequence = accepted->sequence;
  for (const auto& install : *installs) {
    // Records already revoked or kept are skipped. Otherwise a catalog that still lists the
    // revocation would undo the user's decision to keep the assistant.
    if (install.status != "active") continue;
    const auto kind = package::parse_kind(install.kind);
    if (!kind) continue;
    if (const auto* revocation = catalog.revocation(*kind, install.item_id, install.version)) {
      params.revocations.push_back(
          {install.kind, install.item_id, install.version, revocation->reason, revocation->revoked_at});
    }
  }
  auto stored = co_await runtime->repository()->accept_catalog(std::move(params));
  if (!stored) {
    // The state was read before the install lock was taken, so another catalog may have been saved
    // since. That is treated as a success with no new revocations: the status is read from what is
    // saved, and the switch-off still runs because the other save may have revoked something.
    if (stored.error().kind() != db::DbError::Kind::Conflict)
      co_return std::unexpected(AssistantError::from_db(stored.error()));
    common::log_event(*market_logger(), spdlog::level::info,
                      "marketplace catalog not saved: one that is not older was saved meanwhile",
                      {{"sequence", accepted->sequence}, {"cert_serial", accepted->cert_serial}});
    co_await switch_off_revoked();
    auto status = co_await market_catalog_status();
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return MarketRefreshResult{std::move(*status), {}};
  }
  // Cleared only after the save succeeded, so that a check result for the previous catalog is not
  // used for the new one.
  runtime->set_checked(std::nullopt);
  co_await switch_off_revoked();
  common::log_event(*market_logger(), spdlog::level::info, "marketplace catalog accepted",
                    {{"sequence", accepted->sequence},
                     {"cert_serial", accepted->cert_serial},
                     {"entries", static_cast<std::int64_t>(catalog.entries.size())},
                     {"newly_revoked", static_cast<std::int64_t>(stored->size())}});
  // Asked after the switch-off, so the answer reflects the assistants as they are now.
  const auto attention = co_await market_attention();
  MarketRefreshResult result;
  result.catalog = with_last_refresh(
      detail::status_of(*accepted, *runtime, "ok", std::nullopt, common::now_ms(), attention));
  for (const auto& revoked : *stored) result.newly_revoked.push_back(install_record(revoked));
  co_return result;
}

AssistantAwaitable<api_types::market::MarketCatalogStatus> AssistantService::reset_market_catalog_state() {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  auto saved = co_await saved_catalog();
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The reset is limited to a state that cannot be read as valid. In other cases dropping it would
  // discard the serial and sequence that later catalogs are compared with.
  if (saved->state != SavedCatalog::State::Unusable || saved->code != "state_invalid")
    co_return std::unexpected(AssistantError::market_refused("state_not_invalid"));
  auto reset = co_await runtime->repository()->reset_catalog_state(runtime->config().brand);
  if (!reset) co_return std::unexpected(AssistantError::from_db(reset.error()));
  runtime->set_checked(std::nullopt);
  common::log_event(*market_logger(), spdlog::level::warn,
                    "marketplace anti-rollback state was reset on request", {});
  co_return co_await market_catalog_status();
}

}  // namespace mirbex::assistant
