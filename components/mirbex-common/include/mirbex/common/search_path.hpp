#pragma once
// The search path of the process: the PATH that children inherit and that
// command lookups search.
//
// At start-up the server widens its PATH with the folders of the user's login
// shell, which takes a shell start (hundreds of milliseconds, up to a few
// seconds with a heavy profile). The start-up does not wait for it: the
// process entry marks the search path as pending (defer_search_path, while
// the process has one thread), and whoever learns the widened text hands it
// over once (publish_search_path, from any thread). Everyone who needs it
// waits for it, bounded by the deadline given when it was deferred:
// ChildProcess::spawn and run_captured give it to every child that neither
// sets PATH nor clears its environment, and command lookups search it.
//
// The environment block itself is never written once threads exist (setenv
// while another thread reads the environment is undefined behaviour): the
// widened text lives here, and getenv("PATH") keeps the inherited one.
// Without a deferred search path, the search path is the inherited PATH.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common {

// Marks the search path as pending until publish_search_path or `deadline`.
// Call while the process has one thread, before anything reads it.
void defer_search_path(std::chrono::steady_clock::time_point deadline);

// Hands over the widened search path and wakes every waiter; only the first
// call counts. `publish` with no text ends the wait with the inherited PATH.
void publish_search_path(std::optional<std::string> path);

// The search path, waiting while it is pending (at most until the deadline,
// after which the inherited PATH counts). Blocks the calling thread.
std::string search_path();

// The same without blocking a thread: the coroutine waits.
boost::asio::awaitable<std::string> async_search_path();

// Whether the search path is still pending (neither published nor past its
// deadline).
bool search_path_pending();

// Calls `fn` with the search path once it is known: at once (on the calling
// thread) when it is, otherwise on the thread that publishes it, or at the
// first search_path() after the deadline.
void when_search_path_ready(std::function<void(const std::string&)> fn);

// The inherited PATH ("" when unset).
std::string inherited_path();

// The first executable regular file (links followed) named `name` in the
// folders of `path_text`, in order. A name holding "/" is tested as a path
// (relative to the current folder) instead. Nothing for an empty name.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_text);

namespace testing_seam {
// Forgets a deferred or published search path (tests only).
void reset_search_path();
}  // namespace testing_seam

}  // namespace mirbex::common
