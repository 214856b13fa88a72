#pragma once
// What the files of the child-process code share: the spawn plan that the
// cloned child follows, the one spawner thread (with the children it owns,
// the hand-off hosts and the record), and the helpers each part calls. One
// file per concern:
//
//   child_process.cpp      the handle: spawn, waits and kills
//   child_end.cpp          a child's end off the loop: its job ended, its
//                          reaper and what is left reaped (ChildJob)
//   child_captured.cpp     captured runs: output to its cap, a time limit
//   child_environment.cpp  the child's environment: secrets left out, the
//                          run's and the job's marks, the program looked up
//   child_start.cpp        the child's side after the clone: the reaper, the
//                          program's process, the exec vectors
//   child_spawner.cpp      the spawner thread, the owned children and hosts,
//                          and the record of children as written
//   child_record.cpp       the record of children as read, and what is left
//                          in the groups of the jobs it names
//   child_jobs.cpp         job ends, adopted orphans and hand-offs
//   child_groups.cpp       the jobs' control groups: made, ended at once,
//                          and those a killed server left
//   child_reaper.cpp       the reaper's own run (child_reaper.hpp)

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/process_tree.hpp"

namespace mirbex::common::child_parts {

inline std::error_code child_errno(int err) { return std::error_code(err, std::system_category()); }

// A file descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What a standard stream of the child is made of.
constexpr int kNullStream = -1;     // /dev/null
constexpr int kInheritStream = -2;  // the server's own, as it is

// Everything the child needs, made ready before the clone: until it executes
// the program, the child shares the spawner's memory and makes system calls
// only (no allocation, no lock).
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> streams{kNullStream, kNullStream, kNullStream};  // a descriptor (at least 3) for 0-2
  const char* cwd = nullptr;                                          // none: the server's
  rlim_t memory_limit = RLIM_INFINITY;                                // RLIMIT_DATA of the child
  // Killed by the parent-death signal when the spawner thread ends (the
  // server with it); off while children are recorded for a keeper.
  bool parent_death = true;
  // A child subreaper: what its descendants leave orphaned stays below it.
  bool subreaper = true;
  pid_t server = 0;
  int error = 0;  // set by the child when it fails before the program runs
  // Set by the reaper (below a reaper) when it fails before it runs its own
  // program: it has ended then, and the program's process with it.
  int reaper_error = 0;
  // Started in a session of its own that the server neither owns nor waits
  // for, below a reaper that only reaps (a hand-off host).
  bool detach = false;
  // A hand-off's reaper stays, while anything is left below it, as the host
  // of what was handed off (in a subreaper, which would adopt it otherwise);
  // else it ends with the program (detached: at once, once it runs).
  bool host = false;
  // The program runs below a reaper of ours (child_reaper.hpp): the cloned
  // child leads a group of its own, is the subreaper, starts the program's
  // process and executes the reaper; the program's process (sharing memory
  // until it executes, and no subreaper) waits until the spawner lets it go,
  // which the spawner does once the reaper runs its own program, so that
  // nothing the job does to its reaper can reach the reaper's start (and
  // the spawner, its vfork parent, waiting on it). None: the cloned child
  // runs the program itself (the keeper: the server its parent).
  bool reaper = false;
  char* const* reaper_argv = nullptr;  // its pid argument written by the child
  char* const* reaper_envp = nullptr;
  char* reaper_pid_text = nullptr;  // room for a pid's digits and the end
  // Whether the program's process gets the parent-death signal (its parent
  // the reaper): off for a detached start, whose program outlives us all.
  bool program_parent_death = true;
  int status_fd = -1;  // the write end of the program's exit report, or -1
  // Below a reaper, the program's process waits for the end of `go_fd` (the
  // spawner holds the write end, `go_write_fd`, until the reaper runs its
  // program), and keeps `started_fd` open, close-on-exec, until it executes
  // the program or ends: the spawner waits for the end of that pipe.
  int go_fd = -1;
  int go_write_fd = -1;
  // Started while the starts are held (hold_child_starts): the keeper's.
  bool past_hold = false;
  int started_fd = -1;
  pid_t reaper_pid = 0;
  pid_t program_pid = 0;  // set by the reaper once the program's process is started
  // A pidfd of the program's process, taken by the spawner while it waits
  // to be let go (its pid surely its own then); the caller's to close.
  int program_pidfd = -1;
  char* program_stack_top = nullptr;
  // Contained: the cgroup.procs file of the job's own control group, which
  // the reaper moves itself into before it starts the program, so that the
  // kernel keeps the whole job there whatever each process does (a session,
  // a double fork, a cleared environment) and ends it all at once
  // (cgroup.kill), the reaper too, stopped or not. None: not contained.
  const char* group_procs = nullptr;
};

// The cloned child's entry: `arg` is its SpawnPlan.
int child_main(void* arg);

ChildExit decode_wait_status(int status);

// A new job's name, unique among the jobs of this process and, with the
// process id, among those of the processes above and below it.
std::string next_job_name();
// NAME=value entries of the child's environment. An inherited PATH is the
// process's search path, asked for (and waited for) only when needed.
std::vector<std::string> child_environment(const ChildCommand& command, std::string_view job);
// The program to execute: a bare name is looked up in the child's own PATH
// (the C library's default folders when it has none), as execvp would.
std::optional<std::string> child_program(const ChildCommand& command,
                                         const std::vector<std::string>& env_entries);

// What execve takes (the program, argv and envp), held for the spawn and
// pointed to by the plan, with the command's folder and memory limit; below
// a reaper, the reaper's too (its environment only the marks of the job and
// what loading this executable needs).
// A program or a working folder below a held data folder that was moved is
// handed to the child where it is now (held_folder.hpp): the child has no
// descriptor of the server's, only names.
class ExecVectors {
 public:
  ExecVectors(const ChildCommand& command, std::string program, std::vector<std::string> env,
              SpawnPlan& plan);

  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

 private:
  std::string program_;
  std::string cwd_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
  std::vector<std::string> reaper_args_;
  std::vector<std::string> reaper_env_;
  std::vector<char*> reaper_argv_;
  std::vector<char*> reaper_envp_;
};

// A descriptor for the child's end of a pipe, at least 3, so that putting
// one stream in place never overwrites another.
int above_standard_streams(int fd);

// The one thread that starts children. A child's parent-death signal fires
// when the thread that started it ends, not the process: children started
// from a blocking-pool thread (which ends when idle) or an HTTP worker (which
// ends before the services stop) would be killed early. This thread ends
// only once every child it started has been reaped (hand-off hosts too), and starts again on the
// next spawn. It also keeps the set of children that a ChildProcess owns, so
// that reaping adopted orphans never takes one of them.
class Spawner {
 public:
  static Spawner& instance();

  // Starts the child of `plan` on the spawner thread: its pid, or the errno.
  // A `recorded` child is written to the record of children (when one is
  // kept) and then outlives the server (no parent-death signal), for the
  // keeper or the next run to end with everything below it. A detached one
  // is a hand-off host from the start.
  // While the starts are held (hold_child_starts), a plan not `past_hold`
  // waits here, on the caller's thread, until they are let go or the
  // hold's limit has passed; the first to wait runs the hold's `first_wait`
  // there before it waits.
  std::expected<pid_t, int> spawn(SpawnPlan& plan, bool recorded);

  void hold(std::chrono::milliseconds limit);
  void when_waited_for(std::function<void()> first_wait);
  void let_go();
  std::size_t waiting_for_hold();

  // Whether jobs may be contained (allowed, and the kernel has not refused
  // a control group yet).
  bool may_contain();
  void set_contain(bool allowed);
  // Logs, once, which containment jobs get (see tell_job_containment).
  void tell_containment();
  // The control group for the next job of `plan` when jobs are contained
  // (its cgroup.procs put in the plan), or none. Created below this
  // process's own (found once; the log says once which a machine gets).
  std::optional<std::filesystem::path> job_group_for(SpawnPlan& plan, std::string& procs);
  // A job could not enter `group` (the errno): jobs are not contained from
  // now on; the group is removed.
  void refuse_group(const std::filesystem::path& group, int error);

  // The owner reaped `pid` (or found it gone).
  void forget(pid_t pid);

  // The owner of hand-off child `pid` is done with it: it stays as the
  // host of what it handed off, known by its pid and start time, until it
  // ends (reaped then with the adopted children).
  void keep_as_host(pid_t pid);

  // Whether `pid` is a hand-off host of this process that still runs.
  bool is_host(pid_t pid);

  // The children of this process that no ChildProcess owns and that host
  // no hand-off: orphans it adopted as a subreaper.
  std::vector<pid_t> adopted();

  std::size_t reap_adopted();

  bool record_in(const std::filesystem::path& path);

 private:
  // (Under the lock.) Whether this process's own group is known and may
  // hold jobs' groups; refused otherwise (once). Logs nothing itself: the
  // start says which once (tell_containment).
  bool find_own_group();
  // (Under the lock.) Jobs are not contained from now on, as the log says.
  std::nullopt_t refuse_groups(const std::string& why);

  // (Under the lock.) Whether adopted child `pid` is the user's: what a
  // hand-off left once its host ended (see note_handed).
  bool is_users(pid_t pid);
  // (Under the lock.) Program `pid` of a hand-off: it, its group and its
  // session are the user's, also once adopted here after its host ended.
  void note_handed(pid_t pid);
  static constexpr std::size_t kHandedLimit = 1024;

  // (Under the lock.) A host's pid stays its own until it is reaped here.
  bool host_runs(pid_t pid) const;

  bool held_ = false;
  std::chrono::milliseconds hold_limit_{0};
  std::size_t waiting_ = 0;
  std::function<void()> first_wait_;  // run by the first start that waits for the hold

  struct Job {
    SpawnPlan* plan;
    bool recorded;
    std::expected<pid_t, int> result = std::unexpected(EAGAIN);
    bool done = false;
  };
  // The record of children: a line "boot <id>", then "+ <pid> <start time>"
  // for each child started and "- <pid> <start time>" for each reaped; for
  // a job below a reaper, right after its "+" (in the same write, made
  // before the job's program runs), "g <pid> <start time> <program's pid>
  // <program's start time>": the group its program leads.
  struct Record {
    std::filesystem::path path;
    UniqueFd fd;
    std::size_t lines = 0;
  };
  // How many lines the record may hold beyond twice the children it names
  // before it is written anew with only those.
  static constexpr std::size_t kRecordSlack = 4096;

  // (User-provided, so that `new Spawner()` leaves the stacks below as the
  // kernel gives them: zeroed, they were 256 KB written, 64 pages faulted
  // in, on the way to the first child.)
  Spawner();

  void loop();

  // One line of the record (under the lock).
  void note(char what, pid_t pid, std::uint64_t start_time);

  static bool write_all(int fd, std::string_view text);

  // Writes the record anew, with the children still owned, and puts it in
  // place in one rename (under the lock).
  bool rewrite_record();

  // The clone itself, on this thread. Every signal stays blocked until the
  // child has reset the handlers (below a reaper, until the program's
  // process has executed): none may run in the child on memory it shares
  // with the server. Below a reaper, this thread waits only for what runs
  // before the job's program does: the reaper's start until it executes its
  // own program, then the program's process until it executes the program.
  // A job below a reaper to be `record`ed is written to the record (its
  // identities put in `noted`) before its program's process is let go.
  struct Owned;
  std::expected<pid_t, int> start(SpawnPlan& plan, bool record, Owned& noted);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
  struct Owned {
    std::uint64_t start_time = 0;
    bool recorded = false;  // named in the record while one is kept
    // Below a reaper: the program's pid (the group it leads) and start time.
    pid_t program = 0;
    std::uint64_t program_start = 0;
  };
  // The lines of child `pid`: its own and, below a reaper, its program's
  // group's, in one write (under the lock).
  void note_child(pid_t pid, const Owned& owned);
  std::unordered_map<pid_t, Owned> owned_;
  // Hand-off hosts (what handed-off programs start stays below them), with
  // their start times: the user's, never ended with a job or the server.
  std::unordered_map<pid_t, std::uint64_t> hosts_;
  // Hand-off programs (pid, start time), and the orphans of a hand-off
  // found adopted here once their host ended: the user's, as hosts are, but
  // not this thread's children (they keep it from nothing).
  std::map<pid_t, std::uint64_t> handed_;
  std::unordered_map<pid_t, std::uint64_t> users_orphans_;
  Record record_;
  bool running_ = false;
  // Whether jobs are contained in control groups, until the kernel refuses
  // one (then never tried again), and whether the log said which.
  bool contain_ = true;
  bool contain_told_ = false;
  std::string refused_why_;                         // the first refusal's reason, said when told
  std::optional<std::filesystem::path> own_group_;  // this process's control group, once found
  std::uint64_t next_group_ = 0;
  // The cloned child's until it executes, and, below a reaper, the
  // program's process's until it executes (never initialised: a stack needs
  // no contents, and only the pages a child uses are touched).
  alignas(64) std::array<char, 128 * 1024> stack_;
  alignas(64) std::array<char, 128 * 1024> program_stack_;
};

// How long the processes of an ended job may take to be gone.
constexpr std::chrono::milliseconds kJobEndLimit{2000};
// How many times an ended job's processes are looked for again: a double
// fork under way while the first were ended leaves an orphan only the next
// look finds.
constexpr int kJobEndRounds = 8;

// This process's control group (version 2) as a folder, or empty when none
// is mounted where this process can see it.
std::filesystem::path own_control_group();
// The name of this process's job group number `n`: it names this process
// by its pid and start time, so that whoever outlives a killed server can
// tell the groups it left (end_job_groups_left).
std::string job_group_name(std::uint64_t n);
// Ends everything in control group `group` at once (cgroup.kill; the
// processes' pids need not be known, and none can leave), waits at most
// `limit` for it to be empty, and removes it; true once removed.
bool end_job_group(const std::filesystem::path& group, std::chrono::milliseconds limit);
// The same for several groups at once: all are told to end first, then
// waited for together, at most `limit` in all; the number removed.
std::size_t end_job_groups(const std::vector<std::filesystem::path>& groups, std::chrono::milliseconds limit);
// What is about to be ended goes last in line for a CPU: every thread in
// control group `group` (and in the groups below it) but the job's reaper
// `reaper` gets the lowest priority (nice 19; a process started from one of
// them meanwhile inherits it), so that a job's processes dying at once,
// their memory torn down in the kernel, keep no thread of the server
// waiting for a CPU. Where nothing else wants the CPUs, the end is as quick
// as before. The reaper keeps its priority: it is ours, only reaps and
// ends, and its end is what the caller waits for; last in line on a busy
// machine, each job's end took a share of a second to seconds. A thread
// that may not be changed (one that took another user's id) keeps its
// priority.
void yield_job_group(const std::filesystem::path& group, pid_t reaper);
// The same for one thread, and for every thread of the processes of a
// process group.
void yield_thread(pid_t tid);
void yield_process_group(pid_t group);

// The adopted orphans (a hand-off host is none).
std::vector<process_tree::ProcessIdentity> adopted_orphans();
// Ends the job of child `pid` started without a reaper: every root of it
// with its whole tree (all of each collected and stopped before the first
// is killed), then the child's group; the orphans are reaped.
void end_job_processes(pid_t pid, const std::string& job);

// What ending a child's job needs: plain data, no object of an event loop,
// so that the end runs on the blocking pool whatever becomes of the handle
// and of its loop meanwhile. The handle uses it on its own thread until it
// hands it to the end, which then owns it.
struct ChildJob {
  pid_t pid = -1;  // the program's process
  // The process this one reaps: the job's reaper, the program's parent
  // (whatever the job starts stays below it, and it reaps what is orphaned
  // there), or, started without one, the program's process itself.
  pid_t top = -1;
  OwnedFd top_fd;  // a pidfd of `top` (unreaped, so its number is its own)
  // Below a reaper, a pidfd of the program, taken before it ran: the
  // program's pid is the reaper's to reap, and once the reaper is gone,
  // anyone's (init's), so it is signalled and asked how it ended only
  // through this.
  OwnedFd program_fd;
  bool below_reaper = false;
  // The job's control group (contained: the kernel keeps the whole job
  // there, ended at once), or empty.
  std::filesystem::path group;
  bool host = false;                  // a hand-off's reaper that stays as the host
  std::string job;                    // the child's job mark
  bool hand_off = false;              // what it leaves running is not ours to end
  std::optional<ChildExit> reported;  // the program's exit, as its reaper told
  // The reaper's report (its exit, or the end of the pipe when the reaper
  // is gone): the end's own descriptor of the pipe the handle waits on.
  OwnedFd report;

  // Reads the reaper's report when it is there, without waiting.
  void read_report();
  // Looks at the program without reaping or waiting: -1 when it is not our
  // child any more (ECHILD), 0 while it runs, 1 once it has exited (`how`
  // then says how).
  int exit_state(ChildExit& how);
  // What is left of the job ends once the program has exited or is being
  // killed (child_end.cpp); each round bounded by kJobEndLimit.
  void end_job();
  // SIGKILL to the program and to the group it leads (what is left of it).
  void kill_program();
  // The reaper ended before it told the program's end: the program ends
  // with it (its parent-death signal), awaited within a bound; what is
  // known of its end then, marked as such.
  ChildExit end_after_lost_reaper();
  // Ends the reaper, SIGKILL once `grace` has passed; true when reaped.
  bool end_reaper(std::chrono::milliseconds grace);
  // Ends the job of a program that has exited (`killed` false) or that is
  // being killed, and reaps what is ours to reap; how the program ended.
  // Runs off the event loop: it may wait, each wait bounded.
  ChildExit finish(bool killed, ChildExit known);
};

// Queues a child's end for the blocking pool; the caller's thread only
// queues it (one pool job passes a burst of ends on).
void post_end(std::move_only_function<void()> end);

}  // namespace mirbex::common::child_parts
