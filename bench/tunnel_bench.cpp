// Remote control's transport: the three Noise handshakes, sealing and
// opening one largest record, the strict read of a control message, link
// attempts against a relay of our own that refuses the upgrade (over TLS
// with the test CA), a roster of 1,000 devices declared over a live link,
// and one sweep pass over 10,000 device rows.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/proto/ctl.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "mirbex/tunnel/relay/link.hpp"
#include "mirbex/tunnel/relay/roster.hpp"
#include "reference_noise.hpp"
#include "relay_standin.hpp"
#include "tunnel_db.hpp"

namespace {

namespace asio = boost::asio;
namespace reference = mirbex::tunnel::reference;
using namespace mirbex::tunnel;
using mirbex::common::testing::run_to_end;

StaticKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  bytes[0] &= 248;
  return StaticKey(bytes);
}

reference::Buf buf_of(std::span<const std::uint8_t> s) { return reference::Buf(s.begin(), s.end()); }

reference::Buf fill_buf(std::uint8_t fill) { return reference::Buf(32, fill); }

reference::Buf channel_prologue(bool pair) {
  reference::Buf p = reference::bytes_of(labels::kChannelPrologue);
  p.push_back(pair ? 2 : 1);
  return p;
}

// The desktop's side of the relay authentication (IN, initiator) against the
// second implementation's responder; both sides are counted.
void BM_HandshakeIN(benchmark::State& state) {
  const StaticKey desktop = key_of(3);
  const reference::Buf prologue = reference::bytes_of(labels::kAuthPrologue);
  for (auto _ : state) {
    auto started = AuthInitiator::start(desktop);
    reference::InResponder relay(prologue, fill_buf(0x41));
    relay.read1(buf_of(started->second));
    auto [message2, transport] = relay.write2();
    auto linked = std::move(started->first).finish(message2);
    benchmark::DoNotOptimize(linked);
  }
  state.counters["handshakes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeIN);

// The desktop answering a phone's channel (IK for a session, IKpsk2 for a
// pairing): reading hs1 and writing hs2, the phone's message made once.
void BM_HandshakeIK(benchmark::State& state) {
  const bool pair = state.range(0) != 0;
  const StaticKey desktop = key_of(5);
  const reference::Buf desktop_pub = buf_of(desktop.public_key());
  const reference::Buf psk(32, 9);
  reference::IkInitiator phone(pair, channel_prologue(pair), fill_buf(0x61), fill_buf(0x62), desktop_pub,
                               pair ? psk : reference::Buf{});
  const reference::Buf hs1 = phone.write1(reference::Buf{0, 1, 0, 1});
  std::array<std::uint8_t, 32> secret_bytes{};
  secret_bytes.fill(9);
  const PairingSecret secret(secret_bytes);
  for (auto _ : state) {
    auto responder = E2eResponder::read_hs1(desktop, pair, hs1);
    auto written =
        std::move(*responder).write_hs2(pair ? &secret : nullptr, 1, 1, HandshakeDecision::Accept(1));
    benchmark::DoNotOptimize(written);
  }
  state.SetLabel(pair ? "IKpsk2" : "IK");
  state.counters["handshakes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeIK)->Arg(0)->Arg(1);

// The floor of that answer's X25519 work, straight on OpenSSL: its
// ephemeral key made from fresh bytes (one public key) and its four DHs
// (es, ss, ee, se) with key objects made beforehand. No handshake can do
// less; BM_HandshakeIK over this is what the rest of the handshake costs.
void BM_X25519FloorOfIK(benchmark::State& state) {
  const auto pkey_of = [](std::span<const std::uint8_t, 32> bytes, bool is_private) {
    return is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size())
                      : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size());
  };
  const StaticKey desktop = key_of(5);
  EVP_PKEY* desktop_key = pkey_of(desktop.bytes(), true);
  const auto phone_static_public = key_of(0x61).public_key();
  const auto phone_ephemeral_public = key_of(0x62).public_key();
  EVP_PKEY* phone_static = pkey_of(phone_static_public, false);
  EVP_PKEY* phone_ephemeral = pkey_of(phone_ephemeral_public, false);
  if (desktop_key == nullptr || phone_static == nullptr || phone_ephemeral == nullptr) {
    state.SkipWithError("the library made no key");
    return;
  }
  const auto derive = [](EVP_PKEY* mine, EVP_PKEY* theirs) {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, theirs) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out[0] : 0;
  };
  std::uint8_t sink = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 32> fresh{};
    RAND_bytes(fresh.data(), static_cast<int>(fresh.size()));
    EVP_PKEY* ephemeral = pkey_of(fresh, true);
    sink ^= derive(desktop_key, phone_ephemeral);  // es
    sink ^= derive(desktop_key, phone_static);     // ss
    sink ^= derive(ephemeral, phone_ephemeral);    // ee
    sink ^= derive(ephemeral, phone_static);       // se
    EVP_PKEY_free(ephemeral);
    benchmark::DoNotOptimize(sink);
  }
  EVP_PKEY_free(desktop_key);
  EVP_PKEY_free(phone_static);
  EVP_PKEY_free(phone_ephemeral);
  state.counters["handshakes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519FloorOfIK);

// A link Transport and the relay's, from one IN handshake.
std::pair<Transport, reference::RefTransport> link_pair() {
  auto started = AuthInitiator::start(key_of(3));
  reference::InResponder relay(reference::bytes_of(labels::kAuthPrologue), fill_buf(0x41));
  relay.read1(buf_of(started->second));
  auto [message2, transport] = relay.write2();
  return {std::move(*std::move(started->first).finish(message2)), transport};
}

// The largest message one Noise transport message holds: 64 KiB less the
// 16-byte tag and one byte.
constexpr std::size_t kLargest = 65'519;

void BM_Seal64KiB(benchmark::State& state) {
  auto [ours, theirs] = link_pair();
  const std::vector<std::uint8_t> plain(kLargest, 0x5a);
  for (auto _ : state) {
    auto sealed = ours.seal(plain);
    if (!sealed) state.SkipWithError("not sealed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_Seal64KiB);

void BM_Open64KiB(benchmark::State& state) {
  auto [ours, theirs] = link_pair();
  const reference::Buf plain(kLargest, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    const reference::Buf sealed = theirs.seal(plain);
    state.ResumeTiming();
    auto opened = ours.open(sealed);
    if (!opened) state.SkipWithError("not opened");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_Open64KiB);

void BM_ReadControlMessage(benchmark::State& state) {
  const std::string device = DeviceId(Bytes32{}).text();
  const std::string text =
      R"({"t":"channel.opened","channel":4096,"device":")" + device + R"(","mode":"session"})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    auto inbound = ctl::parse_inbound(bytes);
    benchmark::DoNotOptimize(inbound);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadControlMessage);

// TLS on localhost with the test CA, trusted for this process.
struct TrustedRelay {
  explicit TrustedRelay(mirbex::tunnel::testing::RelayScript script)
      : relay(std::move(script)), ca(dir.path, "localhost"), front(ca, relay.port()) {
    env.set("SSL_CERT_FILE", ca.ca_file().string());
    host = *RelayHost::parse("localhost:" + std::to_string(front.port()));
    dialer = *TlsDialer::create(*host);
  }
  mirbex::common::testing::TempDir dir{"mirbex-tunnel-bench"};
  mirbex::tunnel::testing::RelayStandIn relay;
  mirbex::http::testing::TestCa ca;
  mirbex::http::testing::TlsFront front;
  mirbex::common::testing::ScopedEnv env;
  std::optional<RelayHost> host;
  std::shared_ptr<TlsDialer> dialer;
};

asio::awaitable<void> attempt_once(const TlsDialer* dialer, LinkConfig config, SharedIdentity identity) {
  mirbex::common::async::TaskGroup tasks(co_await asio::this_coro::executor, "bench-link");
  std::expected<Linked, FailedAttempt> attempt = std::unexpected(FailedAttempt{});
  attempt = co_await connect_link(*dialer, std::move(config), std::move(identity), tasks);
  benchmark::DoNotOptimize(attempt);
  (void)co_await tasks.shutdown(std::chrono::seconds(10));
}

// One attempt each: dial, TLS, the upgrade refused with 503. The process's
// CPU time per attempt (the relay stand-in and the TLS front included).
void BM_LinkAttemptRefused(benchmark::State& state) {
  mirbex::tunnel::testing::RelayScript script;
  script.refuse_status = 503;
  TrustedRelay relay(script);
  auto identity = std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(key_of(3)));
  const LinkConfig config{*relay.host, "0.1", "linux"};
  for (auto _ : state) run_to_end(attempt_once(relay.dialer.get(), config, identity));
  state.counters["attempts/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkAttemptRefused)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

mirbex::common::DataKey bench_key() {
  mirbex::common::DataKey key{};
  key.fill(4);
  return key;
}

// `count` active devices, written straight through the repository.
void fill_devices(mirbex::tunnel::testing::TunnelDb& db, int count) {
  for (int i = 0; i < count; ++i) {
    Bytes32 pub{};
    for (int b = 0; b < 4; ++b) pub[b] = static_cast<std::uint8_t>(i >> (8 * b));
    pub[31] = 0x77;
    const DeviceId id = device_id_of(pub);
    mirbex::db::TunnelPendingDevice row{id.text(), b64u::encode(pub), "Phone", "ios", "1.0"};
    (void)run_to_end(db.repo()->insert_pending_device(std::move(row)));
  }
  (void)db.database().execute("UPDATE tunnel_devices SET status = 'active'");
}

asio::awaitable<void> declare_over(const TlsDialer* dialer, LinkConfig config, SharedIdentity identity,
                                   std::shared_ptr<DeviceRegistry> registry, benchmark::State* state) {
  mirbex::common::async::TaskGroup tasks(co_await asio::this_coro::executor, "bench-link");
  std::expected<Linked, FailedAttempt> attempt = std::unexpected(FailedAttempt{});
  attempt = co_await connect_link(*dialer, std::move(config), std::move(identity), tasks);
  if (!attempt) {
    state->SkipWithError("no link");
    co_return;
  }
  for (auto _ : *state) {
    Declared declared;
    declared = co_await declare_roster(registry, attempt->handle);
    if (!declared.outcome || declared.devices != std::size_t{1000}) state->SkipWithError("not declared");
  }
  attempt->handle.try_close();
  (void)co_await attempt->closed.recv();
  (void)co_await tasks.shutdown(std::chrono::seconds(10));
}

// Reading 1,000 devices, encoding "devices.set" (about 65 KB), sealing it,
// the relay's "ok" back.
void BM_DeclareRoster1000(benchmark::State& state) {
  mirbex::tunnel::testing::RelayScript script;
  script.after_hello = [](mirbex::tunnel::testing::RelaySide& relay) {
    relay.answer_requests(
        [](const mirbex::Json& request) { return mirbex::tunnel::testing::RelaySide::ok(request); });
  };
  TrustedRelay relay(script);
  mirbex::tunnel::testing::TunnelDb db;
  fill_devices(db, 1000);
  auto registry = std::make_shared<DeviceRegistry>(db.repo(), bench_key());
  auto identity = std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(key_of(3)));
  const LinkConfig config{*relay.host, "0.1", "linux"};
  run_to_end(declare_over(relay.dialer.get(), config, identity, registry, &state));
}
BENCHMARK(BM_DeclareRoster1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pass of the hourly rules over 10,000 active devices, none due.
void BM_Sweep10000(benchmark::State& state) {
  mirbex::tunnel::testing::TunnelDb db;
  fill_devices(db, 10'000);
  const std::int64_t now = mirbex::common::now_ms();
  auto registry = std::make_shared<DeviceRegistry>(db.repo(), bench_key(), [now] { return now; });
  for (auto _ : state) {
    auto changed = run_to_end(registry->sweep_telling(now, {}));
    if (!changed || *changed) state.SkipWithError("the sweep changed something");
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10'000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sweep10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
