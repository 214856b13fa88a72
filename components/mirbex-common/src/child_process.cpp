#include "mirbex/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "child_process_parts.hpp"
#include "child_reaper.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/process_tree.hpp"

namespace mirbex::common {

namespace asio = boost::asio;
using namespace child_parts;

struct ChildProcess::State {
  pid_t pid = -1;       // the program's process
  bool reaped = false;  // (or its end handed off: see end_off_loop)
  ChildExit exit;
  // Set once the end handed off has run (the child and its job gone, or
  // given up on within the end's bounds).
  std::shared_ptr<async::Event> ended = std::make_shared<async::Event>();
  // How the child ended as its end found it, once `ended` is set: a child
  // that was exiting by itself when it was killed keeps its own exit.
  std::shared_ptr<ChildExit> ended_as = std::make_shared<ChildExit>();
  // Until handed to its end; null after.
  std::shared_ptr<ChildJob> job;
  // A pidfd of the program (its job's own, copied), kept past the end.
  OwnedFd program_fd;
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
    return [job = std::move(job), killed, known, ended = ended, ended_as = ended_as] {
      const ChildExit how = job->finish(killed, known);
      *ended_as = how;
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
UniqueFd ChildProcess::pidfd() const {
  const int fd = state_->program_fd.get();
  return UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
}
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
    const auto ended_as = state_->ended_as;
    co_await ended->wait();
    co_return *ended_as;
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
  plan.past_hold = command.past_hold;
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
  OwnedFd program_fd(std::exchange(plan.program_pidfd, -1));

  auto job = std::make_shared<ChildJob>();
  job->top = *started;
  job->pid = command.reaper ? plan.program_pid : *started;
  job->below_reaper = command.reaper;
  if (group) job->group = std::move(*group);
  job->host = plan.host;
  job->top_fd = OwnedFd(pidfd::open(job->top));
  job->program_fd = std::move(program_fd);
  job->job = std::move(job_name);
  job->hand_off = command.hand_off;
  if (report_r.get() >= 0) job->report = OwnedFd(::fcntl(report_r.get(), F_DUPFD_CLOEXEC, 3));
  auto state = std::make_unique<State>();
  state->pid = job->pid;
  if (const int fd = command.reaper ? job->program_fd.get() : job->top_fd.get(); fd >= 0)
    state->program_fd = OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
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

}  // namespace mirbex::common
