#include "mirbex/office/spawner.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/common/loopback_listener.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/runtime/quarnix_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace fs = std::filesystem;
namespace qx = runtime::quarnix_runtime;
using runtime::spawn::Builder;

ChildProcessHandle::ChildProcessHandle(common::ChildProcess child)
    : child_(std::move(child)), pid_(static_cast<int>(child_->pid())), program_(child_->pidfd()) {}

namespace {

// SIGKILL to the child and to the group it leads, also when it has exited
// (what it started may still run): through its pidfd, which names it
// whatever becomes of its numbers (its reaper, killed from outside, lets
// them go); by number where the kernel has no pidfds, while the child is
// unreaped.
void kill_child_and_group(const common::UniqueFd& program, int pid) {
  if (program) {
    (void)common::pidfd::send_group_signal(program.get(), SIGKILL);
    (void)common::pidfd::send_signal(program.get(), SIGKILL);
    return;
  }
  (void)runtime::spawn::force_kill_process_tree(static_cast<std::uint32_t>(pid),
                                                static_cast<std::uint32_t>(pid));
}

}  // namespace

ChildProcessHandle::~ChildProcessHandle() {
  // Released without a kill (a start that failed after spawning): the group
  // goes all the same.
  std::lock_guard lock(mutex_);
  if (child_) {
    kill_child_and_group(program_, pid_);
    child_->kill_group();
  }
}

void ChildProcessHandle::kill() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !child_) return;
  // The whole group, also when its leader has exited (what it started may
  // still run); its end (kill_group) follows.
  kill_child_and_group(program_, pid_);
  child_->kill_group();
  child_.reset();
}

bool ChildProcessHandle::is_alive() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !child_) return false;
  // Not reaped here: kill() signals the id and the group, which must still
  // be this child's when it does.
  return !child_->has_exited();
}

bool ChildProcessHandle::owns_listener(std::uint16_t port) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !child_) return false;
  // The leader is not reaped while child_ is held, so its id still names
  // this child's group.
  return common::group_owns_loopback_listener(static_cast<pid_t>(pid_), port);
}

asio::awaitable<bool> quarnix_supports_watch(fs::path executable) {
  std::expected<runtime::spawn::Output, runtime::spawn::Error> version;
  auto version_query = Builder::clean_cli(executable.string());
  version_query.arg("--version");
  version = co_await version_query.output_within(kProbeLimit);
  if (!version || !version->success()) co_return false;
  std::expected<runtime::spawn::Output, runtime::spawn::Error> watch;
  auto watch_query = Builder::clean_cli(executable.string());
  watch_query.args({"watch", "--help"});
  watch = co_await watch_query.output_within(kProbeLimit);
  if (!watch || !watch->success()) {
    spawner_logger()->warn("quarnix exists but does not expose watch command");
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>>
DefaultProcessSpawner::spawn_quarnix(std::string file_path, std::uint16_t port, DocType /*kind*/) {
  std::expected<std::unique_ptr<ProcessHandle>, OfficeError> result =
      std::unexpected(OfficeError::quarnix_not_found());
  const auto executable = qx::resolve_path();
  bool usable = false;
  if (executable) usable = co_await quarnix_supports_watch(*executable);
  if (usable) {
    Builder builder(executable->string());
    builder.args({"watch", file_path, "--port", std::to_string(port)})
        .stdout_mode(common::ChildStdio::Null)
        .stderr_mode(common::ChildStdio::Null);
    const auto executor = co_await asio::this_coro::executor;
    auto child = builder.spawn(executor);
    if (child) {
      result = std::make_unique<ChildProcessHandle>(std::move(*child));
    } else if (child.error() != std::errc::no_such_file_or_directory) {
      result = std::unexpected(OfficeError::start_failed(child.error().message()));
    }
  }
  co_return result;
}

asio::awaitable<std::expected<void, OfficeError>> DefaultProcessSpawner::install_quarnix() {
  spawner_logger()->info("quarnix missing from this install, fetching the pinned build version={}",
                         qx::kReleaseTag);
  std::expected<fs::path, qx::QuarnixRuntimeError> installed;
  installed = co_await qx::ensure_installed();
  std::expected<void, OfficeError> result;
  if (!installed) {
    result = std::unexpected(OfficeError::install_failed(installed.error().message()));
  } else {
    spawner_logger()->info("quarnix restored path={}", installed->string());
  }
  co_return result;
}

asio::awaitable<bool> DefaultProcessSpawner::is_quarnix_installed() {
  const auto executable = qx::resolve_path();
  bool usable = false;
  if (executable) usable = co_await quarnix_supports_watch(*executable);
  co_return usable;
}

asio::awaitable<std::expected<void, OfficeError>> DefaultProcessSpawner::check_update(DocType /*kind*/) {
  bool usable = false;
  usable = co_await is_quarnix_installed();
  std::expected<void, OfficeError> result;
  if (!usable) result = std::unexpected(OfficeError::quarnix_not_found());
  co_return result;
}

}  // namespace mirbex::office
