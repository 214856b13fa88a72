/*
 * Builds the options for starting a conversation's agent from its database row. The free functions
 * turn away retired rows and hand over to SessionContextBuilder, which parses the row's extra once
 * and derives workspace, model, skills and team binding from it before giving the JSON up to the
 * Mirbex or ACP branch. The ACP branch also consults the agent catalogue and the stored session,
 * so it suspends and can fail on store errors. Failures travel back as ConversationError values,
 * and the first one ends the build.
 */
#include "mirbex/conversation/context/session_context.hpp"

#include "json_members.hpp"
#include "log.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/conversation/context/extra.hpp"
#include "mirbex/conversation/context/workspace.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation::context {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using detail::member;
using detail::text_of;

common::ProviderWithModel provider_model_from_conversation_row(const db::ConversationRow& row) {
  if (!row.model) return {};
  // Whatever the strict reader accepts is returned as it is. The lookup below serves only text
  // that it refuses, such as a record with other key spellings.
  if (auto strict = common::record::read_text<common::ProviderWithModel>(*row.model))
    return std::move(*strict);
  auto value = common::json::parse(*row.model);
  if (!value || !value->is_object()) return {};

  const Json* provider = nullptr;
  // The first key present decides, whatever its value. {"provider_id": 5, "id": "x"} stops at
  // provider_id, which is no text, so the result is an empty choice and "x" is not tried.
  for (const char* key : {"provider_id", "providerId", "id"}) {
    provider = member(*value, key);
    if (provider != nullptr) break;
  }
  const std::string* provider_id = text_of(provider);
  if (provider_id == nullptr || provider_id->empty()) return {};

  common::ProviderWithModel choice;
  choice.provider_id = *provider_id;
  if (const std::string* model = text_of(member(*value, "model"))) choice.model = *model;
  const Json* use_model = member(*value, "use_model");
  // Only a missing use_model leads to the other spelling. A use_model of null is present, so
  // useModel is then ignored and the field keeps its default.
  if (use_model == nullptr) use_model = member(*value, "useModel");
  if (const std::string* text = text_of(use_model)) choice.use_model = *text;
  return choice;
}

SessionContextBuilder::SessionContextBuilder(
    fs::path work_dir, std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
    std::shared_ptr<const db::IAcpSessionRepository> acp_sessions)
    : work_dir_(std::move(work_dir)),
      agent_metadata_(std::move(agent_metadata)),
      acp_sessions_(std::move(acp_sessions)) {}

asio::awaitable<std::expected<BuildTaskOptions, ConversationError>>
SessionContextBuilder::build_with_workspace_override(db::ConversationRow row,
                                                     std::optional<std::string> workspace_override) const {
  auto agent_type = string_to_enum<common::AgentType>(row.type);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
  // Checked before extra is parsed, so a retired conversation reports that it is archived even
  // when its extra is broken.
  if (auto allowed = reject_deprecated_runtime_kind(row, *agent_type); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto extra = parse_extra(row);
  if (!extra) co_return std::unexpected(std::move(extra.error()));

  // The view passed for the override points into this coroutine's own parameter, which outlives
  // the call.
  auto workspace = resolve_workspace(
      work_dir_, row.id, *agent_type, *extra,
      workspace_override ? std::optional<std::string_view>(*workspace_override) : std::nullopt);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto provider_model = provider_model_from_conversation_row(row);
  // Skills are optional: a missing or malformed list means no skills, not an error. This has to be
  // read before extra is moved into the context below.
  auto skills = parse_string_array(member(*extra, "skills")).value_or(std::vector<std::string>{});

  // Two layers: the outer result tells whether the team data is valid, the inner optional whether
  // there is any. A conversation without a team goes on with an empty optional.
  auto binding = ai_agent::TeamSessionBinding::from_extra_value(*extra);
  if (!binding) {
    co_return std::unexpected(
        ConversationError::bad_request("Invalid Team runtime context: " + binding.error().message));
  }

  ai_agent::AgentSessionKind kind;
  if (*agent_type == common::AgentType::Mirbex) {
    // The binding is passed as a copy, because the returned options carry it a second time beside
    // the one inside the context.
    kind = build_mirbex_context(row, std::move(*extra), *binding);
  } else {
    auto acp = co_await build_acp_context(row, std::move(*extra), *binding);
    if (!acp) co_return std::unexpected(std::move(acp.error()));
    kind = std::move(*acp);
  }

  co_return BuildTaskOptions{
      std::move(kind),       ai_agent::ConversationContext{row.id, row.user_id, row.source},
      std::move(*workspace), std::move(provider_model),
      std::move(skills),     std::move(*binding)};
}

asio::awaitable<std::expected<ai_agent::AcpSessionBuildContext, ConversationError>>
SessionContextBuilder::build_acp_context(db::ConversationRow row, Json extra,
                                         std::optional<ai_agent::TeamSessionBinding> binding) const {
  // extra is kept after this typed read, since the legacy keys cronJobId, current_mode_id and
  // agent_source are looked up in the raw JSON further down.
  auto read = common::record::read_json<ai_agent::AcpBuildExtra>(extra);
  if (!read)
    co_return std::unexpected(
        ConversationError::bad_request("Invalid ACP build options: " + read.error().message));
  ai_agent::AcpSessionBuildContext context;
  // A reference into context, so each change to options below lands in the returned value.
  auto& options = context.extra;
  options = std::move(*read);

  if (!options.user_id) options.user_id = row.user_id;
  // Runs before the legacy mode and the catalogue lookup. A team's session_mode therefore beats
  // current_mode_id, and a team's backend can serve to find the agent.
  apply_team_seed_to_acp_config(binding, options);
  normalize_cron_alias(row, extra, options.cron_job_id);
  // Tests for absence only: a session_mode of "" counts as set here and keeps the legacy key from
  // being used.
  if (!options.session_mode) {
    const std::string* legacy = text_of(member(extra, "current_mode_id"));
    if (legacy != nullptr && !legacy->empty()) {
      options.session_mode = *legacy;
      common::log_event(*context_logger(), spdlog::level::debug,
                        "session_context: using legacy ACP extra.current_mode_id as startup seed",
                        {{"conversation_id", row.id}});
    }
  }

  // The agent's identity: an agent id, or for a built-in agent its backend
  // looked up in the catalogue (left to the factory when not found there).
  if (!options.agent_id || options.agent_id->empty()) {
    const std::string* source = text_of(member(extra, "agent_source"));
    // An agent_source that is missing or no string is treated as built-in. Any other source needs
    // its own agent_id, because the lookup by backend covers built-in agents only.
    if (source != nullptr && *source != "builtin") {
      co_return std::unexpected(
          ConversationError::bad_request("ACP non-builtin agent requires agent_id in extra"));
    }
    // With neither an agent id nor a backend the build still goes on, and agent_id stays as it
    // was.
    if (options.backend && !options.backend->empty()) {
      auto entry = co_await agent_metadata_->find_builtin_by_backend(*options.backend);
      // A failing store ends the build, unlike a backend that is merely not in the catalogue,
      // which is logged and passed on.
      if (!entry)
        co_return std::unexpected(ConversationError::store_failed("agent_metadata lookup: ", entry.error()));
      if (const std::optional<db::AgentMetadataRow>& found = *entry; found) {
        options.agent_id = found->id;
        common::log_event(*context_logger(), spdlog::level::debug,
                          "session_context: resolved legacy ACP backend fallback",
                          {{"conversation_id", row.id}, {"backend", *options.backend}});
      } else {
        common::log_event(*context_logger(), spdlog::level::debug,
                          "session_context: legacy ACP backend fallback left for factory resolution",
                          {{"conversation_id", row.id}, {"backend", *options.backend}});
      }
    }
  }

  // The session row and its runtime state are read at once.
  std::optional<std::expected<std::optional<db::AcpSessionRow>, db::DbError>> session_read;
  std::optional<std::expected<std::optional<db::PersistedSessionState>, db::DbError>> state_read;
  auto reading_row = acp_sessions_->get(row.id);
  auto reading_state = acp_sessions_->load_runtime_state(row.id);
  // The code below dereferences both results without testing for emptiness, so both must be
  // filled, with a value or an error, once this resumes. If both reads fail, the error of the
  // session row is the one returned.
  co_await common::async::together(std::move(reading_row), session_read, std::move(reading_state),
                                   state_read);
  auto& session_row = *session_read;
  if (!session_row) {
    co_return std::unexpected(
        ConversationError::store_failed("Failed to load acp_session row: ", session_row.error()));
  }
  // No row is a normal case, not an error: acp_session_id then keeps its initial value.
  if (const std::optional<db::AcpSessionRow>& found = *session_row; found)
    context.acp_session_id = found->session_id;

  auto& stored = *state_read;
  if (!stored) {
    co_return std::unexpected(
        ConversationError::store_failed("Failed to load acp_session runtime state: ", stored.error()));
  }
  if (std::optional<db::PersistedSessionState>& state = *stored; state) {
    // Stored state passes through the decoder, so unreadable selections or usage are dropped here
    // instead of failing the build.
    context.persisted_state = decode_persisted_session_state(std::move(*state));
  }

  // This only logs. The model stays in options.current_model_id either way, and it may have come
  // from the team binding as well as from extra.
  if ((!context.persisted_state || !context.persisted_state->current_model_id) && options.current_model_id &&
      !options.current_model_id->empty()) {
    common::log_event(*context_logger(), spdlog::level::debug,
                      "session_context: using legacy ACP extra.current_model_id as startup seed",
                      {{"conversation_id", row.id}});
  }
  // The binding can be given away now that its values have been copied into options.
  context.team_binding = std::move(binding);
  co_return context;
}

asio::awaitable<std::expected<BuildTaskOptions, ConversationError>> build_task_options(
    fs::path work_dir, std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
    std::shared_ptr<const db::IAcpSessionRepository> acp_sessions, db::ConversationRow row) {
  co_return co_await build_task_options_with_workspace_override(
      std::move(work_dir), std::move(agent_metadata), std::move(acp_sessions), std::move(row), std::nullopt);
}

asio::awaitable<std::expected<BuildTaskOptions, ConversationError>>
build_task_options_with_workspace_override(fs::path work_dir,
                                           std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
                                           std::shared_ptr<const db::IAcpSessionRepository> acp_sessions,
                                           db::ConversationRow row,
                                           std::optional<std::string> workspace_override) {
  // Works on the row alone, before a builder is made or any repository is used.
  if (auto allowed = reject_deprecated_runtime_row(row); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  const SessionContextBuilder builder(std::move(work_dir), std::move(agent_metadata),
                                      std::move(acp_sessions));
  // Awaited here so that the local builder, whose members the inner coroutine reads, stays alive
  // until the build is done.
  co_return co_await builder.build_with_workspace_override(std::move(row), std::move(workspace_override));
}

std::vector<std::string> context_skill_names(const BuildTaskOptions& options) { return options.skills; }

// Gives a value only for an ACP session with a non-empty backend. The context was already seeded
// from the team, so a backend supplied by the binding counts too.
std::optional<Json> context_backend_value(const BuildTaskOptions& options) {
  const auto* acp = std::get_if<ai_agent::AcpSessionBuildContext>(&options.kind);
  if (acp == nullptr || !acp->extra.backend || acp->extra.backend->empty()) return std::nullopt;
  return Json(*acp->extra.backend);
}

}  // namespace mirbex::conversation::context
