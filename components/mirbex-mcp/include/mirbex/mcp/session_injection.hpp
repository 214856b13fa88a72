#pragma once
// Which MCP transports an ACP agent takes, from the capabilities it
// announced at its handshake.

#include "mirbex/common/json.hpp"

namespace mirbex::mcp::session_injection {

struct AcpMcpSupport {
  bool stdio = true;
  bool http = false;
  bool sse = false;
  bool operator==(const AcpMcpSupport&) const = default;
};

// The section is the first of "mcp_capabilities", "mcpCapabilities" and
// "mcp"; without one, stdio only. "http" and "sse" count only as JSON
// booleans; stdio is taken when "stdio" is true or either remote one is.
AcpMcpSupport parse_acp_mcp_capabilities(const Json& capabilities);

}  // namespace mirbex::mcp::session_injection
