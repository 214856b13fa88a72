#pragma once
// The MCP servers frozen into a conversation when it is created, kept in its
// extra under "session_mcp_servers". Stored lists normally lack the secret
// parts (`env`, `headers`), which read as empty.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::agent_build_extra {

struct SessionMcpStdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const SessionMcpStdio&) const = default;
};
MIRBEX_RECORD_DECL(SessionMcpStdio);

// The three transports reached at a URL share one shape.
template <class Tag>
struct SessionMcpUrlTransport {
  std::string url;
  std::map<std::string, std::string> headers;

  bool operator==(const SessionMcpUrlTransport&) const = default;
};
using SessionMcpHttp = SessionMcpUrlTransport<struct SessionMcpHttpTag>;
using SessionMcpSse = SessionMcpUrlTransport<struct SessionMcpSseTag>;
using SessionMcpStreamableHttp = SessionMcpUrlTransport<struct SessionMcpStreamableHttpTag>;
MIRBEX_RECORD_DECL(SessionMcpHttp);
MIRBEX_RECORD_DECL(SessionMcpSse);
MIRBEX_RECORD_DECL(SessionMcpStreamableHttp);

// Tagged by "type": "stdio", "http", "sse", "streamable_http". Written with
// every member, empty ones included.
using SessionMcpTransport =
    std::variant<SessionMcpStdio, SessionMcpHttp, SessionMcpSse, SessionMcpStreamableHttp>;
MIRBEX_RECORD_DECL(SessionMcpTransport);

struct SessionMcpServer {
  std::string id;
  std::string name;
  SessionMcpTransport transport;

  bool operator==(const SessionMcpServer&) const = default;
};
MIRBEX_RECORD_DECL(SessionMcpServer);

}  // namespace mirbex::api_types::agent_build_extra
