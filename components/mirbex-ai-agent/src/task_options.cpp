/*
 * Builds a task's extra settings with the default turn limit, taking from the raw JSON just a
 * created_by of exactly "remote".
 */
#include "mirbex/ai_agent/task_options.hpp"

namespace mirbex::ai_agent {

MirbexBuildExtra default_mirbex_build_extra(const Json& raw_extra) {
  MirbexBuildExtra extra;
  extra.max_turns = kDefaultMaxTurns;
  if (raw_extra.is_object()) {
    if (auto it = raw_extra.find("created_by"); it != raw_extra.end() && it->is_string() && *it == "remote") {
      extra.created_by = "remote";
    }
  }
  return extra;
}

}  // namespace mirbex::ai_agent
