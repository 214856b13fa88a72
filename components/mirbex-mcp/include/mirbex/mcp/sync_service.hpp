#pragma once
// Detection of the MCP servers that agent tools have configured.
//
// A detection run (the whole agent-configs request, or the detection step
// of one import) holds the service's sync lock from start to end, so runs
// never overlap and go one after another in the order they asked; inside
// it, each tool is asked under its own lock. The tools are only read here.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/mcp/adapter.hpp"

namespace mirbex::mcp {

// A detected server as reported to clients: id "detected_<name>", disabled,
// times 0; importable when the tool reports it enabled or its cleaned
// status is exactly "Connected"; otherwise the cleaned status (if any) is
// the reason.
api_types::mcp::DetectedMcpServerEntry detected_to_response(DetectedServer detected);

class McpSyncService {
 public:
  explicit McpSyncService(AdapterList adapters);

  // The lock of one tool.
  boost::asio::awaitable<common::async::KeyedMutex<common::McpSource>::Guard> agent_lock(
      common::McpSource source);
  // Every installed tool with its servers, in adapter order. A tool whose
  // installation check fails is left out silently; one whose detection
  // fails is left out with a warning. Never fails.
  boost::asio::awaitable<std::vector<api_types::mcp::DetectedMcpServerResponse>> get_agent_configs();
  // The servers of one tool; AgentCliNotInstalled (with the source's display
  // name) when no adapter serves it or its tool is not installed.
  boost::asio::awaitable<McpResult<std::vector<api_types::mcp::DetectedMcpServerEntry>>> detect_source(
      common::McpSource source);

  const AdapterList& adapters() const { return *adapters_; }

 private:
  std::shared_ptr<const AdapterList> adapters_;
  std::shared_ptr<common::async::Mutex> sync_lock_;
  std::shared_ptr<common::async::KeyedMutex<common::McpSource>> agent_locks_;
};

}  // namespace mirbex::mcp
