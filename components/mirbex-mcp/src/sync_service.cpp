#include "mirbex/mcp/sync_service.hpp"

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp {

api_types::mcp::DetectedMcpServerEntry detected_to_response(DetectedServer detected) {
  api_types::mcp::DetectedMcpServerEntry entry;
  std::optional<std::string> status;
  if (detected.status) status = adapters::normalize_detection_status(*detected.status);
  entry.importable = detected.enabled || status == "Connected";
  if (!entry.importable) entry.import_skip_reason = std::move(status);
  auto& server = entry.server;
  server.id = "detected_" + detected.name;
  server.name = std::move(detected.name);
  server.transport = api_types::Shown<McpServerTransport>::in_full(std::move(detected.transport));
  return entry;
}

McpSyncService::McpSyncService(AdapterList adapters)
    : adapters_(std::make_shared<const AdapterList>(std::move(adapters))),
      sync_lock_(std::make_shared<common::async::Mutex>()),
      agent_locks_(std::make_shared<common::async::KeyedMutex<common::McpSource>>()) {}

asio::awaitable<common::async::KeyedMutex<common::McpSource>::Guard> McpSyncService::agent_lock(
    common::McpSource source) {
  auto locks = agent_locks_;
  co_return co_await locks->lock(source);
}

asio::awaitable<std::vector<api_types::mcp::DetectedMcpServerResponse>> McpSyncService::get_agent_configs() {
  common::async::Mutex::Guard sync;
  sync = co_await sync_lock_->lock();
  std::vector<api_types::mcp::DetectedMcpServerResponse> out;
  for (const auto& adapter : *adapters_) {
    const auto source = adapter->source();
    common::async::KeyedMutex<common::McpSource>::Guard tool;
    tool = co_await agent_lock(source);
    auto installed = co_await adapter->is_installed();
    if (!installed || !*installed) continue;
    auto detected = co_await adapter->detect_existing();
    if (!detected) {
      sync_logger()->warn("failed to detect existing MCP servers agent={} error={}",
                          common::record::display_name(source), detected.error().display());
      continue;
    }
    api_types::mcp::DetectedMcpServerResponse tool_servers;
    tool_servers.source = source;
    for (auto& server : *detected) tool_servers.servers.push_back(detected_to_response(std::move(server)));
    out.push_back(std::move(tool_servers));
  }
  co_return out;
}

asio::awaitable<McpResult<std::vector<api_types::mcp::DetectedMcpServerEntry>>> McpSyncService::detect_source(
    common::McpSource source) {
  common::async::Mutex::Guard sync;
  sync = co_await sync_lock_->lock();
  auto found = std::find_if(adapters_->begin(), adapters_->end(),
                            [source](const auto& adapter) { return adapter->source() == source; });
  const auto missing = McpError::AgentCliNotInstalled(std::string(common::record::display_name(source)));
  if (found == adapters_->end()) co_return std::unexpected(missing);
  common::async::KeyedMutex<common::McpSource>::Guard tool;
  tool = co_await agent_lock(source);
  auto installed = co_await (*found)->is_installed();
  if (!installed || !*installed) co_return std::unexpected(missing);
  auto detected = co_await (*found)->detect_existing();
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  std::vector<api_types::mcp::DetectedMcpServerEntry> entries;
  entries.reserve(detected->size());
  for (auto& server : *detected) entries.push_back(detected_to_response(std::move(server)));
  co_return entries;
}

}  // namespace mirbex::mcp
