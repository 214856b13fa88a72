// Engine tools: Glob over a generated tree of 250,000 files, Read of a
// 200 MB file (time and peak memory), compaction of 100 KB of terminal,
// repeated-line and JSON output, and MCP stdio round trips and a 10 MB
// tools/list against a small local server; the MCP client's readers fed
// 1 GiB without a line feed or an event end (peak memory: run each alone,
// --benchmark_filter=BM_McpReader..., since the peak is the process's).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include "mirbex/engine_compact/compact.hpp"
#include "mirbex/engine_mcp/http_port.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirbex;

fs::path bench_root() {
  // Made on the first call and then kept, so the generated tree and the big file share one folder.
  static const fs::path root = mirbex::bench::temp_folder("mirbex-tools-bench");
  return root;
}

double peak_rss_mb() {
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is a high-water mark that
  // never falls: whatever ran earlier in the process still counts.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// 250,000 files: 500 folders of 500 files, five of them named needle_*.rs
// (20 folders, one needle, in the smoke run).
const int kGlobFolders = mirbex::bench::measured_or_smoke(500, 20);

// The tree is built on the first call and reused by both Glob benchmarks. They call this before
// their loops, so the building is not timed.
const fs::path& glob_tree() {
  static const fs::path root = [] {
    const fs::path dir = bench_root() / "tree";
    for (int d = 0; d < kGlobFolders; ++d) {
      const fs::path sub = dir / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 500; ++f) {
        // Folders 0, 100, 200, 300 and 400 get a needle. It takes the place of f0.txt, so every
        // folder still holds exactly 500 files.
        const std::string name = (d % 100 == 0 && f == 0) ? "needle_" + std::to_string(d) + ".rs"
                                                          : "f" + std::to_string(f) + ".txt";
        std::ofstream(sub / name) << "";
      }
    }
    return dir;
  }();
  return root;
}

void BM_GlobBudgetedScan(benchmark::State& state) {
  const fs::path& root = glob_tree();
  std::size_t matches = 0;
  bool budget_hit = false;
  for (auto _ : state) {
    // The limit of 200,000 is below the 250,500 entries of the full tree, while BM_GlobWholeTree
    // passes 1,000,000. The smoke tree has only 10,020 entries, so the two runs need not report
    // the same budget_hit.
    auto outcome = engine_tools::scan_bounded("**/needle_*.rs", root, 100, 200000, std::chrono::seconds(15));
    matches = outcome->matches.size();
    budget_hit = outcome->budget_hit;
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["budget_hit"] = budget_hit ? 1 : 0;
}
BENCHMARK(BM_GlobBudgetedScan)->Unit(benchmark::kMillisecond);

void BM_GlobWholeTree(benchmark::State& state) {
  const fs::path& root = glob_tree();
  for (auto _ : state) {
    auto outcome = engine_tools::scan_bounded("**/needle_*.rs", root, 100, 1000000, std::chrono::seconds(60));
    benchmark::DoNotOptimize(outcome);
  }
  // Each folder counts as one entry besides its 500 files: 500 * 501 = 250,500.
  state.counters["entries"] = kGlobFolders * 501;
}
BENCHMARK(BM_GlobWholeTree)->Unit(benchmark::kMillisecond);

// 200 MB of 100-byte lines (10 MB in the smoke run), in blocks of 10,000.
const int kBigFileBlocks = mirbex::bench::measured_or_smoke(200, 10);

const fs::path& big_file() {
  static const fs::path file = [] {
    const fs::path path = bench_root() / "big.txt";
    std::ofstream out(path, std::ios::binary);
    // 99 characters and the line feed make 100 bytes, and 10,000 such lines a block of 1 MB.
    // Writing the file block by block keeps its 200 MB out of memory, which would otherwise raise
    // the peak that the Read benchmarks report.
    std::string line(99, 'r');
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 10000; ++i) block += line;
    for (int i = 0; i < kBigFileBlocks; ++i) out << block;
    // The stream is closed when the lambda returns, so the file is complete before a caller gets
    // its path.
    return path;
  }();
  return file;
}

void read_window_bench(benchmark::State& state, std::uint64_t offset, std::uint64_t limit) {
  const fs::path& file = big_file();
  const engine_tools::ReadTool read;
  // Taken after big_file() so that generating the file is not counted as growth. The growth is
  // that of the process's peak: it stays 0 when something earlier already used more memory than
  // these reads.
  const double before = peak_rss_mb();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = read.run(Json{{"file_path", file.string()}, {"offset", offset}, {"limit", limit}});
    bytes = out.content.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
  // Counts the whole file for each iteration, whatever the window, so the rate is file size over
  // time and not the bytes returned. The cast comes first to keep the product in 64 bits.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigFileBlocks * 1000 * 1000);
}

void BM_Read200MbLastLines(benchmark::State& state) {
  // With 200 blocks the offset is 2,000,000 - 100 = 1,999,900; it follows the block count, so the
  // smoke file of 100,000 lines is read near its end too.
  read_window_bench(state, static_cast<std::uint64_t>(kBigFileBlocks) * 10000 - 100, 100);
}
BENCHMARK(BM_Read200MbLastLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read200MbFirstLines(benchmark::State& state) { read_window_bench(state, 0, 2000); }
BENCHMARK(BM_Read200MbFirstLines)->Unit(benchmark::kMillisecond);

// Mixes what a terminal log holds: colour codes, CRLF line ends, near-identical lines and, every
// fifth time, progress text overwritten by carriage returns and followed by blank lines. The loop
// tests the size before each round, so the text ends a little above 100,000 bytes.
std::string ansi_output() {
  std::string out;
  for (int i = 0; out.size() < 100000; ++i) {
    out +=
        "\x1b[32m   Compiling\x1b[0m crate-" + std::to_string(i) + " v0.1." + std::to_string(i % 7) + "\r\n";
    if (i % 5 == 0) out += "progress 10%\rprogress 50%\rprogress 100%\n\n\n";
  }
  return out;
}

// About 100 KB of rows (10 KB in the smoke run).
const std::size_t kJsonOutputBytes = mirbex::bench::measured_or_smoke<std::size_t>(100000, 10000);

std::string json_output() {
  Json rows = Json::array();
  // The whole array is serialised again for every row added, so the set-up cost grows with the
  // square of the row count. The callers build the text before their timed loops.
  for (int i = 0; common::json::to_text(rows).size() < kJsonOutputBytes; ++i) {
    rows.push_back(
        Json{{"id", i}, {"name", "item " + std::to_string(i)}, {"score", i * 0.5}, {"ok", i % 2 == 0}});
  }
  // The result is indented by two spaces, so its length can differ from the size the loop tested.
  return rows.dump(2);
}

void BM_CompactAnsiFull(benchmark::State& state) {
  const std::string text = ansi_output();
  std::size_t out_size = 0;
  for (auto _ : state)
    out_size = engine_compact::compact_output(text, engine_compact::CompactionLevel::Full).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Output size over input size: 0.25 would mean that a quarter of the text is left.
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompactAnsiFull)->Unit(benchmark::kMicrosecond);

void BM_CompactJsonFull(benchmark::State& state) {
  const std::string text = json_output();
  std::size_t out_size = 0;
  for (auto _ : state)
    out_size = engine_compact::compact_output(text, engine_compact::CompactionLevel::Full).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompactJsonFull)->Unit(benchmark::kMicrosecond);

void BM_ToonJson(benchmark::State& state) {
  // The same rows as in BM_CompactJsonFull, so the two ratios can be compared directly.
  const std::string text = json_output();
  std::size_t out_size = 0;
  for (auto _ : state) out_size = engine_compact::compact_output_toon(text).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_ToonJson)->Unit(benchmark::kMicrosecond);

// The mode is the script's only argument and selects its behaviour; the callers here pass
// "normal", "big-list" and "endless-line=" with a size in MiB.
engine_mcp::McpServerConfig fake_server(const char* mode) {
  engine_mcp::McpServerConfig config;
  config.command = "python3";
  config.args = std::vector<std::string>{
      std::string(MIRBEX_SOURCE_ROOT) + "/components/mirbex-engine-mcp/tests/fixtures/fake_mcp_server.py",
      mode};
  return config;
}

// Runs `work` on `io` until it finishes, leaving the transports' readers
// where they are (a context that ran out of work in between is restarted).
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  // A stopped context returns from run_one() at once without running anything, so it must be
  // restarted before new work is spawned.
  if (io.stopped()) io.restart();
  // This thread alone drives io, so waiting on the future without running handlers would hang. The
  // loop runs one handler at a time and looks again; a plain run() would not return while a
  // transport's reader still has a pending operation.
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  // Also rethrows an exception that left the coroutine.
  return future.get();
}

void BM_McpStdioRoundTrip(benchmark::State& state) {
  boost::asio::io_context io;
  // One connection serves all iterations: starting the server and the handshake happen before the
  // timed loop.
  auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"fake", fake_server("normal")}}));
  // A server that failed to connect shows as a missing name, so an empty list means there is
  // nothing to call.
  if (manager->server_names().empty()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  for (auto _ : state) {
    auto result = run_on(io, manager->call_tool("fake", "echo", Json{{"n", 1}}));
    if (!result.has_value()) state.SkipWithError("call failed");
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The manager goes first, while io still exists. poll() then runs the handlers that are ready by
  // now and does not wait for others.
  manager.reset();
  io.poll();
}
BENCHMARK(BM_McpStdioRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_McpConnect10MbToolsList(benchmark::State& state) {
  std::size_t tools = 0;
  // Each iteration has its own context and server process, so the time includes the process start,
  // the handshake, reading the list and the teardown.
  for (auto _ : state) {
    boost::asio::io_context io;
    auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"big", fake_server("big-list")}}));
    tools = manager->all_tools().size();
    manager.reset();
    io.poll();
  }
  state.counters["tools"] = static_cast<double>(tools);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_McpConnect10MbToolsList)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(5))
    ->UseRealTime();

// The endless line and event: 1 GiB, 64 MiB (twice the message limit) in
// the smoke run.
const std::size_t kEndlessBytes =
    mirbex::bench::measured_or_smoke<std::size_t>(std::size_t{1} << 30, std::size_t{64} << 20);

// A server that sends 1 GiB without a line feed before the answer: the
// call must still be answered, within the reader's bound.
void BM_McpReaderStdioLineWithoutEnd(benchmark::State& state) {
  // The shift turns bytes into MiB: 1 GiB gives "endless-line=1024", the smoke run
  // "endless-line=64".
  const std::string mode = "endless-line=" + std::to_string(kEndlessBytes >> 20);
  bool answered = false;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"endless", fake_server(mode.c_str())}}));
    auto result = run_on(io, manager->call_tool("endless", "echo", Json{{"n", 1}}));
    answered = result.has_value();
    manager.reset();
    io.poll();
  }
  if (!answered) state.SkipWithError("the call after the endless line was not answered");
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_McpReaderStdioLineWithoutEnd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// An HTTP peer whose event streams carry 1 GiB without an event end, in the
// 256 KiB pieces the HTTP client hands over, before the answer: on the SSE
// stream once after its endpoint event, in a streamable HTTP answer before
// the answer to tools/call.
class EndlessEventPeer final : public engine_mcp::McpHttpPort {
 public:
  // One scripted response. next_chunk() hands out the head, then the filler if endless, then the
  // tail; after that a body without a peer ends, and one with a peer goes on with the queued
  // answers.
  class Body final : public engine_mcp::McpHttpResponse {
   public:
    // The peer is not owned and must outlive the body.
    Body(EndlessEventPeer* peer, std::string head, bool endless, std::string tail)
        : peer_(peer), head_(std::move(head)), endless_(endless), tail_(std::move(tail)) {}
    // A body with neither peer nor text stands for the bare 202 acknowledgement of a posted
    // message; everything else is a 200.
    int status() const override { return peer_ != nullptr || !head_.empty() || !tail_.empty() ? 200 : 202; }
    std::string reason() const override { return "OK"; }
    std::optional<std::string> header(std::string_view name) const override {
      if (name == "content-type") return std::string("text/event-stream");
      return std::nullopt;
    }
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
      // The exchange leaves head_ empty, so the next call moves on to the following step. The tail
      // is handed out once in the same way.
      if (!head_.empty()) co_return std::optional<std::string>(std::exchange(head_, {}));
      // 4,096 pieces of 256 KiB make 1 GiB, 256 pieces the smoke run's 64 MiB. The piece is built
      // once and copied for each chunk, so the peer itself never holds the whole event.
      if (endless_ && sent_ < kEndlessBytes) {
        static const std::string piece(256 * 1024, 'x');
        sent_ += piece.size();
        co_return std::optional<std::string>(piece);
      }
      if (!tail_.empty()) co_return std::optional<std::string>(std::exchange(tail_, {}));
      // An empty optional inside a successful result marks the end of the body, as opposed to an
      // error.
      if (peer_ == nullptr) co_return std::optional<std::string>{};
      // The SSE stream stays open and carries the answers posted for.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Waiting on a timer gives the thread back to the context, which must run send() for an
      // answer to arrive at all. Blocking here would stop the very coroutine that fills the queue.
      while (peer_->answers.empty()) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      std::string answer = std::move(peer_->answers.front());
      peer_->answers.pop_front();
      co_return std::optional<std::string>(std::move(answer));
    }

   private:
    EndlessEventPeer* peer_;  // the SSE stream's peer; null for a POST's answer
    std::string head_;
    bool endless_;
    std::string tail_;
    std::size_t sent_ = 0;
  };

  boost::asio::awaitable<std::expected<std::unique_ptr<engine_mcp::McpHttpResponse>, std::string>> send(
      engine_mcp::McpHttpRequest request) override {
    // The head carries the whole endpoint event and opens a second one with "data: ". The filler
    // extends that line, and the tail's blank line finally ends the event. The answers follow only
    // then, so on this transport even the handshake waits behind the endless event.
    if (request.method == "GET")
      co_return std::make_unique<Body>(this, "event: endpoint\ndata: /messages\n\ndata: ", true, "\n\n");
    const Json body = Json::parse(request.body);
    // A JSON-RPC message without an id is a notification and gets no answer, only the
    // acknowledgement.
    if (!body.contains("id")) co_return std::make_unique<Body>(nullptr, "", false, "");
    const std::string answer =
        "data: " +
        common::json::to_text(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", answer_of(body)}}) +
        "\n\n";
    // The address announced in the endpoint event marks the SSE transport: the answer is queued
    // for the open stream, and the POST itself returns an empty 202.
    if (request.url.find("/messages") != std::string::npos) {
      answers.push_back(answer);
      co_return std::make_unique<Body>(nullptr, "", false, "");
    }
    // In streamable HTTP only the tool call carries the endless event, so connecting stays quick.
    // For that call the tail first ends the filler's event and then brings the real answer in the
    // same chunk.
    if (body["method"] != "tools/call") co_return std::make_unique<Body>(nullptr, answer, false, "");
    co_return std::make_unique<Body>(nullptr, "data: ", true, "\n\n" + answer);
  }

  // Knows just enough of the protocol to connect and list one tool, "echo". Every other method
  // gets the result of a tool call.
  static Json answer_of(const Json& request) {
    if (request["method"] == "initialize")
      return Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}};
    if (request["method"] == "tools/list")
      return Json{{"tools", Json::array({Json{{"name", "echo"}, {"inputSchema", Json::object()}}})}};
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}};
  }

  std::deque<std::string> answers;  // for the SSE stream, in the order posted
};

// Connects one remote server of `type` to the endless peer and calls its
// tool; whether the call was answered.
bool endless_event_call(engine_config::TransportType type) {
  // Declared first and so destroyed last, after the manager and the peer that work on it.
  boost::asio::io_context io;
  auto peer = std::make_shared<EndlessEventPeer>();
  engine_mcp::McpServerConfig config;
  config.transport = type;
  // No connection is opened, since the peer passed to connect_all takes the requests. The path
  // must not contain "/messages", or send() would take a streamable HTTP request for an SSE post.
  config.url =
      type == engine_config::TransportType::Sse ? "http://127.0.0.1:1/sse" : "http://127.0.0.1:1/mcp";
  // Ten minutes: on SSE the whole endless event arrives during the handshake, which a shorter
  // limit could cut off.
  config.startup_timeout_ms = 600000;
  auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"web", config}}, peer));
  if (manager->server_names().empty()) return false;
  auto result = run_on(io, manager->call_tool("web", "echo", Json::object()));
  // Awaited while io can still run handlers, because the SSE body would otherwise go on waiting
  // for answers on its timer. The call's result is already held and is not affected.
  run_on(io, manager->shutdown());
  return result.has_value();
}

// Argument 0: the SSE transport; 1: streamable HTTP.
void BM_McpReaderEventWithoutEnd(benchmark::State& state) {
  const auto type =
      state.range(0) == 0 ? engine_config::TransportType::Sse : engine_config::TransportType::StreamableHttp;
  bool answered = false;
  // Connecting, the call and the shutdown are all timed, so both transports' figures include the
  // endless event although it comes at different points.
  for (auto _ : state) answered = endless_event_call(type);
  if (!answered) state.SkipWithError("the call after the endless event was not answered");
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_McpReaderEventWithoutEnd)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
