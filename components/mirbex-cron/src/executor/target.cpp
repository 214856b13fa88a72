// The target conversation of a run (the job's bound one, or a new one with
// the job's assistant or agent), the run-now preparation, and the workspace
// rules of a job and a run.

#include <fmt/core.h>

#include <system_error>

#include "log.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/executor.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The extra JSON text as a value (none when it does not parse).
std::optional<Json> parsed_extra(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A JSON string member of an object value, as stored.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  // A member of another type counts as missing, so a "workspace" holding the number 5 gives
  // nothing. Text is returned untrimmed, and callers check for blanks themselves.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "acp" or "mirbex" (also read as "tolvrs"); a text that is no agent type
// counts as "acp"; the retired types are refused.
std::expected<common::AgentType, CronError> parse_agent_type(std::string_view text) {
  const auto type = common::record::from_string<common::AgentType>(text);
  // Has to come before the dereference below. A text that names no type falls back to "acp",
  // whereas a known type other than the two accepted ones goes on to the refusal.
  if (!type) return common::AgentType::Acp;
  if (*type == common::AgentType::Acp || *type == common::AgentType::Mirbex) return *type;
  return std::unexpected(CronError(CronError::Kind::InvalidAgentConfig,
                                   "This agent type is no longer supported for new conversations."));
}

}  // namespace

// ---- workspace ----

std::string JobExecutor::execution_workspace_of(const CronJob& job,
                                                const std::optional<db::ConversationRow>& row) {
  // The job's workspace wins as soon as it is set, even when it is blank: "" in the job and "/w"
  // in the conversation give "". Callers treat a blank result as no workspace named.
  if (job.agent_config && job.agent_config->workspace) return *job.agent_config->workspace;
  if (!row) return {};
  auto extra = parsed_extra(row->extra);
  // An extra that cannot be read counts as naming no workspace; it is not an error.
  if (!extra) return {};
  return string_member(*extra, "workspace").value_or("");
}

asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_execution_workspace_raw(
    CronJob job, std::string conversation_id) const {
  // Spares the database read when the job names its own workspace, with the same precedence as
  // execution_workspace_of.
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(std::move(conversation_id));
  // A failed read is an error, but a missing row is not: it gives an empty workspace here, and
  // resolve_conversation is what reports the missing conversation.
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return execution_workspace_of(job, *row);
}

asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_job_workspace_raw(
    CronJob job) const {
  // Copied out before the job is moved. Reading it within the call itself would depend on the
  // order in which the arguments are evaluated.
  std::string conversation_id = job.conversation_id;
  co_return co_await resolve_execution_workspace_raw(std::move(job), std::move(conversation_id));
}

// Checks that the workspace a run would use can be used now. A relative of "no workspace" is not a
// failure: the Empty kind passes, since a folder can still come from the conversation's creation
// or from the agent. Other kinds stop the run with the path in the error.
asio::awaitable<std::expected<void, CronError>> JobExecutor::validate_runtime_job_workspace(
    CronJob job) const {
  std::expected<std::string, CronError> workspace;
  workspace = co_await resolve_job_workspace_raw(std::move(job));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto available = common::validate_workspace_path_availability(*workspace);
  if (!available && available.error().kind != common::WorkspacePathValidationError::Kind::Empty)
    co_return std::unexpected(CronError(CronError::Kind::WorkspacePathRuntimeUnavailable, *workspace));
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<void, CronError>> JobExecutor::persist_workspace_if_missing(
    std::string conversation_id, std::string workspace) const {
  std::string trimmed(common::trim_white_space(workspace));
  if (trimmed.empty()) co_return std::expected<void, CronError>();
  // The test for a stored workspace sits inside the change, so it looks at the extra being
  // rewritten and not at an earlier reading. A workspace already there is kept and false is
  // returned; a blank one counts as missing and is replaced.
  auto change = [trimmed](Json& extra) {
    if (auto stored = string_member(extra, "workspace"); stored && !common::is_blank(*stored)) return false;
    extra["workspace"] = trimmed;
    return true;
  };
  co_return co_await rewrite_extra(std::move(conversation_id), change);
}

// ---- target conversation ----

bool JobExecutor::runs_in_new_conversation(const CronJob& job) {
  // A blank conversation id means the job is bound to nothing yet, so it needs a new conversation
  // even in the other mode.
  return job.execution_mode == ExecutionMode::NewConversation || common::is_blank(job.conversation_id);
}

asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_conversation(
    CronJob job, std::optional<std::string> saved_skill_name) const {
  if (runs_in_new_conversation(job))
    co_return co_await create_new_conversation(std::move(job), std::move(saved_skill_name));
  // A bound conversation has to exist. A job whose conversation was deleted fails here and is not
  // quietly moved to a new one.
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row)
    co_return std::unexpected(
        CronError::scheduler(fmt::format("conversation {} not found", job.conversation_id)));
  // Without a marketplace store there are no holds to ask about. With one, an open hold on the
  // conversation fails the run before any prompt is sent, and a failed lookup fails it too.
  if (auto market = market_install_repo()) {
    std::expected<std::optional<db::MarketConversationHoldRow>, db::DbError> hold;
    hold = co_await market->open_hold(job.conversation_id);
    if (!hold) co_return std::unexpected(CronError(std::move(hold.error())));
    if (*hold) {
      executor_logger()->warn(
          "Cron job continues a conversation held after a revocation; failing this run job_id={} "
          "conversation_id={}",
          job.id, job.conversation_id);
      co_return std::unexpected(CronError(CronError::Kind::AssistantUnavailable, (*hold)->assistant_key));
    }
  }
  co_return job.conversation_id;
}

// Checks the assistant of a preset job before a conversation is created for it. Jobs without a
// preset assistant pass unchecked. A preset one needs an existing definition and, when it has a
// marketplace install, one that is neither revoked nor waiting for an update.
asio::awaitable<std::expected<void, CronError>> JobExecutor::ensure_assistant_available(CronJob job) const {
  auto definitions = assistant_definition_repo();
  // is_preset may be unset, and comparing it with true treats unset like false.
  if (!definitions || !job.agent_config || job.agent_config->is_preset != true ||
      !job.agent_config->custom_agent_id)
    co_return std::expected<void, CronError>();
  const std::string assistant_id = *job.agent_config->custom_agent_id;
  std::expected<std::optional<db::AssistantDefinitionRow>, db::DbError> definition;
  definition = co_await definitions->get_by_key(assistant_id);
  if (!definition) co_return std::unexpected(CronError(std::move(definition.error())));
  if (!*definition) {
    executor_logger()->warn(
        "Cron job is bound to an assistant that no longer exists; failing this run job_id={} assistant_id={}",
        job.id, assistant_id);
    co_return std::unexpected(CronError(CronError::Kind::AssistantUnavailable, assistant_id));
  }
  auto market = market_install_repo();
  if (!market) co_return std::expected<void, CronError>();
  std::expected<std::optional<db::MarketInstallRow>, db::DbError> install;
  install = co_await market->get_install_by_assistant_key(assistant_id);
  if (!install) co_return std::unexpected(CronError(std::move(install.error())));
  // No install row is fine: the definition exists and did not come with a marketplace install. A
  // pending update is refused like a revocation, because the assistant may not be installed whole.
  if (*install && ((*install)->status == "revoked" || (*install)->pending_update)) {
    executor_logger()->warn(
        "Cron job is bound to a marketplace assistant that is revoked or not installed whole; failing this "
        "run "
        "job_id={} assistant_id={}",
        job.id, assistant_id);
    co_return std::unexpected(CronError(CronError::Kind::AssistantUnavailable, assistant_id));
  }
  co_return std::expected<void, CronError>();
}

// The new conversation gets the owner of the one the job is bound to, even when the job runs in a
// new conversation each time. A blank id, a missing row or a blank owner gives the system default
// user. A failed read is an error, so that a passing database fault does not put a conversation
// under the wrong owner.
asio::awaitable<std::expected<std::string, CronError>> JobExecutor::resolve_conversation_owner_user_id(
    const CronJob& job) const {
  std::string owner(kSystemDefaultUser);
  if (common::is_blank(job.conversation_id)) co_return owner;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row && !common::is_blank((*row)->user_id)) owner = (*row)->user_id;
  co_return owner;
}

Json JobExecutor::build_conversation_extra(const CronJob& job,
                                           const std::optional<std::string>& saved_skill_name) const {
  Json extra = Json::object();
  // The job id is written under both spellings, so readers of either key find it.
  extra["cron_job_id"] = job.id;
  extra["cronJobId"] = job.id;
  extra["cron_owned_conversation"] = true;
  // Keeps the "cron" skill from being injected automatically into the conversations a job creates.
  extra["exclude_auto_inject_skills"] = Json::array({"cron"});
  if (saved_skill_name) extra["preset_enabled_skills"] = Json::array({*saved_skill_name});
  // The agent's identity: the built-in agent of the backend, when there is one.
  const bool from_config = job.agent_config && !common::is_blank(job.agent_config->backend);
  // The backend of the config comes first and the agent type is the fallback: a backend " foo "
  // gives the key "foo", while a blank one with type "acp" gives "acp".
  const std::string key(common::trim_white_space(from_config ? job.agent_config->backend : job.agent_type));
  if (!key.empty()) {
    std::optional<ai_agent::AgentMetadata> builtin;
    if (context_.agent_registry) builtin = context_.agent_registry->find_builtin_by_backend(key);
    if (builtin) {
      extra["agent_id"] = builtin->id;
      if (builtin->backend) extra["backend"] = *builtin->backend;
    } else if (from_config) {
      // An unknown backend from the config is kept as written. An unknown agent type is not, since
      // it is a type and would be wrong as a backend.
      extra["backend"] = key;
    }
  }
  if (job.agent_config) {
    const auto& config = *job.agent_config;
    // A job's cli_path names a program: it stays with the job and never
    // reaches a conversation, where an agent would be started from it.
    if (!config.name.empty()) extra["agent_name"] = config.name;
    if (config.custom_agent_id) {
      extra["custom_agent_id"] = *config.custom_agent_id;
      // The same id is written a second time for a preset only, which marks the agent as an
      // assistant and not merely a custom agent.
      if (config.is_preset == true) extra["preset_assistant_id"] = *config.custom_agent_id;
    }
    if (config.mode) extra["session_mode"] = *config.mode;
    // A blank workspace is left out, so create_new_conversation can see that none was given and
    // supply a folder.
    if (config.workspace && !common::is_blank(*config.workspace)) extra["workspace"] = *config.workspace;
  }
  return extra;
}

// A missing settings store, an unreadable one and one with no row all give no language. None of
// them fails the run; the caller then creates the conversation without the assistant part of the
// request.
asio::awaitable<std::optional<std::string>> JobExecutor::rules_language() const {
  auto settings = settings_repo();
  if (!settings) co_return std::nullopt;
  std::expected<std::optional<db::SystemSettingsRow>, db::DbError> stored;
  stored = co_await settings->get_settings();
  if (!stored) {
    executor_logger()->warn(
        "the settings could not be read; reading the rules in the fallback order error={}",
        stored.error().to_string());
    co_return std::nullopt;
  }
  if (!*stored) co_return std::nullopt;
  co_return (*stored)->language;
}

// Whatever can refuse the job, namely the assistant, the agent type and the owner lookup, is
// checked before the create call, so a refusal leaves no conversation behind. Afterwards a
// conversation without a workspace gets a folder of its own.
asio::awaitable<std::expected<std::string, CronError>> JobExecutor::create_new_conversation(
    CronJob job, std::optional<std::string> saved_skill_name) const {
  std::expected<void, CronError> available;
  available = co_await ensure_assistant_available(job);
  if (!available) co_return std::unexpected(std::move(available.error()));
  auto type = parse_agent_type(job.agent_type);
  if (!type) co_return std::unexpected(std::move(type.error()));
  std::expected<std::string, CronError> owner;
  owner = co_await resolve_conversation_owner_user_id(job);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  api_types::conversation::CreateConversationRequest request;
  request.type = *type;
  // A name stored before names had a bound is cut to fit.
  request.name = common::bounds::fitted_name(job.name);
  request.model = resolve_model(job);
  request.extra = build_conversation_extra(job, saved_skill_name);
  const auto preset = preset_assistant_id(job);
  std::optional<std::string> language;
  language = co_await rules_language();
  // The assistant part needs both the id and the locale. With either missing, the preset is named
  // only in the extra.
  if (preset && language) {
    api_types::conversation::AssistantConversationRequest assistant;
    assistant.id = *preset;
    assistant.locale = *language;
    request.assistant = std::move(assistant);
  }
  std::expected<api_types::conversation::ConversationResponse, conversation::ConversationError> created;
  created = co_await conversation_service_->create(*owner, std::move(request));
  if (!created) co_return std::unexpected(CronError::from_conversation_create(std::move(created.error())));
  const std::string id = created->id;
  // Looks at the extra of the created conversation, not of the request, because the service may
  // have filled in a workspace itself.
  const auto workspace = string_member(created->extra, "workspace");
  if (!workspace || common::is_blank(*workspace)) {
    const auto backend = string_member(created->extra, "backend");
    std::optional<std::string_view> backend_view;
    // The view points into backend, which lives to the end of this block and so outlasts the call
    // that uses it.
    if (backend) backend_view = *backend;
    // The path is derived from the conversation's id, among other things, so it cannot be made
    // before the conversation exists.
    const auto folder = default_temp_workspace_path(context_.workspace_root, *type, backend_view, id);
    std::error_code ec;
    if (auto made = common::create_private_directories(folder); !made) ec = made.error().code();
    if (ec)
      co_return std::unexpected(CronError::scheduler(
          fmt::format("create fallback cron workspace {}: {}", folder.string(), ec.message())));
    std::expected<void, CronError> stored;
    // Stored in the conversation so that later runs in it find the same folder. The folder is
    // created first, so the stored path names one that exists.
    stored = co_await persist_workspace_if_missing(id, folder.string());
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  executor_logger()->info("Created new conversation for cron job job_id={} conversation_id={}", job.id, id);
  co_return id;
}

// The first half of a run-now, with the same steps in the same order as execute. The difference is
// that errors go back to the caller as errors, and a busy conversation is refused instead of being
// scheduled again. The result is meant for execute_prepared.
asio::awaitable<std::expected<PreparedExecution, CronError>> JobExecutor::prepare_run_now(CronJob job) const {
  std::expected<std::optional<SavedSkillContext>, CronError> skill;
  skill = co_await prepare_saved_skill(job);
  if (!skill) {
    executor_logger()->error("Failed to prepare saved cron skill for run-now job_id={} error={}", job.id,
                             skill.error().to_string());
    co_return std::unexpected(std::move(skill.error()));
  }
  std::expected<void, CronError> workspace;
  workspace = co_await validate_runtime_job_workspace(job);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  std::optional<std::string> skill_name;
  if (*skill) skill_name = (*skill)->name;
  std::expected<std::string, CronError> target;
  target = co_await resolve_conversation(job, std::move(skill_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Only looks and reserves nothing. A turn that starts after this check shows up as Busy at the
  // send, which execute_prepared reports as a failure.
  if (is_conversation_claimed(*target)) {
    executor_logger()->info(
        "Run-now rejected because target conversation already has an active turn job_id={} "
        "conversation_id={}",
        job.id, *target);
    co_return std::unexpected(CronError(
        conversation::ConversationError::busy(fmt::format("conversation {} is already running", *target))));
  }
  PreparedExecution prepared;
  prepared.conversation_id = std::move(*target);
  prepared.saved_skill = std::move(*skill);
  co_return prepared;
}

}  // namespace mirbex::cron
