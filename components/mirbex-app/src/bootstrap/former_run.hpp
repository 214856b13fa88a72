#pragma once
// What a start does about a former run (one that stopped, or was killed with
// kill -9, or lost its machine's power), in the order it begins. This is the
// whole list: a step added to a start for what a former run left is added
// here. Each step is told in full where it lives.
//
//   1. Under the data folder's lock and before this run starts any child:
//      the former run's record of its children and the entries its agents
//      left in the agents' registry are read (nothing of other processes is
//      read, nothing written), and this run's record begins; the keeper is
//      the first child started (read_former_run below,
//      bootstrap/child_processes.hpp; the registry's file:
//      mirbex-ai-agent/include/mirbex/ai_agent/manager/process_registry.hpp).
//   2. As the data layer opens the database, before the ready line: a fresh
//      image of the database that did not reach the disk whole (a start cut
//      short while writing it), or that another build wrote, is removed with
//      its companion files and written again
//      (mirbex-db/src/database/fresh_image.cpp, must_write_image_again,
//      called from startup.cpp's prepare_private_database).
//   3. As the assistant module is built, before any request is served: the
//      assistant store undoes a package overwrite the end of the process cut
//      short, judged by whether its new definition was written
//      (mirbex-assistant/src/service/package_replace.cpp,
//      undo_interrupted_replaces, first in bootstrap.cpp's
//      bootstrap_assistant_storage), and a marketplace update cut short,
//      from its journal, then empties the marketplace's staging folder
//      (market_update.cpp, undo_interrupted_updates; market_revocation.cpp,
//      enforce_market_state).
//   4. Right after that: the temporary files of writes cut short in the
//      assistants' rule, skill and avatar folders are removed
//      (mirbex-assistant/src/service/market_revocation.cpp,
//      remove_interrupted_writes).
//   5. As the conversation module is built: the rows the former run left
//      streaming are closed, the tool calls it left running failed, and its
//      unfinished turns recorded as failed
//      (mirbex-conversation/src/startup_recovery.cpp).
//   6. As the team module is built, before any request can start a team:
//      the conversations that name a team which does not hold them (a slot
//      whose store a killed run cut short) leave it, each team looked at
//      under its roster lock (router/modules/team/team_module.cpp; the rule:
//      mirbex-team/src/roster_stores.cpp, remove_stray_conversations).
//   7. Once the router is built, beside serving: what conversations deleted
//      while no server ran left (the engine's session files, the skill
//      links of remote devices), and the staging folders of tool
//      preparations a killed run left (services/startup_sweeps.hpp).
//   8. Once serving has begun, beside it: what the former run's agents and
//      children still run is ended, as their entries and the kernel say,
//      and the entries are dropped (end_former_run_leftovers below). It
//      stops when the server stops; what it had not ended yet is found
//      again at the next start.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/common/process_tree.hpp"

namespace mirbex::app {

// What former runs left, as read at start.
struct FormerRun {
  // The children the former run's record named that still ran.
  std::vector<common::process_tree::ProcessIdentity> recorded;
  // The entries of the agents' registry.
  std::vector<ai_agent::process_registry::RegisteredAgentProcess> agents;
};
// Reads what former runs left (step 1), then begins this run's record
// (blocking: a few small files).
FormerRun read_former_run(const std::filesystem::path& data_dir);
// Ends what former runs left (step 8), `former` as read at start; for once
// the server serves. It stops when `stop` holds (the server stops): it
// looks at no further process and ends nothing more, and what it left is
// found again at the next start; a step already under way ends within its
// own bound, so that the whole stops within kFormerRunSweepStopLimit.
inline constexpr std::chrono::milliseconds kFormerRunSweepStopLimit{4000};
boost::asio::awaitable<void> end_former_run_leftovers(std::filesystem::path data_dir, FormerRun former,
                                                      std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace mirbex::app
