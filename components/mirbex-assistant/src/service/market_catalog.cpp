// The saved catalog: its full check with a remembered verdict, its status,
// its entries, and the install records and holds as clients see them.

#include <algorithm>
#include <limits>
#include <map>

#include "log.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/text.hpp"
#include "service/id_locks.hpp"
#include "service/market_common.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using api_types::market::MarketCatalogStatus;
using api_types::market::MarketEntry;
using api_types::market::MarketInstallRecord;

namespace detail {

// Answers the catalog questions from the one envelope saved in the database. saved_catalog sorts
// it into a state and reuses a verdict remembered in the runtime, while usable_market_catalog runs
// the full check again against the current time before anything is installed. Both do their checks
// under the runtime's "check" lock and through check_in_full, which moves the work to the blocking
// pool. The status, entry and install listings then join the verified catalog with the install
// rows. Signed numbers from storage are clamped to 0 when negative before they are compared or
// sent out.
std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Together with unsigned_of this maps any number into the range 0 to the signed maximum: -5
// becomes 0, and 2^63 becomes 2^63 - 1. The install code passes a catalog's serial and sequence
// through both before comparing them with the stored row.
std::int64_t signed_capped(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

AssistantAwaitable<CheckVerdict> check_in_full(std::string envelope,
                                               std::shared_ptr<const std::string> trust_root,
                                               std::optional<std::string> state, std::uint64_t now,
                                               MarketRuntime& runtime) {
  // Counted before the job starts, so a check that later fails or throws is counted too.
  runtime.count_full_check();
  // The job runs on another thread, so it owns its envelope and state and shares the trust root.
  // Nothing in it refers to the caller's frame.
  auto verify = [envelope = std::move(envelope), trust_root, state = std::move(state), now]() {
    // The view is made inside the job so that it points at the state of the very copy that runs. A
    // view captured from outside would keep pointing at the string it was first made from.
    std::optional<std::string_view> state_view;
    if (state) state_view = *state;
    return package::verify_envelope(envelope, *trust_root, state_view, now);
  };
  try {
    auto result = co_await common::async::run_blocking(verify);
    // A catalog that fails verification is a normal answer, carried as the text side of the
    // verdict. That lets saved_catalog remember the failure, whereas the error side means that the
    // check itself did not complete.
    if (!result) co_return CheckVerdict(std::string(package::catalog_error_text(result.error())));
    co_return CheckVerdict(std::make_shared<const package::Accepted>(std::move(*result)));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        AssistantError::internal(std::string("Catalog check task failed: ") + e.what()));
  }
}

// Fills the parts that a usable and an expired catalog have in common. The caller supplies the
// status word and the code, as this function makes no judgement about time.
MarketCatalogStatus status_of(const package::Accepted& accepted, const MarketRuntime& runtime,
                              std::string status, std::optional<std::string> code, std::int64_t accepted_at,
                              std::uint64_t attention) {
  const auto& catalog = accepted.catalog;
  MarketCatalogStatus out;
  out.status = std::move(status);
  out.code = std::move(code);
  out.brand = catalog.brand;
  out.sequence = unsigned_of(catalog.sequence);
  out.cert_serial = unsigned_of(catalog.cert_serial);
  out.issued_at = unsigned_of(catalog.issued_at);
  // A catalog is good only as long as its certificate, so clients see the earlier end. With a
  // certificate ending at 1000 and a catalog ending at 2000, 1000 is reported.
  out.expires_at = unsigned_of(std::min(accepted.cert_expires_at, catalog.expires_at));
  out.min_client_version = catalog.min_client_version;
  out.client_version = runtime.client_version();
  // An unknown client version is compared as empty text here, while client_version itself stays
  // unset.
  out.client_meets_minimum =
      package::client_satisfies(out.client_version.value_or(""), catalog.min_client_version);
  out.entries = catalog.entries.size();
  out.revoked = catalog.revocations.size();
  out.accepted_at = accepted_at;
  out.attention = attention;
  return out;
}

// Works out two independent answers: install_block says why the entry can't be installed, and
// action says what an install would amount to. An entry can carry both, for instance "update"
// together with "catalog_expired". The install pointer is null when the item has no install row.
MarketEntry listed_entry(const package::Catalog& catalog, const MarketRuntime& runtime, bool expired,
                         const package::Entry& entry, const db::MarketInstallRow* install) {
  MarketEntry out;
  // The first reason that applies wins. Expiry comes first because it holds for the whole catalog.
  // A non-active install blocks only its own version, so a newer version in the catalog is still
  // offered, unless the catalog itself blocks it.
  if (expired) {
    out.install_block = "catalog_expired";
  } else if (install != nullptr && install->status != "active" && install->version == entry.version) {
    out.install_block = "revoked";
  } else if (const auto block = catalog.install_block(entry, runtime.client_version().value_or(""))) {
    out.install_block = std::string(package::install_block_text(*block));
  }
  if (install == nullptr) {
    out.action = "install";
  } else {
    // With 1.1.0 installed and 1.2.0 listed the action is "update"; with 1.3.0 installed it is
    // "none", as there is no downgrade. Versions that can't be ordered also give "none".
    const auto order = package::compare_versions(entry.version, install->version);
    if (order && *order == std::strong_ordering::greater) {
      out.action = "update";
    } else if (order && *order == std::strong_ordering::equal) {
      // A fresh install sets pending_update before it touches files and clears it after the last
      // one. A row still flagged at the same version may therefore have incomplete files, and a
      // reinstall is offered to repair it.
      out.action = install->status == "active" && install->pending_update ? "reinstall" : "none";
    } else {
      out.action = "none";
    }
    out.installed = AssistantService::install_record(*install);
  }
  out.kind = std::string(package::kind_text(entry.kind));
  out.id = entry.id;
  out.version = entry.version;
  out.tier = entry.tier == package::Tier::community ? "community" : "official";
  out.author = {entry.author.id, entry.author.name};
  out.package = {entry.package.sha256, unsigned_of(entry.package.size)};
  out.min_app_version = entry.min_app_version;
  const auto& d = entry.display;
  out.display = {d.name, d.name_en, d.summary, d.description, d.category, d.icon};
  // One total over every free text a client displays, so that it can warn about characters the
  // reader can't see. The author's id is not among them.
  out.invisible_chars = package::count_invisible(entry.author.name) + package::count_invisible(d.name) +
                        package::count_invisible(d.name_en) + package::count_invisible(d.summary) +
                        package::count_invisible(d.description) + package::count_invisible(d.category) +
                        package::count_invisible(d.icon);
  return out;
}

// Copies the stored bytes unchanged. The digest and the verification both work on exactly these
// bytes, so no conversion may slip in here.
std::string envelope_text(const db::MarketCatalogStateRow& row) {
  return std::string(row.envelope.begin(), row.envelope.end());
}

}  // namespace detail

// Brings the saved row into one of five states. The accepted catalog is set only for Usable and
// Expired and is null for the other three, so callers must look at the state before they use it.
// An error result means the database or the check job failed, not that the catalog is bad.
AssistantAwaitable<SavedCatalog> AssistantService::saved_catalog() {
  const auto runtime = market();
  if (!runtime) co_return SavedCatalog{SavedCatalog::State::Disabled, "not_configured", nullptr, 0};
  if (!runtime->ready())
    co_return SavedCatalog{SavedCatalog::State::Disabled, runtime->refusal(), nullptr, 0};
  auto row = co_await runtime->repository()->catalog_state(runtime->config().brand);
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  if (!*row) co_return SavedCatalog{SavedCatalog::State::Missing, {}, nullptr, 0};
  const auto& saved = **row;
  const std::uint64_t now = MarketConfig::now();
  // A clock beyond the largest number the catalog format handles can't be compared with its dates,
  // so no verdict is given at all.
  if (now > static_cast<std::uint64_t>(package::kMaxSafeInteger))
    co_return SavedCatalog{SavedCatalog::State::Unusable, "now_invalid", nullptr, 0};

  std::string envelope = detail::envelope_text(saved);
  // Taken before the envelope is moved into the check below. The digest is part of the key of the
  // remembered verdict, so a changed envelope is checked again even when serial, sequence and
  // payload digest are the same.
  const std::string envelope_sha256 = package::sha256_hex(envelope);
  const auto serial = detail::unsigned_of(saved.cert_serial);
  const auto sequence = detail::unsigned_of(saved.sequence);
  auto verdict = runtime->checked_verdict(serial, sequence, saved.payload_sha256, envelope_sha256);
  // Looked up without the lock first, so that the usual case doesn't wait for a running check.
  if (!verdict) {
    auto guard = co_await runtime->check_lock().lock("check");
    // Looked up again under the lock: another caller may have finished the same check while this
    // one waited. Without this, ten callers arriving together would run ten full checks one after
    // the other.
    verdict = runtime->checked_verdict(serial, sequence, saved.payload_sha256, envelope_sha256);
    if (!verdict) {
      auto state = package::state_json(saved.cert_serial, saved.sequence, saved.payload_sha256);
      // The time is given as 0 and the real clock is compared further down. The verdict then
      // doesn't depend on the moment it was made and can be reused until the saved row changes.
      auto checked = co_await detail::check_in_full(std::move(envelope), runtime->config().trust_root,
                                                    std::move(state), 0, *runtime);
      // A job that did not complete is not remembered, so the next call tries again.
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      CheckedCatalog entry{saved.payload_sha256, envelope_sha256, serial, sequence, {}};
      // Both outcomes are stored. A catalog that failed verification is thus not verified again on
      // each call.
      if (auto* code = std::get_if<std::string>(&*checked)) {
        entry.verdict = *code;
      } else {
        entry.verdict = std::get<std::shared_ptr<const package::Accepted>>(*checked);
      }
      runtime->set_checked(entry);
      verdict = std::move(entry);
    }
  }
  if (const auto* code = std::get_if<std::string>(&verdict->verdict))
    co_return SavedCatalog{SavedCatalog::State::Unusable, *code, nullptr, 0};
  auto accepted = std::get<std::shared_ptr<const package::Accepted>>(verdict->verdict);
  // The end second itself counts as expired. The certificate is looked at first, so when both have
  // ended the code is "cert_expired". A negative end date becomes 0 and is always past.
  if (now >= detail::unsigned_of(accepted->cert_expires_at))
    co_return SavedCatalog{SavedCatalog::State::Expired, "cert_expired", std::move(accepted),
                           saved.accepted_at};
  if (now >= detail::unsigned_of(accepted->catalog.expires_at))
    co_return SavedCatalog{SavedCatalog::State::Expired, "catalog_expired", std::move(accepted),
                           saved.accepted_at};
  co_return SavedCatalog{SavedCatalog::State::Usable, {}, std::move(accepted), saved.accepted_at};
}

// Counts revoked assistant installs only, not skills. It has no error side: when the rows can't be
// read it logs a warning and answers 0, so the status can still be shown.
asio::awaitable<std::uint64_t> AssistantService::market_attention() {
  auto installs = co_await market_installs_->list_installs();
  if (!installs) {
    const std::string error = installs.error().to_string();
    common::log_event(*market_logger(), spdlog::level::warn,
                      "could not count the revoked marketplace installs", {{"error", error}});
    co_return 0;
  }
  co_return static_cast<std::uint64_t>(std::count_if(installs->begin(), installs->end(), [](const auto& row) {
    return row.kind == "assistant" && row.status == "revoked";
  }));
}

MarketCatalogStatus AssistantService::with_last_refresh(MarketCatalogStatus status) const {
  const auto runtime = market();
  if (!runtime) return status;
  // A refresh counts as successful when its record holds no reason. Before the first record the
  // field stays unset.
  if (const auto record = runtime->last_refresh())
    status.last_refresh = api_types::market::MarketLastRefresh{record->at, !record->reason, record->reason};
  return status;
}

// Failing to read the catalog is an error, but each of the five states is a normal answer with its
// own status word.
AssistantAwaitable<MarketCatalogStatus> AssistantService::market_catalog_status() {
  auto saved = co_await saved_catalog();
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  const auto attention = co_await market_attention();
  const auto runtime = market();
  MarketCatalogStatus status;
  switch (saved->state) {
    case SavedCatalog::State::Usable:
      status =
          detail::status_of(*saved->accepted, *runtime, "ok", std::nullopt, saved->accepted_at, attention);
      break;
    case SavedCatalog::State::Expired:
      status = detail::status_of(*saved->accepted, *runtime, "expired", saved->code, saved->accepted_at,
                                 attention);
      break;
    default: {
      status.status = saved->state == SavedCatalog::State::Missing    ? "missing"
                      : saved->state == SavedCatalog::State::Unusable ? "unusable"
                                                                      : "disabled";
      // saved_catalog leaves the code empty for a missing row, so the text is supplied here. The
      // other states bring their own.
      status.code =
          saved->state == SavedCatalog::State::Missing ? std::string("catalog_missing") : saved->code;
      // A runtime that exists but is not ready still reports the client version, but not the
      // brand.
      if (runtime && runtime->ready()) status.brand = runtime->config().brand;
      if (runtime) status.client_version = runtime->client_version();
      status.attention = attention;
    }
  }
  co_return with_last_refresh(std::move(status));
}

// The strict way to the catalog, used before inspecting and installing. It neither reads nor
// writes the remembered verdict: each call verifies the saved envelope in full.
AssistantAwaitable<std::shared_ptr<const package::Accepted>> AssistantService::usable_market_catalog() {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  auto row = co_await runtime->repository()->catalog_state(runtime->config().brand);
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  if (!*row) co_return std::unexpected(AssistantError::market_refused("catalog_missing"));
  auto state = package::state_json((*row)->cert_serial, (*row)->sequence, (*row)->payload_sha256);
  std::string envelope = detail::envelope_text(**row);
  // Only a placeholder, as the result must exist before the block that holds the lock. It is
  // overwritten before it is read.
  AssistantResult<detail::CheckVerdict> checked = std::unexpected(AssistantError::internal(""));
  {
    auto guard = co_await runtime->check_lock().lock("check");
    // Here the current time goes into the check, so expiry comes back as a refusal code instead of
    // an Expired state.
    checked = co_await detail::check_in_full(std::move(envelope), runtime->config().trust_root,
                                             std::move(state), MarketConfig::now(), *runtime);
  }
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (auto* accepted = std::get_if<std::shared_ptr<const package::Accepted>>(&*checked)) co_return *accepted;
  const auto& code = std::get<std::string>(*checked);
  // Three codes reach the client as they are. Any other verification code is folded into
  // "catalog_unusable".
  if (code == "catalog_expired" || code == "cert_expired" || code == "state_invalid")
    co_return std::unexpected(AssistantError::market_refused(code));
  co_return std::unexpected(AssistantError::market_refused("catalog_unusable"));
}

AssistantAwaitable<std::vector<MarketEntry>> AssistantService::market_entries(
    std::optional<std::string> kind) {
  std::optional<package::Kind> wanted;
  if (kind) {
    // The kind is checked before the market's state, so a wrong value is a bad request even when
    // the market is disabled.
    if (*kind != "assistant" && *kind != "skill")
      co_return std::unexpected(AssistantError::bad_request("kind must be 'assistant' or 'skill'"));
    wanted = package::parse_kind(*kind);
  }
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  auto saved = co_await saved_catalog();
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  switch (saved->state) {
    case SavedCatalog::State::Disabled:
      co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
    case SavedCatalog::State::Missing:
      co_return std::unexpected(AssistantError::market_refused("catalog_missing"));
    case SavedCatalog::State::Unusable: {
      const auto& code = saved->code;
      if (code == "catalog_expired" || code == "cert_expired" || code == "state_invalid")
        co_return std::unexpected(AssistantError::market_refused(code));
      co_return std::unexpected(AssistantError::market_refused("catalog_unusable"));
    }
    // Usable and Expired go on. An expired catalog is still listed, with each entry marked as
    // blocked.
    default:
      break;
  }
  const bool expired = saved->state == SavedCatalog::State::Expired;
  auto installs = co_await market_installs_->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  // The map holds pointers into installs, which must therefore stay alive and unchanged until the
  // loop below is done. The kind is part of the key because an assistant and a skill may share an
  // id.
  std::map<std::pair<std::string, std::string>, const db::MarketInstallRow*> by_key;
  for (const auto& row : *installs) by_key.emplace(std::pair(row.kind, row.item_id), &row);
  std::vector<MarketEntry> out;
  const auto& catalog = saved->accepted->catalog;
  for (const auto& entry : catalog.entries) {
    if (wanted && entry.kind != *wanted) continue;
    const auto it = by_key.find(std::pair(std::string(package::kind_text(entry.kind)), entry.id));
    out.push_back(
        detail::listed_entry(catalog, *runtime, expired, entry, it == by_key.end() ? nullptr : it->second));
  }
  co_return out;
}

AssistantAwaitable<std::vector<MarketInstallRecord>> AssistantService::list_market_installs() {
  auto installs = co_await market_installs_->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  auto saved = co_await saved_catalog();
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Only a verified catalog can say whether an item is listed. In the other states the field stays
  // as install_record left it, so "not known" isn't reported as "not listed".
  const bool counts =
      saved->state == SavedCatalog::State::Usable || saved->state == SavedCatalog::State::Expired;
  std::vector<MarketInstallRecord> out;
  for (const auto& row : *installs) {
    auto record = install_record(row);
    if (counts) {
      const auto kind = package::parse_kind(row.kind);
      // A stored kind that can't be parsed counts as not listed and does not fail the whole list.
      record.listed = kind && saved->accepted->catalog.entry(*kind, row.item_id) != nullptr;
    }
    out.push_back(std::move(record));
  }
  co_return out;
}

AssistantAwaitable<std::vector<api_types::market::MarketConversationHold>>
AssistantService::list_market_holds() {
  auto holds = co_await market_installs_->list_open_holds();
  if (!holds) co_return std::unexpected(AssistantError::from_db(holds.error()));
  std::vector<api_types::market::MarketConversationHold> out;
  for (const auto& h : *holds) {
    // The reason is free text, so its invisible characters are counted for the client as they are
    // for catalog entries.
    out.push_back({h.conversation_id, h.assistant_key, h.item_id, h.version, h.reason, h.held_at,
                   package::count_invisible(h.reason)});
  }
  co_return out;
}

}  // namespace mirbex::assistant
