#pragma once
// The connection test of a custom ACP agent: can its command be found, and
// does the program it starts complete the "initialize" handshake? A
// throw-away process is started, connected and dropped; no session is
// opened. And probe_command, which only looks an agent's command up.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::ai_agent::protocol {

inline constexpr std::chrono::seconds kProbeTimeout{35};

struct CustomAgentProbeError {
  enum class Kind : unsigned char { CliNotFound, AcpInitFailed };
  Kind kind = Kind::AcpInitFailed;
  std::string message;

  // "cli_not_found: ..." or "acp_init_failed: ...".
  std::string to_string() const;
  bool operator==(const CustomAgentProbeError&) const = default;
};

// The agent is started as CliAgentProcess (its package caches under
// `cache_folder`) and released after the test, which stops its process
// group. `limit` is the 35 s of the test (shorter in tests of the test).
boost::asio::awaitable<std::expected<void, CustomAgentProbeError>> try_connect_custom_agent(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string cache_folder, const runtime::node_runtime::NodeRuntimeProgressReporter* reporter = nullptr,
    std::chrono::milliseconds limit = kProbeTimeout);

// The full path of the agent's command, or none (also without a command).
std::optional<std::string> probe_command(const api_types::agent_discovery::AgentMetadata& agent);

}  // namespace mirbex::ai_agent::protocol
