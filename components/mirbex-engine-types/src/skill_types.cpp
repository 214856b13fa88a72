/*
 * Gives the lowercase name of an effort level.
 */
#include "mirbex/engine_types/skill_types.hpp"

namespace mirbex::engine_types {

std::string effort_to_string(EffortLevel level) {
  switch (level) {
    case EffortLevel::Low:
      return "low";
    case EffortLevel::Medium:
      return "medium";
    case EffortLevel::High:
      return "high";
    case EffortLevel::Max:
      return "max";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "medium";
}

}  // namespace mirbex::engine_types
