// Changing a stored conversation by its owner: name, pin, model and a
// one-level merge into its extra settings, under the rules that keep what
// creation froze and what belongs to the agent's runtime.

#include <optional>

#include "../log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/queries.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using api_types::conversation::UpdateConversationRequest;

namespace {

// Applies a partial update to one conversation row and returns the row as stored afterwards. The
// request is checked in full against the stored row before anything is written, so a refused
// update leaves the row as it was. Changes to the extra settings run from check_patch to
// merged_extra under one lock, which must be taken before the row is read. After the write, a
// model in the request also goes to the assistant snapshot and preferences, and a changed one ends
// the running agent task. The list broadcast comes last.
constexpr const char* kFrozenKeys[] = {"skills", "mcp_server_ids", "mcp_servers", "mcp_statuses",
                                       "session_mcp_servers"};

// The refusals that need only the stored row and the patch.
std::expected<void, ConversationError> check_patch(const Json& patch, const db::ConversationRow& row,
                                                   common::AgentType agent_type) {
  // A patch that is not an object passes here because merge_json ignores it too, so it changes
  // nothing.
  if (!patch.is_object()) return {};
  for (const char* key : kFrozenKeys) {
    // Presence alone is refused, even when the value equals the stored one. The creator keys below
    // are treated more mildly.
    if (patch.contains(key)) {
      return std::unexpected(
          ConversationError::bad_request("extra.skills and MCP snapshots are immutable post-creation"));
    }
  }
  // Unparsable stored text becomes a null value here, so a patch with a creator key is refused
  // below; other patches get their parse error from merged_extra.
  const Json stored = common::json::parse(row.extra).value_or(Json());
  for (const char* key : {"created_by", "created_by_device"}) {
    const auto it = patch.find(key);
    if (it == patch.end()) continue;
    // A client may send back the whole extra it was given: an equal value passes. A key the row
    // lacks counts as different, so a creator cannot be added later either.
    const bool same = stored.is_object() && stored.contains(key) && stored[key] == *it;
    if (!same) {
      return std::unexpected(ConversationError::bad_request(
          "extra.created_by and extra.created_by_device are set at creation only and cannot be changed"));
    }
  }
  // Only ACP conversations are held to this; for other agent types the two keys are merged like
  // ordinary settings.
  if (agent_type == common::AgentType::Acp &&
      (patch.contains("current_model_id") || patch.contains("current_mode_id"))) {
    common::log_event(*logger(), spdlog::level::warn,
                      "Rejected ACP runtime current-state write through conversation.extra",
                      {{"conversation_id", row.id}});
    return std::unexpected(ConversationError::bad_request(
        "ACP runtime current mode/model must be changed via /mode or /model, not conversation.extra"));
  }
  return {};
}

// The stored extra with the patch merged in, as stored text.
std::expected<std::string, ConversationError> merged_extra(const db::ConversationRow& row, const Json& patch,
                                                           common::AgentType agent_type) {
  // Stored text that does not parse is refused and kept: merging into an
  // empty object would drop every stored setting.
  auto extra = common::json::parse(row.extra);
  if (!extra) return std::unexpected(ConversationError::internal("Invalid extra JSON: " + extra.error()));
  merge_json(*extra, patch);
  // The key is erased after the merge, so it goes whether it came from the stored row or from the
  // patch. A mirbex conversation takes its model from the top-level field of the request.
  if (agent_type == common::AgentType::Mirbex && extra->is_object() && extra->erase("model") > 0) {
    logger()->warn("mirbex update: stripped legacy `extra.model` from merged extra");
  }
  // Only a patch that brings a workspace has it normalised. An update of other settings therefore
  // cannot fail because of a workspace path stored earlier.
  if (patch.is_object() && patch.contains("workspace")) {
    if (auto checked = normalize_workspace_extra(*extra); !checked) return std::unexpected(checked.error());
  }
  try {
    return common::json::to_text(*extra);
  } catch (const std::exception& error) {
    return std::unexpected(
        ConversationError::internal(std::string("Failed to serialize merged extra: ") + error.what()));
  }
}

}  // namespace

// Top-level keys are replaced whole, without descending: {"a":{"x":1,"y":2},"b":3} patched with
// {"a":{"x":5}} gives {"a":{"x":5},"b":3}, and y is gone. A null in the patch is stored as null
// and does not remove the key. If either side is not an object, the target stays unchanged.
void merge_json(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) return;
  for (const auto& [key, value] : patch.items()) target[key] = value;
}

std::expected<void, ConversationError> normalize_workspace_extra(Json& extra) {
  if (!extra.is_object()) return {};
  const auto it = extra.find("workspace");
  // An absent, non-string or empty workspace is left as it is and is no error; only a real path is
  // replaced by its normalised form.
  if (it == extra.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
  auto checked = create::normalize_workspace_path(it->get_ref<const std::string&>());
  if (!checked) return std::unexpected(std::move(checked.error()));
  *it = std::move(*checked);
  return {};
}

asio::awaitable<std::expected<ConversationResponse, ConversationError>> ConversationService::update(
    std::string user_id, std::string conversation_id, UpdateConversationRequest request,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  // Settings that name programs to run are the server's own, as at creation.
  if (request.extra) create::strip_server_only_settings(*request.extra);
  // A rewrite of the extra settings holds the conversation's extra lock from
  // the read to the write, so no other rewrite is lost in between.
  std::optional<ExtraRewriteGuard> guard;
  if (request.extra) guard.emplace(co_await lock_conversation_extra(conversation_id));

  // This read must come after the lock above: the merge starts from this row, and an older copy
  // would write back settings another request has since changed.
  auto row = co_await owned_conversation(conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto agent_type = string_to_enum<common::AgentType>(row->type);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
  if (auto fits = create::check_conversation_name(request.name); !fits)
    co_return std::unexpected(std::move(fits.error()));
  if (request.extra) {
    // Stripping has already run on the request, so the checks and the merge see only what is left
    // of the patch.
    if (auto checked = check_patch(*request.extra, *row, *agent_type); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    if (auto fits = create::check_extra_modes(*request.extra); !fits)
      co_return std::unexpected(std::move(fits.error()));
  }
  // Other agent types keep their model inside extra, so a top-level one is refused rather than
  // silently dropped.
  if (*agent_type != common::AgentType::Mirbex && request.model) {
    co_return std::unexpected(ConversationError::bad_request(
        "top-level `model` is only accepted for mirbex conversations; pass model via `extra` for " +
        row->type));
  }

  // One reading of the clock serves both times, so a row pinned by this update has equal
  // updated_at and pinned_at.
  const std::int64_t now_at = now();
  db::ConversationRowUpdate change;
  change.updated_at = now_at;
  if (request.pinned) {
    change.pinned = *request.pinned;
    // Pinning a row that is already pinned moves pinned_at to now. Unpinning writes an explicit
    // null, which differs from leaving the field unset, as happens when the request does not
    // mention the pin.
    if (*request.pinned) {
      change.pinned_at = common::record::TriState<std::int64_t>(now_at);
    } else {
      change.pinned_at.set_null();
    }
  }
  if (request.name) change.name = *request.name;
  if (request.extra) {
    auto text = merged_extra(*row, *request.extra, *agent_type);
    if (!text) co_return std::unexpected(std::move(text.error()));
    change.extra = std::move(*text);
  }
  bool model_changed = false;
  if (request.model) {
    std::string model_text = common::record::write_text(*request.model);
    // The comparison is between serialised texts and must come before the text is moved into the
    // change. Sending the stored model again gives false and keeps the agent task alive.
    model_changed = row->model != model_text;
    change.model = common::record::TriState<std::string>(std::move(model_text));
  }
  auto written = co_await conversation_repo()->update(conversation_id, std::move(change));
  if (!written) co_return std::unexpected(ConversationError(std::move(written.error())));
  // The extra lock is released as soon as the write is done, so the steps below do not hold up
  // other rewrites. The early returns above release it when the guard goes out of scope.
  guard.reset();

  if (request.model) {
    // use_model wins over model: with model "a" and use_model "b" the id is "b", without use_model
    // it is "a". This runs for an unchanged model too.
    std::string model_id = request.model->use_model.value_or(request.model->model);
    auto snapshot = co_await persist_runtime_assistant_snapshot(conversation_id, model_id, std::nullopt);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    auto preferences =
        co_await persist_runtime_assistant_preferences(conversation_id, std::move(model_id), std::nullopt);
    if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  }
  if (model_changed) {
    common::log_event(*logger(), spdlog::level::info,
                      "Conversation updated, killing agent task due to model change",
                      {{"model_changed", true}});
    // A failed kill is only logged, since the new model is already stored and the update itself
    // has succeeded.
    if (auto killed = task_manager->kill(conversation_id, std::nullopt); !killed) {
      common::log_event(*logger(), spdlog::level::warn, "Failed to kill agent after model change",
                        {{"error", killed.error().to_string()}});
    }
  }

  // The answer is built from a fresh read, not from the earlier row plus the patch, so it shows
  // what storage now holds.
  auto reread = co_await conversation_repo()->get(conversation_id);
  if (!reread) co_return std::unexpected(ConversationError(std::move(reread.error())));
  // The outer result reports a failed read, the inner one a missing row, for example when the
  // conversation was deleted after the write.
  if (!*reread) co_return std::unexpected(ConversationError::internal("Conversation vanished after update"));
  auto response = row_to_response(std::move(**reread), work_dir());
  if (!response) co_return std::unexpected(std::move(response.error()));
  logger()->info("Conversation updated");
  // Listeners are told only once the response could be built. The source is read from the response
  // before the return moves it away.
  broadcast_list_changed(conversation_id, "updated", response->source, std::move(user_id));
  co_return std::move(*response);
}

}  // namespace mirbex::conversation
