#pragma once
// The assistant repositories on the database pool, and the legacy mirror.
// Each repository holds the pool handle and nothing else: no lock, no cache,
// no log; each statement runs by itself on the database executor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/assistant.hpp"

namespace mirbex::db {

class SqliteAssistantDefinitionRepository final : public IAssistantDefinitionRepository {
 public:
  explicit SqliteAssistantDefinitionRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::vector<AssistantDefinitionRow>> list() const override;
  DbAwaitable<std::vector<std::string>> list_keys() const override;
  DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_key(std::string assistant_key) const override;
  DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_definition_id(
      std::string definition_id) const override;
  DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_source_ref(std::string source,
                                                                       std::string source_ref) const override;
  DbAwaitable<AssistantDefinitionRow> upsert(UpsertAssistantDefinitionParams params) const override;
  DbAwaitable<void> upsert_all(std::vector<UpsertAssistantDefinitionParams> params) const override;
  DbAwaitable<bool> soft_delete(std::string definition_id, std::int64_t deleted_at) const override;
  DbAwaitable<std::vector<AssistantDefinitionRow>> list_by_source_with_deleted(
      std::string source) const override;

 private:
  Database db_;
};

class SqliteAssistantOverlayRepository final : public IAssistantOverlayRepository {
 public:
  explicit SqliteAssistantOverlayRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<AssistantOverlayRow>> get(std::string definition_id) const override;
  DbAwaitable<std::vector<AssistantOverlayRow>> list() const override;
  DbAwaitable<AssistantOverlayRow> upsert(UpsertAssistantOverlayParams params) const override;
  DbAwaitable<void> upsert_all(std::vector<UpsertAssistantOverlayParams> params) const override;
  DbAwaitable<bool> remove(std::string definition_id) const override;

 private:
  Database db_;
};

class SqliteAssistantPreferenceRepository final : public IAssistantPreferenceRepository {
 public:
  explicit SqliteAssistantPreferenceRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<AssistantPreferenceRow>> get(std::string definition_id) const override;
  DbAwaitable<AssistantPreferenceRow> upsert(UpsertAssistantPreferenceParams params) const override;
  DbAwaitable<bool> remove(std::string definition_id) const override;

 private:
  Database db_;
};

class SqliteAssistantRepository final : public IAssistantRepository {
 public:
  explicit SqliteAssistantRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::vector<AssistantRow>> list() const override;
  DbAwaitable<std::vector<std::string>> list_ids() const override;
  DbAwaitable<std::optional<AssistantRow>> get(std::string id) const override;
  DbAwaitable<AssistantRow> create(CreateAssistantParams params) const override;
  DbAwaitable<std::optional<AssistantRow>> update(std::string id,
                                                  UpdateAssistantParams changes) const override;
  DbAwaitable<bool> remove(std::string id) const override;
  DbAwaitable<AssistantRow> upsert(CreateAssistantParams params) const override;

 private:
  Database db_;
};

class SqliteAssistantOverrideRepository final : public IAssistantOverrideRepository {
 public:
  explicit SqliteAssistantOverrideRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<AssistantOverrideRow>> get(std::string assistant_id) const override;
  DbAwaitable<std::vector<AssistantOverrideRow>> get_all() const override;
  DbAwaitable<AssistantOverrideRow> upsert(UpsertAssistantOverrideParams params) const override;
  DbAwaitable<bool> remove(std::string assistant_id) const override;
  DbAwaitable<std::uint64_t> delete_orphans(std::vector<std::string> keep) const override;

 private:
  Database db_;
};

// Rewrites the legacy rows of one assistant from its definition and its
// overlay, if it has one, without reading either legacy table:
// - a definition of source "user" gets its `assistants` row (inserted, or
//   every column replaced but `created_at`), any other source has it deleted;
// - every definition gets its `assistant_overrides` row with all five data
//   columns replaced (without an overlay: enabled, sort order 0, no agent type,
//   no last use, the definition's `updated_at`).
// Two statements without a transaction; it stops at the first failure (Query).
// Callers report it as "rebuild legacy mirror: {}".
DbAwaitable<void> rebuild_legacy_assistant_mirror(Database db, AssistantDefinitionRow definition,
                                                  std::optional<AssistantOverlayRow> overlay);

// One definition of a whole-mirror rebuild and its overlay, if any.
struct LegacyMirrorEntry {
  AssistantDefinitionRow definition;
  std::optional<AssistantOverlayRow> overlay;
};
// The mirror of every entry as above, in one transaction, writing only the
// legacy rows that differ from what they would become (a row already in
// line is not rewritten, so a rebuild over unchanged tables commits
// nothing). The rows written; the first failure rolls all of it back (Query).
// The start-up pass's rebuild, made again from the same tables by the next
// start when a crash loses it: its commit waits for no sync of the log
// (TransactionMode::Redoable).
DbAwaitable<std::int64_t> rebuild_legacy_assistant_mirrors(Database db,
                                                           std::vector<LegacyMirrorEntry> entries);

// Every row the assistant start-up pass looks at, read in one read
// transaction: the live definitions of every source and the soft-deleted
// built-in ones, by `created_at`, then `definition_id`; every overlay; the
// definition ids that have a preference row; every legacy `assistants` row,
// the most recently updated first; every legacy override.
struct StoredAssistantTables {
  std::vector<AssistantDefinitionRow> definitions;
  std::vector<AssistantOverlayRow> overlays;
  std::vector<std::string> preference_ids;
  std::vector<AssistantRow> legacy_assistants;
  std::vector<AssistantOverrideRow> legacy_overrides;
};
DbAwaitable<StoredAssistantTables> read_stored_assistant_tables(Database db);

// The rows of one assistant key as they are stored: its legacy `assistants`
// row and override, its live definition, and that definition's overlay and
// preference. Its JSON form (common::record) holds each row's own.
struct StoredAssistantRows {
  std::optional<AssistantRow> legacy;
  std::optional<AssistantOverrideRow> override_row;
  std::optional<AssistantDefinitionRow> definition;
  std::optional<AssistantOverlayRow> overlay;
  std::optional<AssistantPreferenceRow> preference;
};
MIRBEX_RECORD_DECL(StoredAssistantRows);
// Reads them in one read transaction.
DbAwaitable<StoredAssistantRows> read_assistant_rows(Database db, std::string key);
// Makes `rows` (as read_assistant_rows read them) the rows of `key` again, in
// one transaction: every other live definition of the key is soft-deleted,
// its overlay and preference removed; the key's legacy row and override and
// the overlay and preference of `rows.definition` become those of `rows`
// (none where it has none); `rows.definition` is written back under its id,
// live again. Every row is written as given, its timestamps included. The
// first failure rolls all of it back (Query).
DbAwaitable<void> restore_assistant_rows(Database db, std::string key, StoredAssistantRows rows);

// Whether rebuild_legacy_assistant_mirrors would write nothing for `entries`
// over the legacy rows of `stored` (read since the last write).
bool legacy_mirrors_in_line(const std::vector<LegacyMirrorEntry>& entries,
                            const StoredAssistantTables& stored);

// A stored JSON list text that is never blank: the text unchanged (untrimmed)
// when it is present and holds something besides Unicode white space, else
// "[]". It does not check that the text is JSON.
std::string normalize_json_array(std::optional<std::string_view> value);

}  // namespace mirbex::db
