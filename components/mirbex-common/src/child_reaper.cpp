#include "child_reaper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "mirbex/common/process_tree.hpp"

namespace mirbex::common {

namespace {

constexpr int kReportFd = 3;

void report_exit(const siginfo_t& info) {
  const std::array<int, 2> words{info.si_code, info.si_status};
  ssize_t n = 0;
  do {
    n = ::write(kReportFd, words.data(), sizeof words);
  } while (n < 0 && errno == EINTR);
  ::close(kReportFd);
}

// A job's reaper (see the header).
[[noreturn]] void reap_job(pid_t program) {
  const pid_t server = ::getppid();
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigaddset(&child_ended, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  // Told when the server is gone (a recorded job has no parent-death signal
  // of its own: it outlives the server whole).
  int death_signal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &death_signal, 0, 0, 0) == 0 && death_signal == 0)
    (void)::prctl(PR_SET_PDEATHSIG, SIGCHLD, 0, 0, 0);
  bool reported = false;
  for (;;) {
    if (!reported) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == program) {
        report_exit(info);
        reported = true;
      } else if (r < 0 && errno == ECHILD) {
        ::close(kReportFd);
        reported = true;
      }
    }
    bool others = false;
    for (const pid_t child : process_tree::children_of(::getpid())) {
      if (child == program) continue;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == 0) others = true;
    }
    if (reported && !others && ::getppid() != server) {
      // Nothing of the job runs and nobody is left to end it.
      int status = 0;
      while (::waitpid(program, &status, WNOHANG) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    siginfo_t got{};
    if (::sigwaitinfo(&child_ended, &got) == SIGTERM) {
      // The job has been ended: the program is reaped, then what has ended
      // of the rest (what could not be ended goes to whoever adopts it).
      int status = 0;
      while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      ::_exit(0);
    }
  }
}

// A hand-off host, or with `until_program`, a reaper that passes what is
// left on once the program has exited (see the header).
[[noreturn]] void host_hand_off(pid_t program, bool until_program) {
  for (;;) {
    siginfo_t info{};
    int r = 0;
    do {
      r = ::waitid(P_ALL, 0, &info, WEXITED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) ::_exit(0);  // (ECHILD: nothing left)
    if (info.si_pid == program) {
      report_exit(info);
      if (until_program) ::_exit(0);
    }
  }
}

// Run before main by the C library with the program's arguments: a start
// as a reaper never reaches main.
__attribute__((constructor(101))) void start_as_reaper(int argc, char** argv, char** /*envp*/) {
  if (argc != 4 || argv[1] == nullptr || std::string_view(argv[1]) != kReaperCommand) return;
  const std::string_view mode(argv[2]);
  const std::string_view pid_text(argv[3]);
  pid_t program = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), program);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || program <= 0) ::_exit(2);
  // A report nobody reads any more (the server is gone) must not end it.
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == kReaperJob) reap_job(program);
  if (mode == kReaperHost || mode == kReaperPass) host_hand_off(program, mode == kReaperPass);
  ::_exit(2);
}

}  // namespace

bool reaper_linked() { return true; }

}  // namespace mirbex::common
