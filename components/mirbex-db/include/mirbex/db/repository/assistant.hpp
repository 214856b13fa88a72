#pragma once
// The storage of assistants.
//
// An assistant definition (`assistant_definitions`) carries three identities:
// the definition id (primary key, chosen by the caller, never changed), the
// assistant key (unique among live rows) and the origin (`source`,
// `source_ref`; unique among live rows with a reference). A row is live while
// `deleted_at` is absent; a definition is only ever soft-deleted, and
// upserting its id again revives it. Beside each definition hang at most one
// overlay (`assistant_overlays`: enabled, place in the list, backend override,
// last use) and one preference row (`assistant_preferences`: the last choices
// made with it).
//
// The legacy tables `assistants` and `assistant_overrides`, keyed by the
// assistant key, stay for older versions of the application that open the
// same database; rebuild_legacy_assistant_mirror (sqlite_assistant.hpp)
// rewrites them from a definition and its overlay.
//
// No identifier or text is made here; JSON texts are stored as given. Every
// failure of the database (constraints included) or of decoding a row is
// DbError::Query; an upsert whose read-back finds no row is DbError::Init;
// the one Conflict is the legacy create's. Lookups return the row or nothing,
// deletes a flag: none of these is an error. No operation uses a transaction:
// an upsert's write and read-back are two statements.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/assistant.hpp"

namespace mirbex::db {

// ---- definitions ----

// Every column of a definition from `definition_id` to `default_mcp_ids`; the
// repository sets `created_at`, `updated_at` and `deleted_at` itself.
struct UpsertAssistantDefinitionParams {
  std::string definition_id;
  std::string assistant_key;
  std::string source;      // "builtin", "user" or "generated"
  std::string owner_type;  // "system" or "user"
  std::optional<std::string> source_ref;
  std::optional<std::string> source_version;
  std::optional<std::string> source_hash;
  std::string name;
  std::string name_i18n;
  std::optional<std::string> description;
  std::string description_i18n;
  std::string avatar_type;
  std::optional<std::string> avatar_value;
  std::string agent_backend;
  std::string rule_resource_type;
  std::optional<std::string> rule_resource_ref;
  std::optional<std::string> rule_inline_content;
  std::string recommended_prompts;
  std::string recommended_prompts_i18n;
  std::string default_model_mode;  // "auto" or "fixed", as the three other modes
  std::optional<std::string> default_model_value;
  std::string default_permission_mode;
  std::optional<std::string> default_permission_value;
  std::string default_skills_mode;
  std::string default_skill_ids;
  std::string custom_skill_names;
  std::string default_disabled_builtin_skill_ids;
  std::string default_mcps_mode;
  std::string default_mcp_ids;

  bool operator==(const UpsertAssistantDefinitionParams&) const = default;
};

class IAssistantDefinitionRepository {
 public:
  virtual ~IAssistantDefinitionRepository() = default;

  // The live definitions, the most recently updated first.
  virtual DbAwaitable<std::vector<AssistantDefinitionRow>> list() const = 0;
  // The keys of the live definitions, in no particular order (a name check
  // against every assistant reads these instead of whole rows).
  virtual DbAwaitable<std::vector<std::string>> list_keys() const = 0;
  // The lookups see live rows only.
  virtual DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_key(std::string assistant_key) const = 0;
  virtual DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_definition_id(
      std::string definition_id) const = 0;
  virtual DbAwaitable<std::optional<AssistantDefinitionRow>> get_by_source_ref(
      std::string source, std::string source_ref) const = 0;
  // Inserts the definition, or replaces every column of the row with its id
  // (live or soft-deleted: it is revived), keeping `created_at`; then reads
  // it back. A second live row with the same key or origin is refused by the
  // database (Query). Init "upsert did not produce definition row for
  // definition_id '{}'" when the read-back finds no live row.
  virtual DbAwaitable<AssistantDefinitionRow> upsert(UpsertAssistantDefinitionParams params) const = 0;
  // The upsert of every one of `params`, in order, in one transaction
  // (without the read-backs); the first failure rolls all of them back. The
  // start-up pass's write of the rows it makes from the program and what is
  // stored (the built-in definitions), which the next start writes again
  // when a crash loses them: its commit waits for no sync of the log
  // (TransactionMode::Redoable). A user's change goes through upsert.
  virtual DbAwaitable<void> upsert_all(std::vector<UpsertAssistantDefinitionParams> params) const = 0;
  // Marks a live definition deleted at `deleted_at` (and `updated_at` now);
  // false when no live row has the id.
  virtual DbAwaitable<bool> soft_delete(std::string definition_id, std::int64_t deleted_at) const = 0;
  // Every definition of the origin, soft-deleted ones too, by `created_at`, then `definition_id`.
  virtual DbAwaitable<std::vector<AssistantDefinitionRow>> list_by_source_with_deleted(
      std::string source) const = 0;
};

// ---- overlays and preferences ----

struct UpsertAssistantOverlayParams {
  std::string definition_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::string> agent_backend_override;
  std::optional<std::int64_t> last_used_at;
};

struct UpsertAssistantPreferenceParams {
  std::string definition_id;
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::string last_skill_ids;
  std::string last_disabled_builtin_skill_ids;
  std::string last_mcp_ids;
};

class IAssistantOverlayRepository {
 public:
  virtual ~IAssistantOverlayRepository() = default;

  virtual DbAwaitable<std::optional<AssistantOverlayRow>> get(std::string definition_id) const = 0;
  // Every overlay (of soft-deleted definitions too), by `sort_order`, then `updated_at`.
  virtual DbAwaitable<std::vector<AssistantOverlayRow>> list() const = 0;
  // Stores the whole state (an absent optional clears its column), keeping
  // `created_at`; then reads it back. Init "upsert did not produce state row
  // for definition_id '{}'" when the read-back finds no row.
  virtual DbAwaitable<AssistantOverlayRow> upsert(UpsertAssistantOverlayParams params) const = 0;
  // The upsert of every one of `params`, in order, in one transaction
  // (without the read-backs); the first failure rolls all of them back. As
  // the definitions' upsert_all: the start-up pass's write of the overlays
  // it makes from the stored legacy overrides, redoable (its commit waits
  // for no sync of the log). A user's change goes through upsert.
  virtual DbAwaitable<void> upsert_all(std::vector<UpsertAssistantOverlayParams> params) const = 0;
  // True when a row was removed (`delete`, a keyword in C++).
  virtual DbAwaitable<bool> remove(std::string definition_id) const = 0;
};

class IAssistantPreferenceRepository {
 public:
  virtual ~IAssistantPreferenceRepository() = default;

  virtual DbAwaitable<std::optional<AssistantPreferenceRow>> get(std::string definition_id) const = 0;
  // As the overlay's upsert; Init "upsert did not produce preference row for definition_id '{}'".
  virtual DbAwaitable<AssistantPreferenceRow> upsert(UpsertAssistantPreferenceParams params) const = 0;
  virtual DbAwaitable<bool> remove(std::string definition_id) const = 0;
};

// ---- legacy tables ----

struct CreateAssistantParams {
  std::string id;
  std::string name;
  std::string preset_agent_type;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;
};

// A change of a legacy assistant: an absent member keeps its column; a
// nullable column's member given as null writes NULL.
struct UpdateAssistantParams {
  template <class T>
  using Nullable = common::record::TriState<T>;

  std::optional<std::string> name;
  std::optional<std::string> preset_agent_type;
  Nullable<std::string> description;
  Nullable<std::string> avatar;
  Nullable<std::string> enabled_skills;
  Nullable<std::string> custom_skill_names;
  Nullable<std::string> disabled_builtin_skills;
  Nullable<std::string> prompts;
  Nullable<std::string> models;
  Nullable<std::string> name_i18n;
  Nullable<std::string> description_i18n;
  Nullable<std::string> prompts_i18n;
};

struct UpsertAssistantOverrideParams {
  std::string assistant_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  // Absent keeps a stored last use (one can never be cleared here).
  std::optional<std::int64_t> last_used_at;
  // Absent keeps the stored type, null clears it.
  common::record::TriState<std::string> preset_agent_type;
};

class IAssistantRepository {
 public:
  virtual ~IAssistantRepository() = default;

  // The most recently updated first.
  virtual DbAwaitable<std::vector<AssistantRow>> list() const = 0;
  // Every id, in no particular order.
  virtual DbAwaitable<std::vector<std::string>> list_ids() const = 0;
  virtual DbAwaitable<std::optional<AssistantRow>> get(std::string id) const = 0;
  // The row as built from the argument with both times now (nothing is read
  // back). Conflict "Assistant with id '{}' already exists".
  virtual DbAwaitable<AssistantRow> create(CreateAssistantParams params) const = 0;
  // Reads the row, applies the change with `updated_at` now and writes it
  // back (two statements); nothing, without a write, when no row has the id.
  virtual DbAwaitable<std::optional<AssistantRow>> update(std::string id,
                                                          UpdateAssistantParams changes) const = 0;
  virtual DbAwaitable<bool> remove(std::string id) const = 0;
  // Inserts or replaces every column but `created_at`, then reads the row
  // back. Init "upsert did not produce row for id '{}'".
  virtual DbAwaitable<AssistantRow> upsert(CreateAssistantParams params) const = 0;
};

class IAssistantOverrideRepository {
 public:
  virtual ~IAssistantOverrideRepository() = default;

  virtual DbAwaitable<std::optional<AssistantOverrideRow>> get(std::string assistant_id) const = 0;
  // Every row, in no particular order.
  virtual DbAwaitable<std::vector<AssistantOverrideRow>> get_all() const = 0;
  // Inserts or updates the row (see UpsertAssistantOverrideParams), then
  // reads it back. Init "upsert did not produce override row for id '{}'".
  virtual DbAwaitable<AssistantOverrideRow> upsert(UpsertAssistantOverrideParams params) const = 0;
  virtual DbAwaitable<bool> remove(std::string assistant_id) const = 0;
  // Deletes every row whose assistant is not in `keep` (every row for an
  // empty list); the number deleted.
  virtual DbAwaitable<std::uint64_t> delete_orphans(std::vector<std::string> keep) const = 0;
};

}  // namespace mirbex::db
