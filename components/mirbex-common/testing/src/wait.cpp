#include "mirbex/common/testing/wait.hpp"

#include <algorithm>
#include <thread>

namespace mirbex::common::testing {

namespace {

using std::chrono::steady_clock;

// The pause before the next look: a tenth of the time waited so far, so that
// a condition is seen at most a tenth later than it came to hold, and three
// times what the last look cost, so that looking takes at most a quarter of
// a CPU from what it waits for (a look may read a database or a whole log);
// between 1 and 20 ms.
steady_clock::duration pause_after(steady_clock::duration waited, steady_clock::duration look) {
  constexpr steady_clock::duration kLeast = std::chrono::milliseconds(1);
  constexpr steady_clock::duration kMost = std::chrono::milliseconds(20);
  return std::clamp(std::max(waited / 10, 3 * look), kLeast, kMost);
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto start = steady_clock::now();
  const auto deadline = start + limit;
  for (;;) {
    const auto before = steady_clock::now();
    if (done()) return true;
    const auto now = steady_clock::now();
    if (now > deadline) return false;
    std::this_thread::sleep_for(pause_after(now - start, now - before));
  }
}

}  // namespace mirbex::common::testing
