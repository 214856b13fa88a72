#pragma once
// Runs one coroutine and cancels it the way a stopped turn does: a terminal
// cancellation emitted into its cancellation slot once a condition holds.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace mirbex::common::testing {

template <class T>
struct CancelledRun {
  bool ended = false;        // the coroutine ended within the limit
  bool signalled = false;    // the condition held and the cancellation was emitted
  bool drained = false;      // nothing of it was left running on the io_context at the end
  std::exception_ptr error;  // what ended it, when it threw
  std::optional<T> value;    // its result, when it returned one

  // Ended by Asio's operation_aborted, as a cancelled operation ends.
  bool ended_cancelled() const {
    if (!ended || !error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Runs `work` on a fresh io_context; as soon as `ready` holds (looked at
// every millisecond) emits a terminal cancellation into its slot. Runs until
// nothing is left to do on the io_context (`drained`: whatever the work
// started ended with it) or `limit` has passed.
template <class T>
CancelledRun<T> run_cancelled_when(boost::asio::awaitable<T> work, std::function<bool()> ready,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  CancelledRun<T> run;
  auto record = [&run](std::exception_ptr error, T value) {
    run.ended = true;
    run.error = error;
    if (!error) run.value = std::move(value);
  };
  boost::asio::co_spawn(io, std::move(work), boost::asio::bind_cancellation_slot(cancel.slot(), record));
  boost::asio::steady_timer poll(io);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::function<void()> check = [&] {
    if (run.ended || std::chrono::steady_clock::now() >= deadline) return;
    if (ready()) {
      run.signalled = true;
      cancel.emit(boost::asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(1));
    poll.async_wait([&](auto) { check(); });
  };
  check();
  io.run_for(limit);
  run.drained = io.stopped();
  return run;
}

}  // namespace mirbex::common::testing
