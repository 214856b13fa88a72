// The marketplace's start-up pass and the switch-off of revoked assistants.

#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

// Brings installed marketplace assistants in line with their records, at start-up and after a
// catalog change. The start-up pass first undoes interrupted updates and clears leftovers, then
// drops records whose assistant is gone and hands the rest to the switch-off. The switch-off can
// also list the records itself, and it disables those marked revoked through the ordinary state
// change. Failures are logged and not returned, so one bad record does not hold up the others.
asio::awaitable<void> AssistantService::enforce_market_state() {
  // An update the end of the process cut short is undone from its journal
  // (a package install cut short was dealt with before the tables were
  // brought in line); then whatever an interrupted install or update left
  // in the staging folder goes (remove_all removes links, it never follows
  // one out of the folder), unless a journal is kept for the next start.
  const bool undone = co_await undo_interrupted_updates();
  std::error_code ec;
  if (undone) std::filesystem::remove_all(market_staging_dir(), ec);
  // When the removal was skipped, ec is still clear and nothing is logged. A folder that does not
  // exist already counts as empty.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    common::log_event(*market_logger(), spdlog::level::warn,
                      "could not empty the marketplace staging directory", {{"error", ec.message()}});
  }
  remove_interrupted_writes();
  auto installs = co_await market_installs_->list_installs();
  if (!installs) {
    const std::string error = installs.error().to_string();
    common::log_event(*market_logger(), spdlog::level::err,
                      "failed to list marketplace installs; skipping the start-up pass", {{"error", error}});
    co_return;
  }
  // The records this pass leaves in place: the switch-off after it looks at
  // them without listing them again.
  std::vector<db::MarketInstallRow> kept;
  kept.reserve(installs->size());
  for (auto& record : *installs) {
    // Without an assistant key there is no definition to look up, so the record is carried over as
    // it is.
    if (!record.assistant_key) {
      kept.push_back(std::move(record));
      continue;
    }
    const std::string key = *record.assistant_key;
    auto definition = co_await definitions_->get_by_key(key);
    // A failed lookup does not prove that the assistant is missing. Deleting here could lose the
    // record of a working install, so it is kept and the switch-off still looks at it.
    if (!definition) {
      const std::string error = AssistantError::from_db(definition.error()).to_string();
      common::log_event(*market_logger(), spdlog::level::err,
                        "failed to enforce the state of a marketplace install; will retry on the next start",
                        {{"assistant_id", key}, {"error", error}});
      kept.push_back(std::move(record));
      continue;
    }
    if (!*definition) {
      // The record goes before the files. If this delete fails, both stay and the next start finds
      // the same record and tries again.
      auto deleted = co_await market_installs_->delete_install(record.kind, record.item_id);
      if (!deleted) {
        const std::string error = AssistantError::from_db(deleted.error()).to_string();
        common::log_event(
            *market_logger(), spdlog::level::err,
            "failed to enforce the state of a marketplace install; will retry on the next start",
            {{"assistant_id", key}, {"error", error}});
        kept.push_back(std::move(record));
        continue;
      }
      co_await remove_assistant_md_files(user_rules_dir(), key);
      co_await remove_assistant_md_files(user_skills_dir(), key);
      remove_assistant_avatar_files(user_avatars_dir(), key);
      common::log_event(*market_logger(), spdlog::level::info,
                        "dropped a marketplace install record whose assistant does not exist",
                        {{"assistant_id", key}, {"item_id", record.item_id}});
      // Not added to the kept records, so the switch-off does not look up an assistant already
      // known to be missing.
      continue;
    }
    // Only reported: the flag stays set and the assistant stays installed, so the warning returns
    // at each start until the record changes.
    if (record.pending_update) {
      common::log_event(*market_logger(), spdlog::level::warn,
                        "a marketplace install or update was interrupted; the assistant needs a reinstall",
                        {{"assistant_id", key}});
    }
    kept.push_back(std::move(record));
  }
  co_await switch_off_revoked(kept);
}

// Goes through the rules, skills and avatars folders and logs only those where something was
// removed. The path is converted because a file name need not be valid UTF-8, while the log field
// is text.
void AssistantService::remove_interrupted_writes() const {
  for (const auto& folder : {user_rules_dir(), user_skills_dir(), user_avatars_dir()}) {
    const std::size_t removed = common::remove_private_temps(folder);
    if (removed == 0) continue;
    common::log_event(*market_logger(), spdlog::level::info,
                      "removed the temporary files of writes cut short by the end of the process",
                      {{"folder", common::text::utf8_lossy(folder.string())}, {"count", removed}});
  }
}

// Takes a fresh listing, for callers that have just changed statuses. A failed listing is logged
// and the caller carries on, so a catalog already saved is not reported as failed because of it.
asio::awaitable<void> AssistantService::switch_off_revoked() {
  auto installs = co_await market_installs_->list_installs();
  if (!installs) {
    const std::string error = installs.error().to_string();
    common::log_event(*market_logger(), spdlog::level::err,
                      "failed to list marketplace installs; revoked assistants were not looked at",
                      {{"error", error}});
    co_return;
  }
  co_await switch_off_revoked(*installs);
}

// The vector is held by reference across suspensions, so the caller must keep it alive and
// unchanged until this completes; both callers await it directly.
asio::awaitable<void> AssistantService::switch_off_revoked(
    const std::vector<db::MarketInstallRow>& installs) {
  for (const auto& record : installs) {
    if (record.status != "revoked" || !record.assistant_key) continue;
    const std::string& key = *record.assistant_key;
    std::optional<AssistantError> failure;
    bool switched = false;
    auto definition = co_await definitions_->get_by_key(key);
    if (!definition) {
      failure = AssistantError::from_db(definition.error());
    } else if (*definition) {
      auto overlay = co_await overlays_->get((*definition)->definition_id);
      if (!overlay) {
        // A missing overlay counts as enabled, so the assistant is switched off explicitly. An
        // overlay already disabled is left alone without a log line, which keeps repeated passes
        // quiet and free of writes. For example, the first pass over an enabled assistant writes
        // and logs, and the next one does neither.
        failure = AssistantError::from_db(overlay.error());
      } else if (!*overlay || (*overlay)->enabled) {
        auto disabled = co_await set_assistant_enabled(key, false);
        if (!disabled) {
          failure = std::move(disabled.error());
        } else {
          switched = true;
        }
      }
    }
    if (failure) {
      const std::string error = failure->to_string();
      common::log_event(*market_logger(), spdlog::level::err,
                        "failed to disable a revoked marketplace assistant",
                        {{"assistant_id", key}, {"error", error}});
    } else if (switched) {
      common::log_event(*market_logger(), spdlog::level::info,
                        "disabled a revoked marketplace assistant that was enabled",
                        {{"assistant_id", key}, {"item_id", record.item_id}});
    }
  }
}

// Sets just the enabled field of the change request and leaves the others at their defaults. An
// assistant that no longer exists counts as success, as there is nothing left to switch; this
// covers a deletion between the caller's lookup and this one.
AssistantAwaitable<> AssistantService::set_assistant_enabled(std::string id, bool enabled) {
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return AssistantResult<>();
  api_types::assistant::SetAssistantStateRequest change;
  change.enabled = enabled;
  co_return co_await apply_state_change(std::move(**definition), std::move(id), std::move(change));
}

}  // namespace mirbex::assistant
