// The channel manager's handshakes, one channel after another, on a real
// device registry (a database file): the phone's first handshake frame in,
// the registry's verdict, the answer out.
// - Accepted (an active device) and refused (a key with no stored device):
//   handshakes per second, the device lookup included.
// - A flood past the handshake limit: what refusing one more handshake
//   costs, and how many X25519 operations it takes (none).
// The phone's frames are made by the tests' independent Noise initiator
// outside the timed part; the clock only moves when the benchmark says, so
// the limit refills between accepted handshakes and never in the flood.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "noise/primitives.hpp"
#include "reference_noise.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"

namespace {

using namespace mirbex::tunnel;
using mirbex::tunnel::reference::Buf;
using Bytes = std::vector<std::uint8_t>;

class NoSessions final : public SessionHandler {
 public:
  std::unique_ptr<Conversation> open(const SessionPeer&, const Device&, Outbox) override { return nullptr; }
  void device_revoked(const DeviceId&) override {}
};

class Bench {
 public:
  Bench() : registry_(std::make_shared<DeviceRegistry>(db_.repo(), key())) {
    auto [tx, rx] = mirbex::common::async::Channel<Command>::make(1 << 16);
    commands_tx_.emplace(std::move(tx));
    commands_ = std::move(rx);
    manager_ = ChannelManager::create(registry_, std::make_shared<NoSessions>(), nullptr, tasks_, clock_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Bench() {
    run(tasks_.shutdown(std::chrono::seconds(60)));
    manager_.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

  // An active device of a fresh key; its private key.
  StaticKey add_active() {
    auto phone = *StaticKey::generate();
    const auto pub = phone.public_key();
    (void)run(registry_->add_pending(pub, "Phone", "Phone", "ios", "1.0"));
    (void)db_.database().execute("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?",
                                 device_id_of(pub).text());
    return phone;
  }

  // A session channel's first handshake frame from `phone`.
  Buf hs1(const StaticKey& phone) {
    Buf prologue = reference::bytes_of(labels::kChannelPrologue);
    prologue.push_back(1);
    const auto ephemeral = *StaticKey::generate();
    reference::IkInitiator initiator(false, prologue, Buf(phone.bytes().begin(), phone.bytes().end()),
                                     Buf(ephemeral.bytes().begin(), ephemeral.bytes().end()),
                                     Buf(identity_->public_key.begin(), identity_->public_key.end()));
    return reference::cat(Buf{1, 0, 1}, initiator.write1(Buf{0, 1, 0, 1}));
  }

  ChannelInputSender open(std::uint32_t channel, const DeviceId& device) {
    return manager_->opened(RelayHandle(*commands_tx_), channel, device, false, identity_);
  }

  // Waits for the channel's answer: a data frame (true) or a close (false).
  bool answer() {
    for (;;) {
      auto command = commands_.try_recv();
      if (!command) {
        std::this_thread::yield();
        continue;
      }
      if (auto* data = std::get_if<command::SendData>(&*command)) {
        data->reply.send(std::expected<void, RequestError>{});
        return true;
      }
      if (std::holds_alternative<command::CloseChannel>(*command)) return false;
    }
  }

  mirbex::tunnel::testing::StepClock& clock() { return *clock_; }
  HandshakeLimiter& limiter() { return *manager_->handshake_limiter(); }

 private:
  static mirbex::common::DataKey key() {
    mirbex::common::DataKey k{};
    k.fill(3);
    return k;
  }

  mirbex::tunnel::testing::TunnelDb db_;
  std::shared_ptr<DeviceRegistry> registry_;
  SharedIdentity identity_ =
      std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(*StaticKey::generate()));
  std::shared_ptr<mirbex::tunnel::testing::StepClock> clock_ =
      std::make_shared<mirbex::tunnel::testing::StepClock>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  mirbex::common::async::TaskGroup tasks_{io_.get_executor(), "handshake-bench"};
  std::optional<mirbex::common::async::Channel<Command>::Sender> commands_tx_;
  mirbex::common::async::Channel<Command>::Receiver commands_;
  std::shared_ptr<ChannelManager> manager_;
  std::thread thread_;
};

// range(0): 1 for an active device (accepted), 0 for an unknown key (refused).
void BM_HandshakeWithVerdict(benchmark::State& state) {
  Bench bench;
  const bool known = state.range(0) == 1;
  auto phone = known ? bench.add_active() : *StaticKey::generate();
  const DeviceId device = device_id_of(phone.public_key());
  std::uint32_t channel = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clock().advance(std::chrono::seconds(1));  // the limit refills
    const Buf frame = bench.hs1(phone);
    state.ResumeTiming();
    auto tx = bench.open(++channel, device);
    (void)tx.try_send(channel_input::Data{Bytes(frame.begin(), frame.end())});
    if (bench.answer()) ++answered;
    // The phone goes; the channel ends on its own.
    (void)tx.try_send(channel_input::Closed{ClosedReason::PeerClosed});
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_HandshakeWithVerdict)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Handshakes past the limit: each one is read up to its header and closed.
void BM_RefusingAFlood(benchmark::State& state) {
  Bench bench;
  auto phone = bench.add_active();
  const DeviceId device = device_id_of(phone.public_key());
  const Buf frame = bench.hs1(phone);
  while (bench.limiter().admit()) {
  }
  const auto before = noise::primitive::x25519_operations();
  std::uint32_t channel = 0;
  std::size_t refused = 0;
  for (auto _ : state) {
    auto tx = bench.open(++channel, device);
    (void)tx.try_send(channel_input::Data{Bytes(frame.begin(), frame.end())});
    if (!bench.answer()) ++refused;
  }
  state.counters["refusals_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x25519_per_refusal"] = static_cast<double>(noise::primitive::x25519_operations() - before) /
                                         static_cast<double>(std::max<std::size_t>(refused, 1));
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_RefusingAFlood)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
