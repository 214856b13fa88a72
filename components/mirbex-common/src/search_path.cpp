/*
 * Holds one process-wide search path that may be supplied later than the first request for it, and
 * looks up programs along such a path. After defer_search_path, readers wait until
 * publish_search_path gives a value or the deadline passes, and then the inherited PATH stands in.
 * Without a deferral or a published value, a read takes PATH from the environment afresh. Blocking
 * callers, coroutines and callbacks are served from the same state, and the first value settled
 * stays until the testing reset.
 */
#include "mirbex/common/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common {

namespace asio = boost::asio;

namespace {

struct SearchPathState {
  std::mutex mutex;
  std::condition_variable changed;
  bool deferred = false;
  std::chrono::steady_clock::time_point deadline{};
  std::optional<std::string> known;  // set once published or past the deadline
  async::WaitSet waiters;
  std::vector<std::function<void(const std::string&)>> callbacks;
};

SearchPathState& search_path_state() {
  static SearchPathState state;
  return state;
}

// Settles the search path (the state's mutex held by `lock`, released here)
// and tells everyone who waits.
void settle_search_path(SearchPathState& s, std::unique_lock<std::mutex>& lock, std::string value) {
  s.known = std::move(value);
  auto callbacks = std::move(s.callbacks);
  // A copy made under the lock lets the callbacks run without it, so they may call back into these
  // functions without a deadlock.
  const std::string settled = *s.known;
  lock.unlock();
  s.changed.notify_all();
  s.waiters.notify_all();
  for (auto& fn : callbacks) fn(settled);
}

// The known value, settling an overdue one with the inherited PATH; nothing
// while still pending. Takes the lock itself.
std::optional<std::string> known_search_path(SearchPathState& s) {
  std::unique_lock lock(s.mutex);
  if (s.known) return s.known;
  // Nothing is recorded here, so a later defer_search_path still takes effect.
  if (!s.deferred) return inherited_path();
  if (std::chrono::steady_clock::now() < s.deadline) return std::nullopt;
  settle_search_path(s, lock, inherited_path());
  // The lock was released while settling, so the call can take it again, and it now finds `known`
  // set.
  return known_search_path(s);
}

bool is_executable_file(const std::string& path) {
  // Directories can also pass the X_OK test, so only regular files count; stat follows symlinks to
  // their target.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void defer_search_path(std::chrono::steady_clock::time_point deadline) {
  auto& s = search_path_state();
  std::lock_guard lock(s.mutex);
  // The first deferral fixes the deadline, and one made after the value is known does nothing.
  if (s.known || s.deferred) return;
  s.deferred = true;
  s.deadline = deadline;
}

void publish_search_path(std::optional<std::string> path) {
  auto& s = search_path_state();
  std::unique_lock lock(s.mutex);
  // A value published after the overdue one was settled comes too late and is dropped.
  if (s.known) return;
  settle_search_path(s, lock, path ? std::move(*path) : inherited_path());
}

std::string search_path() {
  auto& s = search_path_state();
  {
    std::unique_lock lock(s.mutex);
    if (s.deferred && !s.known) s.changed.wait_until(lock, s.deadline, [&s] { return s.known.has_value(); });
  }
  return *known_search_path(s);
}

asio::awaitable<std::string> async_search_path() {
  using namespace asio::experimental::awaitable_operators;
  auto& s = search_path_state();
  // The epoch is read before the state, so a notification arriving between the check and the wait
  // still ends the wait.
  const auto seen = s.waiters.epoch();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lock(s.mutex);
    if (s.deferred && !s.known) deadline = s.deadline;
  }
  if (deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    co_await (s.waiters.wait(seen) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // Whether the notification or the timer came first, search_path finds either the value or a
  // passed deadline, which it settles.
  co_return search_path();
}

bool search_path_pending() { return !known_search_path(search_path_state()).has_value(); }

void when_search_path_ready(std::function<void(const std::string&)> fn) {
  auto& s = search_path_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.deferred && !s.known) {
      s.callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn(*known_search_path(s));
}

std::string inherited_path() {
  const char* raw = std::getenv("PATH");
  return raw == nullptr ? std::string() : std::string(raw);
}

std::optional<std::string> find_executable(std::string_view name, std::string_view path_text) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  std::string_view rest = path_text;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // With "/bin::/opt/" and the name "a", the empty middle entry is skipped and the files tried
    // are /bin/a and /opt/a.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace testing_seam {
void reset_search_path() {
  auto& s = search_path_state();
  std::lock_guard lock(s.mutex);
  s.deferred = false;
  s.known.reset();
  s.callbacks.clear();
}
}  // namespace testing_seam

}  // namespace mirbex::common
