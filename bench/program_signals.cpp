// Linked into every benchmark program: how the program meets two signals.
// - A write to a child or a peer that has closed its end fails with EPIPE
//   instead of ending the program, as in the server (a stand-in that exits
//   while a benchmark still writes to it must not kill the run).
// - A fatal signal (a memory fault, an abort) writes to standard error which
//   signal, on which thread, and that thread's stack before the program ends
//   by it as it would have: the benchmark smoke run shows a crash it cannot
//   repeat with where it was. The Test build's programs have no symbol
//   table, so their own frames read `program(+0x...)`: an offset into the
//   program, which the same commit's build without `-s` (CMakeLists.txt
//   here) names with `addr2line -f -C -e <program> <offset>`.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace {

void write_text(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void report_fatal(int signal_number) {
  // Only calls that a signal handler may make, but backtrace(), whose first
  // call loads what it unwinds with (done below, before any signal).
  write_text("\nfatal signal ");
  write_text(sigabbrev_np(signal_number) != nullptr ? sigabbrev_np(signal_number) : "?");
  std::array<char, 16> thread{};
  if (pthread_getname_np(pthread_self(), thread.data(), thread.size()) == 0) {
    write_text(" on thread ");
    write_text(thread.data());
  }
  write_text("; its stack:\n");
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  ::backtrace_symbols_fd(frames.data(), count, STDERR_FILENO);
  // The signal's own action is back (SA_RESETHAND, below): raised once
  // more, it ends the program as it would have (a core, the shell's status)
  // once this handler returns.
  ::raise(signal_number);
}

const bool signals_set = [] {
  ::signal(SIGPIPE, SIG_IGN);
  std::array<void*, 1> warm{};
  (void)::backtrace(warm.data(), 1);
  struct sigaction action {};
  action.sa_handler = report_fatal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(fatal, &action, nullptr);
  return true;
}();

}  // namespace
