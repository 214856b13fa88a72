#include "mirbex/runtime/signal_leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace mirbex::runtime {

namespace {

// The registered paths, heap copies; the handler only reads them and calls
// unlink, which may be called from a signal handler.
constexpr std::size_t kSlots = 8;
std::array<std::atomic<char*>, kSlots> registered{};

void remove_and_end(int signal) {
  for (auto& slot : registered) {
    if (char* path = slot.load(std::memory_order_acquire); path != nullptr) ::unlink(path);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

RemovedAtTermination::RemovedAtTermination(const std::filesystem::path& path) {
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    char* empty = nullptr;
    if (registered[i].compare_exchange_strong(empty, copy, std::memory_order_acq_rel)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
  std::free(copy);
}

RemovedAtTermination::~RemovedAtTermination() {
  if (slot_ < 0) return;
  // The copy is never freed: a handler on another thread may be reading it
  // at this very moment (a few bytes a download).
  registered[static_cast<std::size_t>(slot_)].store(nullptr, std::memory_order_release);
}

void remove_leftovers_at_termination() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace mirbex::runtime
