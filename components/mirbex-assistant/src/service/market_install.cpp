// Market installs: the inspection of a catalog entry, the install from the
// catalog with its download limits and package shelf, and the install of
// verified package bytes as "store-<item id>" (fresh, update or reinstall).

#include <algorithm>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/market_fetch.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/text.hpp"
#include "service/id_locks.hpp"
#include "service/journal.hpp"
#include "service/market_common.hpp"
#include "service/package_check.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

using api_types::market::InstallMarketAssistantRequest;
using api_types::market::MarketInspection;
using api_types::market::MarketInstallResult;
using PackagePtr = std::shared_ptr<const package::AssistantPackage>;
using CatalogPtr = std::shared_ptr<const package::Accepted>;

namespace {

// Takes a catalog entry to an installed assistant whose key is this prefix and the item id.
// Inspection and catalog install share the same steps: verify the catalog, find an entry that
// isn't blocked, get its bytes, vet them. Every install then passes through install_market_bytes,
// which verifies the catalog anew, and install_market_locked, which plans and writes under the
// install lock. The database record and the files are written in a fixed order, so that a failure
// can be undone or recognised later. The runtime's shelf, permits and fetcher are shared by all
// requests.
constexpr std::string_view kStorePrefix = "store-";
// Equals 2097152 bytes; a package of exactly this size is still accepted.
constexpr std::int64_t kMaxPackageBytes = 2 * 1024 * 1024;

// The id ends up in the assistant's key and in rule file names, so names that a platform reserves
// for devices are refused as well as wrong shapes.
bool is_market_item_id(std::string_view id) {
  return package::is_item_id_shape(id) && !package::is_reserved_device_name(id);
}

AssistantResult<> refuse_block(const package::Catalog& catalog, const package::Entry& entry,
                               const MarketRuntime& runtime) {
  if (const auto block = catalog.install_block(entry, runtime.client_version().value_or("")))
    return std::unexpected(AssistantError::market_refused(std::string(package::install_block_text(*block))));
  return {};
}

// The bytes of the entry's package: from the shelf, or downloaded within the
// permits and the rate limit.
asio::awaitable<AssistantResult<std::string>> fetch_entry_package(std::shared_ptr<MarketRuntime> runtime,
                                                                  package::Entry entry) {
  {
    // The lock makes the lookup and the admission to download one step, so two requests can't both
    // pass on the same state. It ends with this block and isn't held during the download.
    auto shelf = runtime->lock_shelf();
    // A package on the shelf costs neither a permit nor a place in the rate limit. This is how an
    // install soon after an inspection can do without a second download.
    if (auto kept = runtime->shelf().kept(entry.package.sha256, MarketConfig::now()))
      co_return std::move(*kept);
    // The permit is taken before the rate limit is asked, so a request turned away for lack of a
    // permit never reaches may_fetch.
    if (!runtime->try_take_permit())
      co_return std::unexpected(AssistantError::market_refused("fetch_too_soon"));
    if (!runtime->shelf().may_fetch(MarketConfig::now())) {
      // Given back by hand, because the guard that does so is only created after this block.
      runtime->give_permit();
      co_return std::unexpected(AssistantError::market_refused("fetch_too_soon"));
    }
  }
  // From here on the permit returns on every way out, including errors and a cancelled coroutine.
  // The raw pointer is good because the runtime parameter outlives this local.
  struct Permit {
    MarketRuntime* runtime;
    ~Permit() { runtime->give_permit(); }
  } permit{runtime.get()};
  auto fetcher = runtime->fetcher_if_built();
  if (!fetcher) {
    auto built = MarketFetcher::create(runtime->config(), runtime->http_client(), runtime->stopping());
    if (!built) co_return std::unexpected(std::move(built.error()));
    // Two requests may both find no fetcher and build one. The one that store_fetcher returns is
    // used, not the one just built.
    fetcher = runtime->store_fetcher(std::move(*built));
  }
  // The entry's own size is the download limit, so a longer body is cut off as too_large instead
  // of being read to its end.
  auto bytes =
      co_await fetcher->get(entry.package.path.value_or(""), static_cast<std::size_t>(entry.package.size),
                            MarketFetcher::kPackageTimeout);
  if (!bytes) {
    const std::string code(fetch_error_code(bytes.error()));
    // A server stop says nothing about the host, so it is a refusal without a warning. The other
    // failures are logged and reported as unreachable.
    if (bytes.error() == FetchError::stopped) co_return std::unexpected(AssistantError::market_refused(code));
    common::log_event(*market_logger(), spdlog::level::warn, "marketplace package could not be fetched",
                      {{"item_id", entry.id}, {"reason", code}});
    co_return std::unexpected(AssistantError::market_unreachable(code));
  }
  co_return std::move(*bytes);
}

// Size and digest against the entry, the package check, the manifest against the entry.
asio::awaitable<AssistantResult<PackagePtr>> vet_market_package(package::Entry entry, std::string bytes) {
  // The size and digest are settled before the package is opened, so checked_package only ever
  // sees the bytes the catalog names. The size comes first because it spares hashing bytes of the
  // wrong length.
  if (static_cast<std::int64_t>(bytes.size()) != entry.package.size ||
      !package::same_digest(package::sha256_hex(bytes), entry.package.sha256)) {
    common::log_event(*market_logger(), spdlog::level::warn,
                      "marketplace package does not match its catalog entry",
                      {{"item_id", entry.id}, {"size", static_cast<std::int64_t>(bytes.size())}});
    co_return std::unexpected(AssistantError::package_rejected("package_digest_mismatch"));
  }
  auto pkg = co_await detail::checked_package(std::move(bytes));
  if (!pkg) co_return std::unexpected(std::move(pkg.error()));
  // The digest proves which bytes these are, not what they claim to be. The manifest must name the
  // same id and version, or the record and the installed package would disagree.
  if ((*pkg)->manifest.id != entry.id || (*pkg)->manifest.version != entry.version)
    co_return std::unexpected(AssistantError::package_rejected("manifest_entry_mismatch"));
  co_return std::move(*pkg);
}

// The usable catalog and its assistant entry of the item, when no install
// block stands in the way.
struct CatalogEntry {
  CatalogPtr catalog;
  package::Entry entry;
};

asio::awaitable<AssistantResult<CatalogEntry>> installable_entry(std::shared_ptr<AssistantService> service,
                                                                 std::shared_ptr<MarketRuntime> runtime,
                                                                 std::string item_id) {
  // The service and the runtime are passed as shared pointers by value, which keeps both alive
  // while this coroutine is suspended.
  auto catalog = co_await service->usable_market_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto* found = (*catalog)->catalog.entry(package::Kind::assistant, item_id);
  if (found == nullptr) co_return std::unexpected(AssistantError::market_refused("entry_not_found"));
  if (auto allowed = refuse_block((*catalog)->catalog, *found, *runtime); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The entry is copied, while the catalog stays shared for later lookups by the plan.
  co_return CatalogEntry{*catalog, *found};
}

// An entry without a package, or with one over 2 MiB, is not downloaded.
AssistantResult<> refuse_unpublished(const package::Entry& entry) {
  if (!entry.package.path) return std::unexpected(AssistantError::market_refused("no_public_package"));
  if (entry.package.size > kMaxPackageBytes)
    return std::unexpected(AssistantError::package_rejected("archive_too_large"));
  return {};
}

// Keeps the order of the personas: "de" and "en" give "de,en", and a package without personas
// gives empty text. The result is stored in the install record as rule_locales.
std::string joined_locales(const package::AssistantPackage& pkg) {
  std::string out;
  for (const auto& p : pkg.personas) {
    if (!out.empty()) out += ',';
    out += p.locale;
  }
  return out;
}

}  // namespace

// ---- plan ----

AssistantAwaitable<MarketInstallPlan> AssistantService::plan_market_install(CatalogPtr catalog,
                                                                            std::string item_id,
                                                                            std::string version,
                                                                            PackagePtr pkg) {
  // Decides between a fresh install, an update and a reinstall without writing anything. The
  // inspection calls it without the lock to show the outcome, and the install calls it again under
  // the lock, where the answer counts. Store skills come first: each must be listed in this
  // catalog and have an active install, while skills from another source are passed over.
  if (pkg->manifest.skills) {
    for (const auto& skill : *pkg->manifest.skills) {
      if (skill.source != package::SkillSource::store) continue;
      if (catalog->catalog.entry(package::Kind::skill, skill.id) == nullptr)
        co_return std::unexpected(AssistantError::market_refused("store_skill_unavailable"));
      auto record = co_await market_installs_->get_install("skill", skill.id);
      if (!record) co_return std::unexpected(AssistantError::from_db(record.error()));
      if (!*record || (*record)->status != "active")
        co_return std::unexpected(AssistantError::market_refused("store_skill_unavailable"));
    }
  }
  const std::string key = std::string(kStorePrefix) + item_id;
  // The item id was checked alone; the prefix makes it longer, so the whole key has to pass the
  // general rules too.
  if (auto valid = validate_assistant_id(key); !valid) co_return std::unexpected(std::move(valid.error()));
  if (builtin_->has(key) || is_retired_builtin_id(key))
    co_return std::unexpected(AssistantError::bad_request("Id conflicts with a built-in assistant"));
  // Rule files are named by key and locale, such as "store-foo.en.md". A name that belongs to
  // another assistant would be overwritten by this install, so it is refused for updates as well.
  for (const auto& persona : pkg->personas) {
    const bool foreign = co_await is_another_assistants_rule_file(key, key + "." + persona.locale + ".md");
    if (foreign) co_return std::unexpected(AssistantError::market_refused("assistant_exists"));
  }
  auto record = co_await market_installs_->get_install("assistant", item_id);
  if (!record) co_return std::unexpected(AssistantError::from_db(record.error()));
  // Without a record the key must be entirely free. An assistant that already has it was not
  // installed from the market and must not be replaced.
  if (!*record) {
    auto taken = co_await is_assistant_id_taken(key);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) co_return std::unexpected(AssistantError::market_refused("assistant_exists"));
    // Also refuses a key that differs from an existing one only in spelling, which the exact
    // lookup above doesn't find.
    auto twin = co_await another_spelling_is_taken(key);
    if (!twin) co_return std::unexpected(std::move(twin.error()));
    if (*twin) co_return std::unexpected(AssistantError::market_refused("assistant_exists"));
    co_return MarketInstallPlan{"none", std::nullopt};
  }
  const auto& row = **record;
  // The order is that of the offered version against the installed one: 1.1.0 offered over 1.2.0
  // is "less" and refused as a downgrade. A stored version that can't be compared makes the record
  // inconsistent.
  const auto order = package::compare_versions(version, row.version);
  if (!order) co_return std::unexpected(AssistantError::market_refused("install_inconsistent"));
  if (*order == std::strong_ordering::less)
    co_return std::unexpected(AssistantError::market_refused("downgrade"));
  if (row.assistant_key != key)
    co_return std::unexpected(AssistantError::market_refused("install_inconsistent"));
  const bool same = *order == std::strong_ordering::equal;
  // A revoked version can't be installed again over itself, but a newer one may replace it.
  if (same && row.status != "active") co_return std::unexpected(AssistantError::market_refused("revoked"));
  auto legacy = co_await legacy_assistants_->get(key);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  auto definition = co_await definitions_->get_by_key(key);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // A record must have its assistant in both stores. If either row is missing there is nothing
  // sound to update.
  if (!*legacy || !*definition)
    co_return std::unexpected(AssistantError::market_refused("install_inconsistent"));
  co_return MarketInstallPlan{same ? "reinstall" : "update", std::move(*record)};
}

// ---- inspection ----

AssistantAwaitable<MarketInspection> AssistantService::inspect_market_assistant(
    std::string item_id, std::optional<std::string> locale) {
  // Downloads and vets the package just as an install does, but changes no assistant. What it
  // leaves behind is the package on the shelf.
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  if (!is_market_item_id(item_id))
    co_return std::unexpected(AssistantError::bad_request("Invalid marketplace item id"));
  auto found = co_await installable_entry(shared_from_this(), runtime, item_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // These names refer into found, which must therefore stay as it is to the end.
  auto& [catalog, entry] = *found;
  if (auto published = refuse_unpublished(entry); !published)
    co_return std::unexpected(std::move(published.error()));
  auto bytes = co_await fetch_entry_package(runtime, entry);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The bytes are passed as a copy, since the shelf and the description still need them.
  auto pkg = co_await vet_market_package(entry, *bytes);
  if (!pkg) co_return std::unexpected(std::move(pkg.error()));
  {
    // Only bytes that passed the vetting are shelved, so a wrong download is not served again from
    // there.
    auto shelf = runtime->lock_shelf();
    runtime->shelf().keep(entry.package.sha256, *bytes, MarketConfig::now());
  }
  auto plan = co_await plan_market_install(catalog, item_id, entry.version, *pkg);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto language = co_await scheduled_rules_language();
  MarketInspection out;
  const std::string key = std::string(kStorePrefix) + entry.id;
  out.inspection =
      describe_package(**pkg, *bytes, std::move(locale), std::move(language), key, plan->conflict != "none");
  // Given as not expired, because the catalog has just been verified against the current time.
  out.entry =
      detail::listed_entry(catalog->catalog, *runtime, false, entry, plan->record ? &*plan->record : nullptr);
  out.conflict = plan->conflict;
  if (plan->record) out.installed_version = plan->record->version;
  if ((*pkg)->manifest.skills) {
    for (const auto& skill : *(*pkg)->manifest.skills) {
      const bool store = skill.source == package::SkillSource::store;
      // A store skill can be called installed without a look, as the plan above refuses the
      // package unless each of them is active.
      out.skills.push_back({skill.id, store ? "store" : "builtin", store ? "installed" : "builtin"});
    }
  }
  co_return out;
}

// ---- install from the catalog ----

AssistantAwaitable<MarketInstallResult> AssistantService::install_market_assistant_from_catalog(
    std::string item_id, InstallMarketAssistantRequest request) {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  const auto& digest = request.expected_sha256;
  // Exactly 64 digits in lower case; the same digest in capitals is a bad request.
  const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex || !package::is_version(request.expected_version))
    co_return std::unexpected(AssistantError::bad_request("Invalid expected version or digest"));
  if (!is_market_item_id(item_id))
    co_return std::unexpected(AssistantError::bad_request("Invalid marketplace item id"));
  auto found = co_await installable_entry(shared_from_this(), runtime, item_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& entry = found->entry;
  // The client names the version and digest it was shown. If a refresh has since changed the
  // entry, the user would get something other than what they agreed to, so the install stops
  // before the download.
  if (entry.version != request.expected_version || !package::same_digest(entry.package.sha256, digest))
    co_return std::unexpected(AssistantError::market_refused("entry_changed"));
  if (auto published = refuse_unpublished(entry); !published)
    co_return std::unexpected(std::move(published.error()));
  auto bytes = co_await fetch_entry_package(runtime, entry);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The version and digest go along and are compared again there, since the catalog may change
  // during the download.
  auto result = co_await install_market_bytes(item_id, request.expected_version, digest,
                                              std::move(request.locale), std::move(*bytes));
  if (result) {
    common::log_event(*market_logger(), spdlog::level::info,
                      "marketplace assistant installed from the catalog",
                      {{"item_id", item_id}, {"version", request.expected_version}});
  }
  co_return result;
}

// ---- install of package bytes ----

AssistantAwaitable<MarketInstallResult> AssistantService::install_market_bytes(
    std::string item_id, std::string version, std::optional<std::string> expected_digest,
    std::optional<std::string> locale, std::string bytes) {
  {
    const auto runtime = market();
    if (!runtime || !runtime->ready())
      co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  }
  if (!is_market_item_id(item_id))
    co_return std::unexpected(AssistantError::bad_request("Invalid marketplace item id"));
  if (!package::is_version(version))
    co_return std::unexpected(AssistantError::bad_request("Invalid version"));
  // Verified again even when the caller has just done so, because this method also has to stand by
  // itself for bytes from elsewhere.
  auto catalog = co_await usable_market_catalog();
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto* found = (*catalog)->catalog.entry(package::Kind::assistant, item_id);
  if (found == nullptr) co_return std::unexpected(AssistantError::market_refused("entry_not_found"));
  // Copied, as the catalog pointer is moved away further down.
  const package::Entry entry = *found;
  // Without an expected digest only the version is compared here. The bytes still have to match
  // the entry's digest in the vetting.
  if ((expected_digest && !package::same_digest(*expected_digest, entry.package.sha256)) ||
      entry.version != version)
    co_return std::unexpected(AssistantError::market_refused("entry_changed"));
  if (auto allowed = refuse_block((*catalog)->catalog, entry, *market()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Done before the lock is taken, so that unpacking and checking a package doesn't hold up other
  // installs.
  auto pkg = co_await vet_market_package(entry, std::move(bytes));
  if (!pkg) co_return std::unexpected(std::move(pkg.error()));
  // The vetting found the bytes' digest equal to the entry's, byte for byte.
  std::string digest = entry.package.sha256;

  auto installing = co_await detail::lock_installs();
  // Once under the lock the install runs to its end or its undo, whatever
  // its caller's stop: cut between its record and its files it would leave
  // an install flagged or written half.
  auto locked = install_market_locked(std::move(*catalog), std::move(item_id), std::move(version),
                                      std::move(digest), std::move(locale), std::move(*pkg));
  AssistantResult<MarketInstallResult> out;
  out = co_await common::async::to_the_end(std::move(locked));
  co_return out;
}

AssistantAwaitable<MarketInstallResult> AssistantService::install_market_locked(
    CatalogPtr catalog, std::string item_id, std::string version, std::string digest,
    std::optional<std::string> locale, PackagePtr pkg) {
  const auto runtime = market();
  if (!runtime || !runtime->ready())
    co_return std::unexpected(AssistantError::market_refused("market_unavailable"));
  // The catalog was verified before the wait for the lock. The row is read again so that an
  // install never rests on a catalog that a refresh has replaced in the meantime.
  auto state = co_await runtime->repository()->catalog_state(runtime->config().brand);
  if (!state) co_return std::unexpected(AssistantError::from_db(state.error()));
  const auto& cat = catalog->catalog;
  // The catalog's numbers are brought into the range 0 to the signed maximum before the
  // comparison. The payload digest then catches a change of content under equal numbers.
  if (!*state || (*state)->cert_serial != detail::signed_capped(detail::unsigned_of(catalog->cert_serial)) ||
      (*state)->sequence != detail::signed_capped(detail::unsigned_of(catalog->sequence)) ||
      (*state)->payload_sha256 != catalog->payload_sha256)
    co_return std::unexpected(AssistantError::market_refused("entry_changed"));
  const std::string id = std::string(kStorePrefix) + item_id;
  // Held to the end of the method, so the mark on this assistant covers the planning, the writes
  // and the undo.
  const MarketWork work = begin_market_work(id);
  // An inspection's plan may be out of date by now. This one is made under the install lock, so no
  // other install can change its basis.
  auto plan = co_await plan_market_install(catalog, item_id, version, pkg);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // Not null: install_market_bytes found the item in this same catalog.
  const auto* entry = cat.entry(package::Kind::assistant, item_id);

  // Filled once and used by both branches. Everything comes from the verified entry and catalog,
  // and the digest is the one the bytes were vetted against.
  db::UpsertInstallParams record;
  record.kind = "assistant";
  record.item_id = item_id;
  record.assistant_key = id;
  record.version = entry->version;
  record.package_sha256 = digest;
  record.package_size = entry->package.size;
  record.tier = entry->tier == package::Tier::community ? "community" : "official";
  record.author_id = entry->author.id;
  record.author_name = entry->author.name;
  record.catalog_cert_serial = catalog->cert_serial;
  record.catalog_sequence = catalog->sequence;
  record.catalog_issued_at = cat.issued_at;
  record.rule_locales = joined_locales(*pkg);

  std::string outcome;
  if (plan->conflict == "none") {
    outcome = "installed";
    // On a fresh install the record comes before the files. Should the process end halfway, the
    // files belong to a known install, and its pending flag makes the listing offer a reinstall.
    auto written = co_await market_installs_->upsert_install(record);
    if (!written) co_return std::unexpected(AssistantError::from_db(written.error()));
    // write_package and discard_failed_install share this object, which ties the undo to this
    // attempt.
    auto attempt = std::make_shared<InstallAttempt>();
    // Keeps the first failure. Every later step runs only while this holds success, and the undo
    // below is decided by it.
    AssistantResult<> step = AssistantResult<>();
    bool files_touched = false;
    auto flagged = co_await market_installs_->set_pending_update("assistant", item_id, true);
    if (!flagged) {
      step = std::unexpected(AssistantError::from_db(flagged.error()));
    } else if (!*flagged) {
      step = std::unexpected(AssistantError::internal("the install record vanished during the install"));
    } else if (auto prepared = prepare_directories(pkg->avatar.has_value()); !prepared) {
      step = std::move(prepared);
    } else {
      // Clears what may be left under this id before the new files are written. From here on a
      // failure has to undo files too.
      co_await cleanup_user_assets(id);
      files_touched = true;
      step = co_await write_package(id, pkg, locale, attempt);
      if (step) {
        // Cleared only after write_package succeeded, so the flag never vanishes while files are
        // still missing.
        auto cleared = co_await market_installs_->set_pending_update("assistant", item_id, false);
        if (!cleared) {
          step = std::unexpected(AssistantError::from_db(cleared.error()));
        } else if (!*cleared) {
          step = std::unexpected(AssistantError::internal("the install record vanished during the install"));
        }
      }
    }
    if (!step) {
      // The files go before the record, so that they are never without one. If the failure came
      // before any file was touched, only the record is removed.
      if (files_touched) co_await discard_failed_install(id, attempt);
      auto removed = co_await market_installs_->delete_install("assistant", item_id);
      // A failed removal is only logged; the caller gets the error that stopped the install, not
      // that of the clean-up.
      if (!removed) {
        const std::string error = removed.error().to_string();
        common::log_event(*market_logger(), spdlog::level::warn,
                          "could not remove the record of a failed marketplace install",
                          {{"item_id", item_id}, {"error", error}});
      }
      co_return std::unexpected(std::move(step.error()));
    }
  } else {
    outcome = plan->conflict == "update" ? "updated" : "reinstalled";
    // Taken from the plan, as the record written below replaces the old status.
    const bool was_active = plan->record->status == "active";
    // Here the files come first and the record second, the reverse of a fresh install. If the
    // replacement fails, the old record still stands and names the old version.
    auto replaced = co_await replace_installed_package(id, *plan->record, pkg, locale);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    auto written = co_await market_installs_->upsert_install(record);
    if (!written) {
      // Only a write of a version that is revoked at this very version is
      // refused as revoked; another conflict is reported as it is.
      if (written.error().kind() == db::DbError::Kind::Conflict &&
          written.error().text() == db::kInstallVersionRevoked)
        co_return std::unexpected(AssistantError::market_refused("revoked"));
      co_return std::unexpected(AssistantError::from_db(written.error()));
    }
    // The record is written: the update's journal is spent (only its own:
    // another kept for the next start stays).
    detail::remove_staging(*replaced);
    // Only an update gets here, since the plan refuses the same version of a revoked install. The
    // newer version lifts the revocation, so the assistant is switched on again. An active install
    // is not touched, which keeps the user's own choice.
    if (!was_active) {
      if (auto enabled = co_await set_assistant_enabled(id, true); !enabled)
        co_return std::unexpected(std::move(enabled.error()));
    }
  }

  // Read back, so that the client gets the record as stored and not the parameters it was made
  // from.
  auto stored = co_await market_installs_->get_install("assistant", item_id);
  if (!stored) co_return std::unexpected(AssistantError::from_db(stored.error()));
  if (!*stored)
    co_return std::unexpected(AssistantError::internal("the install record vanished during the install"));
  // An assistant under "local-" and the same item id doesn't hinder the install. It is only
  // reported, so that the client can point out the two.
  std::optional<std::string> local_twin;
  const std::string local = "local-" + item_id;
  auto twin = co_await is_assistant_id_taken(local);
  if (!twin) co_return std::unexpected(std::move(twin.error()));
  if (*twin) local_twin = local;
  auto assistant = co_await get(id);
  if (!assistant) co_return std::unexpected(std::move(assistant.error()));
  common::log_event(*market_logger(), spdlog::level::info, "marketplace assistant installed",
                    {{"assistant_id", id},
                     {"version", entry->version},
                     {"catalog_sequence", catalog->sequence},
                     {"outcome", outcome}});
  co_return MarketInstallResult{std::move(*assistant), install_record(**stored), std::move(outcome),
                                std::move(local_twin)};
}

}  // namespace mirbex::assistant
