#pragma once
// The connection test of a custom ACP agent: can its command be found, and
// does the program it starts complete the "initialize" handshake? A
// throw-away process is started, connected and dropped; no session is
// opened. And probe_command, which only looks an agent's command up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::ai_agent::protocol {

inline constexpr std::chrono::seconds kProbeTimeout{35};

// What to start: the program (a path), its arguments, environment entries
// applied in order, and the working folder.
struct CommandSpec {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// The agent process the test needs. Releasing it kills the process group
// of a process still running.
class ProbeProcess {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;
  virtual ~ProbeProcess() = default;
  // Standard input and output, taken out of the process; none when either
  // is missing.
  virtual boost::asio::awaitable<std::optional<std::pair<Pipe, Pipe>>> take_stdio() = 0;
  // Completes when the process has exited: its status as text ("exit code
  // 3", "signal 9"), or none when unknown.
  virtual boost::asio::awaitable<std::optional<std::string>> wait_for_exit() = 0;
  // The standard error captured so far (its last 8 KiB), taken out.
  virtual boost::asio::awaitable<std::string> take_stderr() = 0;
};

// Starts `spec` with piped standard streams; `cache_folder` holds the
// child's package caches. The error is the spawner's text.
using ProbeSpawner =
    std::function<boost::asio::awaitable<std::expected<std::unique_ptr<ProbeProcess>, std::string>>(
        CommandSpec spec, std::string cache_folder)>;

// The spawner over runtime::spawn::Builder.
ProbeSpawner default_probe_spawner();

struct CustomAgentProbeError {
  enum class Kind : unsigned char { CliNotFound, AcpInitFailed };
  Kind kind = Kind::AcpInitFailed;
  std::string message;

  // "cli_not_found: ..." or "acp_init_failed: ...".
  std::string to_string() const;
  bool operator==(const CustomAgentProbeError&) const = default;
};

// `limit` is the 35 s of the test (shorter in tests of the test).
boost::asio::awaitable<std::expected<void, CustomAgentProbeError>> try_connect_custom_agent(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string cache_folder, const runtime::node_runtime::NodeRuntimeProgressReporter* reporter = nullptr,
    ProbeSpawner spawner = default_probe_spawner(), std::chrono::milliseconds limit = kProbeTimeout);

// The full path of the agent's command, or none (also without a command).
std::optional<std::string> probe_command(const api_types::agent_discovery::AgentMetadata& agent);

}  // namespace mirbex::ai_agent::protocol
