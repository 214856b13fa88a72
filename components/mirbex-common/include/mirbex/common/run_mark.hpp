#pragma once
// The mark of a run (kChildMarkVariable, child_process.hpp) and the one rule
// for what a record in the data folder may make a later run end.
//
// The records a run leaves there (its children, runtime/child-processes; its
// agents, runtime/agent-process-registry.json) are written by the server but
// writable by its jobs, which run as the same user: a line or an entry may
// name any process of the user's. So whoever reads such a record (the keeper,
// the next start, a graceful stop) ends only what the server started over
// that data folder: a process that carries the mark of a run over this data
// folder and runs what the server started, a job's reaper or the keeper
// (started_over), or that runs below such a reaper and carries the mark
// itself (runs_below_own_reaper):
//
//   const auto folder = common::data_folder_key(data_dir);
//   if (common::started_over(child, folder)) found.push_back(child);
//
// The mark reads "<folder key>.<server pid>.<server start time>.<boot>",
// the folder as a hash of its canonical path.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/process_tree.hpp"

namespace mirbex::common {

// The hidden first argument that makes the executable a run's keeper (the
// second is the data folder).
inline constexpr std::string_view kKeeperCommand = "__keep-children";

// A run as its mark names it.
struct RunMark {
  std::string folder;
  process_tree::ProcessIdentity server;
};

// The key of a data folder in a mark (a hash of its canonical path).
std::string data_folder_key(const std::filesystem::path& data_dir);
// The mark of the run of `server` over `data_dir`.
std::string run_mark_of(const std::filesystem::path& data_dir, const process_tree::ProcessIdentity& server);
// The mark in a mark's text; none when it is not one.
std::optional<RunMark> read_run_mark(std::string_view text);

// Whether `pid` carries the mark of a run over the data folder of key
// `folder` (its environment as it started its program).
bool carries_folder_mark(pid_t pid, std::string_view folder);
// Whether `pid` runs a run's keeper.
bool runs_a_keeper(pid_t pid);
// The rule for a process a record names as the server's own (a job's reaper,
// the keeper): it still runs the process recorded, runs a reaper or the
// keeper, and carries the mark of a run over the folder of key `folder`.
bool started_over(const process_tree::ProcessIdentity& process, std::string_view folder);
// The rule for a process of a job (its program, what that started): it still
// runs the process recorded and carries the mark of a run over `folder`
// itself, and the nearest reaper (or keeper) above it passes started_over.
// A process whose job's reaper is gone, or that runs below none, is not
// judged the server's here (what the kernel still keeps of its job, its
// control group or its recorded group, is another road's).
bool runs_below_own_reaper(const process_tree::ProcessIdentity& process, std::string_view folder);

}  // namespace mirbex::common
