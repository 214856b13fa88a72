#pragma once
// Sub-agents and the "Spawn" tool.
//
// A Spawn call starts up to five sub-agents at once. Each is an engine of its
// own with the six file and shell tools, no visible output and no session on
// disk; it runs its one prompt and its final text comes back as a section of
// the tool's result. Sub-agents ask their parent's user before using tools:
// they take over the approval record of the parent's batch in progress
// (read from the approval scope the parent fills for the batch), so a
// sub-agent started outside a batch is refused. A quit inside one sub-agent
// stops its siblings and, through the shared flag, the parent's turn.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_agent/approval.hpp"
#include "mirbex/engine_config/resolve.hpp"
#include "mirbex/engine_tools/tool.hpp"
#include "mirbex/engine_types/spawner.hpp"

namespace mirbex::engine_providers {
class LlmProvider;
}

namespace mirbex::engine_agent {

namespace spawner {

inline constexpr std::size_t kMaxSubAgents = 5;
inline constexpr std::uint64_t kSubAgentMaxTurns = 200;

// The next process-wide sub-agent number n: "sub-{n}-" and
// "[sub-agent {card-safe name}] ". Numbers start at 1 and are never reused.
SubAgentTag sub_agent_tag(std::string_view name);
// The name without line breaks, brackets, control, direction or invisible
// formatting characters, white space runs as single spaces, at most 40
// bytes; "?" when nothing is left.
std::string card_safe_name(std::string_view name);
// A copy of the approval record of the batch in progress; none outside one
// (or without a scope).
std::optional<ParentApproval> parent_approval(const std::shared_ptr<ApprovalScope>& scope);

// The sections of the results in task order, and the error mark that holds
// only when every sub-agent failed.
engine_tools::ToolOutput format_results(const std::vector<engine_types::SubAgentResult>& results);

}  // namespace spawner

// Builds and runs sub-agent engines from the parent's configuration. Fixed
// after the bootstrap: later changes of the parent (a model switched by a
// skill, plan mode) do not reach sub-agents.
class AgentSpawner {
 public:
  AgentSpawner(engine_config::Config config, std::string cwd,
               std::shared_ptr<engine_providers::LlmProvider> provider, std::shared_ptr<ApprovalScope> scope);

  // An independent copy sharing the provider and the scope.
  AgentSpawner clone_for_spawn() const;

  // Runs every task as a task of its own, all at once; one result per task in
  // task order. Abandoning the call aborts the sub-agents still running.
  boost::asio::awaitable<std::vector<engine_types::SubAgentResult>> spawn_parallel(
      std::vector<engine_types::SubAgentConfig> configs) const;

  static boost::asio::awaitable<engine_types::SubAgentResult> spawn_one_under(
      AgentSpawner spawner, engine_types::SubAgentConfig order, std::optional<ParentApproval> parent);
  static boost::asio::awaitable<engine_types::SubAgentResult> run_sub_agent(
      AgentSpawner spawner, engine_config::Config config, engine_tools::ToolRegistry tools,
      engine_types::SubAgentConfig order, std::optional<ParentApproval> parent,
      std::optional<std::string> effort);

  engine_config::Config config;
  std::string cwd;
  std::shared_ptr<engine_providers::LlmProvider> provider;
  // The slot the parent engine fills with its approval record for each batch.
  std::shared_ptr<ApprovalScope> approval_scope;
};

class SpawnTool final : public engine_tools::Tool {
 public:
  explicit SpawnTool(std::shared_ptr<const AgentSpawner> spawner) : spawner_(std::move(spawner)) {}

  std::string name() const override { return "Spawn"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return false; }
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override;
  engine_tools::ToolCategory category() const override { return engine_tools::ToolCategory::Exec; }
  bool grants_tools(const Json&) const override { return false; }
  bool is_deferred() const override { return true; }
  std::string describe(const Json& input) const override;

 private:
  std::shared_ptr<const AgentSpawner> spawner_;
};

}  // namespace mirbex::engine_agent
