#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "child_process_parts.hpp"

namespace mirbex::common {

namespace child_parts {

namespace {

// The roots of what is left of the job of child `pid` (running, or exited
// and not yet reaped), as the kernel reports them: the child itself while it
// runs (a subreaper: everything its job started is below it), and, in a
// subreaper, every orphan it adopted (only an ended job's descendants reach
// it: those of a running child stay below that child). In a process that
// is none, the orphans go to init, and only the job's mark in their
// environment still tells them.
std::vector<process_tree::ProcessIdentity> job_roots(pid_t pid, const std::string& job) {
  std::vector<process_tree::ProcessIdentity> out;
  if (auto child = process_tree::identity_of(pid)) out.push_back(std::move(*child));
  if (process_tree::is_subreaper()) {
    auto orphans = adopted_orphans();
    out.insert(out.end(), orphans.begin(), orphans.end());
    return out;
  }
  for (const pid_t candidate : process_tree::every_process()) {
    if (candidate == pid || candidate == ::getpid()) continue;
    const auto value = process_tree::variable_of(candidate, kJobMarkVariable);
    if (!value || !process_tree::holds_part(*value, job)) continue;
    if (auto identity = process_tree::identity_of(candidate)) out.push_back(std::move(*identity));
  }
  return out;
}

// The lowest priority there is (as `nice -n 19`).
constexpr int kLastInLine = 19;

}  // namespace

void yield_thread(pid_t tid) {
  if (tid > 1) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLastInLine);
}

void yield_process_group(pid_t group) {
  if (group > 1) (void)::setpriority(PRIO_PGRP, static_cast<id_t>(group), kLastInLine);
}

// The adopted orphans (a hand-off host is none).
std::vector<process_tree::ProcessIdentity> adopted_orphans() {
  std::vector<process_tree::ProcessIdentity> out;
  for (const pid_t orphan : Spawner::instance().adopted()) {
    if (auto identity = process_tree::identity_of(orphan)) out.push_back(std::move(*identity));
  }
  return out;
}

// Ends the job of child `pid`: every root of it with its whole tree (all of
// each collected and stopped before the first is killed), then the child's
// group; the orphans are reaped.
void end_job_processes(pid_t pid, const std::string& job) {
  // Each process is tried once: one that may not be signalled (another
  // user's) is left, not waited for again.
  std::set<std::pair<pid_t, std::uint64_t>> tried;
  for (int round = 0; round < kJobEndRounds; ++round) {
    std::vector<process_tree::ProcessIdentity> fresh;
    for (auto& root : job_roots(pid, job)) {
      if (root.pid != ::getpid() && tried.emplace(root.pid, root.start_time).second)
        fresh.push_back(std::move(root));
    }
    if (fresh.empty()) break;
    (void)process_tree::end_trees(fresh, kJobEndLimit);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)Spawner::instance().reap_adopted();
}

}  // namespace child_parts

using namespace child_parts;

bool is_handed_off(pid_t pid) { return Spawner::instance().is_host(pid); }

std::size_t reap_adopted_children() { return Spawner::instance().reap_adopted(); }

std::size_t end_adopted_orphans() {
  const auto orphans = adopted_orphans();
  if (!orphans.empty()) (void)process_tree::end_trees(orphans, kJobEndLimit);
  (void)Spawner::instance().reap_adopted();
  return orphans.size();
}

std::expected<void, std::error_code> spawn_detached(const ChildCommand& command) {
  ChildCommand own = command;
  own.hand_off = true;
  std::vector<std::string> env_entries = child_environment(own, {});
  const auto program = child_program(own, env_entries);
  if (!program) return std::unexpected(child_errno(ENOENT));
  SpawnPlan plan;
  plan.detach = true;
  plan.reaper = true;
  plan.host = process_tree::is_subreaper();
  plan.program_parent_death = false;
  ExecVectors exec(own, *program, std::move(env_entries), plan);
  const auto started = Spawner::instance().spawn(plan, false);
  if (!started) return std::unexpected(child_errno(started.error()));
  return {};
}

}  // namespace mirbex::common
