#pragma once
// The reaper a child runs below (ChildCommand::reaper): this same
// executable, started again with a hidden first argument that a constructor
// of this library reads before main, so that any program that starts
// children through ChildProcess can be its own reaper.
//
//   <kReaperName> <kReaperCommand> job|host <the program's pid>
//
// A job's reaper is the child subreaper of the job and reaps every process
// orphaned below it but the program, whose exit (si_code and si_status, two
// ints) it writes on descriptor 3 and whose zombie it keeps, so that the
// program's numbers stay taken until the job is ended; it never ends on its
// own while the server runs: the server ends everything below it, then
// sends it SIGTERM, on which it reaps the program and what has ended and
// exits (SIGTERM from anyone else ends it the same way). Once
// the server is gone, it ends when nothing is left below it: what it holds
// waits for the keeper or the next start. A host (a hand-off's reaper)
// reaps everything, the program too (reporting its exit when descriptor 3
// is open), and ends once nothing is left below it.

#include <string_view>

namespace mirbex::common {

inline constexpr std::string_view kReaperName = "mirbex-reaper";
inline constexpr std::string_view kReaperCommand = "__reap-children";
inline constexpr std::string_view kReaperJob = "job";
inline constexpr std::string_view kReaperHost = "host";
// A hand-off's reaper in a process that is no subreaper (whatever a reaper
// left would go to init anyway): it reports the program's exit and ends.
inline constexpr std::string_view kReaperPass = "pass";

// True. Called by the spawner, so that the constructor that starts the
// reaper is linked into every program that starts children.
bool reaper_linked();

}  // namespace mirbex::common
