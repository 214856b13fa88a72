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
//         "registered_at_ms": 1767225600000,
//         "process_start_time": 123456,
//         "boot_id": "0d6c6c6e-0f0e-4d0e-9e3c-7c1f2a0b9d11",
//         "detached_processes": [
//           {"pid": 4300, "process_group_id": 4300, "process_start_time": 123789}
//         ]
//       }
//     ]
//   }
//
// The agent's start time (clock ticks after boot) and the boot say which
// process the pid was, so that a later run never takes a process that has
// since been given the same pid for the agent. The detached processes are
// those of the agent's tree that left its process group (setsid, setpgid):
// the group alone no longer finds them once their parent is gone. The watch
// looks for them while the agent runs. (The three keys are left out when not
// known; a reader that does not know them ignores them.)
//
// Every read-modify-write holds one process-wide lock (one server uses a data
// folder at a time) from the read to the end of the write. A new file is
// written beside the old one and renamed over it, so a reader sees the old
// file or the new one, never none. A file that cannot be read as a registry
// is moved aside (with a warning) and a new one is started, so one corrupt
// file does not stop every agent from starting. The server's own updates run
// on the blocking pool (each whole under the lock, so they land in the order
// they were made): the write and its syncs never hold up an HTTP worker.
//
// A server killed outright leaves its entries; the next start reads them
// before it serves and ends what they still run once it serves
// (end_registered_entries), off the serving roads, and drops them; so does a
// graceful stop for whatever outlived its agents' own stop
// (end_recorded_processes).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/types.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/runtime/io_error.hpp"

namespace mirbex::ai_agent {
class CliAgentProcess;
}

namespace mirbex::ai_agent::process_registry {

// A process of an agent's tree that left the agent's process group.
struct DetachedProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> process_group_id;
  std::uint64_t process_start_time = 0;

  bool operator==(const DetachedProcess&) const = default;
};
MIRBEX_RECORD_DECL(DetachedProcess);

struct RegisteredAgentProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> process_group_id;
  std::string conversation_id;
  std::string agent_type;
  std::optional<std::string> backend;
  std::optional<std::string> command_preview;
  std::uint64_t registered_at_ms = 0;
  std::optional<std::uint64_t> process_start_time;
  std::optional<std::string> boot_id;
  std::optional<std::vector<DetachedProcess>> detached_processes;

  bool operator==(const RegisteredAgentProcess&) const = default;
};
MIRBEX_RECORD_DECL(RegisteredAgentProcess);

// The most detached processes kept per entry.
inline constexpr std::size_t kDetachedProcessLimit = 256;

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
// Sets the detached processes of the entry of `pid` (none: the key goes); the
// file is rewritten only when the entry is there and changes.
std::expected<void, runtime::IoError> set_detached_processes(const std::filesystem::path& root,
                                                             std::uint32_t pid,
                                                             std::vector<DetachedProcess> detached);

// The same three on the blocking pool.
boost::asio::awaitable<std::expected<void, runtime::IoError>> register_agent_process_off_thread(
    std::filesystem::path root, RegisteredAgentProcess entry);
boost::asio::awaitable<std::expected<void, runtime::IoError>> unregister_agent_process_off_thread(
    std::filesystem::path root, std::uint32_t pid);
boost::asio::awaitable<std::expected<void, runtime::IoError>> set_detached_processes_off_thread(
    std::filesystem::path root, std::uint32_t pid, std::vector<DetachedProcess> detached);

// What end_recorded_processes did.
struct RecordedProcessesEnded {
  std::size_t ended = 0;            // processes ended
  std::vector<std::uint32_t> left;  // processes that would not end (the server may not signal them)
  std::size_t entries_dropped = 0;  // entries removed: nothing of them runs any more
};

// Ends what the registry's entries still run: each agent that still runs
// the process recorded (same pid, start time and boot), everything below it,
// the rest of its process group (members started after it, unless its pid
// now names another process) and its detached processes, checked the same
// way; then drops every entry of which nothing runs. An entry that says no
// start time cannot be checked: nothing of it is ended, and it is dropped.
// The file is writable by the agents' jobs, so of what an entry names only
// the server's own is ended: what carries the mark of a run over this data
// folder and runs below a job's reaper of such a run (common/run_mark.hpp,
// the rule the record of children has); an entry naming another process of
// the user's, or another data folder's agent, ends nothing.
// Blocking; the registry lock is held for the read and for the write, not
// while processes end. For the end of a graceful stop.
std::expected<RecordedProcessesEnded, runtime::IoError> end_recorded_processes(
    const std::filesystem::path& root, std::chrono::milliseconds limit);
// The same for `entries` only, as read before (a start reads the entries a
// server killed outright left before it serves, and ends them once it
// serves): each is dropped from the file when nothing of it runs any more
// and the file still holds it as read (pid, start time and registration
// time), whatever was registered since.
std::expected<RecordedProcessesEnded, runtime::IoError> end_registered_entries(
    const std::filesystem::path& root, const std::vector<RegisteredAgentProcess>& entries,
    std::chrono::milliseconds limit);

// The command line as recorded: the program, a blank, and the arguments
// joined by blanks, with the values of secret-bearing options masked as the
// argument lists of stored MCP servers are shown ("--api-key ***abcd").
std::string command_preview(std::string_view program, const std::vector<std::string>& args);

// Records a started agent child (its pid, group, start time and boot, now as
// the time), on the blocking pool, and starts the watch: while the child
// runs it records the processes of its tree that leave its group; once the
// child has exited and nothing is left of its process group or its detached
// processes, it removes the entry. `command` is what was launched; its
// preview is recorded masked. The watch is a task of `watches` (the server's
// group of watches, which outlives the agent and whose owner awaits its
// shutdown). Fails with Internal "Failed to register agent process <pid> in
// runtime registry: <why>"; nothing is started then.
boost::asio::awaitable<std::expected<void, AgentError>> register_session_process(
    std::filesystem::path root, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    common::AgentType agent_type, std::optional<std::string> backend, std::optional<CommandSpec> command,
    common::async::TaskGroup& watches);

// Whether anything of the tree may still run: a member of the process group
// (when known and above 1), else the pid itself. Only "no such process", or
// a process that has ended and waits to be reaped, counts as gone; a refused
// probe counts as alive.
bool is_registered_process_tree_alive(std::uint32_t pid, std::optional<std::uint32_t> process_group_id);

// The processes below `pid` that left process group `group` (each one whose
// group differs from its parent's), with those of `known` that still run;
// ordered by pid, at most kDetachedProcessLimit.
std::vector<DetachedProcess> find_detached_processes(std::uint32_t pid, std::uint32_t group,
                                                     const std::vector<DetachedProcess>& known,
                                                     const std::string& boot_id);

namespace testing_seam {
// Holds the registry lock, as a read-modify-write does, until the value goes.
std::unique_lock<std::mutex> hold_registry_lock();
}  // namespace testing_seam

}  // namespace mirbex::ai_agent::process_registry
