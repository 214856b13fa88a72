#include "mirbex/common/pidfd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirbex/common/process_tree.hpp"

namespace mirbex::common::pidfd {

namespace {

// pidfd_send_signal's flag for the group the process leads (Linux 6.9).
constexpr unsigned kSignalProcessGroup = 1U << 2;

// What PIDFD_GET_INFO fills in (Linux 6.13; the exit since 6.15), in its
// first size, which every kernel that has it takes.
struct Info {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint32_t ppid;
  std::uint32_t ruid;
  std::uint32_t rgid;
  std::uint32_t euid;
  std::uint32_t egid;
  std::uint32_t suid;
  std::uint32_t sgid;
  std::uint32_t fsuid;
  std::uint32_t fsgid;
  std::int32_t exit_code;
};
static_assert(sizeof(Info) == 64);
constexpr std::uint64_t kInfoExit = 1U << 3;
constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, Info);

// The pid the process of `fd` has here (/proc/self/fdinfo), 0 when it has
// been reaped or cannot be told.
pid_t pid_of(int fd) {
  const std::string text = process_tree::read_proc_file("/proc/self/fdinfo/" + std::to_string(fd));
  const auto at = text.find("\nPid:");
  if (at == std::string::npos) return 0;
  std::string_view rest(text);
  rest.remove_prefix(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

int open(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool send_signal(int fd, int signal) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
#else
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

bool send_group_signal(int fd, int signal) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, kSignalProcessGroup) == 0) return true;
  if (errno != EINVAL) return false;
#endif
  // An older kernel: the group's number is known to be the process's own
  // group while the process runs and leads it (a zombie's number stays
  // taken too, but it cannot be told from one reaped meanwhile).
  const pid_t pid = pid_of(fd);
  if (pid <= 0 || ended(fd) || ::getpgid(pid) != pid || ended(fd)) {
    errno = ESRCH;
    return false;
  }
  return ::kill(-pid, signal) == 0;
}

bool ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool wait_ended(int fd, int limit_ms) {
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::optional<int> exit_status(int fd) {
  if (fd < 0) return std::nullopt;
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid != 0) {
    if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
    if (info.si_code == CLD_KILLED) return info.si_status;
    if (info.si_code == CLD_DUMPED) return info.si_status | WCOREFLAG;
  }
  if (r == 0) return std::nullopt;  // our child, running
  Info got{};
  got.mask = kInfoExit;
  if (::ioctl(fd, kGetInfo, &got) == 0 && (got.mask & kInfoExit) != 0) return got.exit_code;
  return std::nullopt;
}

}  // namespace mirbex::common::pidfd
