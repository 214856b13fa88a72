// Streaming speech-to-text under load: 20 sessions at once, each sending a
// 20 ms chunk of 16 kHz PCM 50 times a second through GET /api/stt/stream to
// a loopback stand-in of Deepgram's live socket. Reported: the latency the
// relay adds per chunk (client send to stand-in receipt; p50, p99) and the
// process's CPU per session, with Nagle's algorithm on (the default) and off
// on the upstream socket. And the peak memory of one 10 MB one-shot clip
// through POST /api/stt to a stand-in of the transcriptions endpoint.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/shell/routes.hpp"

namespace {

namespace asio = boost::asio;
namespace http = mirbex::http;
namespace ht = mirbex::http::testing;
namespace shell = mirbex::shell;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 20;
constexpr int kChunks = 150;              // 3 s of audio per session
// 16,000 samples a second for 0.02 s are 320 samples of 2 bytes, so 640.
constexpr std::size_t kChunkBytes = 640;  // 20 ms of 16 kHz 16-bit mono

// One fixed speech-to-text preference.
class FixedPreferences final : public mirbex::db::IClientPreferenceRepository {
 public:
  explicit FixedPreferences(std::string value) : value_(std::move(value)) {}
  mirbex::db::DbAwaitable<std::vector<mirbex::db::ClientPreference>> get_all() const override {
    co_return rows();
  }
  // The keys asked for are ignored: a caller gets the one row whatever it names.
  mirbex::db::DbAwaitable<std::vector<mirbex::db::ClientPreference>> get_by_keys(
      std::vector<std::string>) const override {
    co_return rows();
  }
  // Writes report success and change nothing, so value_ stays as constructed.
  mirbex::db::DbAwaitable<void> upsert_batch(
      std::vector<std::pair<std::string, std::string>>) const override {
    co_return std::expected<void, mirbex::db::DbError>{};
  }
  mirbex::db::DbAwaitable<void> delete_keys(std::vector<std::string>) const override {
    co_return std::expected<void, mirbex::db::DbError>{};
  }

 private:
  std::vector<mirbex::db::ClientPreference> rows() const {
    return {mirbex::db::ClientPreference{"tools.speechToText", value_, 0}};
  }
  std::string value_;
};

// A steady clock is not moved by clock adjustments, so the difference of two readings, even from
// two threads, is a true duration.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Latencies {
  std::mutex mutex;
  std::vector<std::int64_t> ns;
};

asio::awaitable<void> live_stand_in(std::shared_ptr<Latencies> seen, http::WebSocketSession* ws) {
  for (;;) {
    std::expected<http::WsMessage, http::WsError> m;
    m = co_await ws->receive();
    if (!m) break;
    // The first 8 bytes are the sender's now_ns(). A shorter binary message matches neither branch
    // and is passed over.
    if (m->binary && m->data.size() >= 8) {
      std::int64_t sent = 0;
      std::memcpy(&sent, m->data.data(), 8);
      // Read before the lock is taken, so waiting for other sessions does not count as latency.
      const auto at = now_ns();
      std::lock_guard lock(seen->mutex);
      seen->ns.push_back(at - sent);
      continue;
    }
    // Any text message is taken as the end of the audio: it is answered with one final transcript
    // and a normal close.
    if (!m->binary) {
      std::string final_frame =
          R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"done"}]}})";
      (void)co_await ws->send_text(std::move(final_frame));
      co_await ws->close(1000, {});
      break;
    }
  }
}

asio::awaitable<http::Response> accept_live(std::shared_ptr<Latencies> seen, http::Request* request) {
  // The lambda is no coroutine itself; it hands seen and the session's address to live_stand_in,
  // whose frame keeps its own copies. The session must outlive that coroutine.
  http::WebSocketHandler handler = [seen](http::WebSocketSession& ws) { return live_stand_in(seen, &ws); };
  co_return http::accept_websocket(*request, std::move(handler));
}

struct Served {
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

Served serve(mirbex::common::async::Runtime& rt, std::shared_ptr<http::Router> router) {
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) throw std::runtime_error("bind");
  Served s{std::move(*bound), 0};
  s.server->start(std::move(router));
  s.port = s.server->local_endpoint().port();
  return s;
}

// Builds the server under test. The endpoints go to both the one-shot service and the streaming
// factory, while no_delay reaches only the factory.
Served serve_shell(mirbex::common::async::Runtime& rt, std::string settings, bool no_delay,
                   std::shared_ptr<mirbex::common::async::TaskGroup> tasks,
                   std::shared_ptr<http::HttpClient> client, shell::SttEndpoints endpoints) {
  shell::ShellRouterState state;
  state.stt = std::make_shared<shell::SttService>(std::move(client), endpoints);
  state.preferences = std::make_shared<FixedPreferences>(std::move(settings));
  shell::UpstreamContext context{endpoints, std::chrono::milliseconds(10'000), no_delay};
  state.upstreams = std::make_shared<shell::ProviderUpstreamFactory>(context);
  state.tasks = std::move(tasks);
  auto router = std::make_shared<http::Router>();
  shell::shell_routes(router->group(std::move(state)));
  router->layer(http::error_envelope_layer());
  return serve(rt, std::move(router));
}

// User and system time are added, whole seconds and microseconds apart: 2 + 1 s and 300,000 +
// 200,000 us give 3.5.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_StreamRelay(benchmark::State& state) {
  const bool no_delay = state.range(0) != 0;
  mirbex::common::async::Runtime rt{2};
  auto seen = std::make_shared<Latencies>();
  auto peer_router = std::make_shared<http::Router>();
  http::Handler upgrade = [seen](http::Request& request, http::RouteContext&) {
    return accept_live(seen, &request);
  };
  peer_router->route(http::Method::Get, "/v1/listen", upgrade);
  auto peer = serve(rt, peer_router);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  auto tasks = std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "stt-bench");
  auto shell_server = serve_shell(
      rt,
      R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":"k","model":"nova-3","base_url":")" +
          base + R"("}})",
      no_delay, tasks, std::make_shared<http::HttpClient>(), shell::SttEndpoints{base, base});
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kSessions; ++i) {
      clients.emplace_back([&, i] {
        ht::WsClient ws(shell_server.port, "/api/stt/stream");
        ws.send(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})");
        // A session that gets any other answer ends here and sends no chunks, which shows as a
        // chunks counter below 20 x 150 = 3,000.
        if (ws.receive() != std::string(R"({"type":"ready"})")) return;
        std::string chunk(kChunkBytes, static_cast<char>(i));
        // Sessions start spread over one chunk interval, as real ones would.
        auto next = Clock::now() + std::chrono::milliseconds(i);
        for (int c = 0; c < kChunks; ++c) {
          std::this_thread::sleep_until(next);
          const auto stamp = now_ns();
          std::memcpy(chunk.data(), &stamp, 8);
          ws.send_binary(chunk);
          // The schedule moves on from the planned time, not from when the send ended, so one late
          // chunk does not delay the rest. Session 3 sends chunk 10 at 3 + 10 x 20 = 203 ms.
          next += std::chrono::milliseconds(20);
        }
        ws.send(R"({"type":"stop"})");
        // Reading on until receive() gives nothing holds the thread until the session has ended,
        // so the join below also waits for the last results.
        while (ws.receive()) {
        }
      });
    }
    for (auto& t : clients) t.join();
    // Both sums cover the same span. 1.2 s of CPU over 3 s of wall time with 20 sessions comes out
    // as 100 x 1.2 / 3 / 20 = 2 percent per session.
    cpu += cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(Clock::now() - wall_before).count();
  }
  std::vector<std::int64_t> ns;
  {
    std::lock_guard lock(seen->mutex);
    ns = seen->ns;
  }
  std::sort(ns.begin(), ns.end());
  // The index is cut down to a whole number: of 3,000 sorted values, 0.99 x 2,999 = 2,969.01 picks
  // index 2,969. The result goes from nanoseconds to microseconds, and no samples give 0.
  auto at = [&](double q) {
    return ns.empty() ? 0.0 : static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1000.0;
  };
  state.counters["chunks"] = static_cast<double>(ns.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // CPU of the whole process (relay, stand-in and clients) per session, as
  // a share of one core.
  state.counters["cpu_pct_per_session"] = wall > 0 ? 100.0 * cpu / wall / kSessions : 0;
  rt.block_on(shell_server.server->shutdown());
  rt.block_on(tasks->shutdown(std::chrono::seconds(10)));
  rt.block_on(peer.server->shutdown());
}
BENCHMARK(BM_StreamRelay)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("no_delay")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// VmHWM is the highest resident size so far. The label is six characters long, and stoll skips the
// blanks and stops at the unit, so a line with 5120 kB gives 5120. A missing line gives 0.
std::int64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return 0;
}
std::int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

void BM_OneShotClip10MB(benchmark::State& state) {
  mirbex::common::async::Runtime rt{2};
  ht::ScriptedServer provider([](const ht::RecordedRequest&, ht::ScriptedConnection& conn) {
    conn.send(
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 13\r\nconnection: close\r\n\r\n"
        R"({"text":"ok"})");
  });
  const std::string base = provider.url();
  auto tasks = std::make_shared<mirbex::common::async::TaskGroup>(rt.executor(), "stt-bench");
  auto shell_server =
      serve_shell(rt,
                  R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m","base_url":")" +
                      base + R"("}})",
                  false, tasks, std::make_shared<http::HttpClient>(), shell::SttEndpoints{base, base});
  const std::string boundary = "BenchBoundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: "
                     "audio/wav\r\n\r\n" +
                     std::string(10'000'000, 'a') + "\r\n--" + boundary + "--\r\n";
  // The request is written from text made beforehand, so that the growth is
  // the server's and the stand-in's (which keeps what it received).
  const std::string request =
      "POST /api/stt HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: multipart/form-data; boundary=" + boundary +
      "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::int64_t growth = 0;
  for (auto _ : state) {
    ht::Connection connection(shell_server.port);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const auto before = rss_kib();
    connection.write_raw(request);
    auto reply = connection.read_reply();
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
    // Peak after the reply less the size before the request, in KiB: 20,480 becomes 20 in the MiB
    // counter.
    growth = peak_rss_kib() - before;
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["clip_MB"] = 10;
  rt.block_on(shell_server.server->shutdown());
  rt.block_on(tasks->shutdown(std::chrono::seconds(10)));
}
BENCHMARK(BM_OneShotClip10MB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
