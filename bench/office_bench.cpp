// The office component's heavy paths: a 5 MB preview page through the
// proxy's forwarding step and 50 asset requests at once (their p50 and p99
// latency), a 50 MB xlsx converted to JSON (with the lateness of a 1 ms
// timer on the same event loop meanwhile: how long other requests wait),
// and the VellOffice detector's full scan with nothing listening. Peak
// resident memory is the counter peak_rss_mb (the process's high-water
// mark: read it against the benchmark that raised it).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/office/conversion.hpp"
#include "mirbex/office/proxy.hpp"
#include "mirbex/office/vell_office.hpp"
#include "mirbex/package/zip.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mirbex::office;
using Clock = std::chrono::steady_clock;

// On Linux ru_maxrss counts KiB, so the division by 1024 gives MiB: 204,800 becomes 200. The mark
// does not fall while the process lives, so a benchmark that runs after a hungrier one reports
// that one's peak.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Blocks the calling thread until `work` ends. io.run() returns once the loop has nothing left to
// do, so the future is ready by then, and get() rethrows whatever the coroutine threw.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

// Answers every request with `body` as `type`, keeping connections alive.
mirbex::http::testing::ScriptedServer::Handler serve(std::string body, std::string type) {
  // The handler owns both strings, because it answers requests long after serve() has returned.
  return [body = std::move(body), type = std::move(type)](const auto&, auto& conn) {
    // The connection stays open after the body, so content-length is what tells the client where
    // this response ends.
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: " + type +
              "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n");
    conn.send(body);
    conn.keep_alive();
  };
}

void BM_ProxyPage5MB(benchmark::State& state) {
  std::string page = "<!doctype html><html><head><title>deck</title></head><body>";
  // Whole slides are added until the page reaches 5 MiB (5,242,880 bytes), so it ends slightly
  // above that, closing tags included.
  while (page.size() < 5 * 1024 * 1024)
    page += "<div class=\"slide\">Some slide text and more of it.</div>\n";
  page += "</body></html>";
  mirbex::http::testing::ScriptedServer server(serve(page, "text/html; charset=utf-8"));
  auto client = std::make_shared<mirbex::http::HttpClient>();
  for (auto _ : state) {
    auto out = run(ProxyService::forward_to(client, server.port(), "/", {}, "/api/ppt-proxy/1"));
    // The forwarded page may come back longer than the one served, so only a body shorter than the
    // original counts as a failure.
    if (!out || out->body.size() < page.size()) state.SkipWithError("proxy failed");
  }
  // Throughput counts the bytes of the page as served, whatever length the forwarded body has.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ProxyPage5MB)->Unit(benchmark::kMillisecond);

// Spawned detached, so it holds its own reference to the client. `latencies` must stay alive until
// the loop has run out.
asio::awaitable<void> timed_asset(std::shared_ptr<mirbex::http::HttpClient> client, std::uint16_t port,
                                  std::vector<double>* latencies) {
  // The clock starts when the coroutine first runs on the loop, not when it is spawned.
  const auto start = Clock::now();
  std::expected<ProxiedResponse, ProxyError> out;
  out = co_await ProxyService::forward_to(client, port, "/asset.png", {}, "/api/office-watch-proxy/1");
  // No lock is needed: a single thread runs the loop that all the requests share.
  latencies->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

void BM_Proxy50ConcurrentAssets(benchmark::State& state) {
  mirbex::http::testing::ScriptedServer server(serve(std::string(20 * 1024, 'x'), "image/png"));
  auto client = std::make_shared<mirbex::http::HttpClient>();
  // Collects over all iterations, so the percentiles describe every request of the run and not one
  // batch of 50.
  std::vector<double> latencies;
  for (auto _ : state) {
    // An io_context that has run out of work is stopped and would need a restart, so each batch
    // gets a new one.
    asio::io_context io;
    for (int i = 0; i < 50; ++i)
      asio::co_spawn(io, timed_asset(client, server.port(), &latencies), asio::detached);
    io.run();
  }
  // The percentiles are read by position, which needs ascending order. One batch gives 50 samples:
  // p50 is index 25 and p99 is index 50 * 99 / 100 = 49, the slowest request.
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Proxy50ConcurrentAssets)->Unit(benchmark::kMillisecond);

// A workbook of about 50 MB (5 MB in the smoke run): one sheet of numbers and
// shared strings, stored.
const fs::path& big_workbook() {
  // Built on the first call and kept for the rest of the process, so repeated runs of the
  // benchmark read the same file and the returned reference stays valid.
  static const fs::path path = [] {
    const fs::path dir = mirbex::bench::temp_folder("mirbex-office-bench");
    const fs::path file = dir / "big.xlsx";
    std::string sheet = "<worksheet><sheetData>";
    int row = 1;
    // The size is checked between rows, so the sheet overshoots its target by less than one row.
    while (sheet.size() < mirbex::bench::measured_or_smoke(50u, 5u) * 1024 * 1024) {
      sheet += "<row r=\"" + std::to_string(row) + "\">";
      for (int c = 0; c < 10; ++c) {
        const std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(row);
        // Columns A, D, G and J hold shared strings. Their value is an index into the string
        // table, and row % 100 keeps it within the 100 labels written below: row 250 refers to
        // label 50.
        if (c % 3 == 0) {
          sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(row % 100) + "</v></c>";
        } else {
          // std::to_string writes six decimals: column B of row 2 is 2 * 1.25 + 1, written as
          // 3.500000.
          sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(row * 1.25 + c) + "</v></c>";
        }
      }
      sheet += "</row>";
      ++row;
    }
    sheet += "</sheetData></worksheet>";
    std::string strings = "<sst>";
    for (int i = 0; i < 100; ++i) strings += "<si><t>label " + std::to_string(i) + "</t></si>";
    strings += "</sst>";
    // The parts refer to each other: the sheet's r:id must equal the relationship's Id, whose
    // target is relative to xl/. Renaming one means changing the other.
    auto bytes = mirbex::package::write_canonical_zip(
        {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Big\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
         {"xl/sharedStrings.xml", strings},
         {"xl/worksheets/sheet1.xml", sheet}});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out. If the archive could not be built, the file is empty.
    std::ofstream(file, std::ios::binary) << bytes.value_or("");
    return file;
  }();
  return path;
}

// How late a 1 ms timer fires, at most, while `done` is false.
asio::awaitable<void> watch_lateness(const bool* done, double* worst_ms) {
  // The timer shares its executor with the conversion, so any stretch in which the conversion
  // holds the loop's thread delays it.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!*done) {
    // Each round is due 1 ms from now, not from the previous due time, so one long stall is not
    // counted again in later rounds. If the loop is held for 30 ms just after the timer is armed,
    // the round is about 29 ms late.
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    *worst_ms = std::max(*worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
}

// Runs on the same thread as watch_lateness, so plain bools are enough. Setting `done` is what
// ends the watcher's loop and with it io.run(); the flags must outlive both coroutines.
asio::awaitable<void> convert_then_flag(const ConversionService* service, std::string path, bool* done,
                                        bool* ok) {
  std::expected<mirbex::Json, OfficeError> book;
  book = co_await service->excel_to_json(std::move(path));
  *ok = book.has_value();
  *done = true;
}

void BM_Xlsx50MBToJson(benchmark::State& state) {
  const auto& file = big_workbook();
  ConversionService service;
  // Kept across iterations, so the counter shows the worst delay of the whole run.
  double worst = 0;
  for (auto _ : state) {
    asio::io_context io;
    bool done = false;
    bool ok = false;
    asio::co_spawn(io, convert_then_flag(&service, file.string(), &done, &ok), asio::detached);
    asio::co_spawn(io, watch_lateness(&done, &worst), asio::detached);
    io.run();
    if (!ok) state.SkipWithError("conversion failed");
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  state.counters["other_requests_worst_wait_ms"] = worst;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Xlsx50MBToJson)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(2));

void BM_DetectorNothingListening(benchmark::State& state) {
  auto detector = std::make_shared<VellOfficeDetector>(std::make_shared<mirbex::http::HttpClient>());
  for (auto _ : state) {
    // An answer would mean that something listens on this machine, and then the time would not be
    // that of a scan that finds nothing.
    auto url = run(detector->detect_inner(std::nullopt, true, kDefaultProbeLimit));
    if (url) state.SkipWithError("something answered");
  }
}
BENCHMARK(BM_DetectorNothingListening)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3));

}  // namespace
