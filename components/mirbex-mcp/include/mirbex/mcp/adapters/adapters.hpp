#pragma once
// The adapters of the agent command-line tools and of the stored servers.
//
//   claude     "claude mcp list"; adds with "mcp add-json"/"mcp add", removes
//              by scope (user, local, project)
//   gemini     "gemini mcp list" (standard listing, which the tool prints on
//              its standard error); adds without secrets
//   qwen       "qwen mcp list"; adds with --env/--header; removal falls back
//              to editing ~/.qwen/client_config.json
//   codex      "codex mcp list --json"; a failing exit is an error
//   codebuddy  reads ~/.codebuddy/mcp.json; adds and removes through "mcp"
//   opencode   reads <config>/opencode/opencode.json and opencode.jsonc
//              (comments allowed), edits the one that holds the server or
//              else the first that exists; starts no program
//   mirbex     the own agent tool: asks "mirbex --config-path", then reads
//              and edits the table [mcp.servers] of that TOML file
//   host       the servers stored here, each reported enabled
//
// The configuration folder is XDG_CONFIG_HOME, else ~/.config. Files the
// adapters rewrite are replaced whole through a temporary file and a rename.
// The parsers below are the adapters' own readers of what the tools print
// or store.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/mcp/adapter.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

namespace mirbex::mcp::adapters {

// An adapter of a tool found on the search path by its executable name.
class CliAdapter : public McpAgentAdapter {
 public:
  CliAdapter(common::McpSource source, std::string executable)
      : source_(source), executable_(std::move(executable)) {}
  common::McpSource source() const override { return source_; }
  boost::asio::awaitable<McpResult<bool>> is_installed() const override;
  const std::string& executable() const { return executable_; }

 protected:
  // AgentCliNotInstalled with the executable name when it is not installed.
  boost::asio::awaitable<McpResult<void>> require_installed() const;
  // The output of a listing run (30 s), whatever the exit status.
  boost::asio::awaitable<McpResult<CliOutput>> listing(std::vector<std::string> args) const;
  // One add run (5 s) after the installation check; its outcome is not examined.
  boost::asio::awaitable<McpResult<void>> change(std::vector<std::string> args, Secrets secrets) const;
  // Remove runs (5 s each), one after another until the output (either
  // stream) reports a removal ("removed", or "not found" when
  // `or_not_found`); whether one did.
  boost::asio::awaitable<McpResult<bool>> remove_until_reported(std::vector<std::vector<std::string>> runs,
                                                                bool or_not_found) const;

 private:
  common::McpSource source_;
  std::string executable_;
};

class ClaudeAdapter final : public CliAdapter {
 public:
  ClaudeAdapter() : CliAdapter(common::McpSource::Claude, "claude") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class GeminiAdapter final : public CliAdapter {
 public:
  GeminiAdapter() : CliAdapter(common::McpSource::Gemini, "gemini") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class QwenAdapter final : public CliAdapter {
 public:
  QwenAdapter() : CliAdapter(common::McpSource::Qwen, "qwen") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
  // The file edit of a removal that the tool did not report.
  static boost::asio::awaitable<McpResult<void>> remove_from_config_file(std::string name);
};

class CodexAdapter final : public CliAdapter {
 public:
  CodexAdapter() : CliAdapter(common::McpSource::Codex, "codex") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class CodeBuddyAdapter final : public CliAdapter {
 public:
  CodeBuddyAdapter() : CliAdapter(common::McpSource::CodeBuddy, "codebuddy") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class MirbexAdapter final : public CliAdapter {
 public:
  MirbexAdapter() : CliAdapter(common::McpSource::Mirbex, "mirbex") {}
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class OpencodeAdapter final : public McpAgentAdapter {
 public:
  common::McpSource source() const override { return common::McpSource::OpenCode; }
  boost::asio::awaitable<McpResult<bool>> is_installed() const override;
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;
};

class HostAdapter final : public McpAgentAdapter {
 public:
  explicit HostAdapter(std::shared_ptr<const db::IMcpServerRepository> repository)
      : repository_(std::move(repository)) {}
  common::McpSource source() const override { return common::McpSource::Host; }
  boost::asio::awaitable<McpResult<bool>> is_installed() const override;
  boost::asio::awaitable<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  boost::asio::awaitable<McpResult<void>> install_server(std::string name,
                                                         McpServerTransport transport) const override;
  boost::asio::awaitable<McpResult<void>> remove_server(std::string name) const override;

 private:
  std::shared_ptr<const db::IMcpServerRepository> repository_;
};

// The readers of what the tools print or store.
std::vector<DetectedServer> parse_claude_list(std::string_view output);
McpResult<std::vector<DetectedServer>> parse_codex_list(std::string_view output);
McpResult<std::vector<DetectedServer>> parse_codebuddy_config(std::string_view text);
McpResult<std::vector<DetectedServer>> parse_mirbex_config(std::string_view text);
// JSON with // and /* */ comments outside strings; nothing else relaxed.
McpResult<Json> parse_jsonc(std::string_view text);
McpResult<std::vector<DetectedServer>> opencode_servers(const Json& document);

// The JSON documents handed to the tools' "add-json".
Json claude_stdio_json(const McpStdio& stdio);
std::string codebuddy_http_json(std::string_view transport_type, const std::string& url,
                                const std::map<std::string, std::string>& headers);

}  // namespace mirbex::mcp::adapters
