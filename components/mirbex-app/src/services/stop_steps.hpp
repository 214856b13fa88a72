#pragma once
// The steps of the server's stop, each named while it runs, so that the
// stop's bound (bootstrap/stop_bound.hpp) can say which step holds the
// stop; one that ends past a second, once the stop has begun, is logged with
// its time:
//
//   {
//     StopStep step("service database");
//     co_await close_the_database();
//   }  // "shutdown: step ended step=service database elapsed_ms=5012"
//
// Steps may nest (the modules, each module); the innermost one still running
// is the one that holds the stop. The start-up is a step too, named
// "start-up": a signal while it runs waits for its next step, and is logged
// as a stop step only then.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirbex::app {

// One step of the stop, named while it lives.
class StopStep {
 public:
  explicit StopStep(std::string name);
  ~StopStep();
  StopStep(const StopStep&) = delete;
  StopStep& operator=(const StopStep&) = delete;

 private:
  std::uint64_t id_;
};

// The steps running now: the innermost one, since when it runs, and the
// ones around it, outermost first; nothing while none runs.
struct RunningStopSteps {
  std::string step;
  std::chrono::steady_clock::time_point since;
  std::vector<std::string> within;
};
std::optional<RunningStopSteps> running_stop_steps();

// The stop has begun: a step that ends past a second is logged from now.
// Safe in a signal handler.
void stop_steps_began() noexcept;

}  // namespace mirbex::app
