// The legacy assistant tables (`assistants`, `assistant_overrides`) and their
// mirror of the definitions.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "repository/outcome.hpp"
#include "repository/partial_update.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {
namespace {

using repository::any_count;
using repository::changed_any;
using repository::changed_count;
using repository::conflict_on_unique_or_key;
using repository::excluded_assignments;
using repository::insert_row;
using repository::replace_on_conflict;
using repository::upsert_and_read_back;

constexpr std::string_view kAssistantById = "SELECT * FROM assistants WHERE id = ?";
constexpr std::string_view kOverrideById = "SELECT * FROM assistant_overrides WHERE assistant_id = ?";

// The `assistants` upsert: every column but `id` and `created_at` replaced.
const std::string& assistant_conflict() {
  // Built once, on the first call, and then handed out by reference. The string lives as long as
  // the program, so callers may pass it on as a view without copying it.
  static const std::string clause = replace_on_conflict<AssistantRow>("id");
  return clause;
}

// Empties the given parameters by moving out of them, so the caller must not read them afterwards.
// Both times start as `now`; when the row goes through the upsert and meets a stored one, the
// clause leaves the stored `created_at` alone and only `updated_at` takes effect.
AssistantRow assistant_row(CreateAssistantParams&& p, std::int64_t now) {
  return AssistantRow{
      .id = std::move(p.id),
      .name = std::move(p.name),
      .description = std::move(p.description),
      .avatar = std::move(p.avatar),
      .preset_agent_type = std::move(p.preset_agent_type),
      .enabled_skills = std::move(p.enabled_skills),
      .custom_skill_names = std::move(p.custom_skill_names),
      .disabled_builtin_skills = std::move(p.disabled_builtin_skills),
      .prompts = std::move(p.prompts),
      .models = std::move(p.models),
      .name_i18n = std::move(p.name_i18n),
      .description_i18n = std::move(p.description_i18n),
      .prompts_i18n = std::move(p.prompts_i18n),
      .created_at = now,
      .updated_at = now,
  };
}

// The result has two layers: the outer one is a failed query, the inner one is empty when no row
// has this id. Callers have to test both before they touch the row.
std::expected<std::optional<AssistantRow>, DbError> assistant_by_id(Connection& c, std::string_view id) {
  return c.fetch_optional(kAssistantById, &AssistantRow::from_row, id);
}

// A nullable column after a change: kept when the change is absent.
void apply_change(std::optional<std::string>& column, const common::record::TriState<std::string>& change) {
  // Three cases meet here: a missing change keeps the column, a null empties it, and a value
  // replaces it. Testing `is_missing` first is what keeps "not mentioned" apart from "set to
  // null".
  if (!change.is_missing()) column = change.get();
}

// The legacy `models` list of a definition: its fixed model as a one-string
// JSON array, else "[]".
std::string legacy_models(const AssistantDefinitionRow& d) {
  // Both conditions are needed: a value left over under another mode is ignored, and the fixed
  // mode without a value has nothing to list. With mode "fixed" and value m1 the result is ["m1"];
  // with any other mode and the same value it is [].
  if (d.default_model_mode != "fixed" || !d.default_model_value) return "[]";
  std::string out = "[";
  // The writer adds the quotes and escapes, so a model name that contains a quote still gives a
  // valid JSON string. Plain concatenation would break the array.
  common::json::write_string(out, *d.default_model_value);
  out += ']';
  return out;
}

// Takes both times from the definition instead of the clock. The same definition therefore gives
// the same row each time, which is what lets `mirror_writes` find out by plain comparison whether
// anything has to be written.
AssistantRow mirrored_assistant(const AssistantDefinitionRow& d) {
  return AssistantRow{
      .id = d.assistant_key,
      .name = d.name,
      .description = d.description,
      .avatar = d.avatar_value,
      .preset_agent_type = d.agent_backend,
      .enabled_skills = normalize_json_array(d.default_skill_ids),
      .custom_skill_names = normalize_json_array(d.custom_skill_names),
      .disabled_builtin_skills = normalize_json_array(d.default_disabled_builtin_skill_ids),
      .prompts = normalize_json_array(d.recommended_prompts),
      .models = legacy_models(d),
      .name_i18n = d.name_i18n,
      .description_i18n = d.description_i18n,
      .prompts_i18n = d.recommended_prompts_i18n,
      .created_at = d.created_at,
      .updated_at = d.updated_at,
  };
}

// Built whether or not the user ever changed anything about the assistant, so each mirrored key
// gets an override row. The initialisers are positional: a field added to or moved in
// `AssistantOverrideRow` has to be matched in both returns.
AssistantOverrideRow mirrored_override(const AssistantDefinitionRow& d,
                                       const std::optional<AssistantOverlayRow>& overlay) {
  // Without an overlay the defaults stand: enabled, sort order 0, never used, no backend of its
  // own. The time comes from the definition, so that repeated rebuilds give an equal row.
  if (!overlay)
    return AssistantOverrideRow{d.assistant_key, true, 0, std::nullopt, std::nullopt, d.updated_at};
  return AssistantOverrideRow{d.assistant_key,
                              overlay->enabled,
                              overlay->sort_order,
                              overlay->last_used_at,
                              overlay->agent_backend_override,
                              overlay->updated_at};
}

}  // namespace

// Looks only for null or blank text and does not parse. A value of two spaces becomes [], while
// ["a"] comes back unchanged, as would text that is no JSON at all.
std::string normalize_json_array(std::optional<std::string_view> value) {
  if (value && !common::is_blank(*value)) return std::string(*value);
  return "[]";
}

// Writes the mirror of one definition without comparing it to what is stored;
// `rebuild_legacy_assistant_mirrors` is the variant that reads first and skips equal rows. The
// parameters are taken by value because the lambda refers to them while the coroutine is
// suspended.
DbAwaitable<void> rebuild_legacy_assistant_mirror(Database db, AssistantDefinitionRow definition,
                                                  std::optional<AssistantOverlayRow> overlay) {
  static const std::string override_conflict = replace_on_conflict<AssistantOverrideRow>("assistant_id");
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    // Only definitions with source "user" have a row in `assistants`. For any other source the row
    // under that key is removed, and it is no error when there was none to remove.
    auto legacy = definition.source == "user"
                      ? insert_row(c, "assistants", mirrored_assistant(definition), assistant_conflict())
                      : c.execute("DELETE FROM assistants WHERE id = ?", definition.assistant_key);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    // The override row is written for every source, so a definition that has no `assistants` row
    // still keeps its enabled state and order here. The count of changed rows is dropped, since
    // only success matters to the caller.
    return any_count(
        insert_row(c, "assistant_overrides", mirrored_override(definition, overlay), override_conflict));
  };
  co_return co_await db.run(work);
}

namespace {

// What the mirror of one entry writes over the legacy rows stored for its key.
struct MirrorWrites {
  // At most one of `assistant` and `remove_assistant` is set, because `mirror_writes` picks
  // between them by the source of the definition.
  std::optional<AssistantRow> assistant;  // upserted
  bool remove_assistant = false;
  std::optional<AssistantOverrideRow> override_row;  // upserted

  bool any() const { return assistant || remove_assistant || override_row; }
};

// Decides without touching the database. The rebuild and `legacy_mirrors_in_line` both go through
// it, so the check and the write cannot come to different answers about the same rows; keep any
// new rule for the mirror in here.
MirrorWrites mirror_writes(const LegacyMirrorEntry& entry, const std::optional<AssistantRow>& stored,
                           const std::optional<AssistantOverrideRow>& held) {
  const auto& [definition, overlay] = entry;
  MirrorWrites writes;
  if (definition.source == "user") {
    AssistantRow wanted = mirrored_assistant(definition);
    // The upsert keeps the stored row's `created_at`.
    if (stored) wanted.created_at = stored->created_at;
    // The comparison covers the whole row, which is why `created_at` had to be taken over first.
    // With 100 stored and 250 in the definition, the upsert would leave 100 in place, and the rows
    // would differ again on each later run.
    if (!stored || *stored != wanted) writes.assistant = std::move(wanted);
  } else {
    // A deletion is asked for only when there is a row to delete. Otherwise `any` would report
    // work for every definition that is not the user's, and the mirrors would never count as being
    // in line.
    writes.remove_assistant = stored.has_value();
  }
  AssistantOverrideRow wanted = mirrored_override(definition, overlay);
  if (!held || *held != wanted) writes.override_row = std::move(wanted);
  return writes;
}

// The map holds pointers to the elements of `rows` and views of their text, so the vector must
// outlive it and must not change meanwhile. When a key occurs twice, the first row wins, as
// `emplace` does not overwrite.
template <class R, class Key>
std::map<std::string_view, const R*> rows_by(const std::vector<R>& rows, Key key) {
  std::map<std::string_view, const R*> out;
  for (const auto& row : rows) out.emplace(key(row), &row);
  return out;
}

// Copies the row out, so that `mirror_writes` gets the same optional shape from a map as it gets
// from a query in the rebuild.
template <class R>
std::optional<R> found_in(const std::map<std::string_view, const R*>& rows, std::string_view key) {
  const auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  return *it->second;
}

}  // namespace

// Brings the mirrors of many definitions in line inside one transaction and returns the number of
// rows changed. Rows that already match cost two reads and no write, so a run over unchanged data
// returns 0.
DbAwaitable<std::int64_t> rebuild_legacy_assistant_mirrors(Database db,
                                                           std::vector<LegacyMirrorEntry> entries) {
  static const std::string override_conflict = replace_on_conflict<AssistantOverrideRow>("assistant_id");
  auto work = [&](Connection& c) -> std::expected<std::int64_t, DbError> {
    // Declared inside the work, not outside it, so that the count starts from zero whenever the
    // work is run, including a second time.
    std::int64_t written = 0;
    // Adds a successful count to the total before `any_count` drops it. A failed result adds
    // nothing and passes through with its error, which the call sites below test.
    const auto count = [&written](std::expected<std::int64_t, DbError> changed) {
      if (changed) written += *changed;
      return any_count(std::move(changed));
    };
    for (const auto& entry : entries) {
      const std::string& key = entry.definition.assistant_key;
      // Each entry is compared with the rows as they are at that moment in the transaction. If a
      // key occurs twice in `entries`, the second entry is measured against what the first has
      // just written.
      auto stored = assistant_by_id(c, key);
      if (!stored) return std::unexpected(std::move(stored.error()));
      auto held = c.fetch_optional(kOverrideById, &AssistantOverrideRow::from_row, key);
      if (!held) return std::unexpected(std::move(held.error()));
      const auto writes = mirror_writes(entry, *stored, *held);
      if (writes.assistant) {
        if (auto done = count(insert_row(c, "assistants", *writes.assistant, assistant_conflict())); !done)
          return std::unexpected(std::move(done.error()));
      } else if (writes.remove_assistant) {
        if (auto done = count(c.execute("DELETE FROM assistants WHERE id = ?", key)); !done)
          return std::unexpected(std::move(done.error()));
      }
      // Nothing but the override write follows in the loop body, so `continue` goes straight to
      // the next entry. An `assistants` write made just above has already been counted.
      if (!writes.override_row) continue;
      if (auto done = count(insert_row(c, "assistant_overrides", *writes.override_row, override_conflict));
          !done)
        return std::unexpected(std::move(done.error()));
    }
    return written;
  };
  co_return co_await db.transaction(work, TransactionMode::Redoable);
}

// Loads everything that `legacy_mirrors_in_line` and similar checks need in one go, so that they
// can work in memory afterwards. The first read that fails ends the work, and no partly filled
// result is returned.
DbAwaitable<StoredAssistantTables> read_stored_assistant_tables(Database db) {
  auto work = [](Connection& c) -> std::expected<StoredAssistantTables, DbError> {
    StoredAssistantTables out;
    // Builtin definitions are read even when they are marked deleted, while all others must be
    // live. A caller that wants live rows only therefore has to look at `deleted_at` itself.
    auto definitions = c.fetch_all(
        "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL OR source = 'builtin' ORDER BY "
        "created_at, definition_id",
        &AssistantDefinitionRow::from_row);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    out.definitions = std::move(*definitions);
    auto overlays = c.fetch_all("SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at",
                                &AssistantOverlayRow::from_row);
    if (!overlays) return std::unexpected(std::move(overlays.error()));
    out.overlays = std::move(*overlays);
    // Only the ids are fetched, which is enough to tell which definitions have a preference row;
    // the contents are left in the database.
    auto preferences = c.fetch_all("SELECT definition_id FROM assistant_preferences",
                                   [](const Row& row) { return row.get<std::string>("definition_id"); });
    if (!preferences) return std::unexpected(std::move(preferences.error()));
    out.preference_ids = std::move(*preferences);
    auto legacy = c.fetch_all("SELECT * FROM assistants ORDER BY updated_at DESC", &AssistantRow::from_row);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    out.legacy_assistants = std::move(*legacy);
    auto overrides = c.fetch_all("SELECT * FROM assistant_overrides", &AssistantOverrideRow::from_row);
    if (!overrides) return std::unexpected(std::move(overrides.error()));
    out.legacy_overrides = std::move(*overrides);
    return out;
  };
  // A read transaction: the five reads see one state of the file.
  co_return co_await db.transaction(work, TransactionMode::Deferred);
}

MIRBEX_RECORD(StoredAssistantRows, MIRBEX_FIELD(legacy), MIRBEX_FIELD(override_row), MIRBEX_FIELD(definition),
              MIRBEX_FIELD(overlay), MIRBEX_FIELD(preference));

namespace {

constexpr std::string_view kLiveDefinitionOfKey =
    "SELECT * FROM assistant_definitions WHERE assistant_key = ? AND deleted_at IS NULL";

// Inserts `row` into `table` when there is one.
template <class RowT>
std::expected<void, DbError> insert_if_any(Connection& c, std::string_view table,
                                           const std::optional<RowT>& row, std::string_view tail = {}) {
  // An empty optional is a success that writes nothing. With the default empty `tail` this is a
  // plain insert, so a stored row with the same key makes it fail; callers have to clear that row
  // first or pass a conflict clause.
  if (!row) return {};
  return any_count(insert_row(c, table, *row, tail));
}

}  // namespace

// Takes the snapshot of one key that `restore_assistant_rows` can later put back. Absent rows are
// recorded as empty optionals, and the restore treats those as rows that must not exist.
DbAwaitable<StoredAssistantRows> read_assistant_rows(Database db, std::string key) {
  auto work = [&key](Connection& c) -> std::expected<StoredAssistantRows, DbError> {
    StoredAssistantRows out;
    auto legacy = assistant_by_id(c, key);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    out.legacy = std::move(*legacy);
    auto held = c.fetch_optional(kOverrideById, &AssistantOverrideRow::from_row, key);
    if (!held) return std::unexpected(std::move(held.error()));
    out.override_row = std::move(*held);
    auto definition = c.fetch_optional(kLiveDefinitionOfKey, &AssistantDefinitionRow::from_row, key);
    if (!definition) return std::unexpected(std::move(definition.error()));
    out.definition = std::move(*definition);
    // Overlay and preference are stored under the definition's id, not under the key. Without a
    // live definition there is no id to look them up by, so both stay empty and the read ends
    // here.
    if (!out.definition) return out;
    // A reference into `out`, valid because `out.definition` is not assigned again before the last
    // use of `id`.
    const std::string& id = out.definition->definition_id;
    auto overlay = c.fetch_optional("SELECT * FROM assistant_overlays WHERE definition_id = ?",
                                    &AssistantOverlayRow::from_row, id);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    out.overlay = std::move(*overlay);
    auto preference = c.fetch_optional("SELECT * FROM assistant_preferences WHERE definition_id = ?",
                                       &AssistantPreferenceRow::from_row, id);
    if (!preference) return std::unexpected(std::move(preference.error()));
    out.preference = std::move(*preference);
    return out;
  };
  co_return co_await db.transaction(work, TransactionMode::Deferred);
}

// Puts the state of one key back to a snapshot: what the snapshot lacks is removed, what it has is
// written. If the key now has live definition d2 and the snapshot holds d1, d2 is marked deleted,
// the overlays and preferences of both go, and d1 is written back with its own.
DbAwaitable<void> restore_assistant_rows(Database db, std::string key, StoredAssistantRows rows) {
  // Every column written as given, `created_at` too; an update in place,
  // never a delete, so that nothing that refers to the definition goes.
  static const std::string definition_conflict =
      fmt::format("ON CONFLICT(definition_id) DO UPDATE SET {}",
                  excluded_assignments(AssistantDefinitionRow::columns(), {"definition_id"}));
  // Used only to mark other definitions as deleted. The restored rows keep the times they were
  // saved with.
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    // There may be live definitions that are not the saved one, for example one created under the
    // same key after the snapshot, so all of them are collected first.
    auto live = c.fetch_all(
        "SELECT definition_id FROM assistant_definitions WHERE assistant_key = ? AND "
        "deleted_at IS NULL",
        [](const Row& row) { return row.get<std::string>("definition_id"); }, key);
    if (!live) return std::unexpected(std::move(live.error()));
    std::vector<std::string> cleared = std::move(*live);
    for (const auto& id : cleared) {
      // The saved definition is written in place further down, so it must not be marked deleted.
      // It stays in `cleared`, because its present overlay and preference still have to go.
      if (rows.definition && id == rows.definition->definition_id) continue;
      if (auto done = c.execute("UPDATE assistant_definitions SET deleted_at = ?, updated_at = ? WHERE "
                                "definition_id = ?",
                                now, now, id);
          !done)
        return std::unexpected(std::move(done.error()));
    }
    // Needed when the saved definition is not live at present and so was not found by the query.
    // If it was found, its id is now listed twice, and the second round of deletes simply matches
    // nothing. Appending has to wait until the loop above has finished iterating the vector.
    if (rows.definition) cleared.push_back(rows.definition->definition_id);
    for (const auto& id : cleared) {
      // Both tables are emptied for these ids before anything is put back, because the inserts at
      // the end carry no conflict clause and would fail on a row that is still there.
      for (const std::string_view sql : {"DELETE FROM assistant_overlays WHERE definition_id = ?",
                                         "DELETE FROM assistant_preferences WHERE definition_id = ?"}) {
        if (auto done = c.execute(sql, id); !done) return std::unexpected(std::move(done.error()));
      }
    }
    // The legacy tables are addressed by the assistant key, not by the definition id. Their rows
    // go even when the snapshot has none to put in their place.
    for (const std::string_view sql :
         {"DELETE FROM assistants WHERE id = ?", "DELETE FROM assistant_overrides WHERE assistant_id = ?"}) {
      if (auto done = c.execute(sql, key); !done) return std::unexpected(std::move(done.error()));
    }
    if (auto done = insert_if_any(c, "assistants", rows.legacy); !done) return done;
    if (auto done = insert_if_any(c, "assistant_overrides", rows.override_row); !done) return done;
    // Comes after the other live definitions of the key were marked deleted, and before the
    // overlay and preference that carry its id. On a conflict `deleted_at` is replaced by the
    // saved value too, so a definition that was live in the snapshot becomes live again.
    if (auto done = insert_if_any(c, "assistant_definitions", rows.definition, definition_conflict); !done)
      return done;
    if (auto done = insert_if_any(c, "assistant_overlays", rows.overlay); !done) return done;
    return insert_if_any(c, "assistant_preferences", rows.preference);
  };
  co_return co_await db.transaction(work);
}

// Tells from tables already in memory whether a rebuild would have nothing to write. An empty list
// of entries gives true, and stored legacy rows that no entry names are not looked at.
bool legacy_mirrors_in_line(const std::vector<LegacyMirrorEntry>& entries,
                            const StoredAssistantTables& stored) {
  // The return type written on the lambda matters: without it the lambda would return a copy of
  // the string, and the map would keep a view of a temporary that is gone. The same holds for the
  // overrides below.
  const auto assistants =
      rows_by(stored.legacy_assistants, [](const AssistantRow& r) -> std::string_view { return r.id; });
  const auto overrides =
      rows_by(stored.legacy_overrides,
              [](const AssistantOverrideRow& r) -> std::string_view { return r.assistant_id; });
  return std::none_of(entries.begin(), entries.end(), [&](const LegacyMirrorEntry& entry) {
    const std::string& key = entry.definition.assistant_key;
    return mirror_writes(entry, found_in(assistants, key), found_in(overrides, key)).any();
  });
}

// ---- assistants ----

DbAwaitable<std::vector<AssistantRow>> SqliteAssistantRepository::list() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM assistants ORDER BY updated_at DESC", &AssistantRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<std::string>> SqliteAssistantRepository::list_ids() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT id FROM assistants",
                       [](const Row& row) { return row.get<std::string>("id"); });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantRow>> SqliteAssistantRepository::get(std::string id) const {
  auto work = [&](Connection& c) { return assistant_by_id(c, id); };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantRow> SqliteAssistantRepository::create(CreateAssistantParams params) const {
  // Made before the work starts, so the timestamp is that of the call, not of the moment the
  // connection gets to it.
  const AssistantRow row = assistant_row(std::move(params), common::now_ms());
  auto work = [&row](Connection& c) -> std::expected<AssistantRow, DbError> {
    // A plain insert without a conflict clause, unlike `upsert`: an id that is already taken has
    // to come back as an error, which is then given a readable text.
    auto inserted = insert_row(c, "assistants", row);
    if (!inserted) {
      return std::unexpected(conflict_on_unique_or_key(std::move(inserted.error()), [&row] {
        return fmt::format("Assistant with id '{}' already exists", row.id);
      }));
    }
    // The row in hand is what was just inserted, so there is no need to read it back as `upsert`
    // does.
    return row;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantRow>> SqliteAssistantRepository::update(
    std::string id, UpdateAssistantParams changes) const {
  const std::int64_t now = common::now_ms();
  // A read and a write, without a transaction.
  auto work = [&](Connection& c) -> std::expected<std::optional<AssistantRow>, DbError> {
    auto stored = assistant_by_id(c, id);
    // A failed read and an unknown id both leave here unchanged. The caller sees an unknown id as
    // an empty result, not as an error.
    if (!stored || !*stored) return stored;
    AssistantRow row = std::move(**stored);
    // Name and agent type can be replaced but not emptied, so a plain optional is enough for them.
    // The nullable columns below need the third state that `apply_change` handles.
    if (changes.name) row.name = *changes.name;
    if (changes.preset_agent_type) row.preset_agent_type = *changes.preset_agent_type;
    apply_change(row.description, changes.description);
    apply_change(row.avatar, changes.avatar);
    apply_change(row.enabled_skills, changes.enabled_skills);
    apply_change(row.custom_skill_names, changes.custom_skill_names);
    apply_change(row.disabled_builtin_skills, changes.disabled_builtin_skills);
    apply_change(row.prompts, changes.prompts);
    apply_change(row.models, changes.models);
    apply_change(row.name_i18n, changes.name_i18n);
    apply_change(row.description_i18n, changes.description_i18n);
    apply_change(row.prompts_i18n, changes.prompts_i18n);
    // Set even when no other change was given, so a call with empty changes still moves the row to
    // the front of `list`.
    row.updated_at = now;
    // Writes every column except `id` and `created_at`, changed or not, from the merged row. The
    // values are bound by position: a new column has to be added at the same place in the text and
    // in the argument list.
    auto written = c.execute(
        "UPDATE assistants SET name = ?, description = ?, avatar = ?, preset_agent_type = ?, enabled_skills "
        "= ?, "
        "custom_skill_names = ?, disabled_builtin_skills = ?, prompts = ?, models = ?, name_i18n = ?, "
        "description_i18n = ?, prompts_i18n = ?, updated_at = ? WHERE id = ?",
        row.name, row.description, row.avatar, row.preset_agent_type, row.enabled_skills,
        row.custom_skill_names, row.disabled_builtin_skills, row.prompts, row.models, row.name_i18n,
        row.description_i18n, row.prompts_i18n, row.updated_at, id);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::optional<AssistantRow>(std::move(row));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteAssistantRepository::remove(std::string id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM assistants WHERE id = ?", id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantRow> SqliteAssistantRepository::upsert(CreateAssistantParams params) const {
  const AssistantRow row = assistant_row(std::move(params), common::now_ms());
  auto work = [&row](Connection& c) {
    // The stored row can differ from the one sent. If it was created at 100 and this call comes at
    // 500, `row` says 500 for both times while the table holds 100 and 500, so the result has to
    // come from the table.
    auto read_back = [&row](Connection& conn) { return assistant_by_id(conn, row.id); };
    return upsert_and_read_back(c, "assistants", row, assistant_conflict(), read_back, [&row] {
      return fmt::format("upsert did not produce row for id '{}'", row.id);
    });
  };
  co_return co_await db_.run(work);
}

// ---- overrides ----

DbAwaitable<std::optional<AssistantOverrideRow>> SqliteAssistantOverrideRepository::get(
    std::string assistant_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(kOverrideById, &AssistantOverrideRow::from_row, assistant_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<AssistantOverrideRow>> SqliteAssistantOverrideRepository::get_all() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM assistant_overrides", &AssistantOverrideRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantOverrideRow> SqliteAssistantOverrideRepository::upsert(
    UpsertAssistantOverrideParams params) const {
  const std::int64_t now = common::now_ms();
  // A missing type and a type set to null both reach SQL as null. This flag is bound separately so
  // that the statement can tell them apart.
  const bool type_given = !params.preset_agent_type.is_missing();
  const std::optional<std::string> type = params.preset_agent_type.get();
  // Two statements, without a transaction.
  auto work = [&](Connection& c) -> std::expected<AssistantOverrideRow, DbError> {
    // On a first insert the type is stored as given, null when missing. On a conflict the CASE
    // writes it only if it was given, and COALESCE keeps the stored `last_used_at` when none is
    // passed, so this call cannot clear that time. `type` is bound twice, once for each path, and
    // the order of the arguments has to follow the placeholders.
    auto written = c.execute(
        "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, "
        "preset_agent_type, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(assistant_id) DO UPDATE SET enabled = "
        "excluded.enabled, "
        "sort_order = excluded.sort_order, "
        "last_used_at = COALESCE(excluded.last_used_at, assistant_overrides.last_used_at), "
        "preset_agent_type = CASE WHEN ? THEN ? ELSE assistant_overrides.preset_agent_type END, "
        "updated_at = excluded.updated_at",
        params.assistant_id, params.enabled, params.sort_order, params.last_used_at, type, now, type_given,
        type);
    if (!written) return std::unexpected(std::move(written.error()));
    // The merged values of `last_used_at` and `preset_agent_type` are known only to the table, so
    // the result is read back instead of being built from the parameters.
    auto stored = c.fetch_optional(kOverrideById, &AssistantOverrideRow::from_row, params.assistant_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored)
      return std::unexpected(
          DbError::init(fmt::format("upsert did not produce override row for id '{}'", params.assistant_id)));
    return std::move(**stored);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteAssistantOverrideRepository::remove(std::string assistant_id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM assistant_overrides WHERE assistant_id = ?", assistant_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteAssistantOverrideRepository::delete_orphans(
    std::vector<std::string> keep) const {
  auto work = [&](Connection& c) -> std::expected<std::uint64_t, DbError> {
    // An empty list means that no assistant is left, so every override is an orphan and the whole
    // table is cleared. Callers must not pass an empty list to mean "nothing to do".
    if (keep.empty()) return changed_count(c.execute("DELETE FROM assistant_overrides"));
    return changed_count(
        repository::execute_in_list(c, "DELETE FROM assistant_overrides WHERE assistant_id NOT IN ", keep));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
