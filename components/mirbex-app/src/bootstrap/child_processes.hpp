#pragma once
// The server's part in ending what it started. The process is a child
// subreaper (main), and so is every child it starts (child_process.hpp), so
// that every process its children start stays below that child while it
// runs, and below the server once the child has ended, also after setsid or
// a double fork, whatever each keeps in its environment:
//
//   - the children of a run are recorded (pid and start time, and their
//     reaping) in the data folder's runtime/child-processes; a recorded
//     child outlives a killed server whole, its tree below it;
//   - every child also carries a mark of this run in its environment
//     (MIRBEX_CORE_RUN=<data folder>.<pid>.<start time>.<boot>, the folder
//     as a hash), which what it starts inherits unless it drops it;
//   - at start, what the agents of a server killed outright still run is
//     ended, as their registry entries say, and the entries are dropped;
//     so is every child a former run's record names that still runs, with
//     its whole tree and the groups and sessions it leads, and every
//     process marked by a former run over the same data folder whose server
//     no longer runs; then this run's record begins;
//   - while it serves, the orphans it adopts (what ended jobs left) are
//     ended and reaped;
//   - a keeper (this executable, kKeeperCommand) waits beside it: when the
//     server ends however it ends, a kill -9 too, the keeper's end of a pipe
//     closes and it ends at once what the record and the mark name, so that
//     no agent or relay runs on until the next start;
//   - at the end of a graceful stop, whatever is still below it (a process
//     that left its agent's group, an orphan it adopted) is ended, and the
//     registry keeps no entry of a process that no longer runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirbex/common/child_process.hpp"

namespace mirbex::app {

// Sets the mark of this run (before it starts any child it means to keep).
void mark_children_of_this_run(const std::filesystem::path& data_dir);
// Ends what former runs left (see above), then begins this run's record.
boost::asio::awaitable<void> end_former_agent_processes(std::filesystem::path data_dir);
// Runs until cancelled.
boost::asio::awaitable<void> reap_adopted_orphans();
boost::asio::awaitable<void> end_remaining_processes(std::filesystem::path data_dir);

// The hidden first argument that makes the executable the keeper of the
// server that started it; the second is the data folder.
inline constexpr std::string_view kKeeperCommand = "__keep-children";
// Starts the keeper of this run (after mark_children_of_this_run); none when
// it cannot be started (the start-up sweep still ends what a killed server
// left). It is kept for as long as the server runs.
std::optional<common::ChildProcess> start_child_keeper(const boost::asio::any_io_executor& executor,
                                                       const std::filesystem::path& data_dir);
// The keeper's whole run: waits until its standard input ends (the server's
// end closed), then until the server is gone, ends what that server's run
// left (its recorded children with their trees, groups and sessions, and
// every process marked by it) but itself, and returns the exit status.
int run_child_keeper(const std::filesystem::path& data_dir);

}  // namespace mirbex::app
