#pragma once
// A command ready to run: a program path used as it is, its arguments and
// the environment entries it must receive (set in order, after everything
// else). The managed Node.js runtime hands these out for node, npm and npx.

#include <string>
#include <utility>
#include <vector>

namespace mirbex::runtime {

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

}  // namespace mirbex::runtime
