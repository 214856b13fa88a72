#pragma once
// The MCP HTTP port over the process's outgoing HTTP client.

#include <memory>

#include "mirbex/engine_mcp/http_port.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::engine_mcp {

// Requests go out without a time limit of their own (event streams and tool
// calls may stay quiet for long); a dropped response aborts its transfer.
std::shared_ptr<McpHttpPort> make_http_client_port(std::shared_ptr<http::HttpClient> client);

}  // namespace mirbex::engine_mcp
