/*
 * Describes a session's MCP server as an id, a name and a transport, where the transport is a
 * union told apart by its "type" key.
 */
#include "mirbex/api_types/session_mcp.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::agent_build_extra {

// args and env may be left out and are then empty; the explicit byte bound applies to env alone.
MIRBEX_RECORD(SessionMcpStdio, MIRBEX_FIELD(command), MIRBEX_FIELD(args).default_value(),
              MIRBEX_FIELD(env).default_value().max_bytes(common::bounds::kMaxVariableValueBytes));

// The same table for each transport reached at a URL.
#define MIRBEX_URL_TRANSPORT(T)       \
  MIRBEX_RECORD(T, MIRBEX_FIELD(url), \
                MIRBEX_FIELD(headers).default_value().max_bytes(common::bounds::kMaxVariableValueBytes))
// These three types have identical fields, so only the tag in the union tells one from another.
MIRBEX_URL_TRANSPORT(SessionMcpHttp);
MIRBEX_URL_TRANSPORT(SessionMcpSse);
MIRBEX_URL_TRANSPORT(SessionMcpStreamableHttp);
#undef MIRBEX_URL_TRANSPORT

MIRBEX_TAGGED_UNION(SessionMcpTransport, "type", {"stdio", "Stdio"}, {"http", "Http"}, {"sse", "Sse"},
                    {"streamable_http", "StreamableHttp"});

MIRBEX_RECORD(SessionMcpServer, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(transport));

}  // namespace mirbex::api_types::agent_build_extra
