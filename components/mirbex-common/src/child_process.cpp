#include "mirbex/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "mirbex/common/search_path.hpp"

extern char** environ;

namespace mirbex::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kServerSecretVariables[] = {"MIRBEX_RELAY_HOST", "MIRBEX_TUNNEL_ADMIN_TOKEN",
                                                       "MIRBEX_LOCAL_API_TOKEN", "JWT_SECRET"};

std::error_code child_errno(int err) { return std::error_code(err, std::system_category()); }

// A file descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool child_env_listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_server_secret(std::string_view name) {
  return std::find(std::begin(kServerSecretVariables), std::end(kServerSecretVariables), name) !=
         std::end(kServerSecretVariables);
}

// NAME=value entries of the child's environment. An inherited PATH is the
// process's search path, asked for (and waited for) only when needed.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> out;
  if (!command.env_cleared) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (is_server_secret(name) || child_env_listed(command.env_remove, name) ||
          command.env.contains(std::string(name)) || name == "PATH")
        continue;
      out.emplace_back(entry);
    }
    if (!child_env_listed(command.env_remove, "PATH") && !command.env.contains("PATH"))
      out.push_back("PATH=" + search_path());
  }
  for (const auto& [name, value] : command.env) {
    if (!is_server_secret(name)) out.push_back(name + "=" + value);
  }
  return out;
}

// The program to execute: a bare name is looked up in the child's own PATH
// (the C library's default folders when it has none), as execvp would.
std::optional<std::string> child_program(const ChildCommand& command,
                                         const std::vector<std::string>& env_entries) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string_view path = "/bin:/usr/bin";
  for (const auto& entry : env_entries) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  return find_executable(command.program, path);
}

ChildExit decode_wait_status(int status) {
  ChildExit out;
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  ChildExit exit;
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  std::optional<asio::posix::stream_descriptor> pidfd;  // readable once the child has exited

  bool try_reap() {
    if (reaped) return true;
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      exit = decode_wait_status(status);
    } else if (r < 0) {
      reaped = true;  // not our child any more (ECHILD): nothing left to reap
    }
    return reaped;
  }

  void kill_and_reap() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) exit = decode_wait_status(status);
    reaped = true;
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

asio::awaitable<ChildExit> ChildProcess::wait() {
  State& s = *state_;
  if (s.try_reap()) co_return s.exit;
  if (s.pidfd) {
    // The descriptor turns readable when the child exits.
    while (!s.try_reap()) {
      auto [ec] = co_await s.pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
      }
    }
    co_return s.exit;
  }
  // No process descriptor: look again, less and less often (at most every 20 ms).
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::microseconds(250);
  while (!s.try_reap()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  co_return s.exit;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                                 const ChildCommand& command) {
  std::vector<std::string> env_entries = child_environment(command);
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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto wire = [&actions](ChildStdio mode, int fd, const OwnedFd& child_end, int open_flags) {
    switch (mode) {
      case ChildStdio::Null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", open_flags, 0);
        break;
      case ChildStdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, child_end.get(), fd);
        break;
      case ChildStdio::Inherit:
        break;
    }
  };
  // The server's own standard input is never handed on.
  wire(command.stdin_mode == ChildStdio::Inherit ? ChildStdio::Null : command.stdin_mode, 0, in_r, O_RDONLY);
  wire(command.stdout_mode, 1, out_w, O_WRONLY);
  wire(command.stderr_mode, 2, err_w, O_WRONLY);
  if (command.cwd.has_value()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // Nothing of the server's but the three standard streams reaches the
  // child: a socket opened without close-on-exec (Asio's are), a listener
  // among them, would otherwise outlive the server in its children.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = command.program;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(child_errno(rc));

  auto state = std::make_unique<State>();
  state->pid = pid;
  ChildProcess child(std::move(state));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (in_w.get() >= 0) child.state_->in.emplace(executor, in_w.release());
  if (out_r.get() >= 0) child.state_->out.emplace(executor, out_r.release());
  if (err_r.get() >= 0) child.state_->err.emplace(executor, err_r.release());
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.state_->pidfd.emplace(executor, static_cast<int>(pidfd));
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

// Reads both pipes to their end, then waits for the child to exit. None when
// a stream gave more than the cap: the child's group is killed at once.
asio::awaitable<std::optional<ChildExit>> finish_captured(ChildProcess& child, ChildOutput& output,
                                                          std::size_t cap) {
  bool stdout_passed = false;
  bool stderr_passed = false;
  try {
    co_await (read_pipe_to_end(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed) &&
              read_pipe_to_end(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed));
  } catch (...) {
    // (One reader's OutputCapPassed, or both wrapped together.)
    if (!stdout_passed && !stderr_passed) throw;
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

std::span<const std::string_view> server_secret_variables() { return kServerSecretVariables; }

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  // (The state is read, never awaited through a coroutine of ours: awaiting
  // one in a cancelled coroutine throws.)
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

}  // namespace mirbex::common
