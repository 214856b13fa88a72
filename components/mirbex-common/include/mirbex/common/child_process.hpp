#pragma once
// The one way this server starts a child process.
//
// A child starts in a process group of its own, with signal dispositions and
// mask reset, set to be killed (SIGKILL) when the server ends however it
// ends, and with a clean environment: the inherited
// variables (none when `env_cleared`) less the server's secret ones and those
// listed, plus the added ones. PATH is the process's search path
// (search_path.hpp: the login shell's folders once known) unless the command
// sets PATH or clears the environment, and a program given as a bare name is
// looked up in the child's own PATH. Its standard input is /dev/null unless a
// pipe is asked for: a child never reads the server's own standard input.
// Standard output and standard error are pipes unless inherited or null.
// Pipes are handed out as asio stream descriptors on the caller's executor.
//
// A `ChildProcess` owns its child: until the child has been reaped, dropping
// the value kills the child's whole process group and reaps it, so that
// neither a running child nor a zombie outlives its owner. The child is a
// job: whatever it started ends with it, found by the process tree the
// kernel reports, whatever each process keeps in its environment. Every
// child runs below a small reaper of ours, its parent (this executable
// started again, src/child_reaper.hpp): the reaper is the job's child
// subreaper (PR_SET_CHILD_SUBREAPER), so that what the job's processes
// leave orphaned (one that left the group with setsid, the orphan of a
// double fork) stays below it, also once the child has exited and when the
// server is gone, and it reaps those orphans whatever the child does. The
// child keeps its numbers until it is reaped here (its reaper holds its
// zombie). When the child is killed, or found exited, everything below its
// reaper is collected and stopped, then killed (contained, its control
// group is killed at once: jobs_contained); then the reaper reaps the child
// and ends, or gets SIGKILL when it has not within its grace (a job can
// stop it). That end runs on the blocking pool, every wait in it bounded:
// no thread of the owner's loop ever waits on a child, so that dropping,
// killing or reaping a child returns at once (wait() and end() await it
// there). A child started without a reaper (`reaper` off: the
// keeper) is its own job's subreaper: its tree, its group and, in a
// subreaper, the orphans this process adopted, or, in a process that is
// none, what carries its job mark (kJobMarkVariable, inherited unless
// dropped). `run_captured`
// runs one command to the end of its program with its output read, under a time limit
// and an output cap; a limit that passes, a stream that gives more than the
// cap, or a cancelled caller, kills the whole group. The three are told
// apart: a cancelled caller gets `Cancelled`, never `TimedOut`, and
// is expected to end its own work too (callers rethrow it as Asio's
// operation_aborted, see `throw_cancelled`), so that nothing a stopped turn
// started reports a result.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mirbex/common/private_files.hpp"
#include "mirbex/common/process_tree.hpp"

namespace mirbex::common {

// Inherit on standard input counts as Null (see above).
enum class ChildStdio : unsigned char { Null, Pipe, Inherit };

// The output cap of a captured run that sets none of its own.
inline constexpr std::size_t kDefaultChildOutputCap = std::size_t{16} << 20;

struct ChildCommand {
  std::string program;  // a path, or a name looked up on the search path
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // added to (or replacing) inherited variables
  std::vector<std::string> env_remove;     // inherited variables left out (besides the secrets)
  bool env_cleared = false;                // no inherited variable at all: only `env`
  ChildStdio stdin_mode = ChildStdio::Null;
  ChildStdio stdout_mode = ChildStdio::Pipe;
  ChildStdio stderr_mode = ChildStdio::Pipe;
  // run_captured only: the most bytes kept of standard output, and as many
  // of standard error. A stream that gives one byte more ends the run (see
  // there). ChildProcess::spawn leaves reading to its caller.
  std::size_t output_cap = kDefaultChildOutputCap;
  // The most bytes of data memory (heap and other private writable memory,
  // RLIMIT_DATA) the child may take; a child past it fails to allocate.
  // None: no limit beyond the server's own.
  std::optional<std::uint64_t> memory_limit;
  // An opener that hands an item to the user's own programs (xdg-open giving
  // a page to the browser): what it starts is the user's, not a job of ours.
  // The child then carries neither the run's nor a job's mark, and what it
  // leaves running when it exits is left alone: its reaper stays as the
  // host of what it handed off, known to this process by pid and start time
  // (is_handed_off), reaping it until nothing is left. Dropped while it
  // still runs, the child and its group are killed as any other.
  bool hand_off = false;
  // The child runs below a small reaper of ours (this executable, started
  // again as one), its parent: whatever the job starts stays below the
  // reaper also once the child has exited or the server is gone, and the
  // reaper reaps what is orphaned there, whatever the child does. Off only
  // for a child that must be the server's own (the keeper).
  bool reaper = true;
  // Started even while child starts are held (hold_child_starts): the one
  // child the hold waits for (the keeper).
  bool past_hold = false;
};

// How a child ended.
struct ChildExit {
  std::optional<int> exit_status;  // set when the child exited normally
  std::optional<int> signal;       // set when a signal ended it
  // Below a reaper: the reaper ended (killed from outside) before it told
  // how the program ended; the program ended with it (its parent-death
  // signal). What is known of the program's own end is above, or nothing.
  bool reaper_lost = false;
};

class ChildProcess {
 public:
  // Starts the child; the error is the system's. Waits (blocking, bounded)
  // for a pending search path when the child inherits it.
  static std::expected<ChildProcess, std::error_code> spawn(const boost::asio::any_io_executor& executor,
                                                            const ChildCommand& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;
  // A pidfd of the program (a copy of its own; empty where the kernel has
  // none), taken before the program ran. A signal through it
  // (mirbex/common/pidfd.hpp) reaches the program, or the group it leads,
  // or nothing: below a reaper, the program's pid is the reaper's to reap,
  // and anyone's once a reaper killed from outside has let it go.
  UniqueFd pidfd() const;
  // The pipes asked for (null otherwise). Closing stdin tells the child that
  // no more input comes.
  boost::asio::posix::stream_descriptor* stdin_pipe();
  boost::asio::posix::stream_descriptor* stdout_pipe();
  boost::asio::posix::stream_descriptor* stderr_pipe();

  // Waits, without blocking a thread, for the child to exit and reaps it
  // (the end of what its job left runs on the blocking pool).
  boost::asio::awaitable<ChildExit> wait();
  // Waits the same way for the child to exit, leaving it unreaped (see
  // has_exited): how it ended. It is reaped later by wait, try_wait,
  // kill_group or dropping the value.
  boost::asio::awaitable<ChildExit> wait_exited();
  // Whether the child has been reaped.
  bool reaped() const;
  // Reaps the child when it has exited, without waiting (the end of its job
  // runs on the blocking pool): its exit then, nothing while it runs.
  std::optional<ChildExit> try_wait();
  // Whether the child has exited, leaving it unreaped: its process id (and
  // the group it leads) stays taken until it is reaped, so signalling them
  // can never reach a process that took the number over.
  bool has_exited() const;
  // Ends the child's job (SIGKILL to everything it runs) and reaps the
  // child, without waiting: the end runs on the blocking pool, each of its
  // waits bounded, so that a job that stops or kills its reaper holds no
  // thread of the caller's. From now on the child counts as reaped.
  void kill_group();
  // The same, awaited (on the blocking pool, never on a thread of the
  // caller's loop): how the child ended. Called once its end was handed off
  // (kill_group, try_wait), it awaits that end.
  boost::asio::awaitable<ChildExit> end();
  // Waits until the end handed off (kill_group, try_wait, wait) has run.
  // What it reads is set at the start, so it may be awaited beside another
  // thread's kill_group.
  boost::asio::awaitable<void> ended() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  boost::asio::awaitable<ChildExit> wait_until_exit(bool reap);
  boost::asio::awaitable<ChildExit> end_off_loop(bool killed);
  std::unique_ptr<State> state_;
};

struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_status;  // set when the child exited normally
  std::optional<int> signal;       // set when a signal ended it
  bool reaper_lost = false;        // as ChildExit's
  // run_captured: the program exited while something it started still held
  // its output open; that was ended with the job.
  bool ended_leftovers = false;

  bool success() const { return exit_status == 0; }
};

struct ChildError {
  enum class Kind { Spawn, Wait, TimedOut, Cancelled, OutputTooLarge };
  Kind kind = Kind::Spawn;
  std::string message;   // the system error's text; for OutputTooLarge, the cap passed
                         // (empty for TimedOut and Cancelled)
  std::error_code code;  // the system error (Spawn, Wait)
  // OutputTooLarge: what each stream gave, up to the cap (no exit status:
  // the child was killed).
  ChildOutput captured;
};

// Starts `command` (its output modes are taken as pipes) and waits at most
// `limit` (none: no limit) for it to exit. Its output is what the pipes gave
// until then and what they hold when it has exited: a child it left running
// with the pipes open (`server & echo started`) holds up nothing, and ends
// with the job (as do its other leftovers). A
// caller cancelled before the start runs nothing; one cancelled while the
// child runs has the child's group killed. Both get `Cancelled`. A stream
// that gives more than `command.output_cap` bytes has the child's group
// killed at once, before the limit: `OutputTooLarge`, never a result, so
// that a child printing without end costs no more memory than its cap.
boost::asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit);

// Ends the calling coroutine the way a cancelled Asio operation does (a
// boost::system::system_error with operation_aborted): for callers of
// run_captured that got `Cancelled` and must not go on with a result.
[[noreturn]] void throw_cancelled();

// The server's secret environment variables; never handed on to a child.
std::span<const std::string_view> server_secret_variables();

// The variable that marks the children of a run: once set (set_child_mark,
// at the server's start), it is put in every child's environment, a cleared
// one included, and no command can change or drop it. It is inherited by
// whatever the children start unless they drop it, so that a later run can
// tell what this one started also after it has left the server's tree (see
// process_tree::processes_with_variable).
inline constexpr std::string_view kChildMarkVariable = "MIRBEX_CORE_RUN";
void set_child_mark(std::string value);

// The variable that names the jobs a process belongs to: the job of every
// ChildProcess above it, '/'-separated, the nearest last. No command can
// change or drop it.
inline constexpr std::string_view kJobMarkVariable = "MIRBEX_CORE_JOB";

// Whether the jobs started from now on are contained by the kernel: each
// job (its reaper and all it starts) runs in a control group of its own
// (cgroup version 2, below this process's own), which no process leaves by
// a session, a double fork or a cleared environment, ended at once
// (cgroup.kill) with the reaper, stopped or not. Pids, the user, folders
// and the view of the file system stay as they are. True until the kernel
// refuses a group (no cgroup v2 mounted, this process's own not writable:
// the log then says so once, and jobs run below their reaper alone, as
// they do where this is off); the log says once which a machine gets
// (tell_job_containment).
bool jobs_contained();
// Logs once which containment jobs get: "child processes: each job runs in
// a control group of its own below <folder>", or "child processes: jobs are
// not contained by the kernel: <why>; each job runs below a reaper of its
// own". Nothing else logs it before: a start calls this once its log is
// open (just after its ready line); a refusal that comes later is logged
// when it comes.
void tell_job_containment();
// Allows (the default) or forbids that containment for the jobs started
// from now on.
void allow_job_containment(bool allowed);

// Ends the jobs' control groups that runs of this executable left below
// this process's own, whose server no longer runs (each group names its
// server by pid and start time): everything in them at once, the groups
// removed. The number ended. For whoever outlives a killed server (its
// keeper, the next start); nothing of /proc is scanned.
std::size_t end_job_groups_left();

// Whether `pid`, a child of this process, is the host of what a child of
// this process handed off (known by its pid and start time, never by what a
// process keeps in its environment): it and everything below it are the
// user's, never ended with a job or with the server.
bool is_handed_off(pid_t pid);

// Reaps the children of this process that have ended and that no
// ChildProcess owns: orphans of the server's descendants, which a subreaper
// adopts (process_tree.hpp). The number reaped. Only for a process that
// starts its children through ChildProcess alone (the server): any other
// child's exit status would be taken from its owner.
std::size_t reap_adopted_children();
// Ends, with everything below them, the orphans this process adopted (a
// hand-off host is none), and reaps them. The number ended.
std::size_t end_adopted_orphans();

// Holds every child start (but a command's `past_hold`) until the hold is
// let go (or dropped): a start asked for meanwhile waits in
// ChildProcess::spawn, on its caller's thread, at most `limit` (then the
// starts go ahead, with a warning). For a start-up that must start one child (the
// keeper) before any other while what may start others already runs:
//
//   auto hold = hold_child_starts();
//   ... start the keeper (its command past_hold) ...
//   hold.let_go();
//
// The child that the hold waits for must never wait for a thread a held
// start may take (a blocking pool's, at its limit): it is started by work
// that already runs, or by the first held start itself (when_waited_for).
class ChildStartHold {
 public:
  ChildStartHold() = default;
  explicit ChildStartHold(bool held) : held_(held) {}
  ChildStartHold(ChildStartHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ChildStartHold& operator=(ChildStartHold&& other) noexcept {
    if (this != &other) {
      let_go();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ChildStartHold(const ChildStartHold&) = delete;
  ChildStartHold& operator=(const ChildStartHold&) = delete;
  ~ChildStartHold() { let_go(); }
  void let_go();
  // `first_wait` is run once, by the first start that waits for the hold
  // (on that start's thread, before it waits; at once by a start already
  // waiting), unless the hold is let go first: what the hold waits for may
  // be begun later than the hold, and a start asked for meanwhile begins it
  // instead of waiting for it. It must let the hold go, or end in a way
  // that does (the hold's limit still bounds the wait).
  void when_waited_for(std::function<void()> first_wait) const;

 private:
  bool held_ = false;
};
inline constexpr std::chrono::milliseconds kChildStartHoldLimit{10000};
ChildStartHold hold_child_starts(std::chrono::milliseconds limit = kChildStartHoldLimit);
// How many child starts wait for a hold to be let go (for tests and logs).
std::size_t child_starts_waiting();

// Keeps a record of the children started from now on (their pid and start
// time, the group of a job's program, and their reaping) in the file
// `path`, written anew, so that
// whoever outlives a killed server (its keeper, or the next run) can end
// what it left (recorded_children, process_tree::end_jobs). The record
// names each job by its reaper. A recorded job no longer gets the
// parent-death signal: it outlives a killed server whole, its tree below
// its reaper, rather than dying alone and scattering its descendants to
// init. Handed-off children are not recorded. False when the
// file cannot be written (children then keep the parent-death signal). An
// empty path ends the record (the file stays as it is).
bool record_children_in(const std::filesystem::path& path);
// The children that the record `path` names as started and not reaped
// (whether they still run is for the caller to check: process_tree::still_runs).
// The record is opened without blocking and without following a link: what
// is not a regular file (a FIFO, a link, a folder) is refused, the error
// then ENOTSUP (a link: ELOOP), never waited on; no file is an empty record.
// With `written_by` (here and below), a record that server did not write
// (the next run's, written in its place; one of an earlier version, which
// named no server) is an empty one: a run's keeper reads only its own.
inline constexpr std::size_t kChildRecordLimit = std::size_t{16} << 20;
std::expected<std::vector<process_tree::ProcessIdentity>, std::error_code> read_children_record(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by = {});
// The same, a refused record read as an empty one.
std::vector<process_tree::ProcessIdentity> recorded_children(const std::filesystem::path& path);
// Whether `pid` runs a job's reaper (the hidden program every job runs
// below): what the record names and a keeper ends is one, or was.
bool runs_a_reaper(pid_t pid);
// What is left in the process groups of the programs of the jobs that the
// record `path` names as started and not reaped: the running members of
// each program's group (the group the program leads: what the job starts
// stays in it unless it starts a session or group of its own), its
// environment cleared or not. Where a job kills its reaper (and the program
// with it) and the server, its children go to init, and their group is what
// still tells them; a group counts as the job's only on this boot, while its
// number is not another live process's, and only its members started since
// the program. A refused record is an empty one.
std::vector<process_tree::ProcessIdentity> left_in_recorded_groups(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by = {});
// The leaders of recorded groups that left_in_recorded_groups cannot judge
// yet: each runs below another process than its reaper, which is gone. It
// is the job's program between its reaper's end and its own (its
// parent-death signal on its way), or a line a job appended naming
// another's group; once it has ended (process_tree::wait_ended), its group
// is judged as the job's.
std::vector<process_tree::ProcessIdentity> recorded_leaders_in_doubt(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by = {});

// Starts `command` in a session of its own, its standard streams on
// /dev/null, as a hand-off (no mark: what it runs is the user's), and
// returns once its program runs, or with the reason it could not start. It
// is nobody's child to wait for or to kill: it runs below a hand-off host
// (is_handed_off), which reaps it and what it leaves and ends once nothing
// is left (reap_adopted_children collects the host then); the host gets no
// parent-death signal, and what it holds outlives the server.
std::expected<void, std::error_code> spawn_detached(const ChildCommand& command);

}  // namespace mirbex::common
