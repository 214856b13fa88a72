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
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/mcp/adapter.hpp"

namespace mirbex::mcp {

// An asynchronous lock granted in the order it was asked for. A waiter that
// is cancelled gives up its turn. The guard releases it when dropped.
class FifoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    friend class FifoLock;
    struct Release {
      void operator()(FifoLock* lock) const;
    };
    std::unique_ptr<FifoLock, Release> held_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void advance();  // under mutex_
  void release();
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::vector<std::uint64_t> abandoned_;
  common::async::WaitSet turns_;
};

// A detected server as reported to clients: id "detected_<name>", disabled,
// times 0; importable when the tool reports it enabled or its cleaned
// status is exactly "Connected"; otherwise the cleaned status (if any) is
// the reason.
api_types::mcp::DetectedMcpServerEntry detected_to_response(DetectedServer detected);

class McpSyncService {
 public:
  explicit McpSyncService(AdapterList adapters);

  // The lock of one tool, created on first use.
  boost::asio::awaitable<FifoLock::Guard> agent_lock(common::McpSource source);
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
  std::shared_ptr<FifoLock> sync_lock_;
  std::shared_ptr<std::mutex> agent_locks_mutex_;
  std::shared_ptr<std::map<common::McpSource, std::shared_ptr<FifoLock>>> agent_locks_;
};

}  // namespace mirbex::mcp
