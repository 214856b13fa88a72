#include "mirbex/ai_agent/services/agent_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "log.hpp"
#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/ai_agent/services/target_binding.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

namespace {

using common::AgentType;
namespace ca = api_types::custom_agent;

bool shown_kind(const AgentMetadata& agent) {
  return agent.agent_type == AgentType::Acp || agent.agent_type == AgentType::Mirbex;
}

AgentError not_found(const std::string& id) { return AgentError::not_found("Agent '" + id + "' not found"); }

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

std::map<std::string, std::string> env_map(const EnvEntries& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) out[entry.name] = entry.value;  // a later entry of a name wins
  return out;
}

// The launch an agent write stores or a test starts, bounded as every
// program the server starts (mirbex/common/field_bounds.hpp): the command,
// each argument and each environment entry, told under the request's own
// names ("args[2]", "env[0].value"); an absent command is not looked at.
std::expected<void, AgentError> check_launch(const std::string* command, std::string_view args_field,
                                             const std::vector<std::string>& args, const EnvEntries& env) {
  namespace bounds = common::bounds;
  bounds::Verdict fault;
  if (command != nullptr) fault = bounds::bounded_command("command", *command);
  if (!fault) fault = bounds::bounded_arguments(args_field, args);
  if (!fault) fault = bounds::bounded_variable_count("env", env.size());
  for (std::size_t i = 0; !fault && i < env.size(); ++i) {
    const std::string at = fmt::format("env[{}]", i);
    fault = bounds::bounded_variable(at, env[i].name, env[i].value);
    if (!fault) fault = bounds::bounded_given_description(at + ".description", env[i].description);
  }
  if (fault) return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  return {};
}

// The first white-space-separated word; the whole text when it has none.
std::string first_word(std::string_view command) {
  const auto t = common::trim_white_space(command);
  const auto end = t.find_first_of(" \t\n\r\f\v");
  return std::string(end == std::string_view::npos ? t : t.substr(0, end));
}

}  // namespace

std::string acp_error_public_message(const protocol::AcpError& error) {
  using K = protocol::AcpError::Kind;
  switch (error.kind) {
    case K::SpawnFailed:
    case K::StartupCrash:
    case K::Disconnected:
      return "Agent process is unavailable.";
    case K::AuthRequired:
      return "Agent requires authentication.";
    case K::SessionNotFound:
      return "Agent session was not found.";
    case K::MethodNotFound:
      return "Agent method is not supported.";
    case K::InvalidParams:
      return "Invalid ACP request parameters.";
    case K::AgentInternal:
      return fmt::format("Agent internal error (code {})", error.code);
    case K::NotConnected:
      return "ACP protocol is not connected.";
    case K::InitTimeout:
      return "Agent initialization timed out.";
  }
  return "Agent process is unavailable.";
}

std::expected<AgentMetadata, common::ApiError> shown_to(AgentMetadata agent, CallerKind caller) {
  if (caller == CallerKind::Local) return agent;
  if (!agent.env.empty()) {
    Json env = common::record::write_json(agent.env);
    db::mask_agent_env(env);
    auto masked = common::record::read_json<std::vector<AgentEnvEntry>>(env);
    if (!masked)
      return std::unexpected(
          common::ApiError::Internal("masking an agent env failed: " + masked.error().message));
    agent.env = std::move(*masked);
  }
  if (!agent.args.empty()) agent.args = db::mask_args(agent.args);
  return agent;
}

ConnectionProbe default_connection_probe(std::chrono::milliseconds limit) {
  return [limit](std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
                 std::string data_dir, std::shared_ptr<const ProgressReporter> reporter)
             -> asio::awaitable<std::expected<void, protocol::CustomAgentProbeError>> {
    // The reporter is held here for the whole probe.
    co_return co_await protocol::try_connect_custom_agent(std::move(command), std::move(args), std::move(env),
                                                          std::move(data_dir), reporter.get(), limit);
  };
}

std::shared_ptr<AgentService> AgentService::create(AgentServiceDeps deps) {
  return std::shared_ptr<AgentService>(new AgentService(std::move(deps)));
}

AgentService::AgentService(AgentServiceDeps deps)
    : registry_(std::move(deps.registry)),
      repository_(std::move(deps.repository)),
      events_(std::move(deps.events)),
      data_dir_(deps.data_dir.string()),
      probe_(deps.probe ? std::move(deps.probe) : default_connection_probe()),
      health_(deps.data_dir, std::move(deps.providers), deps.data_key, std::move(deps.http_client),
              std::move(deps.health_settings)) {}

// ---- the catalogue ----

asio::awaitable<std::vector<AgentMetadata>> AgentService::list_agents() const {
  std::vector<AgentMetadata> all = co_await registry_->list_all();
  std::erase_if(all, [](const AgentMetadata& a) { return !shown_kind(a); });
  co_return all;
}

asio::awaitable<std::vector<AgentMetadata>> AgentService::refresh_agents() const {
  registry_->refresh_availability();
  co_return co_await list_agents();
}

std::vector<AgentDiagnostic> AgentService::list_agent_diagnostics() const {
  auto pairs = registry_->diagnostic_snapshot();
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return catalogue_before(a.first, b.first); });
  std::vector<AgentDiagnostic> out;
  out.reserve(pairs.size());
  for (auto& [agent, reason] : pairs) {
    if (!shown_kind(agent)) continue;
    AgentDiagnostic diagnostic;
    diagnostic.agent = std::move(agent);
    if (reason) diagnostic.unavailable_reason = reason->to_client();
    out.push_back(std::move(diagnostic));
  }
  return out;
}

api_types::acp::AcpHealthCheckResponse AgentService::acp_health_check(const std::string& backend) const {
  const auto started = std::chrono::steady_clock::now();
  api_types::acp::AcpHealthCheckResponse out;
  const auto agent = registry_->find_builtin_by_backend(backend);
  if (!agent) {
    out.error = "No agent_metadata row for backend '" + backend + "'";
    return out;
  }
  const auto found = protocol::probe_command(*agent);
  out.latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  out.available = found.has_value();
  if (!found) out.error = "Spawn command for backend '" + backend + "' not found in PATH";
  return out;
}

// ---- enablement and launch settings ----

asio::awaitable<std::expected<db::AgentMetadataRow, AgentError>> AgentService::stored_row(
    std::string id) const {
  std::expected<std::optional<db::AgentMetadataRow>, db::DbError> row = std::optional<db::AgentMetadataRow>{};
  row = co_await repository_->get(id);
  if (!row) co_return std::unexpected(AgentError::store_failed("repo.get: ", row.error()));
  if (!*row) co_return std::unexpected(not_found(id));
  co_return std::move(**row);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::set_agent_enabled(
    std::string id, bool enabled) const {
  std::expected<bool, db::DbError> changed = false;
  changed = co_await repository_->set_enabled(id, enabled);
  if (!changed)
    co_return std::unexpected(AgentError::store_failed("repo.set_enabled: ", changed.error()));
  if (!*changed) co_return std::unexpected(not_found(id));
  std::expected<void, AgentError> reloaded;
  reloaded = co_await registry_->invalidate_and_rehydrate();
  if (!reloaded)
    common::log_event(*logger(), spdlog::level::warn, "registry rehydrate failed after set_agent_enabled",
                      {{"agent_id", id}, {"error", reloaded.error().to_string()}});
  auto agent = registry_->get(id);
  if (!agent)
    co_return std::unexpected(AgentError::internal("Agent '" + id + "' not visible after enable toggle"));
  co_return std::move(*agent);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::update_builtin_agent_launch(
    std::string id, BuiltinAgentOverrideRequest request, CallerKind caller) const {
  auto row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (row->agent_source == "custom")
    co_return std::unexpected(
        AgentError::forbidden("Custom agents must be edited via the custom-agent endpoint"));
  if (auto fits =
          check_launch(request.command ? &*request.command : nullptr, "args", request.args, request.env);
      !fits)
    co_return std::unexpected(std::move(fits.error()));
  std::optional<std::string> command;
  if (request.command) {
    std::string t = trimmed(*request.command);
    if (!t.empty()) command = std::move(t);
  }
  // Masked arguments handed back stand for the stored ones on the same launch.
  auto args = restore_handed_back_args(*row, command, request.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (*args) request.args = std::move(**args);
  if (caller == CallerKind::Client) {
    if (auto refused = refuse_moved_with_mask(*row, command, request.args, request.env); !refused)
      co_return std::unexpected(std::move(refused.error()));
  }
  if (command) {
    const EnvEntries env = probe_env(*command, request.args, request.env, *row);
    std::expected<void, AgentError> probed;
    probed = co_await probe_or_reject_raw(*command, request.args, env);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
  }
  db::UpdateLaunchConfigParams params;
  if (command)
    params.command = common::record::TriState<std::string>(*command);
  else
    params.command = common::record::TriState<std::string>::null();
  params.args = common::record::write_text(request.args);
  params.env = common::record::write_text(request.env);
  std::expected<std::optional<db::AgentMetadataRow>, db::DbError> updated =
      std::optional<db::AgentMetadataRow>{};
  updated = co_await repository_->update_launch_config(id, std::move(params));
  if (!updated)
    co_return std::unexpected(
        AgentError::store_failed("repo.update_launch_config: ", updated.error()));
  if (!*updated) co_return std::unexpected(not_found(id));
  std::expected<void, AgentError> reloaded;
  reloaded = co_await registry_->invalidate_and_rehydrate();
  if (!reloaded)
    co_return std::unexpected(AgentError::internal("registry rehydrate: " + reloaded.error().to_string()));
  auto agent = registry_->get(id);
  if (!agent)
    co_return std::unexpected(
        AgentError::internal("Agent '" + id + "' missing after launch-config override"));
  co_return std::move(*agent);
}

// ---- custom agents ----

namespace {

std::expected<void, AgentError> validate_upsert(const CustomAgentUpsertRequest& request) {
  if (common::trim_white_space(request.name).empty())
    return std::unexpected(AgentError::bad_request("name must not be empty"));
  if (common::trim_white_space(request.command).empty())
    return std::unexpected(AgentError::bad_request("command must not be empty"));
  namespace bounds = common::bounds;
  bounds::Verdict fault = bounds::bounded_name("name", request.name);
  if (!fault && request.advanced)
    fault = bounds::bounded_given_description("advanced.description", request.advanced->description);
  if (fault) return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  return check_launch(&request.command, request.args_key.key, request.args, request.env);
}

}  // namespace

asio::awaitable<std::expected<void, AgentError>> AgentService::probe_or_reject_raw(
    const std::string& command, const std::vector<std::string>& args,
    const std::vector<AgentEnvEntry>& env) const {
  std::expected<void, protocol::CustomAgentProbeError> probed;
  probed = co_await probe_(command, args, env_map(env), data_dir_, nullptr);
  if (!probed) co_return std::unexpected(AgentError::bad_request(probed.error().to_string()));
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::upsert_custom_row(
    std::string id, const CustomAgentUpsertRequest& request, bool enabled) const {
  const ca::CustomAgentAdvancedOverrides advanced =
      request.advanced.value_or(ca::CustomAgentAdvancedOverrides{});
  db::UpsertAgentMetadataParams row;
  row.id = id;
  row.icon = request.icon;
  row.name = trimmed(request.name);
  row.description = advanced.description;
  row.agent_type = "acp";
  row.agent_source = "custom";
  row.agent_source_info = Json{{"binary_name", first_word(request.command)}}.dump();
  row.enabled = enabled;
  row.command = trimmed(request.command);
  row.args = common::record::write_text(request.args);
  row.env = common::record::write_text(request.env);
  if (advanced.native_skills_dirs)
    row.native_skills_dirs = common::record::write_text(*advanced.native_skills_dirs);
  if (advanced.behavior_policy) row.behavior_policy = common::record::write_text(*advanced.behavior_policy);
  row.yolo_id = advanced.yolo_id;
  row.sort_order = 1500;
  std::expected<db::AgentMetadataRow, db::DbError> written = std::unexpected(db::DbError::query(""));
  written = co_await repository_->upsert(std::move(row));
  if (!written)
    co_return std::unexpected(AgentError::store_failed("repo.upsert: ", written.error()));
  std::expected<void, AgentError> reloaded;
  reloaded = co_await registry_->invalidate_and_rehydrate();
  if (!reloaded)
    co_return std::unexpected(AgentError::internal("registry rehydrate: " + reloaded.error().to_string()));
  auto agent = registry_->get(id);
  if (!agent) co_return std::unexpected(AgentError::internal("Agent '" + id + "' not visible after upsert"));
  co_return std::move(*agent);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::create_custom_agent(
    CustomAgentUpsertRequest request) const {
  if (auto valid = validate_upsert(request); !valid) co_return std::unexpected(std::move(valid.error()));
  std::expected<void, AgentError> probed;
  probed = co_await probe_or_reject_raw(request.command, request.args, request.env);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return co_await upsert_custom_row(common::generate_short_id(), request, true);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::update_custom_agent(
    std::string id, CustomAgentUpsertRequest request, CallerKind caller) const {
  if (auto valid = validate_upsert(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (row->agent_source != "custom")
    co_return std::unexpected(AgentError::forbidden("Only custom agents can be edited via this endpoint"));
  auto args = restore_handed_back_args(*row, request.command, request.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (*args) request.args = std::move(**args);
  if (caller == CallerKind::Client) {
    if (auto refused = refuse_moved_with_mask(*row, request.command, request.args, request.env); !refused)
      co_return std::unexpected(std::move(refused.error()));
  }
  const EnvEntries env = probe_env(request.command, request.args, request.env, *row);
  std::expected<void, AgentError> probed;
  probed = co_await probe_or_reject_raw(request.command, request.args, env);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return co_await upsert_custom_row(std::move(id), request, row->enabled);
}

asio::awaitable<std::expected<DeleteCustomAgentResponse, AgentError>> AgentService::delete_custom_agent(
    std::string id) const {
  auto row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (row->agent_source != "custom")
    co_return std::unexpected(AgentError::forbidden("Only custom agents can be deleted via this endpoint"));
  std::expected<bool, db::DbError> removed = false;
  removed = co_await repository_->remove(id);
  if (!removed)
    co_return std::unexpected(AgentError::store_failed("repo.delete: ", removed.error()));
  if (!*removed) co_return std::unexpected(not_found(id));
  std::expected<void, AgentError> reloaded;
  reloaded = co_await registry_->invalidate_and_rehydrate();
  if (!reloaded)
    common::log_event(*logger(), spdlog::level::warn, "registry rehydrate failed after delete_custom_agent",
                      {{"agent_id", id}, {"error", reloaded.error().to_string()}});
  co_return DeleteCustomAgentResponse{true};
}

asio::awaitable<std::expected<TryConnectCustomAgentResponse, AgentError>>
AgentService::try_connect_custom_agent(TryConnectCustomAgentRequest request) const {
  if (common::trim_white_space(request.command).empty())
    co_return std::unexpected(AgentError::bad_request("command must not be empty"));
  {
    namespace bounds = common::bounds;
    bounds::Verdict fault = bounds::bounded_command("command", request.command);
    if (!fault) fault = bounds::bounded_arguments(request.acp_args_key.key, request.acp_args);
    if (!fault) fault = bounds::bounded_variables("env", request.env);
    if (fault) co_return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  }
  std::map<std::string, std::string> env = std::move(request.env);
  if (request.agent_id) {
    std::expected<std::optional<db::AgentMetadataRow>, db::DbError> row =
        std::optional<db::AgentMetadataRow>{};
    row = co_await repository_->get(*request.agent_id);
    if (!row) co_return std::unexpected(AgentError::store_failed("repo.get: ", row.error()));
    if (*row) {
      // Masked arguments are put back only for the same launch; a test of a
      // moved launch runs with them as sent.
      auto args = restore_handed_back_args(**row, request.command, request.acp_args);
      if (args && *args) request.acp_args = std::move(**args);
      if (launches_stored(request.command, request.acp_args, **row) && !environment_changed(env, (*row)->env))
        env = with_stored_secrets(env, (*row)->env);
    }
  }
  std::shared_ptr<const ProgressReporter> reporter;
  if (request.runtime_scope_id && events_)
    reporter = custom_agent_runtime_reporter(events_, *request.runtime_scope_id);
  std::expected<void, protocol::CustomAgentProbeError> probed;
  probed = co_await probe_(std::move(request.command), std::move(request.acp_args), std::move(env), data_dir_,
                           std::move(reporter));
  if (probed) co_return ca::TryConnectSuccess{};
  if (probed.error().kind == protocol::CustomAgentProbeError::Kind::CliNotFound)
    co_return ca::TryConnectFailCli{probed.error().message};
  co_return ca::TryConnectFailAcp{probed.error().message};
}

asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>> AgentService::provider_health_check(
    ProviderHealthCheckRequest request) const {
  co_return co_await health_.health_check(std::move(request));
}

}  // namespace mirbex::ai_agent
