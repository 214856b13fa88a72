// One race of two waits, as a loop that watches two sources makes at every
// pass: the loop kit's wait_either against Asio's `||` of the same two waits
// (whose loser is cancelled and unwinds), and the same race with a timer of
// the real clock as one side (an Alarm raced by wait_either, against the
// clock's sleep in an `||`). One thread; each race is won by the second side,
// which has moved on already, so the first side's wait is withdrawn.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace {

namespace asio = boost::asio;
using mirbex::common::async::Alarm;
using mirbex::common::async::steady_clock_source;
using mirbex::common::async::WaitSet;

void run_races(benchmark::State& state, asio::awaitable<void> (*races)(benchmark::State&, WaitSet*)) {
  asio::io_context io;
  WaitSet sets[2];
  asio::co_spawn(io, races(state, sets), asio::detached);
  io.run();
  state.counters["races_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

asio::awaitable<void> by_wait_either(benchmark::State& state, WaitSet* sets) {
  for (auto _ : state) {
    const auto first_seen = sets[0].epoch();
    const auto second_seen = sets[1].epoch();
    sets[1].notify_all();
    benchmark::DoNotOptimize(co_await wait_either(sets[0], first_seen, sets[1], second_seen));
  }
}

asio::awaitable<void> by_or(benchmark::State& state, WaitSet* sets) {
  using namespace asio::experimental::awaitable_operators;
  for (auto _ : state) {
    auto first = sets[0].wait(sets[0].epoch());
    auto second = sets[1].wait(sets[1].epoch());
    sets[1].notify_all();
    benchmark::DoNotOptimize(co_await (std::move(first) || std::move(second)));
  }
}

asio::awaitable<void> timer_by_alarm(benchmark::State& state, WaitSet* sets) {
  const auto clock = steady_clock_source();
  const auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) {
    Alarm alarm(clock);
    alarm.set(ex, clock->now() + std::chrono::hours(1));
    const auto seen = sets[1].epoch();
    sets[1].notify_all();
    benchmark::DoNotOptimize(co_await wait_either(alarm.waits(), alarm.seen(), sets[1], seen));
  }
}

asio::awaitable<void> timer_by_or(benchmark::State& state, WaitSet* sets) {
  using namespace asio::experimental::awaitable_operators;
  const auto clock = steady_clock_source();
  for (auto _ : state) {
    auto sleeping = clock->sleep(std::chrono::hours(1));
    auto moved = sets[1].wait(sets[1].epoch());
    sets[1].notify_all();
    benchmark::DoNotOptimize(co_await (std::move(sleeping) || std::move(moved)));
  }
}

void BM_RaceByWaitEither(benchmark::State& state) { run_races(state, by_wait_either); }
void BM_RaceByOr(benchmark::State& state) { run_races(state, by_or); }
void BM_TimerRaceByAlarm(benchmark::State& state) { run_races(state, timer_by_alarm); }
void BM_TimerRaceByOr(benchmark::State& state) { run_races(state, timer_by_or); }

}  // namespace

BENCHMARK(BM_RaceByWaitEither);
BENCHMARK(BM_RaceByOr);
BENCHMARK(BM_TimerRaceByAlarm);
BENCHMARK(BM_TimerRaceByOr);
