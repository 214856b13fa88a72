// Event fan-out to WebSocket clients on loopback: events are published on the
// bus at a fixed rate (10,000 per second unless MIRBEX_BENCH_RATE says other)
// for 10 s (MIRBEX_BENCH_SECONDS), and the event bridge hands each to the
// client registry, which queues it to 50 clients (MIRBEX_BENCH_CLIENTS), read
// by two epoll threads (MIRBEX_BENCH_READER_THREADS). Figures per run: events
// delivered per client (fewest, most, and events lost summed over all readers), latency from publish to
// receipt (median, p99, max), and the CPU time of everything but the readers per frame delivered
// (server_cpu_us_per_frame). The second run adds one client that never reads: the figures of the other 50
// should not move.
//
// Pin the process to the server's CPUs, so that it sizes its threads for them, and the readers and
// the publisher to others:
// `MIRBEX_BENCH_READER_CPUS=2,3 MIRBEX_BENCH_PUBLISHER_CPUS=4 taskset -c 0,1 realtime_fanout_bench`.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "router/event_bridge.hpp"
#include "smoke.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using mirbex::http::testing::WsClient;

const int kClients = static_cast<int>(
    std::getenv("MIRBEX_BENCH_CLIENTS") ? std::strtol(std::getenv("MIRBEX_BENCH_CLIENTS"), nullptr, 10) : 50);

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtol(value, nullptr, 10) : fallback;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class RegistryFeed final : public mirbex::app::WsClientBroadcaster {
 public:
  explicit RegistryFeed(std::shared_ptr<mirbex::realtime::WebSocketManager> m) : manager(std::move(m)) {}
  void broadcast_all(const mirbex::api_types::WebSocketMessage& message) override {
    manager->broadcast_all(message);
  }
  std::shared_ptr<mirbex::realtime::WebSocketManager> manager;
};

struct ReaderResult {
  long delivered = 0;
  std::vector<std::int64_t> latencies_ns;
  double cpu_us = 0;  // the reader thread's own
};

double cpu_us(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Moves the calling thread to the CPUs listed in the variable (for example "2,3"), if set.
void pin_to(const char* variable) {
  const char* cpus = std::getenv(variable);
  if (cpus == nullptr) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* c = cpus; *c != '\0'; ++c)
    if (*c >= '0' && *c <= '9' && (c == cpus || c[-1] < '0' || c[-1] > '9'))
      CPU_SET(static_cast<int>(std::strtol(c, nullptr, 10)), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// A WebSocket client on a plain socket, read by an epoll loop (readers share
// a few threads, as a load generator should, so that the figures are the
// server's rather than the cost of waking fifty reader threads).
class RawReader {
 public:
  explicit RawReader(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
    timeval limit{10, 0};  // the handshake reply
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) throw std::runtime_error("no handshake reply");
    }
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawReader() { ::close(fd_); }
  int fd() const { return fd_; }

  // Takes what has arrived and notes each whole event's latency. False once
  // the stream ended.
  bool drain(ReaderResult& out) {
    bool open = true;
    for (;;) {
      if (!fill()) {
        open = errno == EAGAIN || errno == EWOULDBLOCK;
        break;
      }
    }
    const auto at = now_ns();
    std::size_t pos = 0;
    for (;;) {
      // One frame: unmasked from a server, 7-, 16- or 64-bit length.
      if (buffer_.size() - pos < 2) break;
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + pos);
      std::size_t header = 2;
      std::uint64_t length = bytes[1] & 0x7F;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if (buffer_.size() - pos < header) break;
      if (header == 4) length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      if (header == 10) {
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
      }
      if (buffer_.size() - pos < header + length) break;
      std::string_view payload(buffer_.data() + pos + header, length);
      const auto t = payload.find("\"t\":");
      if ((bytes[0] & 0x0F) == 1 && t != std::string_view::npos) {
        out.latencies_ns.push_back(at - std::strtoll(payload.data() + t + 4, nullptr, 10));
        ++out.delivered;
      }
      pos += header + length;
    }
    buffer_.erase(0, pos);
    return open;
  }

 private:
  bool fill() {
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// Reads `clients` until each has `expected` events, its stream ends, or
// nothing arrives for 2 s.
void read_all(const std::vector<RawReader*>& clients, long expected, std::vector<ReaderResult*> results) {
  pin_to("MIRBEX_BENCH_READER_CPUS");
  const double start_cpu = cpu_us(RUSAGE_THREAD);
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = i;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, clients[i]->fd(), &interest);
  }
  std::size_t open = clients.size();
  std::vector<epoll_event> ready(clients.size());
  while (open > 0) {
    const int n = ::epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), 2'000);
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) {
      const auto i = ready[static_cast<std::size_t>(k)].data.u64;
      if (!clients[i]->drain(*results[i]) || results[i]->delivered >= expected) {
        ::epoll_ctl(poll, EPOLL_CTL_DEL, clients[i]->fd(), nullptr);
        --open;
      }
    }
  }
  ::close(poll);
  // The thread's time goes to its first client's figures; only the sum is reported.
  if (!results.empty()) results.front()->cpu_us += cpu_us(RUSAGE_THREAD) - start_cpu;
}

void run_fanout(benchmark::State& state, bool with_stalled_client) {
  const long rate = env_number("MIRBEX_BENCH_RATE", 10000);
  // One second in the smoke run.
  const long seconds = env_number("MIRBEX_BENCH_SECONDS", mirbex::bench::measured_or_smoke(10L, 1L));
  const long events = rate * seconds;
  const long reader_threads = std::max(1L, env_number("MIRBEX_BENCH_READER_THREADS", 2));
  for (auto _ : state) {
    mirbex::common::async::Runtime rt;
    auto bus = std::make_shared<mirbex::realtime::BroadcastEventBus>();
    auto manager = std::make_shared<mirbex::realtime::WebSocketManager>();
    auto ws = std::make_shared<mirbex::realtime::WsHandlerState>();
    ws->manager = manager;
    ws->router = std::make_shared<mirbex::realtime::NoopMessageRouter>();
    ws->token_extractor = [](const mirbex::http::Headers&) { return std::optional<std::string>("bench"); };
    ws->token_validator = [](const std::string&) { return true; };
    auto router = std::make_shared<mirbex::http::Router>();
    mirbex::realtime::add_ws_route(*router, std::shared_ptr<const mirbex::realtime::WsHandlerState>(ws));
    auto server =
        std::move(*mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    server->start(router);
    const auto port = server->local_endpoint().port();
    auto bridge = mirbex::common::async::spawn(
        rt.executor(), mirbex::app::deliver_events_to_ws(bus, std::make_shared<RegistryFeed>(manager)),
        "bench-bridge");

    std::vector<std::unique_ptr<RawReader>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawReader>(port));
    std::unique_ptr<WsClient> stalled;
    if (with_stalled_client) stalled = std::make_unique<WsClient>(port, "/ws");
    const auto want = static_cast<std::size_t>(kClients + (with_stalled_client ? 1 : 0));
    mirbex::common::testing::wait_until([&] { return manager->client_count() == want; });

    std::vector<ReaderResult> results(kClients);
    // Touched before the run: a page first written mid-run is a page fault
    // of this process, and in a virtual machine with shadow page tables the
    // readers' faults hold up the server's threads too.
    for (auto& r : results) {
      r.latencies_ns.assign(static_cast<std::size_t>(events), 0);
      r.latencies_ns.clear();
    }
    std::vector<std::thread> readers;
    for (long t = 0; t < reader_threads; ++t) {
      std::vector<RawReader*> mine;
      std::vector<ReaderResult*> theirs;
      for (auto i = static_cast<std::size_t>(t); i < clients.size();
           i += static_cast<std::size_t>(reader_threads)) {
        mine.push_back(clients[i].get());
        theirs.push_back(&results[i]);
      }
      readers.emplace_back(read_all, std::move(mine), events, std::move(theirs));
    }

    const double process_cpu_before = cpu_us(RUSAGE_SELF);
    // The publisher stands for the services and is the load generator's own:
    // pacing 10,000 events a second means as many sleeps and wake-ups, which
    // in a virtual machine cost most of a CPU. On CPUs of its own
    // (MIRBEX_BENCH_PUBLISHER_CPUS) it leaves the server's to the server,
    // and its CPU time is not counted as the server's.
    double publisher_cpu = 0;
    std::thread publisher([&] {
      pin_to("MIRBEX_BENCH_PUBLISHER_CPUS");
      const double before = cpu_us(RUSAGE_THREAD);
      const auto start = Clock::now();
      const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
      for (long n = 0; n < events; ++n) {
        std::this_thread::sleep_until(start + n * period);
        bus->broadcast(mirbex::api_types::WebSocketMessage::make("bench.event",
                                                                 mirbex::Json{{"seq", n}, {"t", now_ns()}}));
      }
      publisher_cpu = cpu_us(RUSAGE_THREAD) - before;
    });
    publisher.join();
    for (auto& r : readers) r.join();
    const double process_cpu = cpu_us(RUSAGE_SELF) - process_cpu_before -
                               (std::getenv("MIRBEX_BENCH_PUBLISHER_CPUS") ? publisher_cpu : 0.0);

    std::vector<std::int64_t> all;
    long fewest = events;
    long most = 0;
    long lost = 0;
    double reader_cpu = 0;
    long frames = 0;
    for (const auto& r : results) {
      reader_cpu += r.cpu_us;
      frames += r.delivered;
      fewest = std::min(fewest, r.delivered);
      most = std::max(most, r.delivered);
      lost += events - r.delivered;
      all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      return all.empty() ? 0.0
                         : static_cast<double>(
                               all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]) /
                               1000.0;
    };
    state.counters["events_published"] = static_cast<double>(events);
    state.counters["delivered_fewest_per_client"] = static_cast<double>(fewest);
    state.counters["delivered_most_per_client"] = static_cast<double>(most);
    state.counters["lost_all_readers"] = static_cast<double>(lost);
    state.counters["latency_p50_us"] = at(0.5);
    state.counters["latency_p99_us"] = at(0.99);
    state.counters["latency_max_us"] = at(1.0);
    state.counters["server_cpu_us_per_frame"] =
        frames > 0 ? (process_cpu - reader_cpu) / double(frames) : 0.0;

    clients.clear();
    stalled.reset();
    bridge.cancel();
    rt.block_on(server->shutdown());
  }
}

void BM_FanOut50Clients(benchmark::State& state) { run_fanout(state, false); }
void BM_FanOut50ClientsAndOneStalled(benchmark::State& state) { run_fanout(state, true); }

BENCHMARK(BM_FanOut50Clients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FanOut50ClientsAndOneStalled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
