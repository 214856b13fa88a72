#pragma once
// What an invoked skill changes in the engine's settings.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::engine_types {

enum class EffortLevel : std::uint8_t { Low, Medium, High, Max };

// "low", "medium", "high", "max".
std::string effort_to_string(EffortLevel level);

// A tool's request to enter or leave plan mode; leaving may carry the plan.
struct PlanModeChange {
  enum class Kind : std::uint8_t { None, Enter, Exit };
  Kind kind = Kind::None;
  std::optional<std::string> plan;  // Exit only

  static PlanModeChange enter() { return {Kind::Enter, std::nullopt}; }
  static PlanModeChange exit(std::optional<std::string> plan) { return {Kind::Exit, std::move(plan)}; }
  bool operator==(const PlanModeChange&) const = default;
};

struct ContextModifier {
  // Tool names granted to the engine; empty for skills from untrusted sources.
  std::vector<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<EffortLevel> effort;
  PlanModeChange plan_mode;
  bool operator==(const ContextModifier&) const = default;
};

}  // namespace mirbex::engine_types
