#pragma once
// Files that a signal ending the process must not leave behind: a download
// in progress. A command that lets SIGINT or SIGTERM end it (the
// prepare-managed-resources subcommand, before its own stop is set up and
// for a second signal once it stops) calls remove_leftovers_at_termination();
// from then on, such a signal removes every file registered at that moment
// and ends the process as the signal would have. A graceful stop (the
// server's, the subcommand's first signal) unwinds the downloads instead,
// which remove their files as they go.
//
//   const RemovedAtTermination leftover(download_path);  // while it is written

#include <filesystem>

namespace mirbex::runtime {

// Registers `path` for removal at a terminating signal while the value lives
// (at most a few at once: one more is simply not registered).
class RemovedAtTermination {
 public:
  explicit RemovedAtTermination(const std::filesystem::path& path);
  ~RemovedAtTermination();
  RemovedAtTermination(const RemovedAtTermination&) = delete;
  RemovedAtTermination& operator=(const RemovedAtTermination&) = delete;

 private:
  int slot_ = -1;
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP that remove the
// registered files, then end the process with the same signal.
void remove_leftovers_at_termination();

}  // namespace mirbex::runtime
