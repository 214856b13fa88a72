#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "child_process_parts.hpp"
#include "child_reaper.hpp"
#include "mirbex/common/held_folder.hpp"

namespace mirbex::common::child_parts {

namespace {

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

// The program's streams, folder and memory limit put in place, nothing
// else of the server's open (but, below a reaper, the spawner's notice of
// the start, closed by the exec) and an empty signal mask; then the program.
[[noreturn]] void run_program(SpawnPlan* plan) {
  // (The folder first: one given as an open descriptor of the server's,
  // "/proc/self/fd/<n>", before a stream may take its number.)
  if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) child_fails(plan, errno);
  for (int target = 0; target < 3; ++target) {
    if (!place_stream(plan->streams[static_cast<std::size_t>(target)], target)) child_fails(plan, errno);
  }
  if (plan->memory_limit != RLIM_INFINITY) {
    const rlimit data{plan->memory_limit, plan->memory_limit};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_fails(plan, errno);
  }
  if (plan->started_fd >= 0) {
    if (plan->started_fd != 3 && ::dup3(plan->started_fd, 3, O_CLOEXEC) != 3) child_fails(plan, errno);
    close_from(4);
  } else {
    close_from(3);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  child_fails(plan, errno);
}

// The program's process below the reaper: the reaper's child, sharing the
// server's memory until it executes, on a stack of its own (and the
// spawner thread's thread-local data: until it is let go, while the reaper
// and then the spawner run beside it, it makes raw system calls only, which
// touch nothing but errno when they fail). It waits until the spawner lets
// it go, which the spawner does once the reaper runs its own program (or
// has ended): the job's program never runs before its reaper does. Then a
// group (or, detached, a session) of its own, and the program.
int program_main(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  (void)::syscall(SYS_close, plan->go_write_fd);
  char byte = 0;
  long r = 0;
  do {
    r = ::syscall(SYS_read, plan->go_fd, &byte, 1);
  } while (r > 0 || (r < 0 && errno == EINTR));
  if (r < 0) child_fails(plan, errno);
  // The reaper failed (and ends this process too): nothing to run.
  if (plan->reaper_error != 0) ::_exit(127);
  if (plan->program_parent_death && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    child_fails(plan, errno);
  // (The reaper ended before the parent-death signal was set.)
  if (plan->program_parent_death && ::getppid() != plan->reaper_pid) child_fails(plan, ESRCH);
  if (plan->detach ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fails(plan, errno);
  run_program(plan);
}

// The cloned child of a start below a reaper: it becomes the job's top (a
// group of its own, the subreaper), starts the program's process (which
// waits) and executes the reaper with the exit report on descriptor 3 and
// nothing else of the server's open.
// Contained, it moves itself into the job's control group first, before
// anything of the job runs: whatever the job starts is born there.
[[noreturn]] void reaper_main(SpawnPlan* plan) {
  const auto reaper_fails = [plan](int error) {
    plan->reaper_error = error;
    ::_exit(127);
  };
  if ((plan->parent_death && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ||
      ::getppid() != plan->server || ::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    reaper_fails(errno != 0 ? errno : ESRCH);
  if (plan->group_procs != nullptr) {
    const int fd = ::open(plan->group_procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) reaper_fails(errno);
    ssize_t n = 0;
    do {
      n = ::write(fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (n != 1) reaper_fails(n < 0 ? error : EIO);
  }
  plan->reaper_pid = static_cast<pid_t>(::syscall(SYS_getpid));
  // (No CLONE_VFORK: this process goes on at once, the program's process
  // waiting on the pipe the spawner holds.)
  const pid_t program = ::clone(program_main, plan->program_stack_top, CLONE_VM | SIGCHLD, plan);
  if (program < 0) reaper_fails(errno);
  plan->program_pid = program;
  // (Detached without a host: the program is let go once this ends.)
  if (plan->detach && !plan->host) ::_exit(0);
  write_pid(plan->reaper_pid_text, program);
  const auto fail = [program, &reaper_fails](int error) {
    // (It still waits: it has run nothing.)
    ::kill(program, SIGKILL);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    reaper_fails(error);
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

}  // namespace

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
  run_program(plan);
}

ChildExit decode_wait_status(int status) {
  ChildExit out;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

ExecVectors::ExecVectors(const ChildCommand& command, std::string program, std::vector<std::string> env,
                         SpawnPlan& plan)
    : program_(place_now(program).string()), env_(std::move(env)), args_(command.args) {
  args_.insert(args_.begin(), command.program);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  plan.program = program_.c_str();
  plan.argv = argv_.data();
  plan.envp = envp_.data();
  if (command.cwd.has_value()) {
    cwd_ = place_now(*command.cwd).string();
    plan.cwd = cwd_.c_str();
  }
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

int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace mirbex::common::child_parts
