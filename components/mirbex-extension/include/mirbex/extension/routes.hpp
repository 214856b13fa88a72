#pragma once
// The extension routes, mounted behind authentication:
//
//   GET  /api/extensions                      loaded extensions, load order
//   GET  /api/extensions/themes               theme records
//   GET  /api/extensions/assistants           assistant records
//   GET  /api/extensions/acp-adapters         ACP adapter records (secrets masked for browser callers)
//   GET  /api/extensions/agents               agent records
//   GET  /api/extensions/mcp-servers          MCP server records (secrets masked for browser callers)
//   GET  /api/extensions/skills               skill records
//   GET  /api/extensions/channel-plugins      channel plugin records
//   GET  /api/extensions/settings-tabs        settings tabs
//   GET  /api/extensions/{extension_name}/assets/{*asset_path}
//                                             a file of the extension's folder
//   GET  /api/extensions/webui                WebUI contributions
//   GET  /api/extensions/agent-activity       {}
//   POST /api/extensions/i18n                 {locale} -> translations per extension
//   POST /api/extensions/permissions          {name} -> permission rows and risk level
//   POST /api/extensions/risk-level           {name} -> {"riskLevel": ...}
//   POST /api/extensions/enable               {name} -> {"success":true}
//   POST /api/extensions/disable              {name, reason?} -> {"success":true}
//
// The lists hold the enabled extensions' contributions in load order. An
// asset is served only from inside its extension's folder, every link
// followed, with "Cache-Control: public, max-age=3600".

#include <filesystem>
#include <string>
#include <system_error>

#include "mirbex/common/error.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::extension {

struct ExtensionRouterState {
  ExtensionRegistry registry;
};

void extension_routes(http::StateGroup<ExtensionRouterState> group);

// The largest asset served (read whole into memory).
inline constexpr std::size_t kMaxAssetBytes = 128 * 1024 * 1024;

// A missing file or folder is 404 "Extension asset not found"; any other
// failure 500 with its text. (The asset route itself answers a pipe, socket
// or device 404 "Extension asset is not a regular file".)
common::ApiError map_asset_lookup_error(const ExtensionError& error, bool not_found);

}  // namespace mirbex::extension
