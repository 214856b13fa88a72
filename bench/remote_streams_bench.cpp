// The device streams' delta path: text deltas published at 1,000 and 5,000
// a second over 8 sessions, to 1 and 8 devices with 8 subscriptions each,
// coalesced and sent by the devices' send loops into outboxes that keep
// each frame with its arrival time (p50 and p99 from the publishing of a
// frame's first delta to the frame, process CPU per delta, frames a
// second); and a slow reader's resume that replays 2,000 buffered events.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "event_outbox.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/streams.hpp"

namespace {

namespace remote = mirbex::tunnel::remote;
namespace rpc = mirbex::tunnel::rpc;
using Clock = std::chrono::steady_clock;

class KeepingOutbox final : public mirbex::bench::EventOutbox {
 public:
  // Guards frames: on_event is called from the thread that sends while the benchmark's thread
  // counts what has arrived.
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> frames;

 private:
  void on_event(std::string frame) override {
    // The time is read before the lock is taken, so a wait for a reader that holds the mutex does
    // not count as latency.
    const auto now = Clock::now();
    std::lock_guard hold(mutex);
    frames.emplace_back(now, std::move(frame));
  }
};

// All the bytes of the id are n, so different numbers give different devices.
mirbex::tunnel::DeviceId device(std::uint8_t n) {
  mirbex::tunnel::Bytes32 b{};
  b.fill(n);
  return mirbex::tunnel::DeviceId(b);
}

// Counts the CPU time of all the threads of the process, so the publishing thread and the io
// thread are both in the figure.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sorts its own copy and rounds the index down: for 100 values, p = 0.99 gives 98.01 and so the
// value at index 98. No values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

constexpr int kSessions = 8;

void BM_DeltaPath(benchmark::State& state) {
  const auto devices = static_cast<int>(state.range(0));
  const auto rate = static_cast<int>(state.range(1));
  for (auto _ : state) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is no work yet.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
      auto tasks = std::make_shared<mirbex::common::async::TaskGroup>(io.get_executor(), "bench");
      auto streams = remote::DeviceStreams::make({io.get_executor(), tasks, nullptr});
      std::vector<std::shared_ptr<KeepingOutbox>> boxes;
      // The order matters for each device: greet, release with the attach_id that greet returned,
      // then open and arm each session. The resume benchmark below keeps the same order.
      for (int d = 0; d < devices; ++d) {
        auto box = std::make_shared<KeepingOutbox>();
        boxes.push_back(box);
        const auto key = rpc::SessionKey::fresh();
        auto greeting = streams->greet(device(static_cast<std::uint8_t>(d + 1)), key, std::nullopt,
                                       rpc::EventSink(box, std::make_shared<rpc::Standing>()), "benchEPOCH1");
        streams->release(device(static_cast<std::uint8_t>(d + 1)), greeting.attach_id);
        for (int s = 0; s < kSessions; ++s) {
          auto opened = streams->open(device(static_cast<std::uint8_t>(d + 1)), key, "s" + std::to_string(s));
          streams->arm_during(device(static_cast<std::uint8_t>(d + 1)), *opened, std::nullopt);
        }
      }
      // Publish one second of deltas, paced; each session's offsets rise.
      std::vector<std::map<std::uint64_t, Clock::time_point>> published(kSessions);
      std::vector<std::uint64_t> offsets(kSessions, 0);
      const std::string text = "token ";
      const auto begin = Clock::now();
      const double cpu_begin = cpu_seconds();
      for (int i = 0; i < rate; ++i) {
        // Each deadline is counted from begin, so a late wake-up does not push back the later
        // ones: at 1,000 a second, delta 250 is due at 250,000 µs. The product is 64-bit because
        // at 5,000 a second it passes the range of a 32-bit int.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000LL * i / rate));
        const int s = i % kSessions;
        const auto now = Clock::now();
        // Noted before publish, so the latency includes the call itself. The text has six bytes,
        // so the keys of a session run 0, 6, 12 and so on.
        published[s].emplace(offsets[s], now);
        streams->publish(remote::TextDelta{"s" + std::to_string(s), "m", text, offsets[s]});
        offsets[s] += text.size();
      }
      // Staged text leaves within 100 ms; the figures are read once all did.
      const std::size_t bytes_per_device = static_cast<std::size_t>(rate) * text.size();
      // Counts bytes of text and not frames, since coalescing joins a varying number of deltas
      // into one frame.
      auto all_left = [&] {
        for (auto& box : boxes) {
          std::lock_guard hold(box->mutex);
          std::size_t got = 0;
          for (const auto& f : box->frames)
            got += mirbex::Json::parse(f.second)["d"]["text"].get<std::string>().size();
          if (got < bytes_per_device) return false;
        }
        return true;
      };
      // A plain wait, with the CPU time read before all_left first runs, so that parsing the
      // frames is not charged to the delta path. elapsed takes in this wait too, so frames_per_s
      // divides by about 1.3 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double cpu = cpu_seconds() - cpu_begin;
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      // Allows up to 50 more waits of 100 ms, about 5 s.
      for (int i = 0; i < 50 && !all_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // There is no return here because runner must still be joined: destroying a joinable
      // std::thread ends the program.
      if (!all_left()) state.SkipWithError("not every delta left");
      std::vector<double> latencies;
      std::size_t frames = 0;
      for (auto& box : boxes) {
        for (const auto& [at, frame] : box->frames) {
          const auto event = mirbex::Json::parse(frame);
          const auto s = std::stoi(event["d"]["session_id"].get<std::string>().substr(1));
          // A coalesced frame carries the offset of its first delta: one that joins the deltas at
          // 12 and 18 says 12, and is timed from the publishing of 12.
          const auto offset = event["d"]["offset"].get<std::uint64_t>();
          latencies.push_back(
              std::chrono::duration<double, std::milli>(at - published[s].at(offset)).count());
          ++frames;
        }
      }
      state.counters["p50_ms"] = percentile(latencies, 0.50);
      state.counters["p99_ms"] = percentile(latencies, 0.99);
      // Divided by the deltas published, not by the copies sent, so with 8 devices the figure
      // holds the cost of all 8 deliveries.
      state.counters["cpu_us_per_delta"] = cpu * 1e6 / rate;
      state.counters["frames_per_s"] = static_cast<double>(frames) / elapsed;
      tasks->cancel_all();
      streams.reset();
    }
    // Without this, io.run() would not return and the join would wait for ever.
    guard.reset();
    runner.join();
  }
}
BENCHMARK(BM_DeltaPath)
    ->Args({1, 1000})
    ->Args({1, 5000})
    ->Args({8, 1000})
    ->Args({8, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A clock the replay moves over each budget wait at once.
class JumpClock final : public mirbex::common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  // Returns at once and leaves the time as it is; only advance moves it.
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration) override { co_return; }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

void BM_SlowReaderResume(benchmark::State& state) {
  const auto d = device(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto clock = std::make_shared<JumpClock>();
    // With no executor and no task group, no send loop runs beside the benchmark; the loop below
    // sends by calling send_one itself.
    auto streams = remote::DeviceStreams::make({{}, nullptr, clock});
    auto standing = std::make_shared<rpc::Standing>();
    auto away = std::make_shared<KeepingOutbox>();
    const auto first = rpc::SessionKey::fresh();
    auto g = streams->greet(d, first, std::nullopt, rpc::EventSink(away, standing), "benchEPOCH1");
    streams->release(d, g.attach_id);
    auto opened = streams->open(d, first, std::string("s1"));
    streams->arm_during(d, *opened, std::nullopt);
    // The session ends before anything is published, so the events are buffered for the device and
    // do not go to the first outbox.
    streams->session_ended(d, first, 1, {});
    for (int i = 0; i < 2000; ++i)
      streams->publish(
          remote::TurnEnded{"s1", "turn-" + std::to_string(i), remote::TurnOutcome::Ok, std::nullopt});
    auto back = std::make_shared<KeepingOutbox>();
    state.ResumeTiming();

    // The resume names the epoch of the first greeting and position 0, so the replay has to cover
    // all 2,000 events.
    auto again = streams->greet(d, rpc::SessionKey::fresh(), remote::Resume{"benchEPOCH1", 0},
                                rpc::EventSink(back, standing), "benchEPOCH2");
    streams->release(d, again.attach_id);
    // No value from send_one means nothing is left to send. A positive wait is skipped by moving
    // the clock on by that much; without this the time would stand still and the loop would not
    // end.
    for (;;) {
      auto wait = streams->send_one(d);
      if (!wait) break;
      if (wait->count() > 0) clock->advance(*wait);
    }
    benchmark::DoNotOptimize(back->frames.size());
    if (back->frames.size() != 2000) state.SkipWithError("not every event was replayed");
  }
}
BENCHMARK(BM_SlowReaderResume)->Unit(benchmark::kMillisecond);

}  // namespace
