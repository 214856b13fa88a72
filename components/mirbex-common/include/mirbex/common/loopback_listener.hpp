#pragma once
// Who listens on a loopback port, as Linux shows it in /proc: the listening
// sockets that take connections to 127.0.0.1:<port> (/proc/net/tcp and
// /proc/net/tcp6), and whether all of them are open in processes of one
// process group (their `socket:[inode]` among /proc/<pid>/fd/*).
//
// A program handed a port that was free a moment before may find that
// another program has bound it since, and may not say so (or even say it
// listens). A wait for such a program counts the port as the program's only
// when every such listener is its group's:
//
//   if (group_owns_loopback_listener(tool_pid, port)) { /* connect */ }

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace mirbex::common {

// The most bytes read of /proc/net/tcp or /proc/net/tcp6 (about 100000
// sockets); a listener past that is not seen.
inline constexpr std::size_t kSocketTableLimit = 16 * 1024 * 1024;
// The most entries of one process's /proc/<pid>/fd looked at.
inline constexpr std::size_t kDescriptorLimit = 64 * 1024;

// The inodes of the listening sockets in `table` (the text of /proc/net/tcp,
// or of /proc/net/tcp6 when `v6`) that take connections to 127.0.0.1:port:
// bound to 127.0.0.1 or to any address (0.0.0.0; ::, or ::ffff:127.0.0.1
// and ::ffff:0.0.0.0 in tcp6). Lines that do not parse are left out.
std::vector<std::uint64_t> loopback_listeners(std::string_view table, std::uint16_t port, bool v6);

// The same, read from both of this machine's tables: who takes connections
// to 127.0.0.1:port now, whoever it is.
std::vector<std::uint64_t> loopback_listeners(std::uint16_t port);

// Whether there is a listener for 127.0.0.1:port and every one of them is
// open in a running process of group `group`.
bool group_owns_loopback_listener(pid_t group, std::uint16_t port);

}  // namespace mirbex::common
