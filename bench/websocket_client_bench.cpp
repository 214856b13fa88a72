// The outgoing WebSocket client over loopback against the house's server (an
// echo route), plain and through the test TLS front (TlsFront, which relays
// to the server over a second loopback hop on threads of its own).
//
//   BM_RoundTrip/<tls>  one 32-byte text message out and its echo back, one
//                       at a time: latency p50 and p99, client CPU per round trip
//   BM_Connect/<kind>   200 connections one after the other: a plain
//                       connect and close (0), the same over TLS (1), a TLS
//                       dial as the relay dialer makes it (2): wall time
//                       p50 and p99 and client CPU per connection (what the
//                       trusted roots cost each TLS connection shows as the
//                       gap between 1 or 2 and 0)
//   BM_Rate/<tls>       10,000 small messages a second (MIRBEX_BENCH_RATE) for
//                       2 s (MIRBEX_BENCH_SECONDS), written on a schedule while
//                       their echoes are read: echoes received, latency p50
//                       and p99 from the scheduled send, client CPU per message
//
// Client CPU is the thread CPU time of the client's one runtime thread. The
// smoke run makes 1,000 round trips, 20 connections and one second of messages.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/websocket_client.hpp"
#include "smoke.hpp"

namespace {

namespace asio = boost::asio;
namespace http = mirbex::http;
using Clock = std::chrono::steady_clock;

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtol(value, nullptr, 10) : fallback;
}

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

asio::awaitable<void> echo(http::WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
    auto sent = co_await session.send_text(std::move(*text));
    if (!sent) co_return;
  }
}

// The server, the TLS front and the test CA, made once for all runs.
struct Peer {
  mirbex::common::async::Runtime server_rt{2};
  std::unique_ptr<http::Server> server;
  mirbex::common::testing::TempDir certs;
  std::unique_ptr<http::testing::TestCa> ca;
  std::unique_ptr<http::testing::TlsFront> front;

  Peer() {
    auto router = std::make_shared<http::Router>();
    router->websocket("/echo", echo);
    auto bound = http::Server::bind(server_rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) std::abort();
    server = std::move(*bound);
    server->start(router);
    ca = std::make_unique<http::testing::TestCa>(certs.path, "localhost");
    front = std::make_unique<http::testing::TlsFront>(*ca, server->local_endpoint().port());
    // The system's roots and the test CA, as many roots as a real desktop's
    // store holds.
    const auto bundle = certs.path / "bundle.pem";
    {
      std::ofstream out(bundle, std::ios::binary);
      std::ifstream system_roots("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
      std::ifstream test_ca(ca->ca_file(), std::ios::binary);
      out << system_roots.rdbuf() << '\n' << test_ca.rdbuf();
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
  ~Peer() { server_rt.block_on(server->shutdown()); }

  std::string url(bool tls) const {
    if (tls) return "wss://127.0.0.1:" + std::to_string(front->port()) + "/echo";
    return "ws://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/echo";
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

struct Figures {
  std::vector<double> latency_us;
  double cpu_us = 0;
  std::size_t messages = 0;
};

asio::awaitable<Figures> round_trips(std::string url, std::size_t count) {
  Figures out;
  auto conn = co_await http::websocket_connect(url);
  if (!conn) throw std::runtime_error(conn.error().message);
  const std::string payload(32, 'r');
  out.latency_us.reserve(count);
  const double cpu0 = thread_cpu_us();
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto sent = co_await (*conn)->write_text(payload);
    if (!sent) throw std::runtime_error(sent.error().message);
    auto back = co_await (*conn)->read();
    if (!back) throw std::runtime_error(back.error().message);
    out.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  out.cpu_us = thread_cpu_us() - cpu0;
  out.messages = count;
  co_await (*conn)->close(1000, "");
  co_return out;
}

asio::awaitable<Figures> at_rate(std::string url, long rate, long seconds) {
  using namespace asio::experimental::awaitable_operators;
  Figures out;
  auto connected = co_await http::websocket_connect(url);
  if (!connected) throw std::runtime_error(connected.error().message);
  http::WebSocketConnection& conn = **connected;
  const auto total = static_cast<std::size_t>(rate * seconds);
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
  std::vector<Clock::time_point> scheduled(total);
  out.latency_us.reserve(total);
  const auto t0 = Clock::now() + std::chrono::milliseconds(10);
  for (std::size_t i = 0; i < total; ++i) scheduled[i] = t0 + gap * static_cast<long>(i);
  const double cpu0 = thread_cpu_us();
  auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < total; ++i) {
      timer.expires_at(scheduled[i]);
      co_await timer.async_wait(asio::use_awaitable);
      auto sent = co_await conn.write_text(std::to_string(i) + ":small message");
      if (!sent) co_return;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (out.messages < total) {
      auto back = co_await conn.read();
      if (!back) co_return;
      const auto index = std::stoul(back->data.substr(0, back->data.find(':')));
      out.latency_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - scheduled[index]).count());
      ++out.messages;
    }
  };
  auto writing = writer();
  auto reading = reader();
  co_await (std::move(writing) && std::move(reading));
  out.cpu_us = thread_cpu_us() - cpu0;
  co_await conn.close(1000, "");
  co_return out;
}

void report(benchmark::State& state, Figures& f) {
  state.counters["p50_us"] = percentile(f.latency_us, 0.50);
  state.counters["p99_us"] = percentile(f.latency_us, 0.99);
  state.counters["cpu_us_per_msg"] = f.messages ? f.cpu_us / static_cast<double>(f.messages) : 0;
  state.counters["messages"] = static_cast<double>(f.messages);
}

void BM_RoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  auto& p = peer();
  mirbex::common::async::Runtime client{1};
  Figures f;
  for (auto _ : state)
    f = client.block_on(
        round_trips(p.url(tls), mirbex::bench::measured_or_smoke<std::size_t>(20'000, 1'000)));
  report(state, f);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

asio::awaitable<Figures> connections(int kind, std::size_t count) {
  auto& p = peer();
  Figures out;
  out.latency_us.reserve(count);
  const double cpu0 = thread_cpu_us();
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (kind == 2) {
      http::TlsDialSettings settings;
      settings.host = "localhost";
      settings.port = p.front->port();
      settings.alpn = {"http/1.1"};
      auto dialed = co_await http::tls_dial(std::move(settings));
      if (!dialed) throw std::runtime_error(dialed.error().message);
    } else {
      auto conn = co_await http::websocket_connect(p.url(kind == 1));
      if (!conn) throw std::runtime_error(conn.error().message);
      co_await (*conn)->close(1000, "");
    }
    out.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  out.cpu_us = thread_cpu_us() - cpu0;
  out.messages = count;
  co_return out;
}

void BM_Connect(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  peer();
  mirbex::common::async::Runtime client{1};
  Figures f;
  for (auto _ : state) {
    try {
      f = client.block_on(connections(kind, mirbex::bench::measured_or_smoke<std::size_t>(200, 20)));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  report(state, f);
}
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Rate(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  auto& p = peer();
  mirbex::common::async::Runtime client{1};
  Figures f;
  const long rate = env_number("MIRBEX_BENCH_RATE", 10'000);
  const long seconds = env_number("MIRBEX_BENCH_SECONDS", mirbex::bench::measured_or_smoke(2L, 1L));
  for (auto _ : state) f = client.block_on(at_rate(p.url(tls), rate, seconds));
  report(state, f);
}
BENCHMARK(BM_Rate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
