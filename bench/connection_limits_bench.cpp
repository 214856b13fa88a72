// WebSocket connections held open on the real mirbex-core executable: what
// idle connections cost, and whether the server still answers once clients
// hold all the WebSockets it admits.
//
//   IdleWebSockets/N  N WebSockets open and idle (normal mode, tokens of the
//                     server's JWT secret, at most the cap per token each):
//                     the server's CPU time over 5 s of nothing asked
//                     (cpu_ms_per_5s) and per thousand connections; its
//                     resident memory idle before them and with them held
//                     (rss_idle_mb, rss_held_mb, in MB of 1,000,000 bytes),
//                     and what each connection holds (kb_per_connection,
//                     anon_kb_per_connection: anonymous memory only, the
//                     heap and stacks); and 5 s after they all closed
//                     (rss_closed_mb, anon_closed_mb beside anon_idle_mb):
//                     what the crowd's memory left behind
//   HealthAtTheLimit  a server started under an open-file limit of 1,024
//                     (prlimit), clients opening WebSockets (normal mode,
//                     many tokens) until one is refused: the WebSockets it
//                     holds then (websockets_held), the refusal's status,
//                     and 200 `GET /health` on new connections with all of
//                     them held: answered (of 200) and latency p50 and p99
//                     in ms, and the status of a login with a wrong
//                     password (401: it was judged)
//   HealthUnderAFlood/flood:K
//                     a server started under an open-file limit of 200
//                     (its cap: 100 connections, 84 of them WebSockets),
//                     then a flood that sends nothing more: 250 idle
//                     connections (K=0), 250 that sent half a request head
//                     (1), 250 that sent a login's head and a tenth of its
//                     body (2), or 84 WebSockets, 150 idle connections and
//                     100 such bodies (3); bodies the server does not read,
//                     answered at once, whose connections then linger to
//                     drop the rest: 250 heads with a tenth of a body to a
//                     route that does not exist (4), 84 WebSockets, 150
//                     idle connections and 100 such bodies (5), or 100
//                     bodies of another type than the real JSON route they
//                     are sent to expects (6). Then `GET /health` on a new
//                     connection: the first one's time (first_health_ms),
//                     then 50 more (answered, p50 and p99 in ms), and a
//                     login with a wrong password (its status, 401 when it
//                     was judged, and login_ms). Each must be answered in
//                     well under a second.
//   KeptAliveBesideTricklingBodies
//                     the same server; 84 WebSockets and 15 login bodies
//                     that trickle in a byte every 0.9 s (each one closed
//                     is opened again) hold every slot but one, which a
//                     client kept alive takes, asking `GET /health` every
//                     second; a new connection asks `GET /health` every
//                     200 ms for 10 s, each one past the cap. The
//                     kept-alive client's connection closed under it
//                     (kept_alive_closed: a body that trickles waits since
//                     about its start, so it must be 0), the trickling
//                     bodies closed (trickles_closed), and the new
//                     connections' answers (answered, p50 and p99 in ms).
//
// The clients are raw sockets of this process (its open-file limit is
// raised to its hard limit).
//
//   build-release/bench/connection_limits_bench

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "process_probe.hpp"
#include "raw_http.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "connection-limits-bench-jwt-secret-0123456789abcdef";

std::string head_of(unsigned short port, std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::string upgrade_request(unsigned short port, const std::string& token) {
  return head_of(port, "GET", "/ws") + "Authorization: Bearer " + token +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A server in normal mode whose session tokens this process signs.
struct Server {
  explicit Server(std::vector<std::string> prefix = {}) : data(temp_path()) {
    std::vector<std::string> args = std::move(prefix);
    const std::string program = args.empty() ? MIRBEX_CORE_BINARY : "/usr/bin/prlimit";
    if (!args.empty()) args.push_back(MIRBEX_CORE_BINARY);
    for (std::string a : {"--port", "0", "--data-dir"}) args.push_back(a);
    args.push_back(data.string());
    child.emplace(args, std::vector<std::string>{"JWT_SECRET=" + std::string(kSecret)},
                  std::filesystem::path{}, program);
    const auto line = child->read_line_starting("MIRBEX_CORE_LISTENING");
    port = line ? port_of(*line) : 0;
  }
  ~Server() {
    if (child) {
      child->signal(SIGTERM);
      child->wait_exit();
    }
    std::filesystem::remove_all(data);
  }
  // Token number `n` (at most the cap per token share one).
  std::string token(std::size_t n) {
    const std::size_t key = n / mirbex::realtime::kWebSocketsPerToken;
    while (tokens.size() <= key) {
      auto signed_token = jwt.sign("bench-user-" + std::to_string(tokens.size()), "bench");
      tokens.push_back(signed_token ? *signed_token : std::string());
    }
    return tokens[key];
  }

  std::filesystem::path data;
  std::optional<Child> child;
  unsigned short port = 0;
  mirbex::auth::JwtService jwt{std::string(kSecret)};
  std::vector<std::string> tokens;
};

void raise_open_files() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens WebSockets until `count` are held or one is refused: the status of
// the refusal (0 when none was).
int open_websockets(Server& server, std::size_t count, std::vector<int>& held) {
  while (held.size() < count) {
    const int fd = connect_loopback(server.port, 10);
    if (fd < 0) return -1;
    const int status = raw_round_trip(fd, upgrade_request(server.port, server.token(held.size()))).status;
    if (status != 101) {
      ::close(fd);
      return status;
    }
    held.push_back(fd);
  }
  return 0;
}

// The status of one request on a new connection, closed after it (0: no
// answer within 10 s).
int ask(const Server& server, const std::string& request) {
  const int fd = connect_loopback(server.port, 10);
  if (fd < 0) return 0;
  const int status = raw_round_trip(fd, request).status;
  ::close(fd);
  return status;
}

std::string health_request(unsigned short port) {
  return head_of(port, "GET", "/health") + "Connection: close\r\n\r\n";
}

// A login with a wrong password: 401 once the password was judged.
std::string wrong_login(unsigned short port) {
  const std::string login = R"({"username":"admin","password":"not-the-password"})";
  return head_of(port, "POST", "/login") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(login.size()) +
         "\r\nConnection: close\r\n\r\n" + login;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The `q` quantile of `sorted` (0 when empty).
double quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

void wait_settled(pid_t pid) {
  const auto deadline = Clock::now() + mirbex::bench::measured_or_smoke(30s, 0s);
  while (!bench::blocking_threads_gone(pid) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

void BM_IdleWebSockets(benchmark::State& state) {
  raise_open_files();
  const auto wanted = static_cast<std::size_t>(mirbex::bench::measured_or_smoke<long>(state.range(0), 20));
  for (auto _ : state) {
    Server server;
    if (server.port == 0) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    wait_settled(server.child->pid());
    const auto pid = server.child->pid();
    const auto kb = [pid](std::string_view field) {
      return static_cast<double>(bench::status_field(pid, field));
    };
    const double rss_idle = kb("VmRSS");
    const double anon_idle = kb("RssAnon");
    std::vector<int> held;
    const int refused = open_websockets(server, wanted, held);
    wait_settled(server.child->pid());
    const double per = held.empty() ? 0 : 1.0 / static_cast<double>(held.size());
    state.counters["rss_idle_mb"] = rss_idle * 1024 / 1e6;
    state.counters["rss_held_mb"] = kb("VmRSS") * 1024 / 1e6;
    state.counters["kb_per_connection"] = (kb("VmRSS") - rss_idle) * per;
    state.counters["anon_kb_per_connection"] = (kb("RssAnon") - anon_idle) * per;
    const auto window = mirbex::bench::measured_or_smoke(5000ms, 200ms);
    const double before = bench::cpu_ms(server.child->pid());
    std::this_thread::sleep_for(window);
    const double used = (bench::cpu_ms(server.child->pid()) - before) * 5000.0 / window.count();
    state.counters["connections_held"] = static_cast<double>(held.size());
    state.counters["refused_status"] = refused;
    state.counters["cpu_ms_per_5s"] = used;
    state.counters["cpu_ms_per_5s_per_1000"] =
        held.empty() ? 0 : used * 1000.0 / static_cast<double>(held.size());
    for (const int fd : held) ::close(fd);
    // The server gives freed memory back a moment after the last close.
    std::this_thread::sleep_for(mirbex::bench::measured_or_smoke(5000ms, 500ms));
    state.counters["rss_closed_mb"] = kb("VmRSS") * 1024 / 1e6;
    state.counters["anon_idle_mb"] = anon_idle * 1024 / 1e6;
    state.counters["anon_closed_mb"] = kb("RssAnon") * 1024 / 1e6;
  }
}

void BM_HealthAtTheLimit(benchmark::State& state) {
  raise_open_files();
  for (auto _ : state) {
    Server server({"--nofile=1024:1024"});
    if (server.port == 0) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    std::vector<int> held;
    const int refused = open_websockets(server, 2000, held);
    const int rounds = mirbex::bench::measured_or_smoke(200, 10);
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      if (ask(server, health_request(server.port)) == 200) latencies.push_back(ms_since(start));
    }
    const int login_status = ask(server, wrong_login(server.port));
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return quantile(latencies, q); };
    state.counters["websockets_held"] = static_cast<double>(held.size());
    state.counters["refused_status"] = refused;
    state.counters["health_answered"] = static_cast<double>(latencies.size());
    state.counters["health_p50_ms"] = at(0.5);
    state.counters["health_p99_ms"] = at(0.99);
    state.counters["login_status"] = login_status;
    for (const int held_fd : held) ::close(held_fd);
  }
}

// Sends `bytes` on a new connection and keeps it; false when it could not
// connect.
bool flood_with(Server& server, const std::string& bytes, std::vector<int>& held) {
  const int fd = connect_loopback(server.port, 10);
  if (fd < 0) return false;
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  held.push_back(fd);
  return true;
}

void BM_HealthUnderAFlood(benchmark::State& state) {
  raise_open_files();
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Server server({"--nofile=200:200"});
    if (server.port == 0) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    const std::string half_head = head_of(server.port, "GET", "/health");
    const std::string half_body =
        head_of(server.port, "POST", "/login") +
        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"username\"";
    const std::string unread_body =
        head_of(server.port, "POST", "/api/nowhere") +
        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"username\"";
    const std::string wrong_type_body = head_of(server.port, "POST", "/api/conversations") +
                                        "Content-Type: text/plain\r\nContent-Length: 100\r\n\r\n{\"title\"";
    std::vector<int> held;
    int websockets = 0, idle = 0, heads = 0, bodies = 0, unread = 0;
    const std::string* unread_kind = &unread_body;
    switch (kind) {
      case 0:
        idle = 250;
        break;
      case 1:
        heads = 250;
        break;
      case 2:
        bodies = 250;
        break;
      case 3:
        websockets = 84;
        idle = 150;
        bodies = 100;
        break;
      case 4:
        unread = 250;
        break;
      default:
        websockets = 84;
        idle = 150;
        unread = 100;
        if (kind == 6) unread_kind = &wrong_type_body;
        break;
    }
    if (open_websockets(server, static_cast<std::size_t>(websockets), held) != 0) {
      state.SkipWithError("the WebSockets were not all taken");
      return;
    }
    bool flooded = true;
    for (int i = 0; i < idle; ++i) flooded = flooded && flood_with(server, "", held);
    for (int i = 0; i < heads; ++i) flooded = flooded && flood_with(server, half_head, held);
    for (int i = 0; i < bodies; ++i) flooded = flooded && flood_with(server, half_body, held);
    for (int i = 0; i < unread; ++i) flooded = flooded && flood_with(server, *unread_kind, held);
    if (!flooded) state.SkipWithError("the flood could not connect");
    auto start = Clock::now();
    const int first = ask(server, health_request(server.port));
    const double first_ms = ms_since(start);
    std::vector<double> latencies;
    const int rounds = mirbex::bench::measured_or_smoke(50, 5);
    for (int i = 0; i < rounds; ++i) {
      start = Clock::now();
      if (ask(server, health_request(server.port)) == 200) latencies.push_back(ms_since(start));
    }
    start = Clock::now();
    const int login_status = ask(server, wrong_login(server.port));
    const double login_ms = ms_since(start);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return quantile(latencies, q); };
    state.counters["first_health_status"] = first;
    state.counters["first_health_ms"] = first_ms;
    state.counters["health_answered"] = static_cast<double>(latencies.size());
    state.counters["health_p50_ms"] = at(0.5);
    state.counters["health_p99_ms"] = at(0.99);
    state.counters["login_status"] = login_status;
    state.counters["login_ms"] = login_ms;
    for (const int held_fd : held) ::close(held_fd);
  }
}

// True when the server closed `fd` (end of stream or reset); reads nothing
// that is not there.
bool closed_by_server(int fd) {
  pollfd polled{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void BM_KeptAliveBesideTricklingBodies(benchmark::State& state) {
  raise_open_files();
  for (auto _ : state) {
    Server server({"--nofile=200:200"});
    if (server.port == 0) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    std::vector<int> held;
    if (open_websockets(server, 84, held) != 0) {
      state.SkipWithError("the WebSockets were not all taken");
      return;
    }
    const std::string trickle_head = head_of(server.port, "POST", "/login") +
                                     "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    std::vector<int> trickles;
    const auto open_trickle = [&] {
      const int fd = connect_loopback(server.port, 10);
      if (fd >= 0) (void)::send(fd, trickle_head.data(), trickle_head.size(), MSG_NOSIGNAL);
      return fd;
    };
    for (int i = 0; i < 15; ++i) trickles.push_back(open_trickle());
    const std::string keep_alive_health = head_of(server.port, "GET", "/health") + "\r\n";
    int kept = connect_loopback(server.port, 10);
    int kept_alive_closed = 0, trickles_closed = 0;
    std::vector<double> latencies;
    int asked = 0;
    const auto start = Clock::now();
    const auto length = mirbex::bench::measured_or_smoke(10000ms, 1000ms);
    auto next_trickle = start, next_kept = start, next_probe = start;
    while (Clock::now() - start < length) {
      const auto now = Clock::now();
      if (now >= next_trickle) {
        for (int& fd : trickles) {
          if (fd < 0 || closed_by_server(fd) || ::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
            ++trickles_closed;
            if (fd >= 0) ::close(fd);
            fd = open_trickle();
          }
        }
        next_trickle += 900ms;
      }
      if (now >= next_kept) {
        if (kept < 0 || raw_round_trip(kept, keep_alive_health).status != 200) {
          ++kept_alive_closed;
          if (kept >= 0) ::close(kept);
          kept = connect_loopback(server.port, 10);
        }
        next_kept += 1000ms;
      }
      if (now >= next_probe) {
        ++asked;
        const auto probe_start = Clock::now();
        if (ask(server, health_request(server.port)) == 200) latencies.push_back(ms_since(probe_start));
        next_probe += 200ms;
      }
      std::this_thread::sleep_until(std::min({next_trickle, next_kept, next_probe}));
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return quantile(latencies, q); };
    state.counters["kept_alive_closed"] = kept_alive_closed;
    state.counters["trickles_closed"] = trickles_closed;
    state.counters["asked"] = asked;
    state.counters["health_answered"] = static_cast<double>(latencies.size());
    state.counters["health_p50_ms"] = at(0.5);
    state.counters["health_p99_ms"] = at(0.99);
    if (kept >= 0) ::close(kept);
    for (const int fd : trickles)
      if (fd >= 0) ::close(fd);
    for (const int held_fd : held) ::close(held_fd);
  }
}

}  // namespace

BENCHMARK(BM_IdleWebSockets)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthAtTheLimit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HealthUnderAFlood)
    ->ArgName("flood")
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_KeptAliveBesideTricklingBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
