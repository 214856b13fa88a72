// The service record, ids, and the marketplace cell and work set.

#include "mirbex/assistant/service.hpp"

#include <fmt/format.h>

#include <chrono>

#include "log.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "service/id_locks.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

// The ranges are compared directly, so the answer does not depend on the C locale, and a negative
// char (a byte of a UTF-8 sequence) is simply not a letter. std::isalpha would need a cast first.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The id is made from the clock alone. Nothing here asks whether it is free; create and import
// check it against the stored rows just as they check an id given by the client.
std::string generate_user_id() {
  const std::int64_t ms = common::now_ms();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  // Keeps the low 16 bits of the nanosecond part and flips them with a constant. For 123456789
  // (0x075BCD15) the low bits are 0xCD15, and the suffix becomes 68b0. The 04x format below pads
  // with zeros, so the suffix is four digits long even for small values.
  const auto bits = static_cast<std::uint16_t>((static_cast<std::uint64_t>(nanos) & 0xFFFFu) ^ 0xA5A5u);
  const std::string hex = fmt::format("{:04x}", bits);
  logger()->debug("generated user assistant id: custom-{}-{}", ms, hex);
  return fmt::format("custom-{}-{}", ms, hex);
}

// Walks the parts between dashes: the first must be 2 or 3 letters, each later one 2 to 8 letters
// or digits. "zh-Hans-CN" passes; "e" fails on length, and "en_US" fails because without a dash it
// is one part of five characters.
bool is_locale_tag(std::string_view text) {
  if (text.empty()) return false;
  std::size_t index = 0;
  for (std::size_t start = 0;; ++index) {
    const auto dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    if (index == 0) {
      if (part.size() < 2 || part.size() > 3) return false;
      for (const char c : part) {
        if (!is_ascii_letter(c)) return false;
      }
    } else {
      if (part.size() < 2 || part.size() > 8) return false;
      for (const char c : part) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
      }
    }
    if (dash == std::string_view::npos) return true;
    // After a trailing dash, start equals the size of the text. substr accepts that and gives an
    // empty part, so "en-" is rejected by the length check on the next turn.
    start = dash + 1;
  }
}

AssistantServiceDeps AssistantServiceDeps::over_sqlite(
    db::Database db, std::optional<common::DataKey> data_key,
    std::shared_ptr<const BuiltinAssistantRegistry> builtin) {
  // db is passed as it is to each repository rather than moved, since the following lines still
  // need it. The data key goes to the provider repository alone.
  return AssistantServiceDeps{
      .definitions = std::make_shared<db::SqliteAssistantDefinitionRepository>(db),
      .overlays = std::make_shared<db::SqliteAssistantOverlayRepository>(db),
      .preferences = std::make_shared<db::SqliteAssistantPreferenceRepository>(db),
      .legacy_assistants = std::make_shared<db::SqliteAssistantRepository>(db),
      .legacy_overrides = std::make_shared<db::SqliteAssistantOverrideRepository>(db),
      .providers = std::make_shared<db::SqliteProviderRepository>(db, data_key),
      .builtin = std::move(builtin),
  };
}

// The marketplace and settings repositories do not come with deps but are built over pool_. They
// must use the member, not the parameter, which has been moved from by then, and so pool_ has to
// be declared before them in the class. The work set is shared with the MarketWork handles, so a
// handle can outlive the service.
AssistantService::AssistantService(db::Database pool, AssistantServiceDeps deps,
                                   std::filesystem::path work_dir, AssistantServiceOptions options)
    : pool_(std::move(pool)),
      definitions_(std::move(deps.definitions)),
      overlays_(std::move(deps.overlays)),
      preferences_(std::move(deps.preferences)),
      legacy_assistants_(std::move(deps.legacy_assistants)),
      legacy_overrides_(std::move(deps.legacy_overrides)),
      providers_(std::move(deps.providers)),
      builtin_(std::move(deps.builtin)),
      work_dir_(std::move(work_dir)),
      market_installs_(std::make_shared<db::SqliteMarketInstallRepository>(pool_)),
      settings_(std::make_shared<db::SqliteSettingsRepository>(pool_)),
      market_work_(std::make_shared<detail::MarketWorkSet>()),
      write_gate_(std::make_shared<WriteGate>()),
      id_locks_(std::make_unique<detail::IdLocks>()),
      options_(std::move(options)) {}

// Defined here, where id_locks.hpp is included, because deleting through the unique_ptr in
// id_locks_ needs the complete IdLocks type.
AssistantService::~AssistantService() = default;

// A hidden built-in answers false here although the registry still has it. Code that must keep
// such an id reserved, as create and import do, asks builtin_->has directly.
bool AssistantService::is_builtin(std::string_view id) const {
  if (!builtin_->has(id)) return false;
  std::lock_guard lock(hidden_mutex_);
  return !hidden_builtins_.contains(id);
}

// ---- marketplace ----

MarketWork::MarketWork(std::shared_ptr<detail::MarketWorkSet> set, std::string id)
    : set_(std::move(set)), id_(std::move(id)) {}

MarketWork::~MarketWork() {
  // A handle without a set holds no mark, so it has nothing to release.
  if (!set_) return;
  std::lock_guard lock(set_->mutex);
  const auto it = set_->ids.find(id_);
  // Erasing through the iterator takes out one entry only, where erase(id_) would take out every
  // equal one. begin_market_work can mark an id that is marked already.
  if (it != set_->ids.end()) set_->ids.erase(it);
}

std::shared_ptr<MarketRuntime> AssistantService::market() const { return options_.market; }

// Marks the id without asking whether it is marked; callers that must be alone use
// try_begin_market_work. The mark lasts as long as the returned handle, so dropping the result
// would end the work at once.
MarketWork AssistantService::begin_market_work(std::string id) {
  {
    std::lock_guard lock(market_work_->mutex);
    market_work_->ids.insert(id);
  }
  return MarketWork(market_work_, std::move(id));
}

std::optional<MarketWork> AssistantService::try_begin_market_work(std::string id) {
  {
    // The check and the insert share one lock. If the lock were released in between, two callers
    // could both find the id free and both get a handle.
    std::lock_guard lock(market_work_->mutex);
    if (market_work_->ids.contains(id)) return std::nullopt;
    market_work_->ids.insert(id);
  }
  return std::optional<MarketWork>(std::in_place, market_work_, std::move(id));
}

std::size_t AssistantService::id_lock_users(std::string_view id) const { return id_locks_->users(id); }

// The answer can be out of date as soon as the lock is released. Use it to report, and
// try_begin_market_work to claim the id.
bool AssistantService::is_market_work_in_progress(std::string_view id) const {
  std::lock_guard lock(market_work_->mutex);
  return market_work_->ids.contains(std::string(id));
}

// The result has two layers: an error when the database read failed, and an empty optional when
// the read worked but the id has no install record. Callers must test both before they use the
// row.
AssistantAwaitable<std::optional<db::MarketInstallRow>> AssistantService::market_install_of(std::string id) {
  auto install = co_await market_installs_->get_install_by_assistant_key(std::move(id));
  if (!install) co_return std::unexpected(AssistantError::from_db(install.error()));
  co_return std::move(*install);
}

// Passes for an id without an install record and for every status but "revoked". A failed read is
// returned as an error, so the caller does not go on when the status is unknown.
AssistantAwaitable<> AssistantService::refuse_revoked(std::string id) {
  auto install = co_await market_install_of(id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (*install && (*install)->status == "revoked") co_return std::unexpected(AssistantError::revoked(id));
  co_return AssistantResult<>();
}

// Returns no result: a failure is only logged, because delete_now calls this when the assistant's
// rows are already gone. The holds are closed even if the record could not be removed.
asio::awaitable<void> AssistantService::forget_market_install(std::string key) {
  auto removed = co_await market_installs_->delete_install_by_assistant_key(key);
  if (!removed) {
    const std::string error = removed.error().to_string();
    common::log_event(*market_logger(), spdlog::level::warn,
                      "could not remove the marketplace record of a deleted assistant",
                      {{"assistant_id", key}, {"error", error}});
  }
  co_await close_market_holds_of(std::move(key));
}

asio::awaitable<void> AssistantService::close_market_holds_of(std::string key) {
  // On success the value is the number of holds closed. Zero is the ordinary case for an assistant
  // without holds and is not logged.
  auto closed = co_await market_installs_->close_holds_of_uninstalled(key);
  if (!closed) {
    const std::string error = closed.error().to_string();
    common::log_event(*market_logger(), spdlog::level::warn,
                      "could not close the holds of a removed assistant",
                      {{"assistant_id", key}, {"error", error}});
  } else if (*closed > 0) {
    common::log_event(*market_logger(), spdlog::level::info, "closed the holds of a removed assistant",
                      {{"assistant_id", key}, {"closed", static_cast<std::int64_t>(*closed)}});
  }
}

// ---- ids and spelling ----

AssistantAwaitable<bool> AssistantService::another_spelling_is_taken(std::string id) {
  // The key is built once and compared with the ids from four places: built-ins, legacy rows,
  // definitions and marketplace installs. The built-ins come first because they need no query. A
  // failed read ends the search with an error, so "not taken" is answered only after all four were
  // searched.
  const SpellingKey spelling(id);
  for (const auto* record : builtin_->all()) {
    if (spelling.is_twin(record->id)) co_return true;
  }
  auto legacy = co_await legacy_assistants_->list_ids();
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  for (const auto& id_of_row : *legacy) {
    if (spelling.is_twin(id_of_row)) co_return true;
  }
  auto keys = co_await definitions_->list_keys();
  if (!keys) co_return std::unexpected(AssistantError::from_db(keys.error()));
  for (const auto& key : *keys) {
    if (spelling.is_twin(key)) co_return true;
  }
  auto installs = co_await market_installs_->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  for (const auto& row : *installs) {
    // An install row may have no assistant key; such a row reserves no id.
    if (row.assistant_key && spelling.is_twin(*row.assistant_key)) co_return true;
  }
  co_return false;
}

// Turns the answer of the search into a refusal. A database error passes through unchanged and
// also stops the caller, which has to run this before it writes a row for the id.
AssistantAwaitable<> AssistantService::refuse_another_spelling_of_a_taken_id(std::string id) {
  auto taken = co_await another_spelling_is_taken(id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return AssistantResult<>();
  common::log_event(*spelling_logger(), spdlog::level::warn,
                    "rejected an id that is another spelling of one that is taken", {{"assistant_id", id}});
  co_return std::unexpected(AssistantError::bad_request(
      "Invalid assistant id: differs only in case from the id of another assistant"));
}

AssistantAwaitable<std::optional<std::string>> AssistantService::market_twin_of(std::string id) {
  bool plain = true;
  for (const char c : id) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, and the
    // comparison with 0x80 would not catch it.
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) plain = false;
  }
  // An id without ASCII capitals or non-ASCII bytes is answered without a query: "writer-2"
  // returns here, while "Writer-2" is compared with the installs. The value returned further down
  // is the stored spelling, not the one asked for.
  if (plain) co_return std::nullopt;
  const SpellingKey spelling(id);
  auto installs = co_await market_installs_->list_installs();
  if (!installs) co_return std::unexpected(AssistantError::from_db(installs.error()));
  for (const auto& row : *installs) {
    if (row.assistant_key && spelling.is_twin(*row.assistant_key)) co_return *row.assistant_key;
  }
  co_return std::nullopt;
}

}  // namespace mirbex::assistant
