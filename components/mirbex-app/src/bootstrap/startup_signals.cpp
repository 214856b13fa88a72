#include "bootstrap/startup_signals.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "bootstrap/stop_bound.hpp"

namespace mirbex::app {

namespace {

std::atomic<int> caught{0};
// Made readable by the first signal (an eventfd), for the serving loop.
std::atomic<int> wake{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal begins the stop (and its bound) and wakes the serving
// loop; a second one ends the process at once. The one handler from the
// first act to the exit: no signal finds another one, or none, between two.
void remember_signal(int signal) {
  int none = 0;
  if (caught.compare_exchange_strong(none, signal)) {
    stop_began();
    const int saved = errno;
    const std::uint64_t one = 1;
    if (const int fd = wake.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
    errno = saved;
  } else {
    stop_signalled_again();
  }
}

}  // namespace

void catch_startup_signals() {
  arm_stop_bound();
  if (wake.load() < 0) wake.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction action {};
  action.sa_handler = remember_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int startup_signal() { return caught.load(); }

int caught_signal_descriptor() { return wake.load(); }

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace mirbex::app
