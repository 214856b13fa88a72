#pragma once
// One adapter per agent command-line tool (and one for the servers stored
// here): whether the tool is installed, which MCP servers it has configured,
// and adding or removing one of its entries. Adapters are shared between
// tasks; the sync service serialises the calls that concern one tool.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/enums.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/mcp/error.hpp"
#include "mirbex/mcp/types.hpp"

namespace mirbex::mcp {

// A server entry found in a tool's configuration.
struct DetectedServer {
  std::string name;
  McpServerTransport transport;
  bool enabled = false;               // the tool reports it connected or enabled
  std::optional<std::string> status;  // the tool's status or a note; none when enabled

  bool operator==(const DetectedServer&) const = default;
};

class McpAgentAdapter {
 public:
  virtual ~McpAgentAdapter() = default;
  virtual common::McpSource source() const = 0;
  virtual boost::asio::awaitable<McpResult<bool>> is_installed() const = 0;
  virtual boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const = 0;
  virtual boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                                 McpServerTransport transport) const = 0;
  virtual boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const = 0;
};

using AdapterList = std::vector<std::shared_ptr<const McpAgentAdapter>>;

// The adapters in the order of the agent-configs reply: claude, gemini,
// qwen, codex, codebuddy, opencode, the own agent tool, then the stored
// servers (over `repository`).
AdapterList default_adapters(std::shared_ptr<const db::IMcpServerRepository> repository);

}  // namespace mirbex::mcp
