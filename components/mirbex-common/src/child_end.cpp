// A child's end: its job ended, its reaper and what is left reaped, on the
// blocking pool, each wait bounded.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "child_process_parts.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/process_tree.hpp"

namespace mirbex::common::child_parts {

namespace {

const ComponentLogger end_logger{"mirbex_common::child_process"};

// How long a job's reaper has, once sent SIGTERM, before it is sent SIGKILL
// (a reaper the job stopped never takes its SIGTERM).
constexpr std::chrono::milliseconds kReaperGrace{500};
// How long a process sent SIGKILL may take to be gone (a stopped one is
// woken to die); a reaper of a PID namespace is gone once all of it is.
constexpr std::chrono::milliseconds kKilledLimit{3000};

// Waits at most `limit` for the process of `pidfd` to end; true once it has.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  return pidfd::wait_ended(pidfd, static_cast<int>(limit.count()));
}

// The ends handed off by the owners' threads (a loop's, mostly), passed on
// to the blocking pool by one job of the pool's own: the threads the pool
// starts for twenty ends at once (a stop, a deleted conversation) are
// started there, and the owner's thread only queues each end.
struct EndQueue {
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> ends;
  bool passing = false;  // a pool job is passing them on
};

// Never freed: a pool job may still pass ends on while the process exits.
EndQueue& end_queue() {
  static auto* const queue = new EndQueue();
  return *queue;
}

void pass_ends_on(EndQueue& queue) {
  for (;;) {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.ends.empty()) {
        queue.passing = false;
        return;
      }
      batch.swap(queue.ends);
    }
    std::size_t passed = 0;
    try {
      for (; passed < batch.size(); ++passed) async::post_blocking(std::move(batch[passed]));
    } catch (...) {
      // (No memory left to queue one: the rest run here, not left queued.)
      for (; passed < batch.size(); ++passed)
        if (batch[passed]) batch[passed]();
    }
  }
}

int reap_now(pid_t which, int& status) {
  pid_t r = 0;
  do {
    r = ::waitpid(which, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void post_end(std::move_only_function<void()> end) {
  EndQueue& queue = end_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.ends.push_back(std::move(end));
    if (queue.passing) return;
    queue.passing = true;
  }
  try {
    async::post_blocking([&queue] { pass_ends_on(queue); });
  } catch (...) {
    // (The end stays queued for the next one to pass on.)
    std::lock_guard lock(queue.mutex);
    queue.passing = false;
    throw;
  }
}

// Reads the reaper's report when it is there, without waiting.
void ChildJob::read_report() {
  if (reported || report.get() < 0) return;
  std::array<int, 2> words{};
  ssize_t n = 0;
  do {
    n = ::read(report.get(), words.data(), sizeof words);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof words)) {
    ChildExit how;
    if (words[0] == CLD_EXITED) how.exit_status = words[1];
    if (words[0] == CLD_KILLED || words[0] == CLD_DUMPED) how.signal = words[1];
    reported = how;
  } else if (n >= 0) {
    // The reaper ended without telling: killed, since it tells before it
    // ends by itself (or ends after being told to, once the end below has
    // ended the program).
    reported = ChildExit{};
    reported->reaper_lost = true;
  }
}

void ChildJob::kill_program() {
  const int fd = below_reaper ? program_fd.get() : top_fd.get();
  if (fd >= 0) {
    (void)pidfd::send_group_signal(fd, SIGKILL);
    (void)pidfd::send_signal(fd, SIGKILL);
    return;
  }
  // (A kernel without pidfds.) The program is this process's child, or its
  // reaper's, unreaped: its number and its group's are its own.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

ChildExit ChildJob::end_after_lost_reaper() {
  ChildExit how;
  how.reaper_lost = true;
  if (program_fd.get() < 0) return how;
  if (!pidfd::wait_ended(program_fd.get(), static_cast<int>(kKilledLimit.count()))) {
    // (One started without its parent-death signal outlives its reaper.)
    kill_program();
    (void)pidfd::wait_ended(program_fd.get(), static_cast<int>(kKilledLimit.count()));
  }
  // Its zombie goes to whoever adopts it (this process, a subreaper), which
  // may reap it meanwhile; a kernel that keeps a reaped process's exit
  // tells it then too.
  if (const auto status = pidfd::exit_status(program_fd.get())) {
    const ChildExit decoded = decode_wait_status(*status);
    how.exit_status = decoded.exit_status;
    how.signal = decoded.signal;
  }
  return how;
}

// Looks at the program without reaping or waiting: -1 when it is not our
// child any more (ECHILD), 0 while it runs, 1 once it has exited (`how`
// then says how).
int ChildJob::exit_state(ChildExit& how) {
  if (below_reaper) {
    read_report();
    if (!reported) return 0;
    how = *reported;
    return 1;
  }
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (info.si_pid != pid) return 0;
  how = ChildExit{};
  if (info.si_code == CLD_EXITED) how.exit_status = info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) how.signal = info.si_status;
  return 1;
}

// The program has exited (its numbers still taken: unreaped below its
// reaper, or here) or is being killed: what is left of its job ends. Below
// a reaper that is the reaper's whole tree (nothing its job started can
// leave it); without one, the child's tree, its group and what it left.
// Bounded: each round waits at most kJobEndLimit.
void ChildJob::end_job() {
  if (!below_reaper) return end_job_processes(pid, job);
  // Everything below the reaper (the program's zombie apart), looked at
  // again for what was orphaned to it meanwhile; each process tried once.
  std::set<std::pair<pid_t, std::uint64_t>> tried;
  for (int round = 0; round < kJobEndRounds; ++round) {
    std::vector<process_tree::ProcessIdentity> fresh;
    for (const pid_t below : process_tree::children_of(top)) {
      auto identity = process_tree::identity_of(below);
      if (identity && tried.emplace(identity->pid, identity->start_time).second)
        fresh.push_back(std::move(*identity));
    }
    if (fresh.empty()) break;
    (void)process_tree::end_trees(fresh, kJobEndLimit);
  }
}

// Ends the reaper, which has been told to end (or, contained, takes its
// namespace with it): SIGKILL when it is not gone within `grace` (one the
// job stopped cannot take SIGTERM, and SIGKILL wakes it to die), then
// reaped once gone; true when reaped. What a killed reaper leaves
// (the program's zombie, anything not ended) is this process's to reap
// and end as an adopted orphan.
bool ChildJob::end_reaper(std::chrono::milliseconds grace) {
  if (!ended_within(top_fd.get(), grace)) {
    if (grace.count() > 0)
      end_logger()->warn("job reaper did not end within its grace, sending SIGKILL pid={} grace_ms={}", top,
                         grace.count());
    ::kill(top, SIGKILL);
    if (!ended_within(top_fd.get(), kKilledLimit))
      end_logger()->warn("job reaper not gone after SIGKILL pid={} limit_ms={}", top, kKilledLimit.count());
  }
  int status = 0;
  const bool reaped = reap_now(top, status) == top;
  const bool killed = reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // (Not reaped yet: no longer owned, it is reaped with the adopted
  // children once it ends.)
  Spawner::instance().forget(top);
  if (killed && group.empty()) (void)end_adopted_orphans();
  (void)Spawner::instance().reap_adopted();
  return reaped;
}

// Ends the job of a program that has exited (`killed` false) or that is
// being killed, and reaps what is ours to reap; how the program ended.
// Runs off the event loop: it may wait, each wait bounded.
ChildExit ChildJob::finish(bool killed, ChildExit known) {
  ChildExit how;
  const int state = exit_state(how);
  if (state == 1) known = how;
  if (below_reaper) {
    // (Known before the end below tells the reaper to end, which may close
    // its report unsent too.)
    std::optional<ChildExit> lost;
    if (state == 1 && how.reaper_lost) lost = end_after_lost_reaper();
    if (hand_off) {
      if (state == 0) kill_program();
      if (host) {
        Spawner::instance().keep_as_host(top);
        return lost ? *lost : known;
      }
      // (Its reaper ends with the program.)
      (void)end_reaper(kKilledLimit);
    } else if (!group.empty()) {
      // The program first, so that its reaper, told to end, reaps it and
      // ends within its grace; then everything left in the job's group at
      // once, the reaper too when the job stopped it. The job's processes
      // last in line for a CPU first, so that their dying holds up no
      // thread of the server's.
      yield_job_group(group, top);
      if (state == 0) kill_program();
      ::kill(top, SIGTERM);
      (void)ended_within(top_fd.get(), kReaperGrace);
      if (!end_job_group(group, kKilledLimit))
        end_logger()->warn("job control group not emptied group={}", group.string());
      (void)end_reaper(std::chrono::milliseconds(0));
    } else {
      // (Last in line for a CPU, as a contained job: what its group runs.)
      yield_process_group(pid);
      end_job();
      // (The reaper is unreaped, so its pid is still its own.)
      ::kill(top, SIGTERM);
      (void)end_reaper(kReaperGrace);
    }
    read_report();
    if (reported && (reported->exit_status || reported->signal)) return *reported;
    if (lost) return *lost;
    return killed ? ChildExit{std::nullopt, SIGKILL} : known;
  }
  if (state < 0) {
    // Not our child any more (ECHILD): its numbers may be another's.
    Spawner::instance().forget(pid);
    return known;
  }
  if (!hand_off) {
    end_job();
  } else if (state == 0) {
    kill_program();
  }
  if (!ended_within(top_fd.get(), kKilledLimit)) {
    kill_program();
    (void)ended_within(top_fd.get(), kKilledLimit);
  }
  int status = 0;
  if (reap_now(pid, status) == pid) known = decode_wait_status(status);
  Spawner::instance().forget(pid);
  return known;
}

}  // namespace mirbex::common::child_parts
