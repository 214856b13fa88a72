// Device sessions echoing whole messages of 1 MiB: 1, 8 and 32 sessions on
// one thread, each phone sending its message and the session's conversation
// answering it through the outbox, with the session's pace off and on.
// Reported: bytes per second (both ways, over all sessions) and the 99th
// percentile of one echo (from the phone's first record to its answer's
// last), in milliseconds. The phones seal and open with the tunnel tests'
// independent Noise implementation, on the same thread; the relay is a
// stand-in that reports every frame written at once. With the pace on, each
// session's answers leave at 256 KiB a second after a first burst of 1 MiB,
// so an echo after the first takes about 4 seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "channel_pair.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "session_rig.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::tunnel;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

Bytes bench_message(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return out;
}

class EchoConversation final : public Conversation {
 public:
  explicit EchoConversation(Outbox outbox) : outbox_(std::move(outbox)) {}
  std::optional<std::string> on_message(std::vector<std::uint8_t> message) override {
    (void)outbox_.try_send(std::move(message));
    return std::nullopt;
  }
  void on_end() override {}
  void on_revoked() override {}

 private:
  Outbox outbox_;
};

class EchoHandler final : public SessionHandler {
 public:
  std::unique_ptr<Conversation> open(const SessionPeer&, const Device&, Outbox outbox) override {
    return std::make_unique<EchoConversation>(std::move(outbox));
  }
  void device_revoked(const DeviceId&) override {}
};

struct Phone {
  reference::RefTransport keys;
  ChannelInputSender inputs;
  EndNoticeSender ends;
  proto::record::Reassembler reader;
  SteadyClock::time_point started;
  SteadyClock::time_point finished;
};

class EchoBench {
 public:
  EchoBench(std::size_t sessions, bool paced) {
    auto [cmd_tx, cmd_rx] = mirbex::common::async::Channel<Command>::make(kCommandQueue);
    commands_ = std::move(cmd_rx);
    RelayHandle relay(std::move(cmd_tx));
    auto clock = mirbex::common::async::steady_clock_source();
    auto manager = std::make_shared<mirbex::tunnel::testing::RecordingManager>();
    auto handler = std::make_shared<EchoHandler>();
    for (std::size_t i = 0; i < sessions; ++i) {
      auto pair = mirbex::tunnel::testing::make_channel_pair();
      auto [in_tx, in_rx] = mirbex::common::async::Channel<ChannelInput>::make(kChannelInputQueue);
      auto [end_tx, end_rx] = mirbex::common::async::Channel<EndNotice>::make(kEndNoticeQueue);
      const std::array<std::uint8_t, 32> key{static_cast<std::uint8_t>(i + 1)};
      Device stored;
      stored.id = device_id_of(key);
      stored.state = DeviceState::Active;
      phones_.push_back(
          std::make_unique<Phone>(Phone{pair.phone, std::move(in_tx), std::move(end_tx), {}, {}, {}}));
      boost::asio::co_spawn(
          io_,
          run_session(SessionStart{relay, static_cast<std::uint32_t>(i), stored.id, stored, i, 1,
                                   std::move(pair.desktop), manager, handler, nullptr, clock, paced},
                      std::move(in_rx), std::move(end_rx)),
          [this](std::exception_ptr) { ++ended_; });
    }
    boost::asio::co_spawn(io_, relay_loop(), [](std::exception_ptr) {});
  }

  ~EchoBench() {
    for (auto& phone : phones_) phone->inputs = {};
    while (ended_ < phones_.size()) io_.run_one();
    guard_.reset();
    io_.run();
  }

  // One message from every phone, until every answer is back.
  void round(const Bytes& message, std::vector<double>& latencies_ms) {
    answered_ = 0;
    for (auto& phone : phones_) {
      phone->started = SteadyClock::now();
      auto records = proto::record::split_message(message);
      for (auto& record : *records) {
        Bytes frame{0x03};
        auto sealed = phone->keys.seal(record);
        frame.insert(frame.end(), sealed.begin(), sealed.end());
        (void)phone->inputs.try_send(channel_input::Data{std::move(frame)});
      }
    }
    while (answered_ < phones_.size()) io_.run_one();
    for (const auto& phone : phones_) {
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(phone->finished - phone->started).count());
    }
  }

 private:
  boost::asio::awaitable<void> relay_loop() {
    for (;;) {
      auto cmd = co_await commands_.recv();
      if (!cmd) co_return;
      auto* data = std::get_if<command::SendData>(&*cmd);
      if (!data) continue;
      auto& phone = *phones_.at(data->channel);
      auto opened = phone.keys.open(reference::Buf(data->payload.begin() + 1, data->payload.end()));
      data->reply.send({});
      if (!opened) continue;
      auto got = phone.reader.push(*opened);
      if (std::holds_alternative<proto::record::pushed::Message>(got)) {
        phone.finished = SteadyClock::now();
        ++answered_;
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  mirbex::common::async::Channel<Command>::Receiver commands_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::size_t answered_ = 0;
  std::size_t ended_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

void BM_SessionEcho1MiB(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  const Bytes message = bench_message(1'048'576);
  std::vector<double> latencies;
  {
    EchoBench bench(sessions, paced);
    for (auto _ : state) bench.round(message, latencies);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sessions) * 2 * 1'048'576);
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
}

BENCHMARK(BM_SessionEcho1MiB)
    ->ArgNames({"sessions", "paced"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Paced: a first round within the burst, then rounds of about 4 s.
BENCHMARK(BM_SessionEcho1MiB)
    ->ArgNames({"sessions", "paced"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
