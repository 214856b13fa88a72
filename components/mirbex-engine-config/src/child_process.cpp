#include "mirbex/engine_config/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace mirbex::engine_config {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kSecrets[] = {"MIRBEX_RELAY_HOST", "MIRBEX_TUNNEL_ADMIN_TOKEN",
                                         "MIRBEX_LOCAL_API_TOKEN", "JWT_SECRET"};

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The started child: until it is reaped, leaving scope kills its whole group
// and reaps it, so that neither a running child nor a zombie outlives the run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Collects the exit status if the child has ended; false while it runs.
  bool try_reap(int& status) {
    if (reaped_) return true;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped_ = true;
    return reaped_;
  }

  void kill_and_reap() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// NAME=value entries of the child's environment.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (has_name(command.env_remove, name) || command.env.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& out) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer.data(), n);
    if (ec) co_return;  // end of file (or a read error: the output stops there)
  }
}

// Reads both pipes to their end, then waits for the child to exit. A child
// closes its pipes as it exits, so it is normally reaped at the first look;
// one that closed them early and runs on is looked at again, less and less
// often (at most every 20 ms).
asio::awaitable<void> finish(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                             ChildOutput& output, Child& child, int& status) {
  co_await (read_all(out, output.stdout_bytes) && read_all(err, output.stderr_bytes));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::microseconds(250);
  while (!child.try_reap(status)) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

asio::awaitable<void> wait_limit(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

std::span<const std::string_view> server_secret_variables() { return kSecrets; }

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    co_return std::unexpected(ChildError{ChildError::Kind::Spawn, errno_text(errno)});
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    co_return std::unexpected(ChildError{ChildError::Kind::Spawn, errno_text(errno)});
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (command.cwd.has_value()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_entries = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return std::unexpected(ChildError{ChildError::Kind::Spawn, errno_text(rc)});
  Child child(pid);
  out_w.reset();
  err_w.reset();

  asio::posix::stream_descriptor out_stream(executor, out_r.release());
  asio::posix::stream_descriptor err_stream(executor, err_r.release());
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

  ChildOutput output;
  int status = 0;
  const auto which = co_await (finish(out_stream, err_stream, output, child, status) || wait_limit(timer));
  if (which.index() == 1 || !child.reaped()) {
    child.kill_and_reap();
    if (which.index() == 1) co_return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
    co_return std::unexpected(ChildError{ChildError::Kind::Wait, "the child could not be awaited"});
  }
  if (WIFEXITED(status)) output.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  co_return output;
}

}  // namespace mirbex::engine_config
