#include "accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace mirbex::http::testing {

namespace {

void join_ended(std::mutex& mutex, std::vector<std::thread>& workers, std::vector<std::thread::id>& ended) {
  std::vector<std::thread> joining;
  {
    std::lock_guard hold(mutex);
    for (const auto id : ended) {
      const auto it = std::ranges::find_if(workers, [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers.end()) continue;
      joining.push_back(std::move(*it));
      workers.erase(it);
    }
    ended.clear();
  }
  for (auto& worker : joining) worker.join();
}

}  // namespace

void accept_under_lock(int listen_fd, const std::atomic<bool>& stopping, std::mutex& mutex,
                       std::vector<std::thread>& workers, std::vector<std::thread::id>& ended,
                       const std::function<std::thread(int fd)>& accepted) {
  for (;;) {
    pollfd waiting{listen_fd, POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return;
    if (stopping) return;
    join_ended(mutex, workers, ended);
    // (The listening socket does not block: the queue may be empty again by
    // now.)
    std::lock_guard hold(mutex);
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    workers.push_back(accepted(fd));
  }
}

}  // namespace mirbex::http::testing
