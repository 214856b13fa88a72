// Linked into every benchmark program: a write to a child or a peer that has
// closed its end fails with EPIPE instead of ending the program, as in the
// server (a stand-in that exits while a benchmark still writes to it must
// not kill the run).
#include <csignal>

namespace {

const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
