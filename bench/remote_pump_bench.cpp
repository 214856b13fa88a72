// The pump of conversation events to paired phones, over a real database and
// the tunnel's device streams: 20 conversations stream live text to 8
// devices that each follow 8 of them, as many as a device may (send loops
// into outboxes that drop what they get).
// - BM_PumpOnBus: one second of live text appended to the runtime state's
//   live text (which publishes each delta on its bus) at a given rate (0: 200,000 as fast as one thread
//   publishes them), the pump task receiving them; the rate it kept up with (events_per_s), the `lost` calls
//   the bus's lags caused, process CPU per event (every thread: publisher, pump and the devices' send loops).
// - BM_PumpHandle: the pump's own handling of one delta, called directly
//   (the most a bus can carry before it lags).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_outbox.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote_ports_bench_fixture.hpp"
#include "adapters/tunnel/pump.hpp"
#include "smoke.hpp"

namespace {

namespace tunnel_adapters = mirbex::app::tunnel_adapters;
namespace bench = tunnel_adapters::bench;
namespace remote = mirbex::tunnel::remote;
namespace rpc = mirbex::tunnel::rpc;
namespace ev = mirbex::conversation::event;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 20;
constexpr int kDevices = 8;
constexpr int kFollowed = 8;
const std::string kEnd = "c-end";

class DroppingOutbox final : public mirbex::bench::EventOutbox {
 public:
  std::atomic<std::uint64_t> frames{0};

 private:
  void on_event(std::string) override { frames.fetch_add(1, std::memory_order_relaxed); }
};

// The device streams, counted: what the pump published, its `lost` calls,
// and the end of the benchmark's closing turn.
class CountingFeed final : public remote::EventOut {
 public:
  explicit CountingFeed(std::shared_ptr<remote::DeviceStreams> streams) : feed_(std::move(streams)) {}
  void publish(remote::RemoteEvent event) override {
    published.fetch_add(1, std::memory_order_relaxed);
    feed_.publish(std::move(event));
  }
  void lost() override {
    losses.fetch_add(1, std::memory_order_relaxed);
    feed_.lost();
  }
  bool wants(const std::string& session_id) override { return feed_.wants(session_id); }
  bool push_wants(const std::string& session_id, std::uint8_t kind) override {
    return feed_.push_wants(session_id, kind);
  }
  std::optional<mirbex::tunnel::DeviceId> turn_over(const std::string& session_id,
                                                    const std::string& turn_id) override {
    if (session_id == kEnd) ends.fetch_add(1, std::memory_order_release);
    return feed_.turn_over(session_id, turn_id);
  }
  void session_deleted(const std::string& session_id) override { feed_.session_deleted(session_id); }

  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> losses{0};
  std::atomic<std::uint64_t> ends{0};

 private:
  remote::RemoteFeed feed_;
};

std::string conversation(int i) { return "c" + std::to_string(100 + i); }

// 20 stored conversations and 8 devices following each of them.
struct Streaming {
  bench::PortsBench f;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::thread runner;
  std::shared_ptr<mirbex::common::async::TaskGroup> stream_tasks =
      std::make_shared<mirbex::common::async::TaskGroup>(io.get_executor(), "bench-streams");
  std::shared_ptr<remote::DeviceStreams> streams;
  std::vector<std::shared_ptr<DroppingOutbox>> boxes;
  std::shared_ptr<CountingFeed> feed;

  Streaming() {
    std::vector<bench::Row> rows;
    for (int i = 0; i < kConversations; ++i) rows.push_back({.id = conversation(i), .updated_at = 1 + i});
    f.insert(rows);
    runner = std::thread([this] { io.run(); });
    streams = remote::DeviceStreams::make({io.get_executor(), stream_tasks, nullptr});
    for (int d = 0; d < kDevices; ++d) {
      const auto device = bench::device_of(static_cast<std::uint8_t>(d + 1));
      auto box = std::make_shared<DroppingOutbox>();
      boxes.push_back(box);
      const auto key = rpc::SessionKey::fresh();
      auto greeting = streams->greet(device, key, std::nullopt,
                                     rpc::EventSink(box, std::make_shared<rpc::Standing>()), "benchEPOCH1");
      streams->release(device, greeting.attach_id);
      // A device follows at most 8 sessions: each follows 8 of the 20, every
      // conversation has followers.
      for (int k = 0; k < kFollowed; ++k) {
        auto opened = streams->open(device, key, conversation((d * 3 + k) % kConversations));
        if (!opened) throw std::runtime_error("a session could not be followed");
        streams->arm_during(device, *opened, std::nullopt);
      }
    }
    feed = std::make_shared<CountingFeed>(streams);
  }
  ~Streaming() {
    auto left = stream_tasks->shutdown(std::chrono::seconds(5));
    boost::asio::co_spawn(io, std::move(left), boost::asio::use_future).get();
    guard.reset();
    io.stop();
    runner.join();
  }
  std::uint64_t frames() const {
    std::uint64_t n = 0;
    for (const auto& box : boxes) n += box->frames.load(std::memory_order_relaxed);
    return n;
  }
};

// Waits for the closing turn's end to pass the pump (the setup's bound, not
// a figure).
bool wait_end(const CountingFeed& feed, std::uint64_t seen) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (feed.ends.load(std::memory_order_acquire) <= seen) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void BM_PumpOnBus(benchmark::State& state) {
  bench::quiet_logs();
  Streaming s;
  auto adapters = s.f.ports().shared_from_this();
  auto pump_tasks = std::make_shared<mirbex::common::async::TaskGroup>(s.f.rt.executor(), "bench-pump");
  pump_tasks->spawn(
      tunnel_adapters::run_pump(tunnel_adapters::subscribe_conversation_events(adapters), s.feed),
      "tunnel-pump");
  const auto& events = s.f.state->events();
  const auto rate = state.range(0);
  const std::int64_t count = rate == 0 ? 200'000 : rate;
  const std::string text = "token ";
  std::uint64_t lost = 0;
  std::uint64_t published = 0;
  double cpu = 0;
  double elapsed = 0;
  std::int64_t events_sent = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string message = "m" + std::to_string(round);
    const auto ends_before = s.feed->ends.load();
    const auto lost_before = s.feed->losses.load();
    const auto published_before = s.feed->published.load();
    // Each conversation's live text as a turn's stream writes it: the
    // segment opened, every piece appended (which publishes its delta).
    auto& live = s.f.state->live_text();
    for (int c = 0; c < kConversations; ++c) live.open(conversation(c), message, 1, [] {});
    const double cpu_begin = bench::cpu_seconds();
    const auto begin = Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      if (rate != 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000LL * i / rate));
      live.append(conversation(static_cast<int>(i % kConversations)), message, text);
    }
    for (int c = 0; c < kConversations; ++c) live.close(conversation(c), message);
    events.publish(kEnd, ev::TurnEnded{"end-" + std::to_string(round++),
                                       mirbex::conversation::TurnOutcome::Ok, std::nullopt});
    if (!wait_end(*s.feed, ends_before)) {
      state.SkipWithError("the pump did not reach the end");
      break;
    }
    elapsed += std::chrono::duration<double>(Clock::now() - begin).count();
    cpu += bench::cpu_seconds() - cpu_begin;
    lost += s.feed->losses.load() - lost_before;
    published += s.feed->published.load() - published_before;
    events_sent += count;
  }
  auto left = pump_tasks->shutdown(std::chrono::seconds(5));
  (void)s.f.run(std::move(left));
  const double n = static_cast<double>(events_sent);
  state.counters["events_per_s"] = elapsed > 0 ? n / elapsed : 0;
  state.counters["lost_calls"] =
      benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgIterations);
  state.counters["forwarded_share"] = n > 0 ? static_cast<double>(published) / n : 0;
  state.counters["cpu_us_per_event"] = n > 0 ? cpu * 1e6 / n : 0;
  state.counters["frames"] = static_cast<double>(s.frames());
}
BENCHMARK(BM_PumpOnBus)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(0)
    ->Iterations(mirbex::bench::iterations(2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `count` deltas round the conversations, handled one after the other.
boost::asio::awaitable<void> handle_all(tunnel_adapters::Pump* pump, std::string message,
                                        std::int64_t count) {
  std::vector<std::uint64_t> offsets(kConversations, 0);
  const std::string text = "token ";
  for (std::int64_t i = 0; i < count; ++i) {
    const int c = static_cast<int>(i % kConversations);
    mirbex::conversation::Published item{conversation(c), ev::LiveTextDelta{message, text, offsets[c]}};
    co_await pump->handle(std::move(item));
    offsets[c] += text.size();
  }
}

void BM_PumpHandle(benchmark::State& state) {
  bench::quiet_logs();
  Streaming s;
  tunnel_adapters::Pump pump(s.f.ports().shared_from_this(), s.feed);
  constexpr std::int64_t kBatch = 10'000;
  int round = 0;
  const double cpu_begin = bench::cpu_seconds();
  for (auto _ : state) s.f.run(handle_all(&pump, "m" + std::to_string(round++), kBatch));
  const double cpu = bench::cpu_seconds() - cpu_begin;
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["forwarded_share"] = static_cast<double>(s.feed->published.load()) / n;
  state.counters["cpu_us_per_event"] = cpu * 1e6 / n;
}
BENCHMARK(BM_PumpHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
