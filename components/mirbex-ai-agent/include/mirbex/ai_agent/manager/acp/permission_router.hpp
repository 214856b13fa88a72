#pragma once
// PermissionRouter: the permission questions of one ACP agent. Its task reads
// the agent's session/request_permission requests off the permission channel
// one at a time; the team's own MCP tools are approved at once, every other
// request is kept pending under its tool call id and announced to clients as
// an "acp_permission" event. The user's answer (confirm) or a withdrawal
// (cancel_all) answers the waiting agent exactly once.
//
// Only what the agent itself reports of the tool, its "mcp__server__tool"
// title, decides whether a request belongs to a team server: the tool's raw
// input is written by the model and proves nothing.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/types.hpp"

namespace mirbex::ai_agent::manager::acp {

// Where an agent's permission requests name the MCP server of a call. An
// agent whose adapter writes the raw input of its approvals itself (codex:
// {"server", "tool", "arguments"} and its approval forms) names the server
// there; for every other agent the raw input may be the model's own
// arguments (Claude's are), in which a model could name a team server for
// any tool, so only the agent's title counts, or the raw input of an
// approval the adapter marks as its own ("_meta": {"is_mcp_tool_approval":
// true}, as the codex adapter does whatever the agent is registered as).
enum class ServerNaming { TitleOnly, TitleThenRawInput };

// The naming of an agent backend: TitleThenRawInput for "codex" alone.
ServerNaming server_naming_of(std::string_view backend);

// The MCP server a permission request's tool call belongs to: the one of a
// "mcp__<server>__<tool>" title, else (TitleThenRawInput) the raw input's
// "server_name", "server" or "serverName".
std::optional<std::string> extract_mcp_server_name(const Json& request,
                                                   ServerNaming naming = ServerNaming::TitleOnly);
// The option to select at once for a team server's request ("allow_always",
// else "allow_once"); none for anything else.
std::optional<std::string> auto_approve_option_id(const Json& request,
                                                  ServerNaming naming = ServerNaming::TitleOnly);

class PermissionRouter {
 public:
  using Receiver = protocol::Channel<protocol::PermissionRequest>::Receiver;

  explicit PermissionRouter(Receiver requests, ServerNaming naming = ServerNaming::TitleOnly);

  // The router's task: until the permission channel is closed and empty.
  static boost::asio::awaitable<void> start(std::shared_ptr<PermissionRouter> router, AgentRuntime runtime);

  // Hands the chosen option to the waiting agent request.
  std::expected<void, AgentError> confirm(const std::string& call_id, const std::string& option_id,
                                          const std::string& conversation_id);
  // Answers every pending request as cancelled.
  void cancel_all();
  std::vector<common::Confirmation> get_confirmations() const;
  std::optional<Json> confirmation_args(std::string_view call_id) const;
  bool always_allowed() const { return always_allowed_.load(); }
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  std::size_t pending_count() const;

 private:
  struct Pending {
    common::Confirmation confirmation;
    std::optional<Json> args;
    std::vector<std::string> always_option_ids;
    std::shared_ptr<protocol::Oneshot<protocol::PermissionDecision>::Sender> responder;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  std::optional<Receiver> requests_;
  ServerNaming naming_;
  std::atomic<bool> always_allowed_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace mirbex::ai_agent::manager::acp
