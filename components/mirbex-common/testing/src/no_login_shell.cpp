// Linked into every test program: the program starts without SHELL, so that
// the code under test asks no login shell (its PATH, the agents' full
// environment) unless a test sets SHELL itself. The machine's own profile
// may take seconds, or never end: every program that starts an agent would
// then wait out the probe's limit. The children the tests start are given no
// SHELL either (the app tests' Child), unless a test names one.

#include <cstdlib>

namespace {

// Before main, while the program has one thread.
[[maybe_unused]] const bool kNoLoginShell = [] { return ::unsetenv("SHELL") == 0; }();

}  // namespace
