// A program that a memory fault ends on a thread named "fault-check", linked
// with what every benchmark program is (program_signals.cpp): the benchmark
// smoke run's test (scripts/bench_smoke_test.sh) reads the report it leaves.
#include <pthread.h>

#include <thread>

namespace {

// Read as the program runs: the compiler cannot see it is null.
int* volatile target = nullptr;

}  // namespace

int main() {
  std::thread faulting([] {
    pthread_setname_np(pthread_self(), "fault-check");
    *target = 1;
  });
  faulting.join();
  return 0;
}
