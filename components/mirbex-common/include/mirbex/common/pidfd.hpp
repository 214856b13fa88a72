#pragma once
// A process held by a pidfd: the kernel's handle that names the one process
// it was opened on for as long as it is held, whatever becomes of the
// process's pid once it has ended and been reaped (another process may be
// given that number meanwhile; a pid pool of 32768 wraps within minutes on
// a busy machine). A signal sent through it reaches that process, or the
// group it leads, or nothing. Open one only while the pid is known to be
// that process's: an unreaped child of this process, a child's unreaped
// child, or a pid checked against its start time after the open.

#include <sys/types.h>

#include <optional>

namespace mirbex::common::pidfd {

// A pidfd of `pid` (close-on-exec), or -1 with errno (ESRCH: no such
// process; ENOSYS: a kernel without pidfds).
int open(pid_t pid);

// Sends `signal` to the process of `fd` alone; false (errno set) when it
// cannot, ESRCH once it has been reaped.
bool send_signal(int fd, int signal);

// Sends `signal` to the process group whose id is the pid of the process of
// `fd`: the group it leads, also once it has ended, for as long as a member
// is left. On a kernel without the group flag of pidfd_send_signal (before
// 6.9), only while the process runs and leads its group (the number names
// the group then); false otherwise, or when no member is left.
bool send_group_signal(int fd, int signal);

// Whether the process of `fd` has ended (a zombie or reaped), without
// waiting.
bool ended(int fd);

// Waits at most `limit_ms` for the process of `fd` to end; true once it has.
bool wait_ended(int fd, int limit_ms);

// How the process of `fd` ended, as a wait status (WIFEXITED, WTERMSIG...),
// once that is known here: it is a zombie of this process (left unreaped),
// or it has been reaped, by anyone, on a kernel that keeps a reaped
// process's exit for its pidfds (6.15 and later). None while it runs or
// when the kernel cannot tell.
std::optional<int> exit_status(int fd);

}  // namespace mirbex::common::pidfd
