// After an ACP turn that ended on an error: the agent task is stopped and
// removed so the next turn starts a new agent process; after the provider's
// model-not-found the two stored places that name the ACP model (the ACP
// session's runtime state and the conversation's model seed) are cleared, so
// the fresh agent does not start with the model reported missing.

#include <cctype>

#include "log.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/conversation/turn/extra_lock.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
using api_types::agent_error::AgentErrorCode;

namespace {

// The only error code that clears a stored model. Both clears compare an optional code with it,
// and an empty optional is never equal, so a turn that ended without a code clears nothing.
constexpr auto kModelNotFound = AgentErrorCode::UserLlmProviderModelNotFound;
// Passed to the agent's stop and written in the log lines, so the reason logged is the one the
// stop was given.
constexpr auto kReason = ai_agent::AgentKillReason::AgentErrorRecovery;

// "USER_LLM_PROVIDER_MODEL_NOT_FOUND" as its variant name "UserLlmProviderModelNotFound".
std::string variant_name(std::string_view serialised) {
  // Each underscore is dropped and the letter after it is kept as it is, while the other letters
  // are lowered: in "USER_LLM" the U stays, "SER" becomes "ser", the underscore goes, L stays and
  // "LM" becomes "lm", giving "UserLlm". Nothing is ever raised to upper case, so a capital comes
  // out only where the input had one.
  std::string out;
  bool upper = true;
  for (const char c : serialised) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    out.push_back(upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    upper = false;
  }
  return out;
}

std::string some_or_none(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string code_field(std::optional<AgentErrorCode> code) {
  return code ? fmt::format("Some({})", variant_name(common::record::to_string(*code))) : std::string("None");
}

// Keeps an unknown flag apart from a false one in the log: no value gives "None", false gives
// "Some(false)".
std::string retryable_field(std::optional<bool> retryable) {
  return retryable ? fmt::format("Some({})", *retryable) : std::string("None");
}

std::string reason_field() { return std::string(ai_agent::protocol::debug_name(kReason)); }

void warn(std::string_view message, std::initializer_list<common::LogField> fields) {
  common::log_event(*recovery_log(), spdlog::level::warn, message, fields);
}

// An event of a model clear that names the model it removed (or would have).
void model_event(spdlog::level::level_enum level, std::string_view message,
                 const std::string& conversation_id, const std::optional<std::string>& previous,
                 const std::optional<std::string>& error, const std::string& code_text) {
  const std::string previous_text = some_or_none(previous);
  const std::string reason = reason_field();
  // The error field is left out altogether when there is no error, so a line that carries one
  // stands for a failed write.
  if (error) {
    common::log_event(*recovery_log(), level, message,
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", previous_text},
                       {"error", *error},
                       {"error_code", code_text},
                       {"reason", reason}});
  } else {
    common::log_event(*recovery_log(), level, message,
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", previous_text},
                       {"error_code", code_text},
                       {"reason", reason}});
  }
}

}  // namespace

// Runs after a turn and returns true once the eviction has run its course, false when the agent is
// not an ACP one or the turn had no terminal error. True does not promise that a stored model was
// cleared: both clears return nothing and report their failures only in the log. The parameters
// are taken by value so that they outlive the suspensions.
asio::awaitable<bool> ConversationService::evict_acp_task_after_terminal_error(
    std::string conversation_id, common::AgentType agent_type, RelayOutcome outcome,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  if (agent_type != common::AgentType::Acp || !outcome.terminal_error) co_return false;
  const auto code = outcome.end_status.code;
  const std::int64_t started = common::now_ms();
  const std::string type_text = variant_name(common::record::to_string(agent_type));
  common::log_event(*recovery_log(), spdlog::level::info,
                    "ACP task marked unhealthy after terminal error; evicting task",
                    {{"conversation_id", conversation_id},
                     {"agent_type", type_text},
                     {"error_code", code_field(code)},
                     {"retryable", retryable_field(outcome.end_status.retryable)},
                     {"reason", reason_field()}});
  // The stop is awaited before the clears, so each of them asks the runtime policy about the state
  // after the stop. Without a task manager the stop is skipped and the clears still run.
  if (task_manager) co_await task_manager->kill_and_wait(conversation_id, kReason);
  co_await clear_persisted_acp_model_after_model_not_found(conversation_id, code);
  co_await clear_conversation_model_seed_after_model_not_found(conversation_id, code);
  // The elapsed time is the difference of two timestamps and is held at zero if the clock was set
  // back meanwhile: a start of 5000 and an end of 4990 log 0, not -10.
  const std::int64_t now = common::now_ms();
  common::log_event(*recovery_log(), spdlog::level::info, "ACP task eviction completed after terminal error",
                    {{"conversation_id", conversation_id},
                     {"agent_type", type_text},
                     {"error_code", code_field(code)},
                     {"retryable", retryable_field(outcome.end_status.retryable)},
                     {"elapsed_ms", now >= started ? now - started : 0},
                     {"reason", reason_field()}});
  co_return true;
}

asio::awaitable<void> ConversationService::clear_persisted_acp_model_after_model_not_found(
    std::string conversation_id, std::optional<AgentErrorCode> code) const {
  // Only after model-not-found, and asked again here: the lifecycle may have
  // changed while the agent was being stopped.
  if (code != kModelNotFound || !RuntimePersistenceCoordinator(runtime_state_)
                                     .allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup))
    co_return;
  const std::string code_text = code_field(code);
  // Read for the log alone. It stays empty, and is logged as "None", when the load fails, the
  // session has no row or no model was stored; the clear below goes ahead in each case.
  std::optional<std::string> previous;
  auto loaded = co_await acp_session_repo_->load_runtime_state(conversation_id);
  if (!loaded) {
    warn("Failed to load ACP persisted model before clearing after model_not_found",
         {{"conversation_id", conversation_id}, {"error", loaded.error().to_string()}});
  } else if (*loaded) {
    previous = (*loaded)->current_model_id;
  }
  // Only the model field is touched in this patch. It is set to null explicitly, which is what
  // asks for the stored value to be removed.
  db::SaveRuntimeStateParams patch;
  patch.current_model_id.set_null();
  auto saved = co_await acp_session_repo_->save_runtime_state(conversation_id, std::move(patch));
  // The result has two layers: an error means the write failed, while a false value means there
  // was no session row to write to. Neither is passed on to the caller, so the seed clear that
  // follows still runs.
  if (!saved) {
    model_event(spdlog::level::warn, "Failed to clear ACP persisted model after model_not_found",
                conversation_id, previous, saved.error().to_string(), code_text);
  } else if (*saved) {
    model_event(spdlog::level::info, "ACP persisted model cleared after model_not_found", conversation_id,
                previous, std::nullopt, code_text);
  } else {
    model_event(spdlog::level::warn, "ACP persisted model clear skipped because session row is missing",
                conversation_id, previous, std::nullopt, code_text);
  }
}

asio::awaitable<void> ConversationService::clear_conversation_model_seed_after_model_not_found(
    std::string conversation_id, std::optional<AgentErrorCode> code) const {
  // The policy is asked again here rather than carried over from the other clear, because that one
  // awaited database work during which the conversation's state may have changed.
  if (code != kModelNotFound || !RuntimePersistenceCoordinator(runtime_state_)
                                     .allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup))
    co_return;
  const std::string code_text = code_field(code);
  // Held from the read to the write: no other rewrite of this extra runs between.
  auto guard = co_await lock_conversation_extra(conversation_id);
  // The row has to be read after the lock is taken. Text read earlier could miss another rewrite's
  // change, and the write below would then undo it.
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) {
    warn("Failed to load conversation before clearing ACP model seed", {{"conversation_id", conversation_id},
                                                                        {"error", row.error().to_string()},
                                                                        {"error_code", code_text},
                                                                        {"reason", reason_field()}});
    co_return;
  }
  // The outer check was for a failed read; this one is for a read that worked and found no such
  // conversation.
  if (!*row) {
    warn("Conversation ACP model seed clear skipped because conversation row is missing",
         {{"conversation_id", conversation_id}, {"error_code", code_text}, {"reason", reason_field()}});
    co_return;
  }
  auto extra = common::json::parse((*row)->extra);
  // Text that does not parse, or parses to something other than an object, is left in the row as
  // it stands, since there is no key to take out of it.
  if (!extra) {
    warn("Conversation ACP model seed clear skipped because extra JSON is invalid",
         {{"conversation_id", conversation_id},
          {"error", extra.error()},
          {"error_code", code_text},
          {"reason", reason_field()}});
    co_return;
  }
  if (!extra->is_object()) {
    warn("Conversation ACP model seed clear skipped because extra is not an object",
         {{"conversation_id", conversation_id}, {"error_code", code_text}, {"reason", reason_field()}});
    co_return;
  }
  const auto it = extra->find("current_model_id");
  // With no seed stored the row is not written, its update time stays and no list change is
  // broadcast.
  if (it == extra->end()) co_return;
  std::optional<std::string> previous;
  // A seed that is not a string is removed as well; it has no name to report, so the closing log
  // line shows "None" for it.
  if (it->is_string()) {
    previous = it->get<std::string>();
  } else {
    warn("Conversation ACP model seed was malformed and will be cleared",
         {{"conversation_id", conversation_id}, {"error_code", code_text}, {"reason", reason_field()}});
  }
  // Only this key goes: {"current_model_id":"m1","a":1} is written back as {"a":1}.
  extra->erase(it);
  db::ConversationRowUpdate update;
  // The column is replaced as a whole text, not patched by key, which is why the lock must cover
  // the read and this write together.
  update.extra = common::json::to_text(*extra);
  update.updated_at = common::now_ms();
  auto written = co_await conversation_repo_->update(conversation_id, std::move(update));
  if (!written) {
    model_event(spdlog::level::warn, "Failed to clear conversation ACP model seed after model_not_found",
                conversation_id, previous, written.error().to_string(), code_text);
    // Leaves before the broadcast, so listeners are not told of a change that was not stored.
    co_return;
  }
  std::optional<common::ConversationSource> source;
  if ((*row)->source) source = common::record::from_string<common::ConversationSource>(*(*row)->source);
  // Sent after the write has succeeded, so a client that reloads on it finds the new row. The
  // owner and source come from the row read under the lock; a row without a source sends an empty
  // one.
  broadcast_list_changed(conversation_id, "updated", source, (*row)->user_id);
  model_event(spdlog::level::info, "Conversation ACP model seed cleared after model_not_found",
              conversation_id, previous, std::nullopt, code_text);
}

}  // namespace mirbex::conversation
