/*
 * Polls the parent process id until it differs from the given one, suspending the coroutine
 * between checks.
 */
#include "bootstrap/parent_exit.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace asio = boost::asio;

namespace mirbex::app {

asio::awaitable<void> wait_for_parent_exit(std::uint32_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const pid_t parent = ::getppid();
    // An orphaned process gets a new parent, so a changed id means the old one ended.
    if (parent <= 0 || static_cast<std::uint32_t>(parent) != pid) co_return;
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace mirbex::app
