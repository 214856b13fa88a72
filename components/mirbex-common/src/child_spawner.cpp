#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "child_process_parts.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/thread_name.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/pidfd.hpp"

namespace mirbex::common {

namespace child_parts {

namespace {

const ComponentLogger record_logger{"mirbex_common::child_process"};

// A folder where a file of the record belongs (a file cannot be renamed
// over one, so every run would go unrecorded) is moved aside whole, to the
// first free "<path>.refused-<n>"; whatever else is there is replaced by
// the rename. False when a folder stays in the way.
bool move_folder_aside(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
  constexpr int kAsideNames = 64;
  for (int n = 1; n <= kAsideNames; ++n) {
    const auto aside = std::filesystem::path(path).concat(".refused-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      record_logger()->warn("child process record: a folder stood in its place; moved aside path={} aside={}",
                            path.string(), aside.string());
      return true;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

}  // namespace

// (Defined here, not at its declaration: see the stacks in the header.)
Spawner::Spawner() = default;

Spawner& Spawner::instance() {
  static auto* spawner = new Spawner();  // never destroyed: its thread may outlive static destruction
  return *spawner;
}

std::expected<pid_t, int> Spawner::spawn(SpawnPlan& plan, bool recorded) {
  Job job{&plan, recorded};
  std::unique_lock lock(mutex_);
  if (held_ && !plan.past_hold) {
    ++waiting_;
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + hold_limit_;
    while (held_) {
      if (first_wait_) {
        // What the hold waits for, begun here rather than waited for.
        auto first_wait = std::exchange(first_wait_, {});
        lock.unlock();
        try {
          first_wait();
        } catch (const std::exception& e) {
          // (The start waits on, within the hold's limit.)
          record_logger()->warn("child starts: what the hold waits for failed to begin error={}", e.what());
        } catch (...) {
          record_logger()->warn("child starts: what the hold waits for failed to begin");
        }
        lock.lock();
        continue;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && held_ && !first_wait_) {
        held_ = false;
        record_logger()->warn("child starts: held past their limit; they go ahead limit_ms={}",
                              hold_limit_.count());
      }
    }
    --waiting_;
  }
  jobs_.push_back(&job);
  if (!running_) {
    running_ = true;
    std::thread(&Spawner::loop, this).detach();
  }
  changed_.notify_all();
  changed_.wait(lock, [&job] { return job.done; });
  return job.result;
}

void Spawner::hold(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  held_ = true;
  hold_limit_ = limit;
}

void Spawner::when_waited_for(std::function<void()> first_wait) {
  std::lock_guard lock(mutex_);
  if (!held_) return;
  first_wait_ = std::move(first_wait);
  // A start already waiting runs it now.
  changed_.notify_all();
}

void Spawner::let_go() {
  std::function<void()> unused;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    unused = std::exchange(first_wait_, {});
    changed_.notify_all();
  }
}

std::size_t Spawner::waiting_for_hold() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool Spawner::may_contain() {
  std::lock_guard lock(mutex_);
  (void)find_own_group();
  return contain_;
}

bool Spawner::find_own_group() {
  if (!contain_) return false;
  // (Allowed again after a refusal: a group that was never found stays
  // none, rather than a folder named after a job in the working folder.)
  if (own_group_) return !own_group_->empty() || (contain_ = false);
  own_group_ = own_control_group();
  if (own_group_->empty()) return (void)refuse_groups("no control group of version 2 is mounted"), false;
  if (::access(own_group_->c_str(), W_OK) != 0)
    return (void)refuse_groups(fmt::format("{} is not writable", own_group_->string())), false;
  // What processes of this executable that are gone left there (a killed
  // server, one that ended before its jobs' ends ran) goes, off this thread.
  async::post_blocking([] { (void)end_job_groups_left(); });
  return true;
}

void Spawner::tell_containment() {
  std::lock_guard lock(mutex_);
  if (contain_told_) return;
  // (Found before it counts as told: a refusal now is said below.)
  const bool contained = find_own_group();
  contain_told_ = true;
  if (contained) {
    record_logger()->info("child processes: each job runs in a control group of its own below {}",
                          own_group_->string());
    return;
  }
  record_logger()->warn(
      "child processes: jobs are not contained by the kernel: {}; each job runs below a reaper of its own",
      refused_why_.empty() ? std::string("containment is turned off") : refused_why_);
}

void Spawner::set_contain(bool allowed) {
  std::lock_guard lock(mutex_);
  contain_ = allowed;
}

std::optional<std::filesystem::path> Spawner::job_group_for(SpawnPlan& plan, std::string& procs) {
  std::lock_guard lock(mutex_);
  if (!find_own_group()) return std::nullopt;
  auto group = *own_group_ / job_group_name(++next_group_);
  if (::mkdir(group.c_str(), 0755) != 0)
    return refuse_groups(fmt::format("{} cannot be made ({})", group.string(), std::strerror(errno)));
  procs = (group / "cgroup.procs").string();
  plan.group_procs = procs.c_str();
  return group;
}

void Spawner::refuse_group(const std::filesystem::path& group, int error) {
  (void)::rmdir(group.c_str());
  std::lock_guard lock(mutex_);
  if (!contain_) return;
  (void)refuse_groups(fmt::format("a job could not enter {} ({})", group.string(), std::strerror(error)));
}

std::nullopt_t Spawner::refuse_groups(const std::string& why) {
  contain_ = false;
  // Before the start has said which containment it gives, the refusal is
  // said then (a line logged before the log's files are open, by a child
  // started as early as the login shell's, would be lost); after, at once.
  if (refused_why_.empty()) refused_why_ = why;
  if (!contain_told_) return std::nullopt;
  record_logger()->warn(
      "child processes: jobs are not contained by the kernel: {}; each job runs below a reaper of its own",
      why);
  return std::nullopt;
}

void Spawner::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = owned_.find(pid);
  if (it == owned_.end()) return;
  if (it->second.recorded && it->second.start_time != 0) note('-', pid, it->second.start_time);
  owned_.erase(it);
  changed_.notify_all();
  if (record_.lines > kRecordSlack + 2 * owned_.size()) rewrite_record();
}

void Spawner::keep_as_host(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = owned_.find(pid);
  if (it == owned_.end()) return;
  hosts_.emplace(pid, it->second.start_time);
  owned_.erase(it);
  changed_.notify_all();
}

bool Spawner::is_host(pid_t pid) {
  std::lock_guard lock(mutex_);
  return host_runs(pid) || (!owned_.contains(pid) && is_users(pid));
}

std::vector<pid_t> Spawner::adopted() {
  std::lock_guard lock(mutex_);
  // What runs below a hand-off's host now is the user's, also should the
  // host end before the next look (a process that left the hand-off's
  // session meanwhile included).
  for (const auto& [host, start] : hosts_) {
    if (!host_runs(host)) continue;
    for (const pid_t below : process_tree::descendants_of(host)) {
      if (users_orphans_.size() >= kHandedLimit) break;
      if (const auto stat = process_tree::read_stat(below)) users_orphans_.emplace(below, stat->start_time);
    }
  }
  std::vector<pid_t> out;
  for (const pid_t pid : process_tree::children_of(::getpid()))
    if (!owned_.contains(pid) && !host_runs(pid) && !is_users(pid)) out.push_back(pid);
  return out;
}

bool Spawner::is_users(pid_t pid) {
  const auto stat = process_tree::read_stat(pid);
  if (!stat) return false;
  if (const auto it = users_orphans_.find(pid); it != users_orphans_.end()) {
    if (it->second == stat->start_time) return true;
    users_orphans_.erase(it);
  }
  // A handed-off program, or a process of its group or session (which a
  // job's process cannot join: a session is left, never entered, and a
  // group is joined only from within its session), adopted once its host
  // ended: the user's, as its host was. (A group or session id names its
  // leader for as long as a member lives, so it cannot be another's.)
  const auto handed = [this](pid_t id, std::optional<std::uint64_t> start) {
    const auto it = handed_.find(id);
    return it != handed_.end() && (!start || *start == it->second);
  };
  if (!handed(pid, stat->start_time) && !handed(stat->group, std::nullopt) &&
      !handed(stat->session, std::nullopt))
    return false;
  users_orphans_.emplace(pid, stat->start_time);
  return true;
}

void Spawner::note_handed(pid_t pid) {
  if (pid <= 0) return;
  // A launcher that starts the user's program and exits (xdg-open) may be
  // gone, and reaped by its host, by this look: it is noted all the same,
  // its start time unknown (0, which no process has), so that what it left
  // in its group and session is still known as the user's.
  const auto stat = process_tree::read_stat(pid);
  // (Bounded: past the limit, some are let go.)
  if (handed_.size() >= kHandedLimit) handed_.erase(handed_.begin());
  handed_.emplace(pid, stat ? stat->start_time : 0);
}

std::size_t Spawner::reap_adopted() {
  // The children are listed before the lock is taken: a start (on an owner's
  // loop) never waits behind that look through /proc. One started meanwhile
  // is owned by the time the lock is held (it is started under it).
  const std::vector<pid_t> children = process_tree::children_of(::getpid());
  std::lock_guard lock(mutex_);
  std::size_t reaped = 0;
  for (const pid_t pid : children) {
    if (owned_.contains(pid)) continue;
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      ++reaped;
      users_orphans_.erase(pid);
      if (hosts_.erase(pid) != 0) changed_.notify_all();
    }
  }
  return reaped;
}

bool Spawner::record_in(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  record_.path = path;
  if (path.empty()) {
    record_.fd.reset();
    record_.lines = 0;
    return true;
  }
  return rewrite_record();
}

bool Spawner::host_runs(pid_t pid) const {
  if (const auto user = users_orphans_.find(pid); user != users_orphans_.end()) {
    const auto stat = process_tree::read_stat(pid);
    if (stat && stat->start_time == user->second) return true;
  }
  const auto it = hosts_.find(pid);
  if (it == hosts_.end()) return false;
  const auto stat = process_tree::read_stat(pid);
  return stat && stat->start_time == it->second;
}

void Spawner::loop() {
  async::name_this_thread("mirbex-spawn");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Job* job = jobs_.front();
      jobs_.pop_front();
      // Under the lock: the child is in the owned set before anyone
      // reaping adopted children can see it.
      const bool record = job->recorded && record_.fd;
      job->plan->parent_death = !record && !job->plan->detach;
      Owned noted;
      job->result = start(*job->plan, record && !job->plan->detach, noted);
      if (job->result) {
        std::uint64_t start_time = noted.start_time;
        if (start_time == 0) {
          if (const auto stat = process_tree::read_stat(*job->result)) start_time = stat->start_time;
        }
        // What is handed off (no record: the user's) is known by its
        // program's identity, its group and its session.
        if (!job->recorded && job->plan->reaper) note_handed(job->plan->program_pid);
        if (job->plan->detach && job->plan->host) {
          hosts_.emplace(*job->result, start_time);
        } else if (job->plan->detach) {
          int status = 0;
          while (::waitpid(*job->result, &status, 0) < 0 && errno == EINTR) {
          }
        } else {
          Owned owned{start_time, job->recorded};
          owned.program = noted.program;
          owned.program_start = noted.program_start;
          owned_.emplace(*job->result, owned);
          // (Below a reaper, noted already, before the job's program ran.)
          if (record && start_time != 0 && !job->plan->reaper) note_child(*job->result, owned);
        }
      }
      job->done = true;
      changed_.notify_all();
      continue;
    }
    // (A hand-off host's parent-death signal follows this thread too.)
    if (owned_.empty() && hosts_.empty()) {
      running_ = false;
      return;
    }
    changed_.wait(lock);
  }
}

void Spawner::note(char what, pid_t pid, std::uint64_t start_time) {
  if (!record_.fd) return;
  const std::string line = fmt::format("{} {} {}\n", what, pid, start_time);
  if (write_all(record_.fd.get(), line)) ++record_.lines;
}

void Spawner::note_child(pid_t pid, const Owned& owned) {
  if (!record_.fd) return;
  // One write: the group's line follows its child's with nothing between
  // (the reader trusts a group's line only there).
  std::string lines = fmt::format("+ {} {}\n", pid, owned.start_time);
  if (owned.program > 0)
    lines += fmt::format("g {} {} {} {}\n", pid, owned.start_time, owned.program, owned.program_start);
  if (write_all(record_.fd.get(), lines)) record_.lines += owned.program > 0 ? 2 : 1;
}

bool Spawner::write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Spawner::rewrite_record() {
  if (record_.path.empty()) return false;
  const auto fresh = std::filesystem::path(record_.path).concat(".new");
  // A new file of its own: whatever was left in its place (a FIFO would
  // block the open, a link lead elsewhere) goes first.
  if (!move_folder_aside(fresh)) return false;
  ::unlink(fresh.c_str());
  UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // The head names the server whose record it is: whoever reads it for a
  // run of its own (a keeper) takes no other run's, such as the one the
  // next start over this folder writes in its place.
  const auto self = process_tree::identity_of(::getpid());
  std::string text = fmt::format("boot {}\nserver {} {}\n", process_tree::boot_id(), ::getpid(),
                                 self ? self->start_time : 0);
  std::size_t lines = 2;
  for (const auto& [pid, owned] : owned_) {
    if (!owned.recorded || owned.start_time == 0) continue;
    text += fmt::format("+ {} {}\n", pid, owned.start_time);
    ++lines;
    if (owned.program > 0) {
      text += fmt::format("g {} {} {} {}\n", pid, owned.start_time, owned.program, owned.program_start);
      ++lines;
    }
  }
  if (!write_all(fd.get(), text) || !move_folder_aside(record_.path) ||
      ::rename(fresh.c_str(), record_.path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  record_.fd = std::move(fd);
  record_.lines = lines;
  return true;
}

std::expected<pid_t, int> Spawner::start(SpawnPlan& plan, bool record, Owned& noted) {
  plan.server = ::getpid();
  plan.error = 0;
  plan.reaper_error = 0;
  plan.program_pid = 0;
  plan.program_stack_top = program_stack_.data() + program_stack_.size();
  // Below a reaper: the pipe that lets the program's process go, and the one
  // whose end tells that it has executed the program (or ended).
  OwnedFd go_r, go_w, started_r, started_w;
  const auto make_pipe = [](OwnedFd& r, OwnedFd& w) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    r = OwnedFd(fds[0]);
    w = OwnedFd(fds[1]);
    // (Above the standard streams, which the program's process puts in place.)
    for (OwnedFd* end : {&r, &w}) {
      const int moved = above_standard_streams(end->get());
      if (moved < 0) return errno;
      if (moved != end->get()) *end = OwnedFd(moved);
    }
    return 0;
  };
  if (plan.reaper) {
    if (const int e = make_pipe(go_r, go_w); e != 0) return std::unexpected(e);
    if (const int e = make_pipe(started_r, started_w); e != 0) return std::unexpected(e);
    plan.go_fd = go_r.get();
    plan.go_write_fd = go_w.get();
    plan.started_fd = started_w.get();
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid =
      ::clone(child_main, stack_.data() + stack_.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  if (pid < 0 || !plan.reaper) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::unexpected(clone_error);
    if (plan.error != 0) {
      // The child ended before the program ran.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(plan.error);
    }
    return pid;
  }
  // The reaper runs its own program (or has ended): nothing of the job has
  // run yet, and the program's process waits on the pipe (with every signal
  // blocked, in a system call that touches nothing it shares with this
  // thread). A recorded job is written to the record now, before anything
  // of it runs: the lines the job could append to the record itself (it
  // runs as the server's user) all come after these.
  if (record && plan.reaper_error == 0) {
    if (const auto reaper = process_tree::read_stat(pid)) {
      noted.start_time = reaper->start_time;
      if (const auto program =
              plan.program_pid > 0 ? process_tree::read_stat(plan.program_pid) : std::nullopt) {
        noted.program = plan.program_pid;
        noted.program_start = program->start_time;
      }
      note_child(pid, noted);
    }
  }
  // A pidfd of the program's process while it waits (as the reaper's
  // child, running, its number is its own; it is checked to be still that
  // child after the open): once the reaper is gone, its number is anyone's.
  OwnedFd program_fd;
  if (plan.reaper_error == 0 && plan.program_pid > 0 && !plan.detach) {
    program_fd = OwnedFd(pidfd::open(plan.program_pid));
    const auto program = program_fd.get() >= 0 ? process_tree::read_stat(plan.program_pid) : std::nullopt;
    if (!program || program->parent != pid) program_fd.reset();
  }
  // The program's process is let go, and its execution awaited:
  // it runs on this process's memory (and this thread's thread-local data)
  // until then, so this thread makes raw system calls only meanwhile, with
  // every signal still blocked. Nothing the job does once its program runs
  // reaches this wait.
  (void)::syscall(SYS_close, go_w.release());
  (void)::syscall(SYS_close, started_w.release());
  (void)::syscall(SYS_close, go_r.release());
  char byte = 0;
  long r = 0;
  do {
    r = ::syscall(SYS_read, started_r.get(), &byte, 1);
  } while (r > 0 || (r < 0 && errno == EINTR));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  plan.go_fd = plan.go_write_fd = plan.started_fd = -1;
  if (plan.reaper_error != 0) {
    // The reaper ended before its program ran (the program's process too).
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(plan.reaper_error);
  }
  if (plan.error != 0) {
    // The program's process ended before the program ran: its reaper,
    // which has run nothing of the job, ends too.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // (Its zombie, when it came to this process with the reaper's end.)
    while (plan.program_pid > 0 && ::waitpid(plan.program_pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    return std::unexpected(plan.error);
  }
  plan.program_pidfd = program_fd.release();
  return pid;
}

}  // namespace child_parts

using namespace child_parts;

bool record_children_in(const std::filesystem::path& path) { return Spawner::instance().record_in(path); }

bool jobs_contained() { return Spawner::instance().may_contain(); }

void tell_job_containment() { Spawner::instance().tell_containment(); }

ChildStartHold hold_child_starts(std::chrono::milliseconds limit) {
  Spawner::instance().hold(limit);
  return ChildStartHold(true);
}

void ChildStartHold::let_go() {
  if (held_) Spawner::instance().let_go();
  held_ = false;
}

void ChildStartHold::when_waited_for(std::function<void()> first_wait) const {
  if (held_) Spawner::instance().when_waited_for(std::move(first_wait));
}

std::size_t child_starts_waiting() { return Spawner::instance().waiting_for_hold(); }

void allow_job_containment(bool allowed) { Spawner::instance().set_contain(allowed); }

}  // namespace mirbex::common
