// Writes that follow a runtime change of a conversation's agent: the merge of
// its extra settings that leaves updated_at alone, and the carrying of a new
// model or mode into its assistant snapshot and its assistant's remembered
// choices.

#include "../log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/db/repository/assistant.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using Done = std::expected<void, ConversationError>;

namespace {

// Merges `patch` into the stored extra settings under the conversation's
// extra lock; `updated_at`, when given, is written with them.
asio::awaitable<Done> merge_extra(const ConversationService& service, std::string conversation_id, Json patch,
                                  std::optional<std::int64_t> updated_at) {
  // Held from the read to the write, so that no other rewrite of the extra
  // settings is lost in between.
  auto guard = co_await lock_conversation_extra(conversation_id);
  // Read only after the lock is held; a row read earlier could miss a merge that finished while
  // this one waited.
  auto row = co_await service.conversation_repo()->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError(row.error()));
  // The outer result tells whether the store answered, the inner one whether the conversation
  // exists.
  if (!*row) co_return std::unexpected(ConversationError::not_found(conversation_id));
  // Stored text that does not parse is refused and kept: merging it into an
  // empty object would drop every stored setting.
  auto extra = common::json::parse((*row)->extra);
  if (!extra) co_return std::unexpected(ConversationError::internal("Invalid extra JSON: " + extra.error()));
  // The merge is shallow: a key of the patch replaces the whole stored value. {"a": {"x": 1, "y":
  // 2}, "b": 3} patched with {"a": {"x": 9}} becomes {"a": {"x": 9}, "b": 3}. A null in the patch
  // is stored as null and does not remove the key.
  if (extra->is_object() && patch.is_object()) {
    for (const auto& [key, value] : patch.items()) (*extra)[key] = value;
  }
  // The path is checked only when the patch itself brings a workspace, so an unrelated patch
  // neither rewrites nor rejects the one already stored.
  if (patch.is_object() && patch.contains("workspace")) {
    auto* workspace = extra->is_object() && extra->contains("workspace") ? &(*extra)["workspace"] : nullptr;
    // A workspace that is empty or not a string is kept as given; only a real path is normalized.
    if (workspace != nullptr && workspace->is_string() && !workspace->get_ref<const std::string&>().empty()) {
      auto checked = create::normalize_workspace_path(workspace->get_ref<const std::string&>());
      // Returning here skips the write, so a rejected path leaves all stored settings as they
      // were.
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      *workspace = std::move(*checked);
    }
  }
  db::ConversationRowUpdate update;
  update.extra = common::json::to_text(*extra);
  // Empty for update_extra_keeping_time, which is how the stored time stays untouched.
  update.updated_at = updated_at;
  auto written = co_await service.conversation_repo()->update(conversation_id, std::move(update));
  if (!written) co_return std::unexpected(ConversationError(written.error()));
  logger()->debug("Conversation extra merged");
  co_return Done{};
}

}  // namespace

// For changes that should not count as activity of the conversation, such as the session mode
// written by set_mode.
asio::awaitable<Done> ConversationService::update_extra_keeping_time(std::string conversation_id,
                                                                     Json patch) const {
  co_return co_await merge_extra(*this, std::move(conversation_id), std::move(patch), std::nullopt);
}

asio::awaitable<Done> ConversationService::update_extra(std::string conversation_id, Json patch) const {
  // Taken before the merge waits for its lock, so the stored time is when the call began, not when
  // the write was made.
  const std::int64_t now = common::now_ms();
  co_return co_await merge_extra(*this, std::move(conversation_id), std::move(patch), now);
}

// Reads the snapshot row and writes it back whole with the given values put in. An empty argument
// keeps what is stored: with model "m2" and no permission value, resolved_model_id becomes "m2"
// and resolved_permission_value stays.
asio::awaitable<Done> ConversationService::persist_runtime_assistant_snapshot(
    std::string conversation_id, std::optional<std::string> model_id,
    std::optional<std::string> permission_value) const {
  auto stored = co_await conversation_repo()->get_assistant_snapshot(conversation_id);
  if (!stored) {
    co_return std::unexpected(ConversationError::store_failed(
        "Failed to load persisted assistant snapshot for runtime sync: ", stored.error()));
  }
  // A conversation without a snapshot row is no error, and none is created for it here.
  if (!*stored) co_return Done{};
  const db::ConversationAssistantSnapshotRow& row = **stored;
  // Values are matched by position, so this list must keep the order that AssistantSnapshotInput
  // declares. The default modes are copied unchanged; only the resolved model and permission can
  // differ from the row.
  db::AssistantSnapshotInput input{row.conversation_id,
                                   row.assistant_definition_id,
                                   row.assistant_key,
                                   row.assistant_source,
                                   row.assistant_name,
                                   row.assistant_avatar_type,
                                   row.assistant_avatar_value,
                                   row.agent_backend,
                                   row.rules_content,
                                   row.default_model_mode,
                                   model_id ? model_id : row.resolved_model_id,
                                   row.default_permission_mode,
                                   permission_value ? permission_value : row.resolved_permission_value,
                                   row.default_skills_mode,
                                   row.resolved_skill_ids,
                                   row.resolved_disabled_builtin_skill_ids,
                                   row.default_mcps_mode,
                                   row.resolved_mcp_ids};
  auto written = co_await conversation_repo()->upsert_assistant_snapshot(std::move(input));
  if (!written) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant snapshot upsert failed: ", written.error()));
  }
  co_return Done{};
}

namespace {

// The assistant a conversation came from and its two default modes.
struct SyncTarget {
  // The key under which the assistant's preferences are read and written.
  std::string definition_id;
  // "auto" in either mode lets the matching remembered choice follow the runtime; any other value
  // leaves that choice alone.
  std::string model_mode;
  std::string permission_mode;
};

// A member of an object when it is a text.
std::optional<std::string> text_member_of(const Json& object, const char* key) {
  // Callers may pass extra settings that are not an object, so that case is treated like a missing
  // member.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The target read from the extra settings of a conversation without a
// snapshot row: the embedded snapshot's assistant, else "assistant_id", else
// "preset_assistant_id".
asio::awaitable<std::expected<std::optional<SyncTarget>, ConversationError>> target_from_extra(
    const ConversationService& service, const std::string& conversation_id) {
  using Out = std::expected<std::optional<SyncTarget>, ConversationError>;
  auto row = co_await service.conversation_repo()->get(conversation_id);
  if (!row) {
    co_return std::unexpected(ConversationError::store_failed(
        "Failed to load conversation for assistant preference sync: ", row.error()));
  }
  // With no conversation there is nothing to sync, which counts as success.
  if (!*row) co_return Out{std::nullopt};
  auto extra = common::json::parse((*row)->extra);
  if (!extra) {
    co_return std::unexpected(
        ConversationError::internal("Invalid extra JSON for assistant preference sync: " + extra.error()));
  }
  std::optional<api_types::conversation::AssistantSnapshotDefaultModes> modes;
  std::optional<std::string> key;
  if (extra->is_object() && extra->contains("assistant_snapshot")) {
    const Json& embedded = (*extra)["assistant_snapshot"];
    // An embedded snapshot that is present must be an object; only its absence lets the search go
    // on to the plain keys.
    if (!embedded.is_object()) {
      co_return std::unexpected(
          ConversationError::internal("Invalid assistant snapshot for preference sync: not an object"));
    }
    // The modes may be left out, but if they are there they have to be readable, or the sync
    // fails.
    if (embedded.contains("default_modes")) {
      auto read = common::record::read_json<api_types::conversation::AssistantSnapshotDefaultModes>(
          embedded["default_modes"]);
      if (!read) {
        co_return std::unexpected(ConversationError::internal(
            "Invalid assistant snapshot for preference sync: " + read.error().message));
      }
      modes = std::move(*read);
    }
    key = text_member_of(embedded, "assistant_id");
  }
  // The first text found wins: {"assistant_snapshot": {"assistant_id": "a"}, "assistant_id": "b"}
  // gives "a". A member of another type counts as absent, so the next key is tried.
  if (!key) key = text_member_of(*extra, "assistant_id");
  if (!key) key = text_member_of(*extra, "preset_assistant_id");
  if (!key) co_return Out{std::nullopt};

  // The settings hold the assistant's key while preferences are stored by definition id, so the
  // definition has to be looked up to get from one to the other.
  auto definition = co_await service.assistant_definition_repo()->get_by_key(*key);
  if (!definition) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant definition lookup failed: ", definition.error()));
  }
  // A key that no longer leads to a definition ends the sync quietly.
  if (!*definition) co_return Out{std::nullopt};
  SyncTarget target;
  target.definition_id = (*definition)->definition_id;
  // Each mode is settled by itself: with an embedded model "auto" and an empty permission, the
  // model mode is "auto" and the permission mode comes from the definition.
  target.model_mode = modes && !modes->model.empty() ? modes->model : (*definition)->default_model_mode;
  target.permission_mode =
      modes && !modes->permission.empty() ? modes->permission : (*definition)->default_permission_mode;
  co_return Out{std::move(target)};
}

}  // namespace

// Records a new model or mode as the assistant's last choice. The assistant is found through the
// snapshot row or, failing that, the extra settings; its default modes then decide which of the
// two values may be replaced.
asio::awaitable<Done> ConversationService::persist_runtime_assistant_preferences(
    std::string conversation_id, std::optional<std::string> model_id,
    std::optional<std::string> mode_id) const {
  const auto definitions = assistant_definition_repo();
  const auto preferences = assistant_preference_repo();
  // Without either repository the sync is skipped as a success. target_from_extra relies on this
  // check, since it uses the definition repository without testing it.
  if (!definitions || !preferences) co_return Done{};

  std::optional<SyncTarget> target;
  auto stored = co_await conversation_repo()->get_assistant_snapshot(conversation_id);
  if (!stored) {
    co_return std::unexpected(ConversationError::store_failed(
        "Failed to load persisted assistant snapshot for preference sync: ", stored.error()));
  }
  // The row's own modes are used here, so the definition is not consulted.
  if (*stored) {
    target = SyncTarget{(*stored)->assistant_definition_id, (*stored)->default_model_mode,
                        (*stored)->default_permission_mode};
  } else {
    auto found = co_await target_from_extra(*this, conversation_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  // No assistant could be traced, so there is nobody to remember the choice for.
  if (!target) co_return Done{};

  auto current = co_await preferences->get(target->definition_id);
  if (!current) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant preference lookup failed: ", current.error()));
  }
  // Empty when the assistant has no preferences yet; the upsert below then creates them.
  const auto& row = *current;
  db::UpsertAssistantPreferenceParams params;
  params.definition_id = target->definition_id;
  // Replaced only in "auto" mode and when a model was given. With "auto" and "m2" the result is
  // "m2"; in any other mode the remembered model is written back, or nothing if there is no row.
  // The permission value below follows the same rule.
  params.last_model_id =
      target->model_mode == "auto" && model_id ? model_id : (row ? row->last_model_id : std::nullopt);
  params.last_permission_value = target->permission_mode == "auto" && mode_id
                                     ? mode_id
                                     : (row ? row->last_permission_value : std::nullopt);
  // The params cover the whole row, so the lists this sync does not change are carried over; a new
  // row starts with empty JSON lists.
  params.last_skill_ids = row ? row->last_skill_ids : "[]";
  params.last_disabled_builtin_skill_ids = row ? row->last_disabled_builtin_skill_ids : "[]";
  params.last_mcp_ids = row ? row->last_mcp_ids : "[]";
  auto written = co_await preferences->upsert(std::move(params));
  if (!written) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant runtime preference upsert failed: ", written.error()));
  }
  co_return Done{};
}

}  // namespace mirbex::conversation
