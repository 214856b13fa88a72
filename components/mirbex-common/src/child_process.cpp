#include "mirbex/common/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "child_reaper.hpp"
#include "mirbex/common/async/thread_name.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/search_path.hpp"

extern char** environ;

namespace mirbex::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kServerSecretVariables[] = {"MIRBEX_RELAY_HOST", "MIRBEX_TUNNEL_ADMIN_TOKEN",
                                                       "MIRBEX_LOCAL_API_TOKEN", "JWT_SECRET"};

std::error_code child_errno(int err) { return std::error_code(err, std::system_category()); }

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

bool child_env_listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_server_secret(std::string_view name) {
  return std::find(std::begin(kServerSecretVariables), std::end(kServerSecretVariables), name) !=
         std::end(kServerSecretVariables);
}

struct ChildMark {
  std::mutex mutex;
  std::string entry;  // "MIRBEX_CORE_RUN=<value>", or empty
};
ChildMark& child_mark() {
  static ChildMark mark;
  return mark;
}

bool is_mark(std::string_view name) { return name == kChildMarkVariable || name == kJobMarkVariable; }

// A new job's name, unique among the jobs of this process and, with the
// process id, among those of the processes above and below it.
std::string next_job_name() {
  static std::atomic<std::uint64_t> next{0};
  std::string name = std::to_string(::getpid());
  return name.append(".").append(std::to_string(++next));
}

// NAME=value entries of the child's environment. An inherited PATH is the
// process's search path, asked for (and waited for) only when needed.
std::vector<std::string> child_environment(const ChildCommand& command, std::string_view job) {
  std::vector<std::string> out;
  if (!command.env_cleared) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (is_server_secret(name) || child_env_listed(command.env_remove, name) ||
          command.env.contains(std::string(name)) || name == "PATH" || is_mark(name))
        continue;
      out.emplace_back(entry);
    }
    if (!child_env_listed(command.env_remove, "PATH") && !command.env.contains("PATH"))
      out.push_back("PATH=" + search_path());
  }
  for (const auto& [name, value] : command.env) {
    if (!is_server_secret(name) && !is_mark(name)) out.push_back(name + "=" + value);
  }
  if (command.hand_off) return out;
  // The jobs this process belongs to, then the child's own.
  std::string jobs(kJobMarkVariable);
  jobs += "=";
  if (const char* above = std::getenv(std::string(kJobMarkVariable).c_str()); above != nullptr && *above != 0)
    jobs.append(above).append("/");
  out.push_back(jobs.append(job));
  {
    auto& mark = child_mark();
    std::lock_guard lock(mark.mutex);
    if (!mark.entry.empty()) out.push_back(mark.entry);
  }
  return out;
}

// The program to execute: a bare name is looked up in the child's own PATH
// (the C library's default folders when it has none), as execvp would.
std::optional<std::string> child_program(const ChildCommand& command,
                                         const std::vector<std::string>& env_entries) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string_view path = "/bin:/usr/bin";
  for (const auto& entry : env_entries) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  return find_executable(command.program, path);
}

ChildExit decode_wait_status(int status) {
  ChildExit out;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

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
  // Started in a session of its own that the server neither owns nor waits
  // for, below a reaper that only reaps (a hand-off host).
  bool detach = false;
  // A hand-off's reaper stays, while anything is left below it, as the host
  // of what was handed off (in a subreaper, which would adopt it otherwise);
  // else it ends with the program (detached: at once, once it runs).
  bool host = false;
  // The program runs below a reaper of ours (child_reaper.hpp): the cloned
  // child leads a group of its own, is the subreaper, starts the program's
  // process (sharing memory until it executes, as the clone does) and then
  // executes the reaper; the program's process is no subreaper. None: the
  // cloned child runs the program itself (the keeper: the server its parent).
  bool reaper = false;
  char* const* reaper_argv = nullptr;  // its pid argument written by the child
  char* const* reaper_envp = nullptr;
  char* reaper_pid_text = nullptr;  // room for a pid's digits and the end
  // Whether the program's process gets the parent-death signal (its parent
  // the reaper): off for a detached start, whose program outlives us all.
  bool program_parent_death = true;
  int status_fd = -1;  // the write end of the program's exit report, or -1
  pid_t reaper_pid = 0;
  pid_t program_pid = 0;  // set by the child once the program runs
  char* program_stack_top = nullptr;
};

// Puts `fd` on standard stream `target`, without close-on-exec.
bool place_stream(int fd, int target) {
  if (fd == kInheritStream) return true;
  int from = fd;
  if (fd == kNullStream) {
    from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (from < 0) return false;
    if (from == target) return true;
  }
  const bool placed = ::dup2(from, target) == target;
  if (fd == kNullStream) ::close(from);
  return placed;
}

void close_from(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : static_cast<rlim_t>(65536);
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The child between the clone and the program: signal dispositions back to
// their defaults, killed when the server ends unless recorded for a keeper
// (the parent-death signal follows the spawner thread, which outlives every
// child it started), a process group of its own, a child subreaper unless
// handed off (an orphan of its descendants, a double fork's or one that
// left with setsid, stays below it, so that its tree as the kernel reports
// it is the whole job whatever each process keeps in its environment), its
// streams and folder, nothing else of the server's open, an empty signal
// mask.
// Ends the child before the program runs, telling the spawner why through
// the plan they share.
[[noreturn]] void child_fails(SpawnPlan* plan, int error) {
  plan->error = error;
  ::_exit(127);
}

// Writes `pid` in decimal to `out` (room for 16 bytes), without allocating.
void write_pid(char* out, pid_t pid) {
  std::array<char, 16> digits{};
  std::size_t n = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < digits.size() - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
}

// The program's process below the reaper: the reaper's child, sharing its
// memory until it executes; a group (or, detached, a session) of its own.
int program_main(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  if ((plan->program_parent_death && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ||
      ::getppid() != plan->reaper_pid || (plan->detach ? ::setsid() < 0 : ::setpgid(0, 0) != 0))
    child_fails(plan, errno != 0 ? errno : ESRCH);
  for (int target = 0; target < 3; ++target) {
    if (!place_stream(plan->streams[static_cast<std::size_t>(target)], target)) child_fails(plan, errno);
  }
  if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) child_fails(plan, errno);
  if (plan->memory_limit != RLIM_INFINITY) {
    const rlimit data{plan->memory_limit, plan->memory_limit};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_fails(plan, errno);
  }
  close_from(3);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  child_fails(plan, errno);
}

// The cloned child of a start below a reaper: it becomes the job's top (a
// group of its own, the subreaper), starts the program's process and, once
// the program runs, executes the reaper with the exit report on descriptor 3
// and nothing else of the server's open.
[[noreturn]] void reaper_main(SpawnPlan* plan) {
  if ((plan->parent_death && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ||
      ::getppid() != plan->server || ::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    child_fails(plan, errno != 0 ? errno : ESRCH);
  plan->reaper_pid = static_cast<pid_t>(::syscall(SYS_getpid));
  const pid_t program =
      ::clone(program_main, plan->program_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  if (program < 0) child_fails(plan, errno);
  if (plan->error != 0) {
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  plan->program_pid = program;
  if (plan->detach && !plan->host) ::_exit(0);
  write_pid(plan->reaper_pid_text, program);
  const auto fail = [plan, program](int error) {
    ::kill(program, SIGKILL);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    child_fails(plan, error);
  };
  for (int target = 0; target < 3; ++target)
    if (!place_stream(kNullStream, target)) fail(errno);
  if (plan->status_fd >= 0) {
    if (::dup2(plan->status_fd, 3) != 3) fail(errno);
    close_from(4);
  } else {
    close_from(3);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve("/proc/self/exe", plan->reaper_argv, plan->reaper_envp);
  fail(errno);
  ::_exit(127);
}

int child_main(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  if (plan->reaper) reaper_main(plan);
  if ((plan->parent_death && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ||
      ::getppid() != plan->server || ::setpgid(0, 0) != 0 ||
      (plan->subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)) {
    child_fails(plan, errno != 0 ? errno : ESRCH);
  }
  for (int target = 0; target < 3; ++target) {
    if (!place_stream(plan->streams[static_cast<std::size_t>(target)], target)) child_fails(plan, errno);
  }
  if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) child_fails(plan, errno);
  if (plan->memory_limit != RLIM_INFINITY) {
    const rlimit data{plan->memory_limit, plan->memory_limit};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_fails(plan, errno);
  }
  close_from(3);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  child_fails(plan, errno);
}

// The one thread that starts children. A child's parent-death signal fires
// when the thread that started it ends, not the process: children started
// from a blocking-pool thread (which ends when idle) or an HTTP worker (which
// ends before the services stop) would be killed early. This thread ends
// only once every child it started has been reaped (hand-off hosts too), and starts again on the
// next spawn. It also keeps the set of children that a ChildProcess owns, so
// that reaping adopted orphans never takes one of them.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner();  // never destroyed: its thread may outlive static destruction
    return *spawner;
  }

  // Starts the child of `plan` on the spawner thread: its pid, or the errno.
  // A `recorded` child is written to the record of children (when one is
  // kept) and then outlives the server (no parent-death signal), for the
  // keeper or the next run to end with everything below it. A detached one
  // is a hand-off host from the start.
  std::expected<pid_t, int> spawn(SpawnPlan& plan, bool recorded) {
    Job job{&plan, recorded};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    if (!running_) {
      running_ = true;
      std::thread(&Spawner::loop, this).detach();
    }
    changed_.notify_all();
    changed_.wait(lock, [&job] { return job.done; });
    return job.result;
  }

  // The owner reaped `pid` (or found it gone).
  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto it = owned_.find(pid);
    if (it == owned_.end()) return;
    if (it->second.recorded && it->second.start_time != 0) note('-', pid, it->second.start_time);
    owned_.erase(it);
    changed_.notify_all();
    if (record_.lines > kRecordSlack + 2 * owned_.size()) rewrite_record();
  }

  // The owner of hand-off child `pid` is done with it: it stays as the
  // host of what it handed off, known by its pid and start time, until it
  // ends (reaped then with the adopted children).
  void keep_as_host(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto it = owned_.find(pid);
    if (it == owned_.end()) return;
    hosts_.emplace(pid, it->second.start_time);
    owned_.erase(it);
    changed_.notify_all();
  }

  // Whether `pid` is a hand-off host of this process that still runs.
  bool is_host(pid_t pid) {
    std::lock_guard lock(mutex_);
    return host_runs(pid);
  }

  // The children of this process that no ChildProcess owns and that host
  // no hand-off: orphans it adopted as a subreaper.
  std::vector<pid_t> adopted() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    for (const pid_t pid : process_tree::children_of(::getpid()))
      if (!owned_.contains(pid) && !host_runs(pid)) out.push_back(pid);
    return out;
  }

  std::size_t reap_adopted() {
    std::lock_guard lock(mutex_);
    std::size_t reaped = 0;
    for (const pid_t pid : process_tree::children_of(::getpid())) {
      if (owned_.contains(pid)) continue;
      int status = 0;
      pid_t r = 0;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        ++reaped;
        if (hosts_.erase(pid) != 0) changed_.notify_all();
      }
    }
    return reaped;
  }

  bool record_in(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    record_.path = path;
    if (path.empty()) {
      record_.fd.reset();
      record_.lines = 0;
      return true;
    }
    return rewrite_record();
  }

 private:
  // (Under the lock.) A host's pid stays its own until it is reaped here.
  bool host_runs(pid_t pid) const {
    const auto it = hosts_.find(pid);
    if (it == hosts_.end()) return false;
    const auto stat = process_tree::read_stat(pid);
    return stat && stat->start_time == it->second;
  }

  struct Job {
    SpawnPlan* plan;
    bool recorded;
    std::expected<pid_t, int> result = std::unexpected(EAGAIN);
    bool done = false;
  };
  // The record of children: a line "boot <id>", then "+ <pid> <start time>"
  // for each child started and "- <pid> <start time>" for each reaped.
  struct Record {
    std::filesystem::path path;
    UniqueFd fd;
    std::size_t lines = 0;
  };
  // How many lines the record may hold beyond twice the children it names
  // before it is written anew with only those.
  static constexpr std::size_t kRecordSlack = 4096;

  Spawner() = default;

  void loop() {
    async::name_this_thread("mirbex-spawn");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        // Under the lock: the child is in the owned set before anyone
        // reaping adopted children can see it.
        const bool record = job->recorded && record_.fd;
        job->plan->parent_death = !record && !job->plan->detach;
        job->result = start(*job->plan);
        if (job->result) {
          std::uint64_t start_time = 0;
          if (const auto stat = process_tree::read_stat(*job->result)) start_time = stat->start_time;
          if (job->plan->detach && job->plan->host) {
            hosts_.emplace(*job->result, start_time);
          } else if (job->plan->detach) {
            int status = 0;
            while (::waitpid(*job->result, &status, 0) < 0 && errno == EINTR) {
            }
          } else {
            owned_.emplace(*job->result, Owned{start_time, job->recorded});
            if (record && start_time != 0) note('+', *job->result, start_time);
          }
        }
        job->done = true;
        changed_.notify_all();
        continue;
      }
      // (A hand-off host's parent-death signal follows this thread too.)
      if (owned_.empty() && hosts_.empty()) {
        running_ = false;
        return;
      }
      changed_.wait(lock);
    }
  }

  // One line of the record (under the lock).
  void note(char what, pid_t pid, std::uint64_t start_time) {
    if (!record_.fd) return;
    const std::string line = fmt::format("{} {} {}\n", what, pid, start_time);
    if (write_all(record_.fd.get(), line)) ++record_.lines;
  }

  static bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes the record anew, with the children still owned, and puts it in
  // place in one rename (under the lock).
  bool rewrite_record() {
    if (record_.path.empty()) return false;
    const auto fresh = std::filesystem::path(record_.path).concat(".new");
    // A new file of its own: whatever was left in its place (a FIFO would
    // block the open, a link lead elsewhere) goes first.
    ::unlink(fresh.c_str());
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    std::string text = fmt::format("boot {}\n", process_tree::boot_id());
    std::size_t lines = 1;
    for (const auto& [pid, owned] : owned_) {
      if (!owned.recorded || owned.start_time == 0) continue;
      text += fmt::format("+ {} {}\n", pid, owned.start_time);
      ++lines;
    }
    if (!write_all(fd.get(), text) || ::rename(fresh.c_str(), record_.path.c_str()) != 0) {
      ::unlink(fresh.c_str());
      return false;
    }
    record_.fd = std::move(fd);
    record_.lines = lines;
    return true;
  }

  // The clone itself, on this thread. Every signal stays blocked until the
  // child has reset the handlers: none may run in the child on memory it
  // shares with the server.
  std::expected<pid_t, int> start(SpawnPlan& plan) {
    plan.server = ::getpid();
    plan.error = 0;
    plan.program_stack_top = program_stack_.data() + program_stack_.size();
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid =
        ::clone(child_main, stack_.data() + stack_.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::unexpected(clone_error);
    if (plan.error != 0) {
      // The child ended before the program ran.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(plan.error);
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
  struct Owned {
    std::uint64_t start_time = 0;
    bool recorded = false;  // named in the record while one is kept
  };
  std::unordered_map<pid_t, Owned> owned_;
  // Hand-off hosts (what handed-off programs start stays below them), with
  // their start times: the user's, never ended with a job or the server.
  std::unordered_map<pid_t, std::uint64_t> hosts_;
  Record record_;
  bool running_ = false;
  // The cloned child's until it executes, and, below a reaper, the
  // program's process's until it executes.
  alignas(64) std::array<char, 128 * 1024> stack_{};
  alignas(64) std::array<char, 128 * 1024> program_stack_{};
};

// How long the processes of an ended job may take to be gone.
constexpr std::chrono::milliseconds kJobEndLimit{2000};
// How many times an ended job's processes are looked for again: a double
// fork under way while the first were ended leaves an orphan only the next
// look finds.
constexpr int kJobEndRounds = 8;

// The adopted orphans (a hand-off host is none).
std::vector<process_tree::ProcessIdentity> adopted_orphans() {
  std::vector<process_tree::ProcessIdentity> out;
  for (const pid_t orphan : Spawner::instance().adopted()) {
    if (auto identity = process_tree::identity_of(orphan)) out.push_back(std::move(*identity));
  }
  return out;
}

// The roots of what is left of the job of child `pid` (running, or exited
// and not yet reaped), as the kernel reports them: the child itself while it
// runs (a subreaper: everything its job started is below it), and, in a
// subreaper, every orphan it adopted (only an ended job's descendants reach
// it: those of a running child stay below that child). In a process that
// is none, the orphans go to init, and only the job's mark in their
// environment still tells them.
std::vector<process_tree::ProcessIdentity> job_roots(pid_t pid, const std::string& job) {
  std::vector<process_tree::ProcessIdentity> out;
  if (auto child = process_tree::identity_of(pid)) out.push_back(std::move(*child));
  if (process_tree::is_subreaper()) {
    auto orphans = adopted_orphans();
    out.insert(out.end(), orphans.begin(), orphans.end());
    return out;
  }
  for (const pid_t candidate : process_tree::every_process()) {
    if (candidate == pid || candidate == ::getpid()) continue;
    const auto value = process_tree::variable_of(candidate, kJobMarkVariable);
    if (!value || !process_tree::holds_part(*value, job)) continue;
    if (auto identity = process_tree::identity_of(candidate)) out.push_back(std::move(*identity));
  }
  return out;
}

// Ends the job of child `pid`: every root of it with its whole tree (all of
// each collected and stopped before the first is killed), then the child's
// group; the orphans are reaped.
void end_job_processes(pid_t pid, const std::string& job) {
  // Each process is tried once: one that may not be signalled (another
  // user's) is left, not waited for again.
  std::set<std::pair<pid_t, std::uint64_t>> tried;
  for (int round = 0; round < kJobEndRounds; ++round) {
    std::vector<process_tree::ProcessIdentity> fresh;
    for (auto& root : job_roots(pid, job)) {
      if (root.pid != ::getpid() && tried.emplace(root.pid, root.start_time).second)
        fresh.push_back(std::move(root));
    }
    if (fresh.empty()) break;
    (void)process_tree::end_trees(fresh, kJobEndLimit);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)Spawner::instance().reap_adopted();
}

// What execve takes (the program, argv and envp), held for the spawn and
// pointed to by the plan, with the command's folder and memory limit; below
// a reaper, the reaper's too (its environment only the marks of the job and
// what loading this executable needs).
class ExecVectors {
 public:
  ExecVectors(const ChildCommand& command, std::string program, std::vector<std::string> env, SpawnPlan& plan)
      : program_(std::move(program)), env_(std::move(env)), args_(command.args) {
    args_.insert(args_.begin(), command.program);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    plan.program = program_.c_str();
    plan.argv = argv_.data();
    plan.envp = envp_.data();
    if (command.cwd.has_value()) plan.cwd = command.cwd->c_str();
    if (command.memory_limit) plan.memory_limit = static_cast<rlim_t>(*command.memory_limit);
    if (!plan.reaper) return;
    const auto mode = !command.hand_off ? kReaperJob : plan.host ? kReaperHost : kReaperPass;
    reaper_args_ = {std::string(kReaperName), std::string(kReaperCommand), std::string(mode),
                    std::string(16, '\0')};
    for (auto& a : reaper_args_) reaper_argv_.push_back(a.data());
    reaper_argv_.push_back(nullptr);
    plan.reaper_pid_text = reaper_args_.back().data();
    for (const auto& e : env_)
      if (e.starts_with(std::string(kChildMarkVariable) + "=") ||
          e.starts_with(std::string(kJobMarkVariable) + "="))
        reaper_env_.push_back(e);
    if (const char* libraries = std::getenv("LD_LIBRARY_PATH"); libraries != nullptr)
      reaper_env_.push_back(std::string("LD_LIBRARY_PATH=") + libraries);
    for (auto& e : reaper_env_) reaper_envp_.push_back(e.data());
    reaper_envp_.push_back(nullptr);
    plan.reaper_argv = reaper_argv_.data();
    plan.reaper_envp = reaper_envp_.data();
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

 private:
  std::string program_;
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
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;  // the program's process
  // The process this one reaps: the job's reaper, the program's parent
  // (whatever the job starts stays below it, and it reaps what is orphaned
  // there), or, started without one, the program's process itself.
  pid_t top = -1;
  std::uint64_t top_start = 0;
  bool below_reaper = false;
  bool host = false;      // a hand-off's reaper that stays as the host
  std::string job;        // the child's job mark
  bool hand_off = false;  // what it leaves running is not ours to end
  bool reaped = false;
  ChildExit exit;
  std::optional<ChildExit> reported;  // the program's exit, as its reaper told
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  // Readable once the program has exited: the reaper's report (its exit, or
  // the end of the pipe when the reaper is gone), or a pidfd of the program.
  std::optional<asio::posix::stream_descriptor> exit_fd;

  // Reads the reaper's report when it is there, without waiting.
  void read_report() {
    if (reported || !exit_fd) return;
    std::array<int, 2> words{};
    ssize_t n = 0;
    do {
      n = ::read(exit_fd->native_handle(), words.data(), sizeof words);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof words)) {
      ChildExit how;
      if (words[0] == CLD_EXITED) how.exit_status = words[1];
      if (words[0] == CLD_KILLED || words[0] == CLD_DUMPED) how.signal = words[1];
      reported = how;
    } else if (n >= 0) {
      reported = ChildExit{};  // the reaper ended without telling
    }
  }

  // Looks at the program without reaping anything: -1 when it is not our
  // child any more (ECHILD), 0 while it runs, 1 once it has exited (`how`
  // then says how).
  int exit_state(ChildExit& how) {
    if (below_reaper) {
      read_report();
      if (!reported) return 0;
      how = *reported;
      return 1;
    }
    siginfo_t info{};
    int r = 0;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (info.si_pid != pid) return 0;
    how = ChildExit{};
    if (info.si_code == CLD_EXITED) how.exit_status = info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) how.signal = info.si_status;
    return 1;
  }

  // The program has exited (its numbers still taken: unreaped below its
  // reaper, or here) or is being killed: what is left of its job ends. Below
  // a reaper that is the reaper's whole tree (nothing its job started can
  // leave it); without one, the child's tree, its group and what it left.
  void end_job() {
    if (!below_reaper) return end_job_processes(pid, job);
    // Everything below the reaper (the program's zombie apart), looked at
    // again for what was orphaned to it meanwhile; each process tried once.
    std::set<std::pair<pid_t, std::uint64_t>> tried;
    for (int round = 0; round < kJobEndRounds; ++round) {
      std::vector<process_tree::ProcessIdentity> fresh;
      for (const pid_t below : process_tree::children_of(top)) {
        auto identity = process_tree::identity_of(below);
        if (identity && tried.emplace(identity->pid, identity->start_time).second)
          fresh.push_back(std::move(*identity));
      }
      if (fresh.empty()) break;
      (void)process_tree::end_trees(fresh, kJobEndLimit);
    }
  }

  // The child is being killed while it runs: a handed-off one with its
  // group only, anything else with its whole job.
  void kill_running() {
    if (!hand_off) return end_job();
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  static int wait_for(pid_t which, int options) {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(which, &status, options);
    } while (r < 0 && errno == EINTR);
    return r == which ? status : -1;
  }

  // Below a reaper, once the job has been ended (or, handed off, once the
  // program has exited or been killed): the reaper is reaped, and with it
  // the program, whose zombie its end hands to this process when it is a
  // subreaper; a hand-off's reaper stays as the host of what it handed off.
  void finish_below_reaper(bool killed) {
    reaped = true;
    if (hand_off) {
      if (host) {
        exit = reported.value_or(killed ? ChildExit{std::nullopt, SIGKILL} : ChildExit{});
        Spawner::instance().keep_as_host(top);
        return;
      }
      // (It ends with the program.)
      (void)wait_for(top, 0);
      read_report();
      exit = reported.value_or(killed ? ChildExit{std::nullopt, SIGKILL} : ChildExit{});
      Spawner::instance().forget(top);
      return;
    }
    // (The reaper is unreaped, so its pid is still its own.)
    ::kill(top, SIGTERM);
    (void)wait_for(top, 0);
    read_report();
    if (reported)
      exit = *reported;
    else if (killed)
      exit.signal = SIGKILL;
    Spawner::instance().forget(top);
  }

  bool try_reap() {
    if (reaped) return true;
    ChildExit how;
    const int state = exit_state(how);
    if (state == 0) return false;  // still running
    if (below_reaper) {
      if (!hand_off) end_job();
      finish_below_reaper(false);
      return true;
    }
    // Exited and still ours (its pid and group taken until it is reaped):
    // what else its job runs ends first. Not our child any more (ECHILD):
    // nothing left to reap, and its numbers may be another's.
    if (state == 1 && !hand_off) end_job();
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      exit = decode_wait_status(status);
    } else if (r < 0) {
      reaped = true;
    }
    if (reaped) Spawner::instance().forget(pid);
    return reaped;
  }

  // How the child ended once it has exited, leaving it unreaped; nothing
  // while it runs. Not our child any more (ECHILD): an exit with nothing
  // known of it.
  std::optional<ChildExit> peek_exit() {
    if (reaped) return exit;
    ChildExit how;
    const int state = exit_state(how);
    if (state < 0) return ChildExit{};
    if (state == 0) return std::nullopt;
    return how;
  }

  // One step of a wait: true once the child has exited (and, with `reap`,
  // has been reaped).
  bool exit_seen(bool reap) { return reap ? try_reap() : peek_exit().has_value(); }

  void kill_and_reap() {
    if (reaped) return;
    ChildExit how;
    const int state = exit_state(how);
    if (below_reaper) {
      // A handed-off child that has exited leaves what it started alone.
      if (state == 0 || !hand_off) kill_running();
      return finish_below_reaper(true);
    }
    if (state < 0) {
      // Not our child any more (ECHILD): its numbers may be another's.
      reaped = true;
      Spawner::instance().forget(pid);
      return;
    }
    if (state == 0 || !hand_off) kill_running();
    const int status = wait_for(pid, 0);
    if (status != -1) exit = decode_wait_status(status);
    reaped = true;
    Spawner::instance().forget(pid);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (state_) state_->kill_and_reap();
    state_ = std::move(o.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (state_) state_->kill_and_reap();
}

pid_t ChildProcess::pid() const { return state_->pid; }
asio::posix::stream_descriptor* ChildProcess::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
asio::posix::stream_descriptor* ChildProcess::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
asio::posix::stream_descriptor* ChildProcess::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }
bool ChildProcess::reaped() const { return state_->reaped; }
void ChildProcess::kill_group() { state_->kill_and_reap(); }
bool ChildProcess::has_exited() const { return state_->peek_exit().has_value(); }
std::optional<ChildExit> ChildProcess::try_wait() {
  if (!state_->try_reap()) return std::nullopt;
  return state_->exit;
}

asio::awaitable<ChildExit> ChildProcess::wait() { return wait_until_exit(true); }

asio::awaitable<ChildExit> ChildProcess::wait_exited() { return wait_until_exit(false); }

asio::awaitable<ChildExit> ChildProcess::wait_until_exit(bool reap) {
  State& s = *state_;
  const auto exit_now = [&s, reap] { return reap ? s.exit : s.peek_exit().value_or(ChildExit{}); };
  if (s.exit_seen(reap)) co_return exit_now();
  if (s.exit_fd) {
    // The descriptor turns readable when the child exits.
    while (!s.exit_seen(reap)) {
      auto [ec] = co_await s.exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
      }
    }
    co_return exit_now();
  }
  // No process descriptor: look again, less and less often (at most every 20 ms).
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::microseconds(250);
  while (!s.exit_seen(reap)) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  co_return exit_now();
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                                 const ChildCommand& command) {
  std::string job = next_job_name();
  std::vector<std::string> env_entries = child_environment(command, job);
  const auto program = child_program(command, env_entries);
  if (!program) return std::unexpected(child_errno(ENOENT));
  // Pipe ends: [0] read, [1] write. The child's ends are dup2'ed onto 0-2; all
  // are close-on-exec so no other child inherits them.
  OwnedFd in_r, in_w, out_r, out_w, err_r, err_w;
  auto make_pipe = [](OwnedFd& r, OwnedFd& w) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    r = OwnedFd(fds[0]);
    w = OwnedFd(fds[1]);
    return 0;
  };
  if (command.stdin_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(in_r, in_w)) return std::unexpected(child_errno(e));
  }
  if (command.stdout_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(out_r, out_w)) return std::unexpected(child_errno(e));
  }
  if (command.stderr_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(err_r, err_w)) return std::unexpected(child_errno(e));
  }

  // The server's own standard input is never handed on.
  const auto stream = [](ChildStdio mode, const OwnedFd& child_end) {
    switch (mode) {
      case ChildStdio::Pipe:
        return child_end.get();
      case ChildStdio::Inherit:
        return kInheritStream;
      case ChildStdio::Null:
        break;
    }
    return kNullStream;
  };
  for (OwnedFd* end : {&in_r, &out_w, &err_w}) {
    if (end->get() < 0 || end->get() > 2) continue;
    const int moved = above_standard_streams(end->get());
    if (moved < 0) return std::unexpected(child_errno(errno));
    *end = OwnedFd(moved);
  }
  // Below a reaper, the program's exit comes back on a pipe of its own.
  OwnedFd report_r, report_w;
  if (command.reaper && reaper_linked()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(child_errno(errno));
    report_r = OwnedFd(fds[0]);
    report_w = OwnedFd(fds[1]);
    const int moved = above_standard_streams(report_w.get());
    if (moved < 0) return std::unexpected(child_errno(errno));
    if (moved != report_w.get()) report_w = OwnedFd(moved);
  }
  SpawnPlan plan;
  plan.streams = {stream(command.stdin_mode == ChildStdio::Pipe ? ChildStdio::Pipe : ChildStdio::Null, in_r),
                  stream(command.stdout_mode, out_w), stream(command.stderr_mode, err_w)};
  plan.reaper = command.reaper;
  plan.host = command.hand_off && process_tree::is_subreaper();
  plan.status_fd = report_w.get();
  ExecVectors exec(command, *program, std::move(env_entries), plan);

  plan.subreaper = !command.hand_off;
  const auto started = Spawner::instance().spawn(plan, !command.hand_off);
  if (!started) return std::unexpected(child_errno(started.error()));

  auto state = std::make_unique<State>();
  state->top = *started;
  state->pid = command.reaper ? plan.program_pid : *started;
  state->below_reaper = command.reaper;
  state->host = plan.host;
  if (const auto stat = process_tree::read_stat(state->top)) state->top_start = stat->start_time;
  state->job = std::move(job);
  state->hand_off = command.hand_off;
  ChildProcess child(std::move(state));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();
  if (in_w.get() >= 0) child.state_->in.emplace(executor, in_w.release());
  if (out_r.get() >= 0) child.state_->out.emplace(executor, out_r.release());
  if (err_r.get() >= 0) child.state_->err.emplace(executor, err_r.release());
  if (command.reaper) {
    child.state_->exit_fd.emplace(executor, report_r.release());
  } else if (const long pidfd = ::syscall(SYS_pidfd_open, child.state_->pid, 0); pidfd >= 0) {
    child.state_->exit_fd.emplace(executor, static_cast<int>(pidfd));
  }
  return child;
}

namespace {

// Thrown by a pipe's reader when the stream gives more than the cap; the
// reader of the other pipe is then cancelled.
struct OutputCapPassed {};

asio::awaitable<void> read_pipe_to_end(asio::posix::stream_descriptor* pipe, std::string& out,
                                       std::size_t cap, bool& cap_passed) {
  if (pipe == nullptr) co_return;
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > cap - out.size()) {
      out.append(buffer.data(), cap - out.size());
      cap_passed = true;
      throw OutputCapPassed{};
    }
    out.append(buffer.data(), n);
    if (ec) co_return;  // end of file (or a read error: the output stops there)
  }
}

// Reads both pipes to their end, then waits for the child to exit. None when
// a stream gave more than the cap: the child's group is killed at once.
asio::awaitable<std::optional<ChildExit>> finish_captured(ChildProcess& child, ChildOutput& output,
                                                          std::size_t cap) {
  bool stdout_passed = false;
  bool stderr_passed = false;
  try {
    co_await (read_pipe_to_end(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed) &&
              read_pipe_to_end(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed));
  } catch (...) {
    // (One reader's OutputCapPassed, or both wrapped together.)
    if (!stdout_passed && !stderr_passed) throw;
  }
  if (stdout_passed || stderr_passed) {
    child.kill_group();
    co_return std::nullopt;
  }
  co_return co_await child.wait();
}

// True when the limit passed, false when the wait was cancelled.
asio::awaitable<bool> wait_until_limit(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::span<const std::string_view> server_secret_variables() { return kServerSecretVariables; }

bool is_handed_off(pid_t pid) { return Spawner::instance().is_host(pid); }

std::size_t reap_adopted_children() { return Spawner::instance().reap_adopted(); }

std::size_t end_adopted_orphans() {
  const auto orphans = adopted_orphans();
  if (!orphans.empty()) (void)process_tree::end_trees(orphans, kJobEndLimit);
  (void)Spawner::instance().reap_adopted();
  return orphans.size();
}

bool record_children_in(const std::filesystem::path& path) { return Spawner::instance().record_in(path); }

std::vector<process_tree::ProcessIdentity> recorded_children(const std::filesystem::path& path) {
  return read_children_record(path).value_or(std::vector<process_tree::ProcessIdentity>{});
}

std::expected<std::vector<process_tree::ProcessIdentity>, std::error_code> read_children_record(
    const std::filesystem::path& path) {
  std::vector<process_tree::ProcessIdentity> out;
  // Never blocking (a FIFO in its place would hold the reader until a
  // writer came) and never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return out;
    return std::unexpected(child_errno(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(child_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(child_errno(ENOTSUP));
  std::string text;
  std::array<char, 16384> buffer;
  while (text.size() < kChildRecordLimit) {
    const ssize_t n =
        ::read(fd.get(), buffer.data(), std::min(buffer.size(), kChildRecordLimit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::string boot;
  std::map<std::pair<pid_t, std::uint64_t>, bool> seen;  // started, and not yet reaped
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;  // (a line cut off by a kill is not read)
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("boot ")) {
      boot = std::string(line.substr(5));
      continue;
    }
    if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') continue;
    const auto rest = line.substr(2);
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    const auto pid_text = rest.substr(0, blank);
    const auto start_text = rest.substr(blank + 1);
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ptr !=
            pid_text.data() + pid_text.size() ||
        std::from_chars(start_text.data(), start_text.data() + start_text.size(), start_time).ptr !=
            start_text.data() + start_text.size() ||
        pid <= 1)
      continue;
    seen[{pid, start_time}] = line[0] == '+';
  }
  for (const auto& [key, running] : seen)
    if (running) out.push_back(process_tree::ProcessIdentity{key.first, key.second, boot});
  return out;
}

std::expected<void, std::error_code> spawn_detached(const ChildCommand& command) {
  ChildCommand own = command;
  own.hand_off = true;
  std::vector<std::string> env_entries = child_environment(own, {});
  const auto program = child_program(own, env_entries);
  if (!program) return std::unexpected(child_errno(ENOENT));
  SpawnPlan plan;
  plan.detach = true;
  plan.reaper = true;
  plan.host = process_tree::is_subreaper();
  plan.program_parent_death = false;
  ExecVectors exec(own, *program, std::move(env_entries), plan);
  const auto started = Spawner::instance().spawn(plan, false);
  if (!started) return std::unexpected(child_errno(started.error()));
  return {};
}

void set_child_mark(std::string value) {
  auto& mark = child_mark();
  std::lock_guard lock(mark.mutex);
  mark.entry = std::string(kChildMarkVariable) + "=" + value;
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  // (The state is read, never awaited through a coroutine of ours: awaiting
  // one in a cancelled coroutine throws.)
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  command.stdout_mode = ChildStdio::Pipe;
  command.stderr_mode = ChildStdio::Pipe;
  // A search path still being learnt is awaited here, not in spawn(), so
  // that no thread blocks on it.
  if (!command.env_cleared && search_path_pending()) {
    co_await async_search_path();
    if (cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  auto spawned = ChildProcess::spawn(executor, command);
  if (!spawned.has_value())
    co_return std::unexpected(
        ChildError{ChildError::Kind::Spawn, spawned.error().message(), spawned.error()});
  ChildProcess child = std::move(*spawned);

  // A deadline that cannot be represented means no limit.
  asio::steady_timer timer(executor);
  bool limited = false;
  if (limit.has_value()) {
    const auto now = asio::steady_timer::clock_type::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        asio::steady_timer::clock_type::time_point::max() - now);
    if (*limit <= room) {
      timer.expires_at(now + *limit);
      limited = true;
    }
  }
  if (!limited) timer.expires_at(asio::steady_timer::clock_type::time_point::max());

  // A cancelled caller ends both waits: the timer's with an abort (which is
  // not the limit passing), the reads' and the exit wait's with an
  // operation_aborted exception.
  ChildOutput output;
  std::optional<ChildExit> exit;
  bool cap_passed = false;
  bool limit_passed = false;
  try {
    auto which = co_await (finish_captured(child, output, command.output_cap) || wait_until_limit(timer));
    if (which.index() == 0) {
      exit = std::get<0>(which);
      cap_passed = !exit.has_value();
    } else {
      limit_passed = std::get<1>(which);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (cancelled(co_await asio::this_coro::cancellation_state) ||
      (!exit.has_value() && !cap_passed && !limit_passed)) {
    child.kill_group();
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  if (cap_passed) {
    // (The group is gone already.)
    co_return std::unexpected(ChildError{ChildError::Kind::OutputTooLarge,
                                         "output passed " + std::to_string(command.output_cap) + " bytes",
                                         {},
                                         std::move(output)});
  }
  if (!exit.has_value()) {
    child.kill_group();
    co_return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
  }
  output.exit_status = exit->exit_status;
  output.signal = exit->signal;
  co_return output;
}

}  // namespace mirbex::common
