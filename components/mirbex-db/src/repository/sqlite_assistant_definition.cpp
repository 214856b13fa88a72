// Assistant definitions, overlays and preferences.

#include <fmt/format.h>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "repository/outcome.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {
namespace {

using repository::any_count;
using repository::changed_any;
using repository::insert_row;
using repository::replace_on_conflict;
using repository::upsert_and_read_back;

// Writes every row of `rows` with `conflict`, in one transaction: the
// start-up pass's redoable write (see upsert_all in repository/assistant.hpp).
template <class RowT>
DbAwaitable<void> insert_all(const Database& db, std::string_view table, const std::vector<RowT>& rows,
                             const std::string& conflict) {
  // The lambda only reads the rows and the conflict clause, so running it again writes the same
  // values, timestamps included. Anything added here that changes captured state would break that,
  // and the transaction below is opened as Redoable. The captures are references, which stay valid
  // because this coroutine is suspended in the co_await until the transaction finishes.
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    for (const auto& row : rows) {
      // The first row that fails ends the loop, and its error becomes the result of the whole
      // batch; with three rows and a failure on the second, the third is never tried.
      if (auto written = any_count(insert_row(c, table, row, conflict)); !written) return written;
    }
    return {};
  };
  co_return co_await db.transaction(work, TransactionMode::Redoable);
}

// Shared by get_by_definition_id and the read-back in upsert, so a row that upsert returns is one
// that a lookup by id would also find. A soft-deleted row does not match.
constexpr std::string_view kLiveByDefinitionId =
    "SELECT * FROM assistant_definitions WHERE definition_id = ? AND deleted_at IS NULL";

// Consumes the params: members are moved out, so callers must take what they need, such as the
// definition id, from the returned row. Both timestamps start as `now`, which is right for a new
// row; when the id already exists, the conflict clause governs what happens to the stored columns.
// An empty deleted_at marks the row as live.
AssistantDefinitionRow definition_row(UpsertAssistantDefinitionParams&& p, std::int64_t now) {
  // Designated initializers must follow the declaration order of AssistantDefinitionRow, so
  // reordering its members means reordering this list too.
  return AssistantDefinitionRow{
      .definition_id = std::move(p.definition_id),
      .assistant_key = std::move(p.assistant_key),
      .source = std::move(p.source),
      .owner_type = std::move(p.owner_type),
      .source_ref = std::move(p.source_ref),
      .source_version = std::move(p.source_version),
      .source_hash = std::move(p.source_hash),
      .name = std::move(p.name),
      .name_i18n = std::move(p.name_i18n),
      .description = std::move(p.description),
      .description_i18n = std::move(p.description_i18n),
      .avatar_type = std::move(p.avatar_type),
      .avatar_value = std::move(p.avatar_value),
      .agent_backend = std::move(p.agent_backend),
      .rule_resource_type = std::move(p.rule_resource_type),
      .rule_resource_ref = std::move(p.rule_resource_ref),
      .rule_inline_content = std::move(p.rule_inline_content),
      .recommended_prompts = std::move(p.recommended_prompts),
      .recommended_prompts_i18n = std::move(p.recommended_prompts_i18n),
      .default_model_mode = std::move(p.default_model_mode),
      .default_model_value = std::move(p.default_model_value),
      .default_permission_mode = std::move(p.default_permission_mode),
      .default_permission_value = std::move(p.default_permission_value),
      .default_skills_mode = std::move(p.default_skills_mode),
      .default_skill_ids = std::move(p.default_skill_ids),
      .custom_skill_names = std::move(p.custom_skill_names),
      .default_disabled_builtin_skill_ids = std::move(p.default_disabled_builtin_skill_ids),
      .default_mcps_mode = std::move(p.default_mcps_mode),
      .default_mcp_ids = std::move(p.default_mcp_ids),
      .created_at = now,
      .updated_at = now,
      .deleted_at = std::nullopt,
  };
}

}  // namespace

// ---- definitions ----

DbAwaitable<std::vector<AssistantDefinitionRow>> SqliteAssistantDefinitionRepository::list() const {
  auto work = [](Connection& c) {
    // The most recently updated definition comes first. Soft-deleted rows stay in the table but
    // are filtered out here.
    return c.fetch_all(
        "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL ORDER BY updated_at DESC",
        &AssistantDefinitionRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<std::string>> SqliteAssistantDefinitionRepository::list_keys() const {
  auto work = [](Connection& c) {
    // Reads a single column and maps it directly to a string, which avoids building full
    // definition rows when only the keys are needed.
    return c.fetch_all("SELECT assistant_key FROM assistant_definitions WHERE deleted_at IS NULL",
                       [](const Row& row) { return row.get<std::string>("assistant_key"); });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantDefinitionRow>> SqliteAssistantDefinitionRepository::get_by_key(
    std::string assistant_key) const {
  // Capturing the parameter by reference works because it is taken by value: the coroutine frame
  // owns the string and outlives the awaited query. Turning the parameter into a reference or a
  // view would tie the query to the caller's storage. The other lookups in this file rely on the
  // same arrangement.
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        "SELECT * FROM assistant_definitions WHERE assistant_key = ? AND deleted_at IS NULL",
        &AssistantDefinitionRow::from_row, assistant_key);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantDefinitionRow>> SqliteAssistantDefinitionRepository::get_by_definition_id(
    std::string definition_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(kLiveByDefinitionId, &AssistantDefinitionRow::from_row, definition_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantDefinitionRow>> SqliteAssistantDefinitionRepository::get_by_source_ref(
    std::string source, std::string source_ref) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ? AND deleted_at IS NULL",
        &AssistantDefinitionRow::from_row, source, source_ref);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantDefinitionRow> SqliteAssistantDefinitionRepository::upsert(
    UpsertAssistantDefinitionParams params) const {
  // Built once, on the first call, since the clause depends on the row type and the key column and
  // not on the data being written.
  static const std::string conflict = replace_on_conflict<AssistantDefinitionRow>("definition_id");
  // The row is complete before any database work starts, so its timestamps are from the moment of
  // the call, not from when the work gets a connection. From here on `params` is moved-from, and
  // the lambdas below use `row`.
  const AssistantDefinitionRow row = definition_row(std::move(params), common::now_ms());
  auto work = [&row](Connection& c) {
    // The result is read from the table instead of returning `row`, because after a conflict the
    // stored values need not equal the ones built here. The lookup uses the connection it is
    // handed and the id that was just written.
    auto read_back = [&row](Connection& conn) {
      return conn.fetch_optional(kLiveByDefinitionId, &AssistantDefinitionRow::from_row, row.definition_id);
    };
    // The message is passed as a callable, so the string is formatted only if it is asked for.
    return upsert_and_read_back(c, "assistant_definitions", row, conflict, read_back, [&row] {
      return fmt::format("upsert did not produce definition row for definition_id '{}'", row.definition_id);
    });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteAssistantDefinitionRepository::upsert_all(
    std::vector<UpsertAssistantDefinitionParams> params) const {
  static const std::string conflict = replace_on_conflict<AssistantDefinitionRow>("definition_id");
  // An empty batch succeeds without opening a transaction.
  if (params.empty()) co_return std::expected<void, DbError>();
  // One clock reading serves the whole batch, so all its rows carry the same timestamps.
  // list_by_source_with_deleted needs a second sort key for this reason.
  const std::int64_t now = common::now_ms();
  std::vector<AssistantDefinitionRow> rows;
  rows.reserve(params.size());
  // Rows keep the order of the params. If a definition id occurs twice in the batch, the later
  // entry meets the earlier one in the table and goes through the conflict clause.
  for (auto& p : params) rows.push_back(definition_row(std::move(p), now));
  co_return co_await insert_all(db_, "assistant_definitions", rows, conflict);
}

// Marks the row instead of removing it, so list_by_source_with_deleted still returns it while the
// live lookups stop seeing it. The deletion time is the caller's, whereas updated_at comes from
// the clock, so the two can differ.
DbAwaitable<bool> SqliteAssistantDefinitionRepository::soft_delete(std::string definition_id,
                                                                   std::int64_t deleted_at) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // The IS NULL condition keeps the first deletion time. Deleting with 500 sets the mark and
    // yields true; a second call with 900 matches no row, yields false and leaves 500 in place. An
    // unknown id also yields false.
    return changed_any(
        c.execute("UPDATE assistant_definitions SET deleted_at = ?, updated_at = ? WHERE definition_id = ? "
                  "AND deleted_at "
                  "IS NULL",
                  deleted_at, now, definition_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::list_by_source_with_deleted(std::string source) const {
  auto work = [&](Connection& c) {
    // Deliberately has no deleted_at filter. The id breaks ties between rows created in the same
    // batch: ids "b" and "a", both created at 1000, come back as "a", "b".
    return c.fetch_all(
        "SELECT * FROM assistant_definitions WHERE source = ? ORDER BY created_at, definition_id",
        &AssistantDefinitionRow::from_row, source);
  };
  co_return co_await db_.run(work);
}

// ---- overlays ----

DbAwaitable<std::optional<AssistantOverlayRow>> SqliteAssistantOverlayRepository::get(
    std::string definition_id) const {
  // Overlays have no soft-delete filter: a row either exists or the result is empty.
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_overlays WHERE definition_id = ?",
                            &AssistantOverlayRow::from_row, definition_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<AssistantOverlayRow>> SqliteAssistantOverlayRepository::list() const {
  auto work = [](Connection& c) {
    // Lowest sort_order first, then the least recently updated, the opposite direction to the
    // definitions list. As (sort_order, updated_at), the rows (2,100), (1,300), (1,200) come back
    // as (1,200), (1,300), (2,100).
    return c.fetch_all("SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at",
                       &AssistantOverlayRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantOverlayRow> SqliteAssistantOverlayRepository::upsert(
    UpsertAssistantOverlayParams params) const {
  static const std::string conflict = replace_on_conflict<AssistantOverlayRow>("definition_id");
  const std::int64_t now = common::now_ms();
  // The values are matched to members by position, so this list must change together with
  // AssistantOverlayRow. Swapping two members of the same type there would still compile and store
  // values in the wrong columns. upsert_all below repeats the same order.
  const AssistantOverlayRow row{std::move(params.definition_id),
                                params.enabled,
                                params.sort_order,
                                std::move(params.agent_backend_override),
                                params.last_used_at,
                                now,
                                now};
  auto work = [&row](Connection& c) {
    // Reads by `row.definition_id`, as the id in `params` has been moved away. No deleted_at
    // condition is needed for this table.
    auto read_back = [&row](Connection& conn) {
      return conn.fetch_optional("SELECT * FROM assistant_overlays WHERE definition_id = ?",
                                 &AssistantOverlayRow::from_row, row.definition_id);
    };
    return upsert_and_read_back(c, "assistant_overlays", row, conflict, read_back, [&row] {
      return fmt::format("upsert did not produce state row for definition_id '{}'", row.definition_id);
    });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteAssistantOverlayRepository::upsert_all(
    std::vector<UpsertAssistantOverlayParams> params) const {
  static const std::string conflict = replace_on_conflict<AssistantOverlayRow>("definition_id");
  // Nothing to write counts as success, and insert_all is not reached.
  if (params.empty()) co_return std::expected<void, DbError>();
  const std::int64_t now = common::now_ms();
  std::vector<AssistantOverlayRow> rows;
  rows.reserve(params.size());
  for (auto& p : params) {
    // Must list the same members in the same order as the single-row upsert above, or the two
    // paths would store different data for the same params.
    rows.push_back(AssistantOverlayRow{std::move(p.definition_id), p.enabled, p.sort_order,
                                       std::move(p.agent_backend_override), p.last_used_at, now, now});
  }
  co_return co_await insert_all(db_, "assistant_overlays", rows, conflict);
}

// Physically deletes the overlay and leaves the definition row untouched. The result tells whether
// a row was there, so a repeated call yields false.
DbAwaitable<bool> SqliteAssistantOverlayRepository::remove(std::string definition_id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM assistant_overlays WHERE definition_id = ?", definition_id));
  };
  co_return co_await db_.run(work);
}

// ---- preferences ----

DbAwaitable<std::optional<AssistantPreferenceRow>> SqliteAssistantPreferenceRepository::get(
    std::string definition_id) const {
  // A definition without stored preferences gives an empty optional, not an error.
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_preferences WHERE definition_id = ?",
                            &AssistantPreferenceRow::from_row, definition_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<AssistantPreferenceRow> SqliteAssistantPreferenceRepository::upsert(
    UpsertAssistantPreferenceParams params) const {
  static const std::string conflict = replace_on_conflict<AssistantPreferenceRow>("definition_id");
  const std::int64_t now = common::now_ms();
  // Positional like the overlay row: the five values after the id must stay in the member order of
  // AssistantPreferenceRow, and the two trailing timestamps start out equal.
  const AssistantPreferenceRow row{std::move(params.definition_id),
                                   std::move(params.last_model_id),
                                   std::move(params.last_permission_value),
                                   std::move(params.last_skill_ids),
                                   std::move(params.last_disabled_builtin_skill_ids),
                                   std::move(params.last_mcp_ids),
                                   now,
                                   now};
  auto work = [&row](Connection& c) {
    // Returns what the table holds after the write; if no row is found, the callable below
    // supplies the text naming the definition id.
    auto read_back = [&row](Connection& conn) {
      return conn.fetch_optional("SELECT * FROM assistant_preferences WHERE definition_id = ?",
                                 &AssistantPreferenceRow::from_row, row.definition_id);
    };
    return upsert_and_read_back(c, "assistant_preferences", row, conflict, read_back, [&row] {
      return fmt::format("upsert did not produce preference row for definition_id '{}'", row.definition_id);
    });
  };
  co_return co_await db_.run(work);
}

// Removes only the preference row. Soft-deleting a definition does not call this, so a caller that
// wants the preferences gone has to do both.
DbAwaitable<bool> SqliteAssistantPreferenceRepository::remove(std::string definition_id) const {
  auto work = [&](Connection& c) {
    return changed_any(c.execute("DELETE FROM assistant_preferences WHERE definition_id = ?", definition_id));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
