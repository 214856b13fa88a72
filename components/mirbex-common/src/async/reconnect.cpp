/*
 * Runs a session again and again, with a backoff wait between runs, until it reports Done, the
 * stop signal is set or the attempts are used up. one_session turns exceptions into a Failed end,
 * and the loop derives the next wait from how the session ended and how long it ran.
 */
#include "mirbex/common/async/reconnect.hpp"

#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>
#include <exception>

#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

const ComponentLogger reconnect_logger{"mirbex_common::reconnect"};

asio::awaitable<void> one_session(const std::function<asio::awaitable<SessionEnd>()>& session,
                                  SessionEnd& end, const std::string& name) {
  try {
    end = co_await session();
  } catch (const boost::system::system_error& e) {
    // Cancellation must pass through, or the loop would count it as a failed session and start
    // another.
    if (e.code() == asio::error::operation_aborted) throw;
    reconnect_logger()->warn("session failed loop={} error={}", name, e.what());
    end = SessionEnd::Failed;
  } catch (const std::exception& e) {
    reconnect_logger()->warn("session failed loop={} error={}", name, e.what());
    end = SessionEnd::Failed;
  }
}

}  // namespace

asio::awaitable<void> run_reconnecting(std::function<asio::awaitable<SessionEnd>()> session,
                                       ReconnectOptions options) {
  const auto clock = options.clock ? options.clock : steady_clock_source();
  Backoff backoff(options.policy, std::move(options.random));
  for (unsigned attempts = 0;;) {
    if (options.stop && options.stop->is_set()) co_return;
    const auto started = clock->now();
    SessionEnd end = SessionEnd::Failed;
    bool ended = false;
    if (options.stop_ends == StopEnds::Waits) {
      co_await one_session(session, end, options.name);
      // Here the session runs to its own end even after a stop, and its result is then ignored.
      ended = !(options.stop && options.stop->is_set());
    } else {
      ended = co_await unless_stopped(one_session(session, end, options.name), options.stop);
    }
    if (!ended || end == SessionEnd::Done) co_return;
    ++attempts;
    // Every session not ending in Done counts, healthy ones too, and the count is never reset.
    // With a limit of 3, the loop returns right after the third session, without a wait.
    if (options.max_attempts != 0 && attempts >= options.max_attempts) co_return;
    const bool healthy = end == SessionEnd::Healthy || clock->now() - started >= options.healthy_after;
    // A session that failed after running for healthy_after still counts as healthy. Lost also
    // restarts the delays, but its failure stays counted, so on_retry gets 1 for it and 0 after a
    // healthy session.
    if (healthy || end == SessionEnd::Lost) backoff.reset();
    const auto delay = backoff.next();
    // The wait after a healthy session is the first one, and no failure.
    if (healthy) backoff.reset();
    if (options.on_retry) options.on_retry(delay, healthy ? 0 : backoff.failures());
    bool waited = false;
    waited = co_await sleep_or_stop(clock, delay, options.stop);
    if (!waited) co_return;
  }
}

}  // namespace mirbex::common::async
