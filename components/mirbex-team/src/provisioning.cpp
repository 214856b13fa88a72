/*
 * Gives an agent of a team its conversation and ties a running process to it, with all changes to
 * the conversation going through the port; the provider repository is only read and may be null. A
 * slot first gets a new or an adopted conversation carrying the team binding.
 * `attach_agent_process` needs that conversation's id: it stores the MCP configuration, stops the
 * old task and warms up a new one. Other calls patch single keys of the same runtime
 * configuration. The coroutines take their arguments by value because their bodies start only when
 * awaited, when the caller's temporaries may be gone.
 */
#include "mirbex/team/provisioning.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/team/spawn_support.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using spdlog::level::info;

TeamAgentProvisioner::TeamAgentProvisioner(std::shared_ptr<const db::IProviderRepository> providers,
                                           std::shared_ptr<TeamConversationProvisioningPort> port)
    : providers_(std::move(providers)), port_(std::move(port)) {}

asio::awaitable<TeamResult<SlotConversation>> TeamAgentProvisioner::create_or_adopt_conversation(
    SlotConversationInput input) const {
  api_types::team::TeamSessionBinding binding;
  binding.team_id = input.team_id;
  binding.slot_id = input.slot_id;
  binding.role = std::string(to_string(input.role));
  binding.backend = input.backend;
  binding.session_mode = std::string(spawn_support::resolve_full_auto_mode(input.backend));

  auto agent_type = spawn_support::parse_agent_type(input.backend);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
  // The `Mirbex` type takes its model as a provider and model pair when a conversation is created;
  // every other type gets it through the binding and `extra`.
  const bool engine = *agent_type == common::AgentType::Mirbex;
  if (!engine) binding.current_model_id = input.model;
  Json extra = Json::object();
  binding.write_to_extra(extra);
  if (input.workspace) spawn_support::inherit_team_workspace(extra, *input.workspace);

  if (input.existing_conversation_id) {
    // The id is copied, not moved, because the log line and the result below still need it.
    TeamConversationAdoptRequest request{*input.existing_conversation_id, input.user_id, std::move(extra)};
    auto adopted = co_await port_->adopt_team_conversation(std::move(request));
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    common::log_event(*provisioning_logger(), info, "Team agent provisioned",
                      {{"team_id", input.team_id},
                       {"slot_id", input.slot_id},
                       {"conversation_id", *input.existing_conversation_id},
                       {"outcome", "adopted"}});
    co_return SlotConversation{*input.existing_conversation_id, std::nullopt, true};
  }

  TeamConversationCreateRequest request;
  request.user_id = input.user_id;
  request.name = input.name;
  request.agent_type = *agent_type;
  if (engine) {
    // The first enabled provider that lists the model wins, and the backend stands in when none
    // does or the list cannot be read. If p1 and then p2, both enabled, list the model, the result
    // is p1, even with p2 as the backend.
    auto provider = co_await resolve_provider_for_model(input.model);
    request.model = common::ProviderWithModel{provider.value_or(input.backend), input.model, std::nullopt};
  } else {
    extra["provider_id"] = input.backend;
    extra["current_model_id"] = input.model;
  }
  request.extra = std::move(extra);
  auto created = co_await port_->create_team_conversation(std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  common::log_event(*provisioning_logger(), info, "Team agent provisioned",
                    {{"team_id", input.team_id},
                     {"slot_id", input.slot_id},
                     {"conversation_id", created->conversation_id},
                     {"outcome", "created"}});
  co_return std::move(*created);
}

asio::awaitable<TeamResult<ProvisionedAgent>> TeamAgentProvisioner::provision_new_agent(
    NewAgentProvisioning input) const {
  // One id is settled here and goes to both the conversation's binding and the agent, so the two
  // agree whether it was given or generated.
  std::string slot_id = input.slot_id.empty() ? common::generate_id() : input.slot_id;
  // Filled by position, so the order must follow the fields of `SlotConversationInput`. The
  // members of `input` are copied, since several are moved into the agent further down. The last
  // value is empty, which means that a conversation is created and not adopted.
  SlotConversationInput slot{input.user_id, input.team_id, slot_id,         input.role,  input.name,
                             input.backend, input.model,   input.workspace, std::nullopt};
  auto conversation = co_await create_or_adopt_conversation(std::move(slot));
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  ProvisionedAgent made;
  TeamAgent& agent = made.agent;
  agent.slot_id = std::move(slot_id);
  agent.name = std::move(input.name);
  agent.role = input.role;
  agent.conversation_id = std::move(conversation->conversation_id);
  agent.backend = std::move(input.backend);
  agent.model = std::move(input.model);
  agent.custom_agent_id = std::move(input.custom_agent_id);
  made.made_workspace = std::move(conversation->made_workspace);
  co_return made;
}

namespace {

// The first enabled provider, in the order given, whose model list holds
// `model` exactly.
std::optional<std::string> provider_offering(const std::vector<db::Provider>& providers,
                                             const std::string& model) {
  for (const auto& provider : providers) {
    if (!provider.enabled) continue;
    auto models = common::json::parse(provider.models);
    if (!models || !models->is_array()) continue;
    for (const auto& listed : *models) {
      // The type check comes first because `get_ref` throws on a value that is not a string; such
      // entries are passed over and the rest of the list still counts.
      if (listed.is_string() && listed.get_ref<const std::string&>() == model) return provider.id;
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> TeamAgentProvisioner::resolve_provider_for_model(
    std::string model) const {
  if (!providers_) co_return std::nullopt;
  auto providers = co_await providers_->list();
  if (!providers) co_return std::nullopt;
  co_return provider_offering(*providers, model);
}

asio::awaitable<TeamResult<void>> TeamAgentProvisioner::check_model_offered(std::string field,
                                                                            std::string backend,
                                                                            std::string model) const {
  const auto agent_type = spawn_support::parse_agent_type(backend);
  // Refuses only a model that the provider lists show to be missing: a backend that does not
  // parse, another agent type, an absent repository or a failed listing all pass.
  if (!agent_type || *agent_type != common::AgentType::Mirbex || !providers_) co_return TeamResult<void>{};
  auto providers = co_await providers_->list();
  if (!providers || provider_offering(*providers, model)) co_return TeamResult<void>{};
  for (const auto& provider : *providers) {
    // A backend that names a provider by id passes even when that provider is disabled or does not
    // list the model.
    if (provider.id == backend) co_return TeamResult<void>{};
  }
  std::string text =
      fmt::format("{}: no enabled provider offers the model '{}'", field, common::text::quoted_start(model));
  co_return std::unexpected(TeamError::invalid_field(std::move(field), std::move(text)));
}

asio::awaitable<TeamResult<void>> TeamAgentProvisioner::write_team_mcp_runtime_config(
    TeamAgent agent, api_types::team_mcp::TeamMcpStdioConfig config) const {
  Json patch = Json::object();
  patch["team_mcp_stdio_config"] = common::record::write_json(config);
  patch["session_mode"] = std::string(spawn_support::resolve_full_auto_mode(agent.backend));
  auto written = co_await port_->patch_runtime_config(agent.conversation_id, std::move(patch));
  if (!written) {
    co_return std::unexpected(TeamError::invalid_request("failed to persist team_mcp_stdio_config for " +
                                                         agent.slot_id + ": " + written.error().to_string()));
  }
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<void>> TeamAgentProvisioner::attach_agent_process(
    std::string user_id, TeamAgent agent, api_types::team_mcp::TeamMcpStdioConfig config,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  // Taken before `config` is moved, for the log line at the end.
  const std::string team_id = config.team_id;
  // The write has to come before the kill and the warm-up: the configuration is then stored before
  // a new process is built, and a failed write returns with the running task untouched.
  auto written = co_await write_team_mcp_runtime_config(agent, std::move(config));
  if (!written) co_return written;
  if (task_manager) {
    // No running task is fine: the warm-up builds one.
    (void)task_manager->kill(agent.conversation_id, ai_agent::AgentKillReason::TeamMcpRebuild);
  }
  // If this fails, the new configuration is already stored and, given a task manager, the old task
  // has already been told to stop; neither is undone.
  auto warmed = co_await port_->warmup_agent_process(std::move(user_id), agent.conversation_id, task_manager);
  if (!warmed) {
    co_return std::unexpected(TeamError::invalid_request("failed to warm up rebuilt agent " + agent.slot_id +
                                                         ": " + warmed.error().to_string()));
  }
  common::log_event(*provisioning_logger(), info, "Team agent provisioner attached runtime process",
                    {{"team_id", team_id},
                     {"slot_id", agent.slot_id},
                     {"conversation_id", agent.conversation_id},
                     {"outcome", "attached"}});
  co_return TeamResult<void>{};
}

asio::awaitable<TeamResult<void>> TeamAgentProvisioner::release_from_team(std::string conversation_id) const {
  Json patch = Json::object();
  // Sends a null for these four keys and leaves all others, such as `session_mode`, out of the
  // patch.
  for (const char* key : {"teamId", "slot_id", "role", "team_mcp_stdio_config"}) patch[key] = nullptr;
  co_return co_await port_->patch_runtime_config(std::move(conversation_id), std::move(patch));
}

boost::asio::awaitable<TeamResult<void>> TeamAgentProvisioner::update_session_mode_seed(
    TeamAgent agent, std::string mode, bool applied_live) const {
  Json patch = Json::object();
  patch["session_mode"] = std::move(mode);
  auto patched = co_await port_->patch_runtime_config(agent.conversation_id, std::move(patch));
  if (!patched) {
    co_return std::unexpected(TeamError::invalid_request(fmt::format(
        "failed to persist session_mode for {}: {}", agent.slot_id, patched.error().to_string())));
  }
  // When the mode has already been applied live, storing it is enough; otherwise the runtime mode
  // is cleared too. The patch comes first, so a failed clear leaves the new mode stored.
  if (applied_live) co_return TeamResult<void>{};
  auto cleared = co_await port_->clear_acp_runtime_mode(agent.conversation_id);
  if (!cleared) {
    co_return std::unexpected(TeamError::invalid_request(fmt::format(
        "failed to clear ACP runtime mode for {}: {}", agent.slot_id, cleared.error().to_string())));
  }
  co_return TeamResult<void>{};
}

}  // namespace mirbex::team
