#pragma once
// MirbexAgentManager: the agent task of a conversation whose agent is the
// built-in engine. A user message becomes one engine turn; turns run one at
// a time (the engine is held by one turn). Stop and kill interrupt a running
// turn cleanly: the tool calls it left open are closed with an error result
// and the turn ends with "finish". A failed run ends with one classified
// "error" event; an answer cut by the output-token limit is followed by a
// warning tip; the first turn tells of each MCP server the agent was built
// without, and why, by a warning tip; the token usage a turn added is
// recorded.
//
// Tool confirmations: the engine's approval requests are kept in a table
// shared with the protocol sink; confirm answers them through the approval
// manager, which the engine shares.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mirbex/ai_agent/agent_task.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/ai_agent/token_usage.hpp"
#include "mirbex/api_types/agent_build_extra.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"

namespace mirbex::engine_mcp {
class McpManager;
}

namespace mirbex::ai_agent {

using SlashCommandItem = api_types::agent_build_extra::SlashCommandItem;

// Tool categories of one engine agent that never ask.
struct UnaskedFromStart {
  std::set<std::string> categories;
  bool all = false;

  // Each tool name outside the default allow list adds its category ("exec"
  // for a tool the engine does not have).
  static UnaskedFromStart create(bool all, const std::vector<std::string>& tool_names,
                                 const engine_agent::AgentEngine& engine);
};

// "yolo" and "auto_edit" exactly; "default" for anything else.
engine_protocol::commands::SessionMode mode_in_force(std::string_view mode);

// The wiring of an engine the agent manager drives: the approval manager and
// the pending confirmations the manager answers, the protocol writer over the
// agent's runtime, and the final save of each run awaited (the manager waits
// for it before the turn's end goes out).
engine_agent::AgentEngineWiring mirbex_engine_wiring(
    const AgentRuntime& runtime, std::shared_ptr<engine_protocol::ToolApprovalManager> approvals,
    std::shared_ptr<PendingConfirmations> pending);

// What the build hands over, fully assembled; the engine built with
// mirbex_engine_wiring over the same approvals and pending confirmations.
struct MirbexAgentParts {
  engine_agent::AgentEngine engine;
  AgentRuntime runtime;
  std::shared_ptr<engine_protocol::ToolApprovalManager> approvals;
  std::shared_ptr<PendingConfirmations> pending;
  std::optional<AgentTokenUsage> token_usage;
  UnaskedFromStart unasked;
  // The engine's MCP servers, kept for the agent's life.
  std::vector<std::shared_ptr<engine_mcp::McpManager>> mcp_managers;
  // The session's cumulative usage when the agent was built.
  engine_types::TokenUsage usage_baseline;
};

class MirbexAgentManager final : public IAgentTask, public std::enable_shared_from_this<MirbexAgentManager> {
 public:
  static constexpr std::string_view kTruncatedTipCode = "MIRBEX_TRUNCATED_MAX_TOKENS";
  // The warning tip of an MCP server the agent was built without (its
  // first turn says why, one tip a server).
  static constexpr std::string_view kMcpUnavailableTipCode = "MIRBEX_MCP_SERVER_UNAVAILABLE";

  static std::shared_ptr<MirbexAgentManager> create(MirbexAgentParts parts);

  boost::asio::awaitable<std::expected<void, AgentSendError>> send_message(SendMessageData data) override;
  std::int64_t last_activity_at() const override { return runtime_.last_activity_ms(); }
  std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) override;
  boost::asio::awaitable<std::expected<void, AgentError>> cancel() override;
  std::optional<common::ConversationStatus> status() const override { return runtime_.status(); }
  EventReceiver subscribe() const override { return runtime_.subscribe(); }
  EventReceiver subscribe_lossless() const override { return runtime_.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Mirbex; }
  const std::string& conversation_id() const override { return runtime_.conversation_id(); }
  const std::string& workspace() const override { return runtime_.workspace(); }

  // Clears the pending confirmations and interrupts the running turn; true
  // when a turn was running.
  bool request_stop(std::optional<AgentKillReason> reason, std::string_view operation);
  // Stops the running turn and waits for its end, at most `limit`.
  boost::asio::awaitable<void> kill_and_wait(std::optional<AgentKillReason> reason,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the helper processes of an idle agent (its stdio MCP servers, the
  // team guide's among them) and keeps everything else: approvals, what
  // its tools have read, its session. A tool call of a later turn starts
  // its server again. The number of processes ended.
  boost::asio::awaitable<std::size_t> release_idle_helpers();

  // ---- tool confirmations ----
  bool check_approval(std::string_view category) const;
  std::optional<Json> confirmation_args(std::string_view call_id) const { return pending_->args_of(call_id); }
  std::vector<common::Confirmation> get_confirmations() const { return pending_->list(); }
  void confirm(std::string_view call_id, const Json& answer, bool always_allow);

  const std::shared_ptr<engine_protocol::ToolApprovalManager>& approvals() const { return approvals_; }
  // The approval mode the text names (mode_in_force), at once; logged with
  // the mode before and the text as given. Never fails.
  void set_mode(std::string_view mode) const;
  std::vector<SlashCommandItem> slash_commands() const { return slash_commands_; }
  std::uint64_t serial() const { return serial_; }
  // Completes once the session of every turn that ended so far lasts (in
  // its journal, its files following; or its save failed): a turn's
  // "finish" goes out while its session is being synced, and whoever
  // announces the turn's end waits for this first, so an announced turn is
  // never lost by a crash.
  boost::asio::awaitable<void> turn_saved() const;
  // The turn's end is announced: the session's files, held back until now,
  // are written behind it (else before the next turn runs, or when someone
  // waits for the files).
  void turn_announced() const;

 private:
  explicit MirbexAgentManager(MirbexAgentParts parts);
  // The engine for one turn: waits while another turn holds it.
  boost::asio::awaitable<void> acquire_engine();
  void release_engine();
  void record_usage(const engine_types::TokenUsage& total);

  std::vector<SlashCommandItem> slash_commands_;
  std::vector<std::shared_ptr<engine_mcp::McpManager>> mcp_managers_;
  // What the next turn tells of the servers left out (emptied by it; the
  // turns hold the engine one at a time).
  std::vector<std::string> unavailable_mcp_;
  std::optional<AgentTokenUsage> token_usage_;
  UnaskedFromStart unasked_;
  AgentRuntime runtime_;
  std::shared_ptr<engine_protocol::ToolApprovalManager> approvals_;
  std::shared_ptr<PendingConfirmations> pending_;
  common::async::WaitSet stop_signal_;
  std::shared_ptr<common::async::WaitSet> turn_done_ = std::make_shared<common::async::WaitSet>();
  std::uint64_t serial_ = 0;

  std::mutex engine_mutex_;
  bool engine_held_ = false;
  common::async::WaitSet engine_released_;
  engine_agent::AgentEngine engine_;
  std::shared_ptr<engine_agent::SessionSaveLine> saves_;

  std::mutex usage_mutex_;
  engine_types::TokenUsage usage_baseline_;
};

}  // namespace mirbex::ai_agent
