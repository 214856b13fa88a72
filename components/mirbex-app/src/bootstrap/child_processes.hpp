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
//   - where the kernel allows, every job runs in a control group of its own
//     (child_process.hpp: jobs_contained), which no process of it leaves;
//     a group a killed server left is named after that server and ended
//     whole by its keeper or the next start;
//   - at start, the entries a server killed outright left in the agents'
//     registry and the former run's record are read (two small files,
//     nothing of other processes, no write) and this run's record begins;
//     then, once the server serves and off its roads, what those agents
//     still run is ended, as their entries say, and the entries are
//     dropped, and what former runs left is
//     ended from what they recorded and the kernel keeps: their jobs'
//     groups, and every child their record names that still runs, with
//     its whole tree; only where jobs are not contained, also the groups
//     and sessions those lead and every process marked by a former run over
//     the same data folder whose server no longer runs (which takes reading
//     every process's environment);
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
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bootstrap/former_run.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/run_mark.hpp"

namespace mirbex::app {

// Sets the mark of this run (before it starts any child it means to keep).
void mark_children_of_this_run(const std::filesystem::path& data_dir);
// Runs until cancelled.
boost::asio::awaitable<void> reap_adopted_orphans();
boost::asio::awaitable<void> end_remaining_processes(std::filesystem::path data_dir);
// Ends what runs below the server (but what was handed off), whole trees, at
// once, waiting at most `limit` for them to be gone: the process ends now,
// without its stop (stop_bound.hpp), and leaves nothing running after it.
void end_children_at_once(std::chrono::milliseconds limit);

// The hidden first argument that makes the executable the keeper of the
// server that started it; the second is the data folder.
inline constexpr std::string_view kKeeperCommand = common::kKeeperCommand;
// Starts the keeper of this run (after mark_children_of_this_run); none when
// it cannot be started (the start-up sweep still ends what a killed server
// left). It is kept for as long as the server runs.
std::optional<common::ChildProcess> start_child_keeper(const boost::asio::any_io_executor& executor,
                                                       const std::filesystem::path& data_dir);
// read_former_run, then the keeper's start, then `hold` (hold_child_starts,
// taken before anything that may start a child runs) let go, once, by
// whoever comes first: a first answer needs none of it, so the serving
// server begins it once its first answer is out (run_on_pool), and a child
// start asked for before that begins it itself, on its own thread, rather
// than waiting for it (begin_when_waited_for); a start-up or a stop that
// ends first runs it then. A later call waits for the first one's end. Once
// one has ended, the keeper (or none) and what former runs left are here.
class KeeperStart : public std::enable_shared_from_this<KeeperStart> {
 public:
  KeeperStart(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
              std::shared_ptr<common::ChildStartHold> hold);
  // The first child start that waits for the hold runs the start.
  void begin_when_waited_for();
  // The start, on the calling thread.
  void run();
  // The start, as a job of the blocking pool.
  boost::asio::awaitable<void> run_on_pool();
  // (After a run.) What former runs left, taken once.
  FormerRun take_former();

 private:
  const boost::asio::any_io_executor executor_;
  const std::filesystem::path data_dir_;
  std::shared_ptr<common::ChildStartHold> hold_;
  std::once_flag once_;
  std::optional<common::ChildProcess> keeper_;  // kept for as long as the server runs
  FormerRun former_;
};
// The keeper's whole run: waits until its standard input ends (the server's
// end closed), then until the server is gone, ends what that server's run
// left (its jobs' groups, its recorded children with their trees, groups
// and sessions, and every process marked by it) but itself, and returns the
// exit status.
int run_child_keeper(const std::filesystem::path& data_dir);

}  // namespace mirbex::app
