/*
 * Tells whether an id is on a fixed list of retired built-ins, by exact, case-sensitive match; the
 * start-up sync skips legacy rows with these ids.
 */
#include "mirbex/assistant/retired.hpp"

#include <array>

namespace mirbex::assistant {

bool is_retired_builtin_id(std::string_view id) {
  static constexpr std::array<std::string_view, 7> kRetired = {
      "game-3d",
      "moltbook",
      "human-3-coach",
      "openclaw-setup",
      "story-roleplay",
      "planning-with-files",
      "social-job-publisher",
  };
  for (const auto retired : kRetired) {
    if (id == retired) return true;
  }
  return false;
}

}  // namespace mirbex::assistant
