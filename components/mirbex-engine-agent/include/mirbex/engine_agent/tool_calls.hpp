#pragma once
// Running the tool calls of one model answer: one call (`execute_single`),
// the batch path of engines without an approval manager
// (`execute_tool_calls_tagged`) and the approval path of engines with one
// (`execute_tool_calls_with_approval`).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/engine_agent/approval.hpp"
#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_config/hooks.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/engine_types/message.hpp"
#include "mirbex/engine_types/skill_types.hpp"

namespace mirbex::engine_tools {
class Tool;
class ToolRegistry;
}  // namespace mirbex::engine_tools

namespace mirbex::engine_agent {

// The switches the turn loop hands over for one answer.
struct BatchRules {
  SharedFlag batch_quit_flag;  // the quit flag of this answer's ParentApproval
  SharedFlag quit_flag;        // the engine's own; null for a top-level engine
  bool plan_active = false;
  bool grants_refused = false;

  // A quit flag is present and set.
  bool stopped() const;
};

// One result block and one optional modifier per tool-use block, in block
// order.
struct ToolCallOutcome {
  std::vector<engine_types::ContentBlock> results;
  std::vector<std::optional<engine_types::ContextModifier>> context_modifiers;
};

// The user quit while the calls ran; replaces every result.
struct ExecutionControl {};

using ToolCallsResult = std::variant<ToolCallOutcome, ExecutionControl>;

// ---- the gates in front of a call

// While plan mode is active: the error block that answers a call which could
// change something (a tool that is not read-only, a call that runs commands
// or grants tools); none when the call may go on.
std::optional<engine_types::ContentBlock> plan_mode_refusal(const engine_tools::ToolRegistry& registry,
                                                            const engine_types::ContentBlock& block,
                                                            const BatchRules& rules);

// The category a call is judged under: exec for an unknown tool, a call that
// runs commands, or (unless grants are refused) a call that grants tools;
// otherwise the tool's own.
engine_protocol::ToolCategory effective_category(const engine_tools::Tool* tool, const nlohmann::json& input,
                                                 const BatchRules& rules);

// The tool is offered while plan mode is active: it only reads.
bool allowed_in_plan(const engine_tools::Tool& tool);

struct GateOutcome {
  enum class Kind : std::uint8_t { Proceed, Refuse, Stop };
  Kind kind = Kind::Proceed;
  std::optional<engine_types::ContentBlock> refusal;  // Refuse only
};

// Asks the confirmer whether the call may run, under its lock; "q" sets the
// rules' quit flag. Blocks while the person at the terminal answers.
GateOutcome confirm_call(const ConfirmerHandle& confirmer, const engine_types::ContentBlock& block,
                         std::string_view label, const BatchRules& rules);

// ---- batches

// A run of consecutive concurrency-safe calls, or one other call.
struct Batch {
  std::vector<const engine_types::ContentBlock*> calls;  // into the caller's blocks, never empty
  bool concurrent = false;
};

// Groups the tool-use blocks (others are passed over) into batches, in order.
std::vector<Batch> partition(const engine_tools::ToolRegistry& registry,
                             const std::vector<engine_types::ContentBlock>& blocks);

// One call: hooks, the tool, result shaping. Never fails: every failure is
// a tool-result block with the error mark. The modifier is present only when
// the tool ran and succeeded.
boost::asio::awaitable<std::pair<engine_types::ContentBlock, std::optional<engine_types::ContextModifier>>>
execute_single(const engine_types::ContentBlock& block, const engine_tools::ToolRegistry& registry,
               const engine_config::HookEngine* hooks, engine_config::CompactionLevel level, bool toon);

// The batch path: calls grouped into concurrency-safe batches, each call
// through the plan-mode gate and the terminal confirmation. `hooks` may be
// null; a skill's hooks join it after a successful call.
boost::asio::awaitable<ToolCallsResult> execute_tool_calls_tagged(
    const std::vector<engine_types::ContentBlock>& blocks, engine_config::HookEngine* hooks,
    const engine_tools::ToolRegistry& registry, ConfirmerHandle confirmer, const SubAgentTag& tag,
    BatchRules rules, engine_config::CompactionLevel level, bool toon);

// What the approval path needs of the engine, borrowed for its whole run.
struct ApprovalPathInputs {
  const std::vector<engine_types::ContentBlock>& blocks;
  const engine_tools::ToolRegistry& registry;
  engine_config::HookEngine* hooks;  // skills' hooks join it after their calls; may be null
  std::shared_ptr<engine_protocol::ToolApprovalManager> approval_manager;
  std::shared_ptr<engine_protocol::ProtocolEmitter> protocol_writer;
  const std::string& msg_id;
  const SubAgentTag& tag;
  const std::vector<std::string>& granted_tools;
  BatchRules rules;
  bool auto_approve = false;  // the confirmer's switch, read once before the path starts
  engine_config::CompactionLevel level = engine_config::CompactionLevel::Off;
  bool toon = false;
};

// The approval path: calls one after the other, each asked of the user
// through the approval manager and the protocol writer unless it is
// approved automatically.
boost::asio::awaitable<ToolCallsResult> execute_tool_calls_with_approval(ApprovalPathInputs inputs);

}  // namespace mirbex::engine_agent
