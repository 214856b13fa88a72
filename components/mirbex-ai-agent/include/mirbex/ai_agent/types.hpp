#pragma once
// Plain records the agent layer passes between its parts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::ai_agent {

// The launch command of an agent child: the program (a path, or a bare
// name looked up on the search path), its arguments, variables set for the
// child in order (a name may repeat; the last value wins) and its working
// folder (absent: the server's own).
struct CommandSpec {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

}  // namespace mirbex::ai_agent
