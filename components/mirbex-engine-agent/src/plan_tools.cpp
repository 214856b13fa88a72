/*
 * Provides the two tools with which the model enters and leaves plan mode. Running a tool only
 * checks the current mode and returns a text; the switch itself is described by the context
 * modifier, which has to be applied outside these classes.
 */
#include "mirbex/engine_agent/plan_tools.hpp"

namespace mirbex::engine_agent {

namespace {

// Sets only the plan-mode field and leaves the rest of the modifier at its defaults.
engine_types::ContextModifier plan_tool_modifier(engine_types::PlanModeChange change) {
  engine_types::ContextModifier modifier;
  modifier.plan_mode = std::move(change);
  return modifier;
}

}  // namespace

// Both tools take no arguments and ignore whatever they are given.
Json PlanModeToolBase::input_schema() const {
  // The empty object and array are spelled out because a default JSON value would be null, not an
  // empty schema part.
  return Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
}

std::string EnterPlanModeTool::description() const {
  return "Enter plan mode to focus on reading code and creating an implementation plan. While in plan mode, "
         "only read-only tools are available. Use ExitPlanMode when your plan is ready.";
}

boost::asio::awaitable<engine_tools::ToolOutput> EnterPlanModeTool::execute(Json) const {
  // Entering twice is reported as a failure, and the text names the tool that leads out.
  if (plan_active())
    co_return engine_tools::ToolOutput::failure("Already in plan mode. Use ExitPlanMode to exit first.");
  co_return engine_tools::ToolOutput::success(
      "Entered plan mode. You can now only use read-only tools to explore the codebase and create your "
      "implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and begin "
      "implementation.");
}

std::optional<engine_types::ContextModifier> EnterPlanModeTool::context_modifier_for(const Json&) const {
  // Built without looking at the current mode, so it is also returned when execute would fail; the
  // caller has to consider the outcome of the run.
  return plan_tool_modifier(engine_types::PlanModeChange::enter());
}

std::string ExitPlanModeTool::description() const {
  return "Exit plan mode after completing your implementation plan. This restores full tool access so you "
         "can begin implementing the plan.";
}

boost::asio::awaitable<engine_tools::ToolOutput> ExitPlanModeTool::execute(Json) const {
  // The mirror of the check in EnterPlanModeTool: leaving needs an active plan.
  if (!plan_active())
    co_return engine_tools::ToolOutput::failure(
        "Not in plan mode. Use EnterPlanMode to enter plan mode first.");
  co_return engine_tools::ToolOutput::success(
      "Exited plan mode. Full tool access has been restored. You can now proceed with implementing the "
      "plan.");
}

std::optional<engine_types::ContextModifier> ExitPlanModeTool::context_modifier_for(const Json&) const {
  // The exit change is made with no value attached, and the tool's input is ignored.
  return plan_tool_modifier(engine_types::PlanModeChange::exit(std::nullopt));
}

}  // namespace mirbex::engine_agent
