#pragma once
// The agent service behind /api/agents: the catalogue as callers may see it
// (shown_to), diagnostics and the command health check, enablement and
// launch settings of catalogue agents, custom agents, and the provider health
// check (provider_health.hpp).
//
// Two rules shape every write:
//   - nothing about an agent's launch is stored before a connection probe of
//     that launch has passed (the command is started and must complete the
//     ACP "initialize" handshake);
//   - a stored secret is bound to its launch target (target_binding.hpp): a
//     mask handed back stands for the stored secret only while the program,
//     its arguments and the target variables are unchanged.
//
// After every write the catalogue reloads itself from `agent_metadata`, and
// the reply is the agent as the catalogue then holds it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/custom_agent_probe.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/ai_agent/services/provider_health.hpp"
#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/custom_agent.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::ai_agent {

using api_types::agent_discovery::AgentDiagnostic;
using api_types::agent_discovery::AgentEnvEntry;
using api_types::custom_agent::BuiltinAgentOverrideRequest;
using api_types::custom_agent::CustomAgentUpsertRequest;
using api_types::custom_agent::DeleteCustomAgentResponse;
using api_types::custom_agent::TryConnectCustomAgentRequest;
using api_types::custom_agent::TryConnectCustomAgentResponse;
using auth::CallerKind;

// The short text a protocol error may show users in place of its details.
std::string acp_error_public_message(const protocol::AcpError& error);

// The agent as `caller` may see it: for callers that may not see secrets the
// `env` values masked (common::mask_secret) and the secret values inside
// `args` masked as argument lists of MCP servers are.
std::expected<AgentMetadata, common::ApiError> shown_to(AgentMetadata agent, CallerKind caller);

// The probe that guards every write: starts `command` with the arguments and
// environment and runs the ACP initialisation. Replaceable in tests.
using ConnectionProbe =
    std::function<boost::asio::awaitable<std::expected<void, protocol::CustomAgentProbeError>>(
        std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
        std::string data_dir, std::shared_ptr<const ProgressReporter> reporter)>;

// try_connect_custom_agent with its 35 s limit.
ConnectionProbe default_connection_probe(std::chrono::milliseconds limit = protocol::kProbeTimeout);

struct AgentServiceDeps {
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<const db::IAgentMetadataRepository> repository;  // the catalogue's own
  std::shared_ptr<realtime::EventBroadcaster> events;
  std::shared_ptr<const db::IProviderRepository> providers;
  common::DataKey data_key{};
  std::filesystem::path data_dir;
  std::shared_ptr<http::HttpClient> http_client;  // the provider probes'
  ProviderHealthSettings health_settings;
  ConnectionProbe probe;  // empty: default_connection_probe()
};

class AgentService {
 public:
  static std::shared_ptr<AgentService> create(AgentServiceDeps deps);

  const std::shared_ptr<AgentRegistry>& registry() const { return registry_; }

  // ---- the catalogue (only "acp" and "mirbex" agents are shown) ----

  boost::asio::awaitable<std::vector<AgentMetadata>> list_agents() const;
  boost::asio::awaitable<std::vector<AgentMetadata>> refresh_agents() const;
  std::vector<AgentDiagnostic> list_agent_diagnostics() const;
  api_types::acp::AcpHealthCheckResponse acp_health_check(const std::string& backend) const;

  // ---- enablement and launch settings ----

  boost::asio::awaitable<std::expected<AgentMetadata, AgentError>> set_agent_enabled(std::string id,
                                                                                     bool enabled) const;
  boost::asio::awaitable<std::expected<AgentMetadata, AgentError>> update_builtin_agent_launch(
      std::string id, BuiltinAgentOverrideRequest request, CallerKind caller) const;

  // ---- custom agents ----

  boost::asio::awaitable<std::expected<AgentMetadata, AgentError>> create_custom_agent(
      CustomAgentUpsertRequest request) const;
  boost::asio::awaitable<std::expected<AgentMetadata, AgentError>> update_custom_agent(
      std::string id, CustomAgentUpsertRequest request, CallerKind caller) const;
  boost::asio::awaitable<std::expected<DeleteCustomAgentResponse, AgentError>> delete_custom_agent(
      std::string id) const;
  boost::asio::awaitable<std::expected<TryConnectCustomAgentResponse, AgentError>> try_connect_custom_agent(
      TryConnectCustomAgentRequest request) const;

  // ---- providers ----

  boost::asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>> provider_health_check(
      ProviderHealthCheckRequest request) const;

 private:
  explicit AgentService(AgentServiceDeps deps);

  boost::asio::awaitable<std::expected<void, AgentError>> probe_or_reject_raw(
      const std::string& command, const std::vector<std::string>& args,
      const std::vector<AgentEnvEntry>& env) const;
  boost::asio::awaitable<std::expected<AgentMetadata, AgentError>> upsert_custom_row(
      std::string id, const CustomAgentUpsertRequest& request, bool enabled) const;
  boost::asio::awaitable<std::expected<db::AgentMetadataRow, AgentError>> stored_row(std::string id) const;

  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<const db::IAgentMetadataRepository> repository_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
  std::string data_dir_;
  ConnectionProbe probe_;
  ProviderHealthCheckService health_;
};

}  // namespace mirbex::ai_agent
