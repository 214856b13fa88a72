// The supervisor's hourly sweep of the devices: a periodic task on the
// supervisor's clock beside its loop, ended by the supervisor's stop.

#include <functional>

#include "mirbex/common/async/periodic.hpp"
#include "mirbex/tunnel/relay/roster.hpp"
#include "supervisor_shared.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;

namespace {

// One pass of the sweep; a device it changed wakes the loop.
asio::awaitable<void> sweep_once(std::shared_ptr<Supervisor::Shared> s) {
  bool changed = false;
  changed = co_await sweep_pass(s->deps.registry, s->deps.sink, s->now_ms());
  if (changed) {
    s->retry_requested.store(true);
    s->notify_wake();
    s->call_on_change();
  }
}

}  // namespace

asio::awaitable<void> sweep_hourly(std::shared_ptr<Supervisor::Shared> s) {
  std::function<asio::awaitable<void>()> pass = [s] { return sweep_once(s); };
  // The supervisor's own stop signal, kept alive by the shared state.
  std::shared_ptr<common::async::Event> stop(s, &s->stop);
  co_await common::async::run_periodic_async(kSweepPeriod, std::move(pass), std::move(stop), s->clock);
}

}  // namespace mirbex::tunnel
