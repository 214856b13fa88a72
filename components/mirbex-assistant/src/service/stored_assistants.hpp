#pragma once
// The assistant tables as the start-up pass read them (one read for the
// whole pass), with the look-ups the pass makes: the same answers as the
// repositories' queries over the same rows, without a round trip each.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/db/repository/sqlite_assistant.hpp"

namespace mirbex::assistant::detail {

class StoredAssistants {
 public:
  explicit StoredAssistants(db::StoredAssistantTables tables);
  StoredAssistants(const StoredAssistants&) = delete;
  StoredAssistants& operator=(const StoredAssistants&) = delete;

  // Live definitions (the repository's get_by_key, get_by_source_ref,
  // get_by_definition_id); nullptr when there is none.
  const db::AssistantDefinitionRow* by_key(std::string_view key) const;
  const db::AssistantDefinitionRow* by_source_ref(std::string_view source, std::string_view ref) const;
  const db::AssistantDefinitionRow* by_definition_id(std::string_view id) const;
  // Every built-in definition, soft-deleted ones too, by `created_at`, then
  // `definition_id` (list_by_source_with_deleted("builtin")).
  std::vector<db::AssistantDefinitionRow> builtin_with_deleted() const;
  // The live definitions, the most recently updated first (list()).
  std::vector<db::AssistantDefinitionRow> live_by_update() const;

  const db::AssistantRow* legacy_assistant(std::string_view id) const;
  const std::vector<db::AssistantRow>& legacy_assistants() const { return tables_.legacy_assistants; }
  const std::vector<db::AssistantOverrideRow>& legacy_overrides() const { return tables_.legacy_overrides; }
  const std::vector<db::AssistantOverlayRow>& overlays() const { return tables_.overlays; }
  const db::AssistantOverlayRow* overlay(std::string_view definition_id) const;
  const db::StoredAssistantTables& tables() const { return tables_; }

  // Takes in a definition row as it was just written (replacing the row of
  // its definition_id), so later look-ups see it without a new read. The
  // pointers handed out before are no longer valid.
  void put_definition(db::AssistantDefinitionRow row);

  // Whether remove_rows_of_retired_definition would remove anything of the
  // row: its overlay, its preference row, or (when no live definition and
  // no legacy row hold its key) the legacy override of its key.
  bool has_rows_of_retired(const db::AssistantDefinitionRow& row) const;

 private:
  template <class R>
  using Index = std::map<std::string, const R*, std::less<>>;

  void index_definitions();

  db::StoredAssistantTables tables_;
  Index<db::AssistantDefinitionRow> live_by_key_;
  Index<db::AssistantDefinitionRow> live_by_id_;
  std::map<std::pair<std::string, std::string>, const db::AssistantDefinitionRow*, std::less<>> live_by_ref_;
  Index<db::AssistantRow> legacy_by_id_;
  Index<db::AssistantOverrideRow> overrides_by_key_;
  Index<db::AssistantOverlayRow> overlays_by_id_;
  std::set<std::string, std::less<>> preference_ids_;
};

}  // namespace mirbex::assistant::detail
