#pragma once
// The environment of agent command-line tools: the user's interactive login
// shell's variables (captured once per process) over the server's own, PATH
// merged (the server's folders first), and what would disturb a Node.js
// agent or leak the server's secrets left out.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::runtime::agent_env {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The server's environment now, PATH the process's search path (waited for
// when still pending) and its secret variables left out.
boost::asio::awaitable<EnvList> server_environment();

// Runs `$SHELL -i -l -c env` (a quiet command-line child, at most 5 s) and
// parses what it prints; empty on any failure.
boost::asio::awaitable<EnvList> load_full_shell_env();

// The process-wide capture: the first caller runs load_full_shell_env, the
// others wait for it; the result (empty or not) serves the process's life.
boost::asio::awaitable<EnvList> full_shell_env();

// The NAME=value lines of `env`'s output in order; lines that do not start
// a variable continue the previous value (multi-line values).
EnvList parse_env_output(std::string_view text);

// The agent's environment, ordered by name: the shell's values over the
// server's, PATH merged, NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG, CLAUDECODE,
// every npm_* variable and the server's secret variables removed.
EnvList build_agent_process_env(const EnvList& server, const EnvList& shell);

}  // namespace mirbex::runtime::agent_env
