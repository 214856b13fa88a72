#include "mirbex/mcp/session_injection.hpp"

namespace mirbex::mcp::session_injection {

namespace {

bool flag(const Json& section, const char* key) {
  if (!section.is_object()) return false;
  const auto it = section.find(key);
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

AcpMcpSupport parse_acp_mcp_capabilities(const Json& capabilities) {
  if (!capabilities.is_object()) return {};
  const Json* section = nullptr;
  for (const char* key : {"mcp_capabilities", "mcpCapabilities", "mcp"}) {
    if (const auto it = capabilities.find(key); it != capabilities.end()) {
      section = &*it;
      break;
    }
  }
  if (section == nullptr) return {};
  AcpMcpSupport out;
  out.http = flag(*section, "http");
  out.sse = flag(*section, "sse");
  out.stdio = flag(*section, "stdio") || out.http || out.sse;
  return out;
}

}  // namespace mirbex::mcp::session_injection
