#pragma once
// The command line of mirbex-core: its parser. What it fills (the launch's
// record) and the values the process entry takes from the environment are
// config/launch.hpp's.

#include <variant>

#include "config/launch.hpp"

namespace mirbex::app {

// The parsed command line, or the exit status after the parser printed help
// or the version (0) or a usage error on standard error (2).
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

}  // namespace mirbex::app
