#pragma once
// The launch configuration of the server: built once per start from the
// command line and the environment (bootstrap/environment.hpp); `port` is
// replaced by the bound port and the marketplace pair is set once the data
// folder is locked. Nothing changes after the service container is built.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {
struct ResetLimits;
}

namespace mirbex::channel {
class ChannelPlugin;
class WeixinLoginFlow;
enum class PluginType : std::uint8_t;
}  // namespace mirbex::channel

namespace mirbex::app {

// The per-launch token of local mode: 32 to 256 bytes of ASCII letters,
// digits, "-" and "_". Shared and immutable.
class LocalToken {
 public:
  // Nothing when the text breaks the rules.
  static std::optional<LocalToken> create(std::string text);
  // Why `text` breaks the rules (its length or its characters, never the
  // text itself), or nothing when it keeps them.
  static std::optional<std::string> refusal(std::string_view text);
  std::string_view text() const { return *text_; }

 private:
  explicit LocalToken(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// The management key of the remote-control routes (mirbex/tunnel/secret.hpp).
using AdminToken = tunnel::AdminToken;

struct AppConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 25808;  // 0: any free port; replaced by the bound port
  std::filesystem::path data_dir = "data";
  std::filesystem::path work_dir = "data";
  // The other folders the server keeps its own state in (a log folder
  // given outside the data folder): the file routes refuse them as they
  // refuse the data folder.
  std::vector<std::filesystem::path> state_dirs;
  std::string app_version = "0.1.49";
  bool local = false;
  std::optional<LocalToken> local_token;
  std::vector<std::string> local_ui_origins;
  std::optional<std::string> relay_host;
  std::optional<AdminToken> tunnel_admin_token;
  std::optional<std::filesystem::path> market_config_path;
  std::optional<std::string> market_brand;
  // The repository of the skills market, whose branch archives are
  // downloaded from "<url>/archive/refs/heads/<branch>.zip"
  // (MIRBEX_SKILLS_MARKET_URL overrides it).
  std::string skills_market_url = "https://github.com/mirbex-ai/mirbex-skills";
  // Whether the managed runtimes (Node.js, then the ACP tools) are prepared
  // once in the background at start-up. The process entry turns it on: it
  // owns the process-wide runtime root; servers run inside another process
  // (tests) share that process's runtimes and leave it off.
  bool prepare_managed_runtimes = false;
  // The GitHub REST API root of the update check (MIRBEX_GITHUB_API_URL
  // overrides it).
  std::string github_api_url = "https://api.github.com";
  // The chat platforms' hosts, the public ones unless the environment
  // points elsewhere (each platform's row in the table of platforms names
  // its settings and their variables: MIRBEX_TELEGRAM_API_URL, ...).
  channel::PlatformHosts chat_hosts;
  // The speech services' API roots, used when the speech-to-text settings
  // name no base URL (MIRBEX_OPENAI_API_URL and MIRBEX_DEEPGRAM_API_URL
  // override them).
  std::string openai_api_url = "https://api.openai.com";
  std::string deepgram_api_url = "https://api.deepgram.com";
  // JWT_SECRET, taken out of the environment at start like the other secrets
  // (an empty value counts as absent); when present it signs login tokens.
  std::optional<std::string> jwt_secret;
  // The program agents start for the team and guide relays
  // ("mcp-team-stdio", "mcp-guide-stdio"); none: this process's own. A
  // server run inside a test program points it at mirbex-core.
  std::optional<std::filesystem::path> relay_executable;
  // What makes chat plugins and drives the Weixin QR login; none: the
  // built-in ones. Tests put scripted stand-ins here.
  std::shared_ptr<const std::function<std::unique_ptr<channel::ChannelPlugin>(channel::PluginType)>>
      channel_plugin_factory;
  std::shared_ptr<channel::WeixinLoginFlow> weixin_login_flow;
  // The time limits of a remote-control reset's waits; none: the service's
  // own. Tests shorten the wait for a relay that cannot be reached.
  std::shared_ptr<const tunnel::ResetLimits> tunnel_reset_limits;

  // "host:port"; an IPv6 host is not bracketed.
  std::string socket_addr() const;
  // <data_dir>/mirbex-backend.db
  std::filesystem::path database_path() const;
  // Local mode with its token: the local guard applies.
  bool guarded() const { return local && local_token.has_value(); }
};

}  // namespace mirbex::app
