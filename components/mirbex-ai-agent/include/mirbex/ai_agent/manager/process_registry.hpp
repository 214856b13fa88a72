#pragma once
// The agent process registry: "runtime/agent-process-registry.json" in the
// data folder lists every agent child the server started for an ACP
// conversation (pid, process group, conversation, agent type, backend, a
// preview of its command line with secret values masked, time of
// registration), from its start until its whole process tree is gone, so
// that the file always tells which agent processes may still run and where
// they came from.
//
//   {
//     "version": 1,
//     "processes": [
//       {
//         "pid": 4242,
//         "process_group_id": 4242,
//         "conversation_id": "c-1",
//         "agent_type": "acp",
//         "backend": "claude",
//         "command_preview": "/usr/bin/node agent.js --api-key ***abcd",
//         "registered_at_ms": 1767225600000
//       }
//     ]
//   }
//
// Every read-modify-write holds one process-wide lock (one server uses a data
// folder at a time). A new file is written beside the old one and renamed
// over it, so a reader sees the old file or the new one, never none. A file
// that cannot be read as a registry is moved aside (with a warning) and a new
// one is started, so one corrupt file does not stop every agent from starting.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/types.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/runtime/io_error.hpp"

namespace mirbex::ai_agent {
class CliAgentProcess;
}

namespace mirbex::ai_agent::process_registry {

struct RegisteredAgentProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> process_group_id;
  std::string conversation_id;
  std::string agent_type;
  std::optional<std::string> backend;
  std::optional<std::string> command_preview;
  std::uint64_t registered_at_ms = 0;

  bool operator==(const RegisteredAgentProcess&) const = default;
};
MIRBEX_RECORD_DECL(RegisteredAgentProcess);

struct ProcessRegistry {
  std::uint32_t version = 1;  // kept as read; 1 for a new file
  std::vector<RegisteredAgentProcess> processes;

  bool operator==(const ProcessRegistry&) const = default;
};
MIRBEX_RECORD_DECL(ProcessRegistry);

// The largest registry file read (one entry per live agent child needs far
// less); a longer file counts as unreadable.
inline constexpr std::size_t kRegistryFileLimit = 4 * 1024 * 1024;

// <root>/runtime/agent-process-registry.json.
std::filesystem::path registry_path(const std::filesystem::path& root);

// The error of a file that is not a registry ("Failed to parse process
// registry <path>: <why>") carries this code.
std::error_code invalid_data();

// A missing file reads as an empty registry of version 1.
std::expected<ProcessRegistry, runtime::IoError> read_registry_file(const std::filesystem::path& path);
// Pretty JSON (two-space indentation, no final line break), written to a
// private temporary file beside `path` and renamed over it; missing folders
// are made (private).
std::expected<void, runtime::IoError> write_registry_file(const std::filesystem::path& path,
                                                          const ProcessRegistry& registry);

// Appends `entry`, replacing any entry of the same pid.
std::expected<void, runtime::IoError> register_agent_process(const std::filesystem::path& root,
                                                             RegisteredAgentProcess entry);
// Removes the entries of `pid`; the file is rewritten only when one was
// there.
std::expected<void, runtime::IoError> unregister_agent_process(const std::filesystem::path& root,
                                                               std::uint32_t pid);

// The command line as recorded: the program, a blank, and the arguments
// joined by blanks, with the values of secret-bearing options masked as the
// argument lists of stored MCP servers are shown ("--api-key ***abcd").
std::string command_preview(std::string_view program, const std::vector<std::string>& args);

// Records a started agent child (its pid and group, now as the time) and
// starts the watch that removes the entry once the child has exited and
// nothing is left of its process group. `command` is what was launched; its
// preview is recorded masked. Fails with Internal "Failed to register agent
// process <pid> in runtime registry: <why>"; nothing is started then.
boost::asio::awaitable<std::expected<void, AgentError>> register_session_process(
    std::filesystem::path root, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    common::AgentType agent_type, std::optional<std::string> backend, std::optional<CommandSpec> command);

// Whether anything of the tree may still run: a member of the process group
// (when known and above 1), else the pid itself. Only "no such process"
// counts as gone; a refused probe counts as alive.
bool is_registered_process_tree_alive(std::uint32_t pid, std::optional<std::uint32_t> process_group_id);

}  // namespace mirbex::ai_agent::process_registry
