#pragma once
// The two tools through which the model enters and leaves plan mode.
//
// They only report: each returns a context modifier asking for the change,
// and the engine applies it after the batch. Both read the plan-active flag
// they share with the engine and never write it.

#include <optional>
#include <string>

#include "mirbex/engine_agent/approval.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

// What the two tools share: the flag they read, no arguments, read-only,
// offered by name only until the model loads them.
class PlanModeToolBase : public engine_tools::Tool {
 public:
  explicit PlanModeToolBase(SharedFlag plan_active) : plan_active_(std::move(plan_active)) {}

  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return true; }
  engine_tools::ToolCategory category() const override { return engine_tools::ToolCategory::Info; }
  bool is_deferred() const override { return true; }

 protected:
  bool plan_active() const { return plan_active_ && plan_active_->load(); }

 private:
  SharedFlag plan_active_;
};

class EnterPlanModeTool final : public PlanModeToolBase {
 public:
  using PlanModeToolBase::PlanModeToolBase;
  std::string name() const override { return "EnterPlanMode"; }
  std::string description() const override;
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override;
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json& input) const override;
  std::string describe(const Json&) const override { return "Enter plan mode"; }
};

class ExitPlanModeTool final : public PlanModeToolBase {
 public:
  using PlanModeToolBase::PlanModeToolBase;
  std::string name() const override { return "ExitPlanMode"; }
  std::string description() const override;
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override;
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json& input) const override;
  std::string describe(const Json&) const override { return "Exit plan mode"; }
};

}  // namespace mirbex::engine_agent
