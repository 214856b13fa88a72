// Resident memory of the real mirbex-core executable (local mode) before a
// burst of load, at its peak, and 10 s after the load ended: does the memory
// go back to the system? Three kinds of burst, each on a fresh server:
//
//   Crowd       700 connections that sent half a request head and 300 kept
//               alive after a GET /health, all closed together
//   WebSockets  10 rounds of 200 WebSocket sessions opened, pinged and closed
//   Bodies      32 POSTs of 8 MiB JSON bodies at once, in 4 rounds
//   Resets      3 WebSocket clients 45 MiB into messages they never finish
//               (more than the body memory budget lets the server hold, so
//               it waits for room), which then reset their connections
//
// Counters, in MB (1,000,000 bytes) of resident memory: rss_idle (started,
// one request answered, nothing to do), rss_peak (the most seen during the
// load),
// rss_after_10s, and over_idle = rss_after_10s - rss_idle; anon_over_idle
// is the same difference for anonymous memory only (the heap and stacks,
// without the pages of the executable that the load ran for the first time).
// The clients are raw sockets of this process.
//
//   build-release/bench/burst_memory_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/http/testing/unfinished_message.hpp"
#include "process_probe.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing;
using mirbex::http::testing::push_until_stalled;
using mirbex::http::testing::UnfinishedMessage;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "burst-memory-bench-local-token-0123456789";

// A "Key:  value kB" field of /proc/PID/status in MB.
double status_mb(pid_t pid, std::string_view key) {
  return static_cast<double>(bench::status_field(pid, key)) * 1024 / 1e6;
}

double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a reply head and a body of Content-Length bytes; false on a failure.
bool read_reply(int fd, bool with_body = true) {
  std::string got;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (!with_body) return true;
  std::size_t length = 0;
  if (const auto at = got.find("content-length: "); at != std::string::npos)
    length = std::stoul(got.substr(at + 16));
  while (got.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string request_head(unsigned short port, std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nx-mirbex-local-token: " + std::string(kToken) + "\r\n";
}

void crowd(unsigned short port) {
  std::vector<int> fds;
  const std::string half = request_head(port, "GET", "/health");
  for (int i = 0; i < 700; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0 && write_all(fd, half)) fds.push_back(fd);
  }
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    if (write_all(fd, half + "\r\n")) read_reply(fd);
  }
  for (const int fd : fds) ::close(fd);
}

void websockets(unsigned short port) {
  const std::string upgrade =
      request_head(port, "GET", "/ws") +
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A ping masked with a zero key, answered by a pong of 6 bytes.
  const std::string ping = {'\x89', static_cast<char>(0x84), 0, 0, 0, 0, 'b', 'e', 'n', 'c'};
  // One round in the smoke run.
  const int rounds = mirbex::bench::measured_or_smoke(10, 1);
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      fds.push_back(fd);
      if (write_all(fd, upgrade) && read_reply(fd, false) && write_all(fd, ping)) {
        char pong[6];
        (void)!::recv(fd, pong, sizeof pong, MSG_WAITALL);
      }
    }
    for (const int fd : fds) ::close(fd);
  }
}

// Each client sends what the server takes of its message (in 1 MiB frames,
// none the last) until it sent 45 MiB or the server took nothing for a
// second, then resets its connection.
void resets(unsigned short port) {
  std::vector<std::unique_ptr<UnfinishedMessage>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<UnfinishedMessage>(
        port, "/ws",
        std::vector<std::pair<std::string, std::string>>{{"x-mirbex-local-token", std::string(kToken)}}));
  }
  push_until_stalled(clients, 45 * UnfinishedMessage::kFrame, 1000ms);
  for (const auto& client : clients) client->reset();
}

void bodies(unsigned short port) {
  std::string body = R"({"username":"admin","password":")";
  body.append(8 * 1024 * 1024, 'p');
  body += "\"}";
  const std::string head =
      request_head(port, "POST", "/login") +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // One round in the smoke run.
  const int rounds = mirbex::bench::measured_or_smoke(4, 1);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 32; ++i) {
      senders.emplace_back([&] {
        const int fd = connect_to(port);
        if (fd < 0) return;
        if (write_all(fd, head) && write_all(fd, body)) read_reply(fd);
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
  }
}

// True once GET /health is answered 200 (polled for up to 20 s).
bool healthy(unsigned short port) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      const bool sent = write_all(fd, request_head(port, "GET", "/health") + "Connection: close\r\n\r\n");
      char head[12] = {};
      const bool ok = sent && ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head &&
                      std::string_view(head, sizeof head) == "HTTP/1.1 200";
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The largest resident size seen while `load` runs (sampled every 10 ms).
double run_sampled(pid_t pid, unsigned short port, void (*load)(unsigned short)) {
  std::atomic<bool> done{false};
  double peak = rss_mb(pid);
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, rss_mb(pid));
      std::this_thread::sleep_for(10ms);
    }
  });
  load(port);
  done = true;
  sampler.join();
  return peak;
}

void burst(benchmark::State& state, void (*load)(unsigned short)) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (auto _ : state) {
    const auto data = temp_path();
    Child child({"--local", "--port", "0", "--data-dir", data.string()},
                {"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken)});
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    const auto at = line ? line->find(R"("port":)") : std::string::npos;
    const auto port =
        at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(line->substr(at + 7)));
    if (port == 0 || !healthy(port)) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    // The idle size waits for the start-up's blocking threads to end (they
    // do after five idle seconds); the smoke run reads it at once.
    const auto deadline = Clock::now() + mirbex::bench::measured_or_smoke(30s, 0s);
    while (!bench::blocking_threads_gone(child.pid()) && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    const double idle = rss_mb(child.pid());
    const double anon_idle = status_mb(child.pid(), "RssAnon");
    const double peak = run_sampled(child.pid(), port, load);
    const auto ended = Clock::now();
    // The smoke run reads the size after the load at once.
    std::this_thread::sleep_until(ended + mirbex::bench::measured_or_smoke(10s, 0s));
    const double after = rss_mb(child.pid());
    const double anon_after = status_mb(child.pid(), "RssAnon");
    state.counters["rss_idle"] = idle;
    state.counters["rss_peak"] = peak;
    state.counters["rss_after_10s"] = after;
    state.counters["over_idle"] = after - idle;
    state.counters["anon_over_idle"] = anon_after - anon_idle;
    child.signal(SIGTERM);
    child.wait_exit();
    std::filesystem::remove_all(data);
  }
}

void BM_Crowd(benchmark::State& state) { burst(state, crowd); }
void BM_WebSockets(benchmark::State& state) { burst(state, websockets); }
void BM_Bodies(benchmark::State& state) { burst(state, bodies); }
void BM_Resets(benchmark::State& state) { burst(state, resets); }

}  // namespace

BENCHMARK(BM_Crowd)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebSockets)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Bodies)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Resets)->Iterations(1)->Unit(benchmark::kSecond);
