#include "mirbex/common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "child_process_parts.hpp"
#include "child_reaper.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/search_path.hpp"

namespace mirbex::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace child_parts;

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
  if (pidfd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd, POLLIN, 0};
    const int r = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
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

int reap_now(pid_t which, int& status) {
  pid_t r = 0;
  do {
    r = ::waitpid(which, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// What ending a child's job needs: plain data, no object of an event loop,
// so that the end runs on the blocking pool whatever becomes of the handle
// and of its loop meanwhile. The handle uses it on its own thread until it
// hands it to the end, which then owns it.
struct ChildJob {
  pid_t pid = -1;  // the program's process
  // The process this one reaps: the job's reaper, the program's parent
  // (whatever the job starts stays below it, and it reaps what is orphaned
  // there), or, started without one, the program's process itself.
  pid_t top = -1;
  OwnedFd top_fd;  // a pidfd of `top` (unreaped, so its number is its own)
  bool below_reaper = false;
  // The job's control group (contained: the kernel keeps the whole job
  // there, ended at once), or empty.
  std::filesystem::path group;
  bool host = false;                  // a hand-off's reaper that stays as the host
  std::string job;                    // the child's job mark
  bool hand_off = false;              // what it leaves running is not ours to end
  std::optional<ChildExit> reported;  // the program's exit, as its reaper told
  // The reaper's report (its exit, or the end of the pipe when the reaper
  // is gone): the end's own descriptor of the pipe the handle waits on.
  OwnedFd report;

  // Reads the reaper's report when it is there, without waiting.
  void read_report() {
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
      reported = ChildExit{};  // the reaper ended without telling
    }
  }

  // Looks at the program without reaping or waiting: -1 when it is not our
  // child any more (ECHILD), 0 while it runs, 1 once it has exited (`how`
  // then says how).
  int exit_state(ChildExit& how) {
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
  void end_job() {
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
  bool end_reaper(std::chrono::milliseconds grace) {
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
  ChildExit finish(bool killed, ChildExit known) {
    ChildExit how;
    const int state = exit_state(how);
    if (state == 1) known = how;
    if (below_reaper) {
      if (hand_off) {
        if (state == 0) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        if (host) {
          Spawner::instance().keep_as_host(top);
          return known;
        }
        // (Its reaper ends with the program.)
        (void)end_reaper(kKilledLimit);
      } else if (!group.empty()) {
        // The program first, so that its reaper, told to end, reaps it and
        // ends within its grace; then everything left in the job's group at
        // once, the reaper too when the job stopped it. All of it last in
        // line for a CPU first, so that its dying holds up no thread of the
        // server's.
        yield_job_group(group);
        if (state == 0) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        ::kill(top, SIGTERM);
        (void)ended_within(top_fd.get(), kReaperGrace);
        if (!end_job_group(group, kKilledLimit))
          end_logger()->warn("job control group not emptied group={}", group.string());
        (void)end_reaper(std::chrono::milliseconds(0));
      } else {
        // (Last in line for a CPU, as a contained job: what its group and
        // its reaper run.)
        yield_process_group(pid);
        yield_thread(top);
        end_job();
        // (The reaper is unreaped, so its pid is still its own.)
        ::kill(top, SIGTERM);
        (void)end_reaper(kReaperGrace);
      }
      read_report();
      if (reported && (reported->exit_status || reported->signal)) return *reported;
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
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (!ended_within(top_fd.get(), kKilledLimit)) {
      ::kill(pid, SIGKILL);
      (void)ended_within(top_fd.get(), kKilledLimit);
    }
    int status = 0;
    if (reap_now(pid, status) == pid) known = decode_wait_status(status);
    Spawner::instance().forget(pid);
    return known;
  }
};

struct ChildProcess::State {
  pid_t pid = -1;       // the program's process
  bool reaped = false;  // (or its end handed off: see end_off_loop)
  ChildExit exit;
  // Set once the end handed off has run (the child and its job gone, or
  // given up on within the end's bounds).
  std::shared_ptr<async::Event> ended = std::make_shared<async::Event>();
  // Until handed to its end; null after.
  std::shared_ptr<ChildJob> job;
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  // Readable once the program has exited: the reaper's report (its exit, or
  // the end of the pipe when the reaper is gone), or a pidfd of the program.
  std::optional<asio::posix::stream_descriptor> exit_fd;

  // How the child ended once it has exited, leaving it unreaped; nothing
  // while it runs. Not our child any more (ECHILD): an exit with nothing
  // known of it.
  std::optional<ChildExit> peek_exit() {
    if (reaped) return exit;
    ChildExit how;
    const int state = job->exit_state(how);
    if (state < 0) return ChildExit{};
    if (state == 0) return std::nullopt;
    return how;
  }

  // Hands the job to its end, which runs on the blocking pool: from now on
  // the child counts as reaped here, with what is known of its exit, and
  // no thread of the caller's waits on it. The end itself, to await or to
  // post.
  std::function<ChildExit()> hand_to_end(bool killed) {
    ChildExit known;
    const int state = job->exit_state(known);
    if (state != 1) known = killed ? ChildExit{std::nullopt, SIGKILL} : ChildExit{};
    reaped = true;
    exit = known;
    return [job = std::move(job), killed, known, ended = ended] {
      const ChildExit how = job->finish(killed, known);
      ended->set();
      return how;
    };
  }

  // Reaps the child when it has exited, its end running off this thread.
  bool try_reap() {
    if (reaped) return true;
    if (!peek_exit()) return false;
    post_end(hand_to_end(false));
    return true;
  }

  void kill_and_reap() {
    if (reaped) return;
    post_end(hand_to_end(true));
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (state_) state_->kill_and_reap();
    state_ = std::move(o.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (state_) state_->kill_and_reap();
}

pid_t ChildProcess::pid() const { return state_->pid; }
asio::posix::stream_descriptor* ChildProcess::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
asio::posix::stream_descriptor* ChildProcess::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
asio::posix::stream_descriptor* ChildProcess::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }
bool ChildProcess::reaped() const { return state_->reaped; }
void ChildProcess::kill_group() { state_->kill_and_reap(); }
bool ChildProcess::has_exited() const { return state_->peek_exit().has_value(); }
std::optional<ChildExit> ChildProcess::try_wait() {
  if (!state_->try_reap()) return std::nullopt;
  return state_->exit;
}

asio::awaitable<ChildExit> ChildProcess::wait() { return wait_until_exit(true); }

asio::awaitable<ChildExit> ChildProcess::wait_exited() { return wait_until_exit(false); }

asio::awaitable<ChildExit> ChildProcess::wait_until_exit(bool reap) {
  State& s = *state_;
  if (!s.peek_exit()) {
    if (s.exit_fd) {
      // The descriptor turns readable when the child exits.
      while (!s.peek_exit()) {
        auto [ec] = co_await s.exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
        }
      }
    } else {
      // No process descriptor: look again, less and less often (at most every 20 ms).
      asio::steady_timer timer(co_await asio::this_coro::executor);
      auto pause = std::chrono::microseconds(250);
      while (!s.peek_exit()) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
      }
    }
  }
  if (!reap || s.reaped) co_return *s.peek_exit();
  co_return co_await end_off_loop(false);
}

asio::awaitable<ChildExit> ChildProcess::end() {
  if (state_->reaped) {
    const auto ended = state_->ended;
    co_await ended->wait();
    co_return state_->exit;
  }
  co_return co_await end_off_loop(true);
}

asio::awaitable<void> ChildProcess::ended() const {
  const auto ended = state_->ended;
  co_await ended->wait();
}

asio::awaitable<ChildExit> ChildProcess::end_off_loop(bool killed) {
  State& s = *state_;
  auto ending = s.hand_to_end(killed);
  ChildExit how;
  how = co_await async::run_blocking(ending);
  s.exit = how;
  co_return how;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                                 const ChildCommand& command) {
  std::string job_name = next_job_name();
  std::vector<std::string> env_entries = child_environment(command, job_name);
  const auto program = child_program(command, env_entries);
  if (!program) return std::unexpected(child_errno(ENOENT));
  // Pipe ends: [0] read, [1] write. The child's ends are dup2'ed onto 0-2; all
  // are close-on-exec so no other child inherits them.
  OwnedFd in_r, in_w, out_r, out_w, err_r, err_w;
  auto make_pipe = [](OwnedFd& r, OwnedFd& w) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    r = OwnedFd(fds[0]);
    w = OwnedFd(fds[1]);
    return 0;
  };
  if (command.stdin_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(in_r, in_w)) return std::unexpected(child_errno(e));
  }
  if (command.stdout_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(out_r, out_w)) return std::unexpected(child_errno(e));
  }
  if (command.stderr_mode == ChildStdio::Pipe) {
    if (int e = make_pipe(err_r, err_w)) return std::unexpected(child_errno(e));
  }

  // The server's own standard input is never handed on.
  const auto stream = [](ChildStdio mode, const OwnedFd& child_end) {
    switch (mode) {
      case ChildStdio::Pipe:
        return child_end.get();
      case ChildStdio::Inherit:
        return kInheritStream;
      case ChildStdio::Null:
        break;
    }
    return kNullStream;
  };
  for (OwnedFd* end : {&in_r, &out_w, &err_w}) {
    if (end->get() < 0 || end->get() > 2) continue;
    const int moved = above_standard_streams(end->get());
    if (moved < 0) return std::unexpected(child_errno(errno));
    *end = OwnedFd(moved);
  }
  // Below a reaper, the program's exit comes back on a pipe of its own.
  OwnedFd report_r, report_w;
  if (command.reaper && reaper_linked()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(child_errno(errno));
    report_r = OwnedFd(fds[0]);
    report_w = OwnedFd(fds[1]);
    const int moved = above_standard_streams(report_w.get());
    if (moved < 0) return std::unexpected(child_errno(errno));
    if (moved != report_w.get()) report_w = OwnedFd(moved);
  }
  SpawnPlan plan;
  plan.streams = {stream(command.stdin_mode == ChildStdio::Pipe ? ChildStdio::Pipe : ChildStdio::Null, in_r),
                  stream(command.stdout_mode, out_w), stream(command.stderr_mode, err_w)};
  plan.reaper = command.reaper;
  plan.host = command.hand_off && process_tree::is_subreaper();
  plan.status_fd = report_w.get();
  ExecVectors exec(command, *program, std::move(env_entries), plan);

  plan.subreaper = !command.hand_off;
  // A job of ours is contained where the kernel allows; a start refused in
  // its group is tried again without (and no job is contained from then on
  // when that one starts).
  std::string group_procs;
  std::optional<std::filesystem::path> group;
  if (command.reaper && !command.hand_off) group = Spawner::instance().job_group_for(plan, group_procs);
  auto started = Spawner::instance().spawn(plan, !command.hand_off);
  if (!started && group) {
    const int refused = started.error();
    plan.group_procs = nullptr;
    started = Spawner::instance().spawn(plan, !command.hand_off);
    if (started)
      Spawner::instance().refuse_group(*group, refused);
    else
      (void)::rmdir(group->c_str());
    group.reset();
  }
  if (!started) return std::unexpected(child_errno(started.error()));

  auto job = std::make_shared<ChildJob>();
  job->top = *started;
  job->pid = command.reaper ? plan.program_pid : *started;
  job->below_reaper = command.reaper;
  if (group) job->group = std::move(*group);
  job->host = plan.host;
  job->top_fd = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, job->top, 0)));
  job->job = std::move(job_name);
  job->hand_off = command.hand_off;
  if (report_r.get() >= 0) job->report = OwnedFd(::fcntl(report_r.get(), F_DUPFD_CLOEXEC, 3));
  auto state = std::make_unique<State>();
  state->pid = job->pid;
  state->job = std::move(job);
  ChildProcess child(std::move(state));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();
  if (in_w.get() >= 0) child.state_->in.emplace(executor, in_w.release());
  if (out_r.get() >= 0) child.state_->out.emplace(executor, out_r.release());
  if (err_r.get() >= 0) child.state_->err.emplace(executor, err_r.release());
  if (command.reaper) {
    child.state_->exit_fd.emplace(executor, report_r.release());
  } else if (const int pidfd = ::fcntl(child.state_->job->top_fd.get(), F_DUPFD_CLOEXEC, 3); pidfd >= 0) {
    child.state_->exit_fd.emplace(executor, pidfd);
  }
  return child;
}

namespace {

// Thrown by a pipe's reader when the stream gives more than the cap; the
// reader of the other pipe is then cancelled.
struct OutputCapPassed {};

asio::awaitable<void> read_pipe_to_end(asio::posix::stream_descriptor* pipe, std::string& out,
                                       std::size_t cap, bool& cap_passed) {
  if (pipe == nullptr) co_return;
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > cap - out.size()) {
      out.append(buffer.data(), cap - out.size());
      cap_passed = true;
      throw OutputCapPassed{};
    }
    out.append(buffer.data(), n);
    if (ec) co_return;  // end of file (or a read error: the output stops there)
  }
}

// Reads both pipes until each ends, or until one gives more than the cap
// (its flag is then set).
asio::awaitable<void> read_pipes(ChildProcess& child, ChildOutput& output, std::size_t cap,
                                 bool& stdout_passed, bool& stderr_passed) {
  try {
    co_await (read_pipe_to_end(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed) &&
              read_pipe_to_end(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed));
  } catch (...) {
    // (One reader's OutputCapPassed, or both wrapped together.)
    if (!stdout_passed && !stderr_passed) throw;
  }
}

asio::awaitable<void> until_exited(ChildProcess& child) { (void)co_await child.wait_exited(); }

// Takes, without waiting, what a pipe holds now and no more: once the
// program has exited, everything it wrote is there, and whatever it left
// running may go on writing. At most the pipe's capacity, and the cap.
void drain_pipe(asio::posix::stream_descriptor* pipe, std::string& out, std::size_t cap, bool& cap_passed) {
  if (pipe == nullptr || !pipe->is_open()) return;
  int pending = 0;
  if (::ioctl(pipe->native_handle(), FIONREAD, &pending) != 0 || pending <= 0) return;
  auto left = static_cast<std::size_t>(pending);
  std::array<char, 16384> buffer;
  while (left > 0) {
    const ssize_t n = ::read(pipe->native_handle(), buffer.data(), std::min(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto got = static_cast<std::size_t>(n);
    if (got > cap - out.size()) {
      out.append(buffer.data(), cap - out.size());
      cap_passed = true;
      return;
    }
    out.append(buffer.data(), got);
    left -= got;
  }
}

// Reads both pipes until the program exits, then takes what they still
// hold and waits for the job's end (what the program left running ends
// with it): a child left in the background with the pipes open (`server &
// echo started`) holds nothing up. Pipes that end before the program exits
// are waited for the same way. None when a stream gave more than the cap:
// the child's group is killed at once.
asio::awaitable<std::optional<ChildExit>> finish_captured(ChildProcess& child, ChildOutput& output,
                                                          std::size_t cap) {
  bool stdout_passed = false;
  bool stderr_passed = false;
  const auto ended =
      co_await (read_pipes(child, output, cap, stdout_passed, stderr_passed) || until_exited(child));
  if (ended.index() == 1) {
    drain_pipe(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed);
    drain_pipe(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed);
  }
  if (stdout_passed || stderr_passed) {
    child.kill_group();
    co_return std::nullopt;
  }
  co_return co_await child.wait();
}

// True when the limit passed, false when the wait was cancelled.
asio::awaitable<bool> wait_until_limit(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace {

using CapturedResult = std::expected<ChildOutput, ChildError>;

// A run on its strand, as its caller sees it: `done`, `cancel` and the
// result are the strand's; `ended` wakes the caller, on any thread.
struct CapturedRun {
  async::Notify ended;
  bool done = false;
  std::optional<CapturedResult> result;
  std::exception_ptr failure;
  asio::cancellation_signal cancel;
};

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured_on_strand(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  command.stdout_mode = ChildStdio::Pipe;
  command.stderr_mode = ChildStdio::Pipe;
  // A search path still being learnt is awaited here, not in spawn(), so
  // that no thread blocks on it.
  if (!command.env_cleared && search_path_pending()) {
    co_await async_search_path();
    if (cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  auto spawned = ChildProcess::spawn(executor, command);
  if (!spawned.has_value())
    co_return std::unexpected(
        ChildError{ChildError::Kind::Spawn, spawned.error().message(), spawned.error()});
  ChildProcess child = std::move(*spawned);

  // A deadline that cannot be represented means no limit.
  asio::steady_timer timer(executor);
  bool limited = false;
  if (limit.has_value()) {
    const auto now = asio::steady_timer::clock_type::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        asio::steady_timer::clock_type::time_point::max() - now);
    if (*limit <= room) {
      timer.expires_at(now + *limit);
      limited = true;
    }
  }
  if (!limited) timer.expires_at(asio::steady_timer::clock_type::time_point::max());

  // A cancelled caller ends both waits: the timer's with an abort (which is
  // not the limit passing), the reads' and the exit wait's with an
  // operation_aborted exception.
  ChildOutput output;
  std::optional<ChildExit> exit;
  bool cap_passed = false;
  bool limit_passed = false;
  try {
    auto which = co_await (finish_captured(child, output, command.output_cap) || wait_until_limit(timer));
    if (which.index() == 0) {
      exit = std::get<0>(which);
      cap_passed = !exit.has_value();
    } else {
      limit_passed = std::get<1>(which);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (cancelled(co_await asio::this_coro::cancellation_state) ||
      (!exit.has_value() && !cap_passed && !limit_passed)) {
    child.kill_group();
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  if (cap_passed) {
    // (The group is gone already.)
    co_return std::unexpected(ChildError{ChildError::Kind::OutputTooLarge,
                                         "output passed " + std::to_string(command.output_cap) + " bytes",
                                         {},
                                         std::move(output)});
  }
  if (!exit.has_value()) {
    child.kill_group();
    co_return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
  }
  output.exit_status = exit->exit_status;
  output.signal = exit->signal;
  co_return output;
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  // (The state is read, never awaited through a coroutine of ours: awaiting
  // one in a cancelled coroutine throws.)
  if (cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  // The reads, the exit, the limit and the caller's cancel race each other,
  // each cancelling the others when it ends first. They run on a strand of
  // their own: a caller on an executor that several threads run (the
  // start-up sequence, a test's runtime) would otherwise have two of them
  // end at once on two threads, and one cancel the other's freed state. The
  // caller's cancel reaches the run on its strand too, and only while it
  // runs; the caller waits for its end either way (a cancelled run ends at
  // once: its group is killed).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<CapturedRun>();
  asio::co_spawn(strand, run_captured_on_strand(std::move(command), limit),
                 asio::bind_cancellation_slot(
                     run->cancel.slot(), [run](std::exception_ptr failure, CapturedResult result) {
                       run->done = true;
                       if (failure) {
                         run->failure = std::move(failure);
                       } else {
                         run->result = std::move(result);
                       }
                       run->ended.notify_one();
                     }));
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    try {
      co_await run->ended.notified();
      break;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    asio::post(strand, [run] {
      if (!run->done) run->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (run->failure) std::rethrow_exception(run->failure);
  co_return std::move(*run->result);
}

}  // namespace mirbex::common
