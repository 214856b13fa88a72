#pragma once
// What an invoked skill changes in the engine's settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirbex::engine_types {

enum class EffortLevel : std::uint8_t { Low, Medium, High, Max };

// "low", "medium", "high", "max".
std::string effort_to_string(EffortLevel level);

struct ContextModifier {
  // Tool names granted to the engine; empty for skills from untrusted sources.
  std::vector<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<EffortLevel> effort;
  bool operator==(const ContextModifier&) const = default;
};

}  // namespace mirbex::engine_types
