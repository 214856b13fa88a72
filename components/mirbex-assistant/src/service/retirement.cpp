// Retirement of built-in assistants that are no longer shipped.

#include "log.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/timestamp.hpp"
#include "service/stored_assistants.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

// The id of a built-in row: its reference, else its key.
const std::string& builtin_row_id(const db::AssistantDefinitionRow& row) {
  // The result refers into `row` and is valid only while that row lives.
  return row.source_ref ? *row.source_ref : row.assistant_key;
}

void log_retirement_failure(const db::AssistantDefinitionRow& row, const AssistantError& error) {
  const std::string text = error.to_string();
  common::log_event(
      *retirement_logger(), spdlog::level::err,
      "failed to retire or clean up built-in assistant; will retry on the next start",
      {{"assistant_id", row.assistant_key}, {"definition_id", row.definition_id}, {"error", text}});
}

void log_retirement_event(spdlog::level::level_enum level, std::string_view message,
                          const db::AssistantDefinitionRow& row) {
  common::log_event(*retirement_logger(), level, message,
                    {{"assistant_id", row.assistant_key}, {"definition_id", row.definition_id}});
}

}  // namespace

// Sorts each built-in row into one of four cases: already deleted, so only leftovers are removed;
// still shipped, so it is left alone; on the retired list, so it is retired; or unknown, which
// only gets a warning. A failure on one row is logged and the loop goes on with the next.
asio::awaitable<void> AssistantService::retire_unshipped_builtin_definitions(
    std::optional<detail::StoredAssistants>& stored) {
  // With an empty registry every live built-in would look unshipped, and those on the retired list
  // would be deleted on the strength of a registry that holds nothing.
  if (builtin_->empty()) {
    retirement_logger()->error(
        "built-in assistant registry is empty; skipping the retirement of built-in assistants");
    co_return;
  }
  auto read = co_await read_stored_assistants(stored);
  if (!read) {
    const std::string error = read.error().to_string();
    common::log_event(*retirement_logger(), spdlog::level::err,
                      "failed to list built-in assistant definitions; skipping retirement",
                      {{"error", error}});
    co_return;
  }
  // The rows as first read; the leftovers of each are looked at after the
  // writes made for the rows before it.
  const auto rows = (*read)->builtin_with_deleted();
  for (const auto& row : rows) {
    if (row.deleted_at) {
      // Asked for again for each deleted row, since a write for an earlier row has emptied
      // `stored` and may have changed what is left over.
      auto now = co_await read_stored_assistants(stored);
      if (!now) {
        log_retirement_failure(row, now.error());
        continue;
      }
      // Nothing left to remove: nothing written.
      if (!(*now)->has_rows_of_retired(row)) continue;
      // Emptied before the write rather than after it: a removal that fails halfway may already
      // have deleted rows, and what was read earlier would then be out of date.
      stored.reset();
      auto removed = co_await remove_rows_of_retired_definition(row);
      if (!removed) {
        log_retirement_failure(row, removed.error());
      } else if (*removed) {
        log_retirement_event(spdlog::level::info, "removed leftover rows of a retired built-in assistant",
                             row);
      }
      continue;
    }
    const std::string& id = builtin_row_id(row);
    // The registry is asked by the row's reference where it has one, so a row whose key differs
    // from its built-in id is still recognised as shipped.
    if (builtin_->has(id)) continue;
    // Absence from the registry is not enough to delete anything; the id must also be on the
    // retired list.
    if (is_retired_builtin_id(id)) {
      stored.reset();
      auto retired = co_await retire_builtin_definition(row);
      if (!retired) {
        log_retirement_failure(row, retired.error());
      } else {
        log_retirement_event(spdlog::level::info, "retired built-in assistant that is no longer shipped",
                             row);
      }
      continue;
    }
    log_retirement_event(
        spdlog::level::warn,
        "built-in assistant is missing from the manifest but not on the retired list; leaving it "
        "untouched",
        row);
  }
}

// The definition is marked deleted first. While it is live, the lookup by key in
// `remove_rows_of_retired_definition` would find it and keep its override. If the removal then
// fails, the next pass sees `deleted_at` set and takes up the leftovers.
AssistantAwaitable<> AssistantService::retire_builtin_definition(const db::AssistantDefinitionRow& row) {
  auto deleted = co_await definitions_->soft_delete(row.definition_id, common::now_ms());
  if (!deleted) co_return std::unexpected(AssistantError::from_db(deleted.error()));
  auto removed = co_await remove_rows_of_retired_definition(row);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return AssistantResult<>();
}

// Returns whether any row was removed. An error partway leaves the earlier removals in place, and
// a later call carries on with what remains.
AssistantAwaitable<bool> AssistantService::remove_rows_of_retired_definition(
    const db::AssistantDefinitionRow& row) {
  bool any = false;
  auto overlay = co_await overlays_->remove(row.definition_id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  any = any || *overlay;
  auto preference = co_await preferences_->remove(row.definition_id);
  if (!preference) co_return std::unexpected(AssistantError::from_db(preference.error()));
  any = any || *preference;
  // The overlay and preference belong to this one definition, but the override is stored by
  // assistant key, which a newer definition may share. If a live definition holds the key, the
  // override is its own and stays.
  auto live = co_await definitions_->get_by_key(row.assistant_key);
  if (!live) co_return std::unexpected(AssistantError::from_db(live.error()));
  if (*live) co_return any;
  auto legacy = co_await legacy_assistants_->get(row.assistant_key);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  // An assistant in the legacy table under the same key keeps the override for the same reason.
  if (*legacy) co_return any;
  auto override_row = co_await legacy_overrides_->remove(row.assistant_key);
  if (!override_row) co_return std::unexpected(AssistantError::from_db(override_row.error()));
  // The override is removed before this test, so an earlier removal does not cause it to be
  // skipped.
  co_return any || *override_row;
}

}  // namespace mirbex::assistant
