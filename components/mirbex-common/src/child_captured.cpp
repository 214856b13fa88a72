// Captured runs: a child's output read to its end (or its cap), with a time
// limit and the caller's cancel, on a strand of its own.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <utility>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/search_path.hpp"

namespace mirbex::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Thrown by a pipe's reader when the stream gives more than the cap; the
// reader of the other pipe is then cancelled.
struct OutputCapPassed {};

asio::awaitable<void> read_pipe_to_end(asio::posix::stream_descriptor* pipe, std::string& out,
                                       std::size_t cap, bool& cap_passed) {
  if (pipe == nullptr) co_return;
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > cap - out.size()) {
      out.append(buffer.data(), cap - out.size());
      cap_passed = true;
      throw OutputCapPassed{};
    }
    out.append(buffer.data(), n);
    if (ec) co_return;  // end of file (or a read error: the output stops there)
  }
}

// Reads both pipes until each ends, or until one gives more than the cap
// (its flag is then set).
asio::awaitable<void> read_pipes(ChildProcess& child, ChildOutput& output, std::size_t cap,
                                 bool& stdout_passed, bool& stderr_passed) {
  try {
    co_await (read_pipe_to_end(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed) &&
              read_pipe_to_end(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed));
  } catch (...) {
    // (One reader's OutputCapPassed, or both wrapped together.)
    if (!stdout_passed && !stderr_passed) throw;
  }
}

asio::awaitable<void> until_exited(ChildProcess& child) { (void)co_await child.wait_exited(); }

// Takes, without waiting, what a pipe holds now and no more: once the
// program has exited, everything it wrote is there, and whatever it left
// running may go on writing. At most the pipe's capacity, and the cap.
void drain_pipe(asio::posix::stream_descriptor* pipe, std::string& out, std::size_t cap, bool& cap_passed) {
  if (pipe == nullptr || !pipe->is_open()) return;
  int pending = 0;
  if (::ioctl(pipe->native_handle(), FIONREAD, &pending) != 0 || pending <= 0) return;
  auto left = static_cast<std::size_t>(pending);
  std::array<char, 16384> buffer;
  while (left > 0) {
    const ssize_t n = ::read(pipe->native_handle(), buffer.data(), std::min(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto got = static_cast<std::size_t>(n);
    if (got > cap - out.size()) {
      out.append(buffer.data(), cap - out.size());
      cap_passed = true;
      return;
    }
    out.append(buffer.data(), got);
    left -= got;
  }
}

// Whether a pipe's write end is still open somewhere (no hang-up seen).
bool held_open(asio::posix::stream_descriptor* pipe) {
  if (pipe == nullptr || !pipe->is_open()) return false;
  pollfd look{pipe->native_handle(), POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&look, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && (look.revents & POLLHUP) == 0;
}

// Reads both pipes until the program exits, then takes what they still
// hold and waits for the job's end (what the program left running ends
// with it): a child left in the background with the pipes open (`server &
// echo started`) holds nothing up. Pipes that end before the program exits
// are waited for the same way. None when a stream gave more than the cap:
// the child's group is killed at once.
asio::awaitable<std::optional<ChildExit>> finish_captured(ChildProcess& child, ChildOutput& output,
                                                          std::size_t cap) {
  bool stdout_passed = false;
  bool stderr_passed = false;
  const auto ended =
      co_await (read_pipes(child, output, cap, stdout_passed, stderr_passed) || until_exited(child));
  if (ended.index() == 1) {
    drain_pipe(child.stdout_pipe(), output.stdout_bytes, cap, stdout_passed);
    drain_pipe(child.stderr_pipe(), output.stderr_bytes, cap, stderr_passed);
    // The program's own ends closed as it exited: a pipe still open for
    // writing is held by something it left running.
    output.ended_leftovers = held_open(child.stdout_pipe()) || held_open(child.stderr_pipe());
  }
  if (stdout_passed || stderr_passed) {
    child.kill_group();
    co_return std::nullopt;
  }
  co_return co_await child.wait();
}

// True when the limit passed, false when the wait was cancelled.
asio::awaitable<bool> wait_until_limit(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Waits for the end of a job that was killed: the run returns once nothing
// of it runs any more, so that a caller that goes on (removing the folder
// the program wrote into, say) never races what it started. The end's own
// waits are bounded, and a cancel does not cut this wait short. Awaited
// once the caller's cancellation state is reset (awaiting a coroutine of
// ours in a cancelled one throws).
asio::awaitable<void> until_ended(ChildProcess& child) {
  for (;;) {
    try {
      co_await child.ended();
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace {

using CapturedResult = std::expected<ChildOutput, ChildError>;

// A run on its strand, as its caller sees it: `done`, `cancel` and the
// result are the strand's; `ended` wakes the caller, on any thread.
struct CapturedRun {
  async::Notify ended;
  bool done = false;
  std::optional<CapturedResult> result;
  std::exception_ptr failure;
  asio::cancellation_signal cancel;
};

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured_on_strand(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  const bool cancelled_first = cancelled(co_await asio::this_coro::cancellation_state);
  if (cancelled_first) co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  command.stdout_mode = ChildStdio::Pipe;
  command.stderr_mode = ChildStdio::Pipe;
  // A search path still being learnt is awaited here, not in spawn(), so
  // that no thread blocks on it.
  if (!command.env_cleared && search_path_pending()) {
    co_await async_search_path();
    const bool cancelled_in_search = cancelled(co_await asio::this_coro::cancellation_state);
    if (cancelled_in_search) co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  auto spawned = ChildProcess::spawn(executor, command);
  if (!spawned.has_value())
    co_return std::unexpected(
        ChildError{ChildError::Kind::Spawn, spawned.error().message(), spawned.error()});
  ChildProcess child = std::move(*spawned);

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

  // A cancelled caller ends both waits: the timer's with an abort (which is
  // not the limit passing), the reads' and the exit wait's with an
  // operation_aborted exception.
  ChildOutput output;
  std::optional<ChildExit> exit;
  bool cap_passed = false;
  bool limit_passed = false;
  try {
    auto which = co_await (finish_captured(child, output, command.output_cap) || wait_until_limit(timer));
    if (which.index() == 0) {
      exit = std::get<0>(which);
      cap_passed = !exit.has_value();
    } else {
      limit_passed = std::get<1>(which);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  const bool cancelled_at_end = cancelled(co_await asio::this_coro::cancellation_state);
  if (cancelled_at_end || (!exit.has_value() && !cap_passed && !limit_passed)) {
    child.kill_group();
    co_await asio::this_coro::reset_cancellation_state();
    co_await until_ended(child);
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  }
  if (cap_passed) {
    // (The group is gone already.)
    co_await asio::this_coro::reset_cancellation_state();
    co_await until_ended(child);
    co_return std::unexpected(ChildError{ChildError::Kind::OutputTooLarge,
                                         "output passed " + std::to_string(command.output_cap) + " bytes",
                                         {},
                                         std::move(output)});
  }
  if (!exit.has_value()) {
    child.kill_group();
    co_await asio::this_coro::reset_cancellation_state();
    co_await until_ended(child);
    co_return std::unexpected(ChildError{ChildError::Kind::TimedOut, {}});
  }
  output.exit_status = exit->exit_status;
  output.signal = exit->signal;
  output.reaper_lost = exit->reaper_lost;
  co_return output;
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, ChildError>> run_captured(
    ChildCommand command, std::optional<std::chrono::milliseconds> limit) {
  // (The state is read, never awaited through a coroutine of ours: awaiting
  // one in a cancelled coroutine throws.)
  const bool cancelled_first = cancelled(co_await asio::this_coro::cancellation_state);
  if (cancelled_first) co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, {}});
  // The reads, the exit, the limit and the caller's cancel race each other,
  // each cancelling the others when it ends first. They run on a strand of
  // their own: a caller on an executor that several threads run (the
  // start-up sequence, a test's runtime) would otherwise have two of them
  // end at once on two threads, and one cancel the other's freed state. The
  // caller's cancel reaches the run on its strand too, and only while it
  // runs; the caller waits for its end either way (a cancelled run ends at
  // once: its group is killed).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<CapturedRun>();
  asio::co_spawn(strand, run_captured_on_strand(std::move(command), limit),
                 asio::bind_cancellation_slot(run->cancel.slot(),
                                              [run](std::exception_ptr failure, CapturedResult result) {
                                                run->done = true;
                                                if (failure) {
                                                  run->failure = std::move(failure);
                                                } else {
                                                  run->result = std::move(result);
                                                }
                                                run->ended.notify_one();
                                              }));
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    try {
      co_await run->ended.notified();
      break;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    asio::post(strand, [run] {
      if (!run->done) run->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (run->failure) std::rethrow_exception(run->failure);
  co_return std::move(*run->result);
}

}  // namespace mirbex::common
