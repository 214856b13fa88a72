#include "bootstrap/startup_signals.hpp"

#include <signal.h>

#include <atomic>

#include "bootstrap/stop_bound.hpp"

namespace mirbex::app {

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal begins the stop (and its bound); a second one ends the
// process at once.
void remember_signal(int signal) {
  int none = 0;
  if (caught.compare_exchange_strong(none, signal)) {
    stop_began();
  } else {
    stop_signalled_again();
  }
}

}  // namespace

void catch_startup_signals() {
  arm_stop_bound();
  struct sigaction action {};
  action.sa_handler = remember_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int startup_signal() { return caught.load(); }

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
