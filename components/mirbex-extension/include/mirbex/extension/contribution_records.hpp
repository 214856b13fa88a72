#pragma once
// The JSON records that the extension routes list for clients, one per
// resolved contribution. Every record is an object whose keys come out in
// byte order; an absent text is null. Secrets of ACP adapters and MCP
// servers are masked unless the caller may see stored values in full.

#include <cstdint>
#include <optional>
#include <string>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

Json acp_adapter_record(const ResolvedAcpAdapter& adapter, auth::CallerKind caller);
// `now_ms` is the request time, read once per request.
Json mcp_server_record(const ResolvedMcpServer& server, auth::CallerKind caller, std::int64_t now_ms);
Json agent_record(const ResolvedAgent& agent);
Json assistant_record(const ResolvedAssistant& assistant);
Json skill_record(const ResolvedSkill& skill);
Json channel_plugin_record(const ResolvedChannelPlugin& plugin);
Json theme_record(const ResolvedTheme& theme, std::int64_t now_ms);

// How one MCP server is shown to `caller`: the full-view caller gets
// `original_json` and the transport as they are; any other caller the masked
// text (none when it cannot be masked, and then the transport loses its
// "env" and "headers") and the transport with its secrets and target masked.
std::optional<std::string> mcp_server_shown_to(auth::CallerKind caller, Json& transport,
                                               std::string original_json);

}  // namespace mirbex::extension
