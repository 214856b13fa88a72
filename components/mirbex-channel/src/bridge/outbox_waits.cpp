// The outbox's waits: a wait on the outbox's clock ended early once the
// plugin answers again, its probe is free, or a stop comes.
#include <utility>

#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::channel::bridge {

namespace {

// Puts the result into slept because unless_stopped() is given a wait without a value and reports
// just whether it ended first. The reference has to outlive the wait, so the caller keeps slept in
// its own frame.
boost::asio::awaitable<void> sleep_unless_back(std::shared_ptr<common::async::Clock> clock,
                                               std::chrono::steady_clock::duration wait,
                                               std::shared_ptr<common::async::Event> back, bool& slept) {
  slept = co_await common::async::sleep_or_stop(std::move(clock), wait, std::move(back));
}

}  // namespace

// True when the whole wait passed, false when back or answered cut it short; which of the two it
// was isn't told.
boost::asio::awaitable<bool> sleep_unless_answered(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   std::shared_ptr<common::async::Event> back,
                                                   std::shared_ptr<common::async::Event> answered) {
  bool slept = false;
  bool first = false;
  first = co_await common::async::unless_stopped(
      sleep_unless_back(std::move(clock), wait, std::move(back), slept), std::move(answered));
  co_return first&& slept;
}

namespace {

// wake and slept are references into the awaiting caller and must stay alive until this ends.
boost::asio::awaitable<void> sleep_unless_answered_into(std::shared_ptr<common::async::Clock> clock,
                                                        std::chrono::steady_clock::duration wait,
                                                        const WakeSignals& wake, bool& slept) {
  slept = co_await sleep_unless_answered(std::move(clock), wait, wake.back, wake.answered);
}
boost::asio::awaitable<void> sleep_unless_signalled(std::shared_ptr<common::async::Clock> clock,
                                                    std::chrono::steady_clock::duration wait,
                                                    const WakeSignals& wake, bool& slept) {
  bool first = false;
  first = co_await common::async::unless_stopped(
      sleep_unless_answered_into(std::move(clock), wait, wake, slept), wake.probe_free);
  // The inner wait may have stored its result already when probe_free wins; a wait cut short must
  // not count as passed.
  if (!first) slept = false;
}

}  // namespace

// The wait of `wait`, ended early by `back` or `answered` (woken), by
// `probe_free` (the plugin's probe left), or by `stop`.
boost::asio::awaitable<WaitEnd> sleep_unless_woken(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   const WakeSignals& wake,
                                                   const std::shared_ptr<common::async::Event>& stop) {
  bool slept = false;
  // Starts true, so that without a stop event the result can't be Stopped.
  bool first = true;
  if (stop) {
    first = co_await common::async::unless_stopped(
        sleep_unless_signalled(std::move(clock), wait, wake, slept), stop);
  } else {
    co_await sleep_unless_signalled(std::move(clock), wait, wake, slept);
  }
  // The order decides when several things happen together: a stop goes before a passed wait, and
  // that before a signal.
  if (!first) co_return WaitEnd::Stopped;
  if (slept) co_return WaitEnd::Passed;
  // A null event counts as not set.
  const auto set = [](const std::shared_ptr<common::async::Event>& event) {
    return event && event->is_set();
  };
  // Neither stopped nor passed, so a signal ended the wait. With back and answered both unset it
  // was probe_free; if one of them is set as well, Woken wins.
  if (!set(wake.back) && !set(wake.answered)) co_return WaitEnd::ProbeFree;
  co_return WaitEnd::Woken;
}

}  // namespace mirbex::channel::bridge
