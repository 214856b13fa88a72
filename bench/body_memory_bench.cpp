// Resident memory of the server while 64 uploads of 10 MiB are held
// unfinished (each has sent 9 MiB), and after their clients went away.
//
//   build/bench/body_memory_bench
//
// Counters, in MiB of the whole process (server and clients; the clients
// hold no body copies): rss_before, rss_during, rss_after, and the server's
// body memory budget in use while the uploads are held. The argument is the
// budget in MiB (0: unbounded).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using namespace std::chrono_literals;

namespace {

constexpr int kUploads = 64;
constexpr std::size_t kBodySize = 10 * 1024 * 1024;
constexpr std::size_t kSent = 9 * 1024 * 1024;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) /
         (1024.0 * 1024.0);
}

asio::awaitable<Response> upload(Request& request, RouteContext&) {
  co_return Response::text(200, std::to_string(request.body.size()));
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 5000);
  return fd;
}

// Writes heads and bodies on all connections until nothing more moves for a
// while: uploads the server admitted have then sent their 9 MiB, the others
// are stuck behind full socket buffers.
void send_until_stalled(const std::vector<int>& fds, const std::string& head, const std::string& chunk) {
  std::vector<std::size_t> sent(fds.size(), 0);
  const std::size_t total = head.size() + kSent;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < 500ms) {
    bool moved = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      while (sent[i] < total) {
        const char* data = sent[i] < head.size() ? head.data() + sent[i] : chunk.data();
        const std::size_t left =
            sent[i] < head.size() ? head.size() - sent[i] : std::min(chunk.size(), total - sent[i]);
        const ssize_t n = ::send(fds[i], data, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent[i] += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    if (moved) quiet_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
  }
}

void HeldUploads(benchmark::State& state) {
  const auto budget_mib = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ServerOptions options;
    options.body_memory_budget =
        budget_mib == 0 ? std::numeric_limits<std::size_t>::max() : budget_mib * 1024 * 1024;
    options.body_timeout = std::chrono::seconds(120);
    auto router = std::make_shared<Router>();
    router->post("/upload", upload);
    auto server = Server::bind({asio::ip::make_address("127.0.0.1"), 0}, options);
    if (!server) {
      state.SkipWithError("bind failed");
      return;
    }
    (*server)->start(router);
    const auto port = (*server)->local_endpoint().port();

    const double before = rss_mib();
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
    const std::string chunk(1024 * 1024, 'x');
    std::vector<int> fds;
    for (int i = 0; i < kUploads; ++i) fds.push_back(connect_to(port));
    send_until_stalled(fds, head, chunk);
    const double during = rss_mib();
    const double held = static_cast<double>((*server)->body_memory_in_use()) / (1024.0 * 1024.0);

    for (const int fd : fds) ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (((*server)->connection_count() > 0 || (*server)->body_memory_in_use() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const double after = rss_mib();
    server->reset();

    state.counters["rss_before"] = before;
    state.counters["rss_during"] = during;
    state.counters["rss_after"] = after;
    state.counters["budget_in_use"] = held;
  }
}

}  // namespace

BENCHMARK(HeldUploads)->Arg(128)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
