/*
 * Keeps the assistant tables in memory and answers look-ups through maps whose values point into
 * the rows of tables_. The constructor takes over the tables and builds the maps once.
 * put_definition is the one method that changes rows afterwards, and it rebuilds the definition
 * maps each time. Soft-deleted definitions stay in the rows but are left out of the maps.
 */
#include "service/stored_assistants.hpp"

#include <algorithm>

namespace mirbex::assistant::detail {

namespace {

// The mapped type must be a pointer, as nullptr stands for "not found". The maps compare with
// std::less<>, so a string_view is looked up without building a string.
template <class M>
auto found(const M& index, std::string_view key) -> typename M::mapped_type {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// The maps must be filled from tables_, not from the parameter, or their pointers would refer to
// the moved-from object. emplace keeps the first row when a key repeats.
StoredAssistants::StoredAssistants(db::StoredAssistantTables tables) : tables_(std::move(tables)) {
  index_definitions();
  for (const auto& row : tables_.legacy_assistants) legacy_by_id_.emplace(row.id, &row);
  for (const auto& row : tables_.legacy_overrides) overrides_by_key_.emplace(row.assistant_id, &row);
  for (const auto& row : tables_.overlays) overlays_by_id_.emplace(row.definition_id, &row);
  preference_ids_.insert(tables_.preference_ids.begin(), tables_.preference_ids.end());
}

void StoredAssistants::index_definitions() {
  live_by_key_.clear();
  live_by_id_.clear();
  live_by_ref_.clear();
  for (const auto& row : tables_.definitions) {
    if (row.deleted_at) continue;
    // The key and the origin are unique among live rows (the database's
    // indexes), so each look-up has one answer.
    live_by_key_.emplace(row.assistant_key, &row);
    live_by_id_.emplace(row.definition_id, &row);
    if (row.source_ref) live_by_ref_.emplace(std::make_pair(row.source, *row.source_ref), &row);
  }
}

void StoredAssistants::put_definition(db::AssistantDefinitionRow row) {
  auto& rows = tables_.definitions;
  const auto held = std::ranges::find(rows, row.definition_id, &db::AssistantDefinitionRow::definition_id);
  if (held != rows.end()) {
    *held = std::move(row);
  } else {
    rows.push_back(std::move(row));
  }
  // push_back may move every row to new storage, and a replaced row may have a new key or a
  // deletion time. Both would leave stale entries, so the definition maps are rebuilt.
  index_definitions();
}

const db::AssistantDefinitionRow* StoredAssistants::by_key(std::string_view key) const {
  return found(live_by_key_, key);
}

const db::AssistantDefinitionRow* StoredAssistants::by_source_ref(std::string_view source,
                                                                  std::string_view ref) const {
  // The map's key is a pair of std::string, so the views are copied into one for the search.
  const auto it = live_by_ref_.find(std::make_pair(std::string(source), std::string(ref)));
  return it == live_by_ref_.end() ? nullptr : it->second;
}

const db::AssistantDefinitionRow* StoredAssistants::by_definition_id(std::string_view id) const {
  return found(live_by_id_, id);
}

std::vector<db::AssistantDefinitionRow> StoredAssistants::builtin_with_deleted() const {
  std::vector<db::AssistantDefinitionRow> out;
  for (const auto& row : tables_.definitions) {
    if (row.source == "builtin") out.push_back(row);
  }
  return out;
}

std::vector<db::AssistantDefinitionRow> StoredAssistants::live_by_update() const {
  std::vector<db::AssistantDefinitionRow> out;
  for (const auto& row : tables_.definitions) {
    if (!row.deleted_at) out.push_back(row);
  }
  // Rows with the same update time keep their table order: times 5, 9, 5 give 9, then the first 5,
  // then the second.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

const db::AssistantRow* StoredAssistants::legacy_assistant(std::string_view id) const {
  return found(legacy_by_id_, id);
}

const db::AssistantOverlayRow* StoredAssistants::overlay(std::string_view definition_id) const {
  return found(overlays_by_id_, definition_id);
}

bool StoredAssistants::has_rows_of_retired(const db::AssistantDefinitionRow& row) const {
  if (overlay(row.definition_id) != nullptr || preference_ids_.contains(row.definition_id)) return true;
  // by_key sees live rows only, so a soft-deleted row does not find itself here. Another holder of
  // the key still uses the override, which therefore does not count as left over.
  if (by_key(row.assistant_key) != nullptr || legacy_assistant(row.assistant_key) != nullptr) return false;
  return found(overrides_by_key_, row.assistant_key) != nullptr;
}

}  // namespace mirbex::assistant::detail
