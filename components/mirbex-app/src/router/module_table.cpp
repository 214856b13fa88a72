// The modules of the server, one line each, in build order (router/module.hpp).

#include "router/module.hpp"
#include "router/modules/agent/agent_module.hpp"
#include "router/modules/assets/assets_module.hpp"
#include "router/modules/assistant/assistant_module.hpp"
#include "router/modules/channel/channel_module.hpp"
#include "router/modules/conversation/conversation_module.hpp"
#include "router/modules/cron/cron_module.hpp"
#include "router/modules/extension/extension_module.hpp"
#include "router/modules/file/file_module.hpp"
#include "router/modules/guide_status/guide_status_module.hpp"
#include "router/modules/mcp/mcp_module.hpp"
#include "router/modules/office/office_module.hpp"
#include "router/modules/remote_agent/remote_agent_module.hpp"
#include "router/modules/shell/shell_module.hpp"
#include "router/modules/skills/skills_module.hpp"
#include "router/modules/system/system_module.hpp"
#include "router/modules/team/team_module.hpp"
#include "router/modules/token_usage/token_usage_module.hpp"
#include "router/modules/tunnel/tunnel_module.hpp"

namespace mirbex::app {

std::span<const ModuleLine> module_table() {
  static constexpr ModuleLine kModules[] = {
      // phase            factory (none: the subsystem is not written yet), name without a phase
      {"", assistant_module, "assistant"},
      {"system", system_module},  // /api/system/, /api/settings, /api/providers
      {"cron", cron_module},      // /api/cron
      {"conversation", conversation_module},
      {"remote_agent", remote_agent_module},        // /api/remote-agents
      {"agent", agent_module},                      // /api/agents
      {"token_usage", token_usage_module},          // /api/token-usage/
      {"connection_test", connection_test_module},  // /api/bedrock/test-connection
      {"file", file_module},                        // /api/fs/
      {"mcp", mcp_module},                          // /api/mcp/
      {"team", team_module},                        // /api/teams
      {"", extension_module, "extension"},          // the extension registry's start-up load
      {"channel", channel_module},                  // /api/channel, /api/channel/weixin/login
      {"", skills_module, "skills"},                // /api/skills
      {"office", office_module},                    // office previews, conversion and their proxies
      {"shell", shell_module},                      // /api/shell/, /api/stt
      {"", tunnel_module, "tunnel"},                // /api/tunnel/ (its own management key)
      {"", guide_status_module, "guide_status"},    // /api/system/guide-mcp
      {"", assets_module, "assets"},                // /api/assets/logos/ (public)
  };
  return kModules;
}

}  // namespace mirbex::app
