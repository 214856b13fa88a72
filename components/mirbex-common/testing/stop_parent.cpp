// A job that stops its parent (SIGSTOP: the reaper above a job) as the very
// first thing it does, then starts a child of its own, writes that child's
// pid to the file its argument names (whole, by a rename) and waits to be
// ended. Only the C library, and linked statically where the tool chain
// allows: it runs as soon after its exec as a program can.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  // Through a pidfd of the parent, checked to be still the parent once
  // opened: a parent that ended first leaves this to whoever adopts it.
  const pid_t parent = ::getppid();
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (parent_fd >= 0 && ::getppid() == parent)
    (void)::syscall(SYS_pidfd_send_signal, parent_fd, SIGSTOP, nullptr, 0);
  if (parent_fd >= 0) ::close(parent_fd);
  if (argc != 2) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  if (child < 0) return 1;
  char fresh[4096];
  if (::snprintf(fresh, sizeof fresh, "%s.tmp", argv[1]) >= static_cast<int>(sizeof fresh)) return 2;
  const int fd = ::open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::dprintf(fd, "%d\n", static_cast<int>(child)) <= 0 || ::close(fd) != 0 ||
      ::rename(fresh, argv[1]) != 0)
    return 1;
  for (;;) ::pause();
}
