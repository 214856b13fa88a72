// The remote-call framework's hot paths:
// - reading a request of 256 KiB, and one nested 127 levels deep, and
//   digesting its parameters (the idempotency digest); the floor of the
//   first, in the same run: one plain tree of the same text (json::parse,
//   none of the strict reader's rules) and the same digest;
// - claiming and settling an idempotency key on a database file that holds
//   10,000 records of the device: p50 and p99 of one claim plus settle;
// - the audit writer fed 100 and 1,000 calls a second for two seconds: rows
//   written and rows dropped;
// - "tunnel.ping" through the production dispatcher on one and on four
//   sessions of a device: requests a second (16 in flight per session, the
//   clock stepped a second per round so the rate limit never bites).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/audit_db.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::tunnel;
using namespace mirbex::tunnel::rpc;

// The same n gives the same device id each time, so every call with one number refers to one
// device.
DeviceId bench_device(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  return DeviceId(b);
}

std::string big_request() {
  // Many members of short texts and numbers, 256 KiB in all.
  std::string p = "{";
  int i = 0;
  // The last member added can carry p past the mark by at most its own length. With a four-digit
  // number a member takes 54 bytes, so p ends between 262,000 and 262,053 bytes.
  while (p.size() < 262'000) {
    p += "\"k" + std::to_string(i) + "\":[\"some text here \\u00e9\",12345,1.5,true,null],";
    ++i;
  }
  // Drops the comma after the last member, which strict JSON does not allow before the closing
  // brace.
  p.pop_back();
  p += "}";
  std::string req = R"({"t":"req","id":1,"m":"session.send","idem":"AAAAAAAAAAAAAAAAAAAAAA","p":)" + p + "}";
  // The envelope adds 74 bytes around p, 262,127 at most, so with the sizes above this cap cuts
  // nothing. Were the members made longer, a cut would leave broken JSON, and the loop below would
  // then rebuild the request from p.
  req.resize(std::min<std::size_t>(req.size(), 262'144));
  while (!parse_envelope(req)) {
    // Cut at a member boundary so the text stays one request.
    const auto cut = p.rfind(",\"k");
    // Each pass drops exactly one member, the last, and closes the object again. The request is
    // rebuilt from p rather than from the cut text, so its envelope is whole each time.
    p = p.substr(0, cut) + "}";
    req = R"({"t":"req","id":1,"m":"session.send","idem":"AAAAAAAAAAAAAAAAAAAAAA","p":)" + p + "}";
  }
  return req;
}

std::string nested_request() {
  // The envelope object and the object under "p" are two more levels around the arrays: 125 + 2 =
  // 127.
  const std::size_t arrays = 125;
  return R"({"t":"req","id":3,"m":"session.send","p":{"a":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}";
}

// Shared by the wide and the deep request, so both are timed over the same two steps. The digest
// covers the device, the method and the parameters as parsed, not the raw text.
void read_and_digest(benchmark::State& state, const std::string& text) {
  const DeviceId device = bench_device(1);
  for (auto _ : state) {
    auto r = parse_envelope(text);
    if (!r) state.SkipWithError("not a request");
    auto d = idempotency::request_digest(device, r->method, r->params.members());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["request_bytes"] = static_cast<double>(text.size());
}

void BM_ReadAndDigest256KiB(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count. The text is built once, on the first call, before the timed loop begins.
  static const std::string text = big_request();
  read_and_digest(state, text);
}
BENCHMARK(BM_ReadAndDigest256KiB)->Unit(benchmark::kMicrosecond);

void BM_FloorOnePlainTree256KiB(benchmark::State& state) {
  static const std::string text = big_request();
  const DeviceId device = bench_device(1);
  for (auto _ : state) {
    auto value = common::json::parse(text);
    if (!value) state.SkipWithError("not JSON");
    // The method is written out here because the plain tree is not read as an envelope. It must
    // match the "m" in big_request, or this digest would cover other input than the one it is
    // compared with.
    auto d =
        idempotency::request_digest(device, "session.send", value->at("p").get_ref<const Json::object_t&>());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorOnePlainTree256KiB)->Unit(benchmark::kMicrosecond);

void BM_ReadAndDigestNested127(benchmark::State& state) {
  static const std::string text = nested_request();
  read_and_digest(state, text);
}
BENCHMARK(BM_ReadAndDigestNested127)->Unit(benchmark::kMicrosecond);

// A database file in a directory of its own, removed again at the end. The name holds only the
// process id, so two of these alive at once in one process would share a path, and the second
// would wipe the first's files. Keep to one at a time.
struct BenchDb {
  std::filesystem::path dir;
  std::optional<db::Database> db;
  std::shared_ptr<db::SqliteTunnelRepository> repo;
  BenchDb() {
    dir = std::filesystem::temp_directory_path() / ("mirbex-rpc-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    repo = std::make_shared<db::SqliteTunnelRepository>(*db);
  }
  // Order matters: the repository goes first, then the database it was made from, and the
  // directory is removed only when both have been let go.
  ~BenchDb() {
    repo.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Drives io on the calling thread until the work is done, then returns its result or rethrows its
// exception. Use it only where no other thread runs the same io, since restart() may not be called
// while a run is unfinished.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto f = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  // An io_context that ran out of work stays stopped, and a later run would return at once without
  // doing anything. This makes the context usable for call after call.
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(10));
  return f.get();
}

// The number goes into the first four bytes of the key in the machine's byte order and the rest
// stays zero: on a little-endian machine 258 gives 2, 1, 0, 0. Different numbers therefore give
// different keys, while the digest is the same for all.
ClaimKey bench_key(const DeviceId& device, std::uint32_t n) {
  ClaimKey k{device, {}, {}};
  std::memcpy(k.key.data(), &n, sizeof n);
  k.digest.fill(7);
  return k;
}

void BM_ClaimAndSettleWithTenThousandRecords(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  BenchDb bdb;
  boost::asio::io_context io;
  auto store = std::make_shared<SqliteIdempotency>(bdb.repo);
  const DeviceId device = bench_device(2);
  std::uint32_t next = 0;
  // 500 records before the clock runs in the smoke run.
  const std::uint32_t records = mirbex::bench::measured_or_smoke(10'000u, 500u);
  for (; next < records; ++next) {
    const ClaimKey k = bench_key(device, next);
    const Begun b = block_on(io, store->begin(k));
    static_cast<void>(block_on(io, store->complete(k, b.claim, StoredOutcome::of_result(R"({"id":"m"})"))));
  }
  std::vector<double> micros;
  for (auto _ : state) {
    // The count goes on from the filling loop, so each timed claim uses a key the store has not
    // seen and takes the path of a new claim, not of a repeated one. The table grows by one record
    // per iteration.
    const ClaimKey k = bench_key(device, next++);
    const auto t0 = std::chrono::steady_clock::now();
    const Begun b = block_on(io, store->begin(k));
    static_cast<void>(block_on(io, store->complete(k, b.claim, StoredOutcome::of_result(R"({"id":"m"})"))));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Both are read by index from the sorted samples, without interpolation. With 2,000 samples
    // that is index 1000 for p50 and 1980 for p99; with a single sample both are index 0.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ClaimAndSettleWithTenThousandRecords)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(mirbex::bench::iterations(2000));

// The calling thread plays the callers and records at a fixed pace, while the runner thread drives
// io for the writer. Since io already runs there, futures are waited on directly here and not
// through block_on.
void BM_AuditWriterAtRate(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto per_second = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BenchDb bdb;
    boost::asio::io_context io;
    // Keeps run() from returning while the writer has nothing to do between two records.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto audit = DbAudit::spawn(io.get_executor(), bdb.repo);
    AuditRecord r;
    r.device = bench_device(3);
    r.method = "session.get";
    r.access = Access::Read;
    r.object = AuditObject::of("session-1", "message-1");
    const auto start = std::chrono::steady_clock::now();
    const int total = per_second * 2;
    for (int i = 0; i < total; ++i) {
      // Each deadline is counted from the start, not from the previous record, so a late wake-up
      // does not slow the overall rate: the overdue records follow without a pause. At 100 a
      // second record 1 is due at 10,000 microseconds, at 1,000 a second at 1,000. The long long
      // factor keeps the product in 64 bits; at i = 1,999 it is already 1,999,000,000.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / per_second));
      r.at_ms = 1'000 + i;
      audit->record(r);
    }
    // The rows are counted only after the flush, so that records still waiting in the writer get
    // up to 30 seconds to reach the table.
    auto f = boost::asio::co_spawn(io, audit->flush(std::chrono::seconds(30)), boost::asio::use_future);
    f.get();
    const auto rows = [&] {
      // The limit of 100,000 is far above the 2,000 records of the fastest run, so the list is not
      // cut short by it. A failed read is reported as -1, which cannot be mistaken for zero rows.
      auto l =
          boost::asio::co_spawn(io, bdb.repo->audit_list(std::nullopt, 100'000), boost::asio::use_future);
      return l.get();
    }();
    state.counters["written"] = rows ? static_cast<double>(rows->size()) : -1.0;
    state.counters["dropped"] = static_cast<double>(audit->dropped());
    // The guard must go before the join: while it is held, run() does not return and the join
    // would wait forever.
    audit.reset();
    guard.reset();
    runner.join();
  }
}
BENCHMARK(BM_AuditWriterAtRate)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pruning at full size: every class at its keep plus a little over, and a
// thousand rows past the age limit; one prune brings each class back to its
// keep. The rows are written by SQL outside the timing.
void BM_AuditPruneAtFullSize(benchmark::State& state) {
  using namespace audit_db;
  constexpr std::int64_t kOver = 500;
  constexpr std::int64_t kAged = 1'000;
  constexpr std::int64_t kNow = 9'000'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb bdb;
    // Inserts n rows stamped first_at + 1 to first_at + n: n = 3 from 100 gives 101, 102 and 103.
    // The access is put between quotes here, but the flag is pasted in as SQL, so a caller passes
    // NULL bare and a text with its own quotes. A failed insert throws through value().
    const auto fill = [&](std::int64_t n, std::int64_t first_at, const char* access, const char* flag) {
      bdb.db
          ->execute(std::string("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                                "INSERT INTO tunnel_audit (at_ms, device_ref, method, access, outcome, flag) "
                                "SELECT ? + i, 'AAAAAAAA', 'session.send', '") +
                        access + "', 'ok', " + flag + " FROM k",
                    n, first_at)
          .value();
    };
    // These rows lie 1,000,000 ms inside the age limit, so only the keep counts can remove them.
    // With the aged rows, stamped 1 to 1,000, that leaves 1,000 + 3 * 500 = 2,500 rows to prune.
    const std::int64_t recent = kNow - kMaxAgeMs + 1'000'000;
    fill(kAged, 0, "write", "NULL");
    fill(kKeepWrites + kOver, recent, "write", "NULL");
    fill(kKeepReads + kOver, recent, "read", "NULL");
    fill(kKeepFlagged + kOver, recent, "write", "'always'");
    boost::asio::io_context io;
    state.ResumeTiming();
    auto f = boost::asio::co_spawn(
        io, bdb.repo->audit_prune(kKeepReads, kKeepWrites, kKeepFlagged, kNow - kMaxAgeMs),
        boost::asio::use_future);
    // No work guard is held, so this returns when the prune has finished, and the future is ready
    // by then.
    io.run();
    auto pruned = f.get();
    state.PauseTiming();
    state.counters["pruned"] = pruned ? static_cast<double>(*pruned) : -1.0;
    state.counters["rows_before"] =
        static_cast<double>(kAged + kKeepWrites + kKeepReads + kKeepFlagged + 3 * kOver);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AuditPruneAtFullSize)->Iterations(mirbex::bench::iterations(2))->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Time stands still until advance() is called. There is no lock, so it must be read and moved on
// the thread that runs the io_context, as the ping benchmark does.
class PingClock final : public common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration) override {
    // No call runs anywhere near its limit here.
    co_await never_.wait(never_.epoch());
  }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  common::async::WaitSet never_;
};

// Takes every answer at once and never pushes back, so no time goes into waiting for room. The
// counters have no lock, which holds because the benchmark runs io and reads them on one thread.
class CountingOutbox final : public rpc::SessionOutbox {
 public:
  class Slot final : public rpc::OutboxSlot {
   public:
    // The pointer is borrowed: the outbox must outlive each slot it has handed out.
    explicit Slot(CountingOutbox* box) : box_(box) {}
    void send(std::string text, std::optional<Permit>) override { box_->note(std::move(text)); }

   private:
    CountingOutbox* box_;
  };
  bool try_send(std::string text) override { return note(std::move(text)), true; }
  bool try_send_small(std::string text) override { return note(std::move(text)), true; }
  boost::asio::awaitable<std::unique_ptr<rpc::OutboxSlot>> reserve(std::size_t) override {
    co_return std::make_unique<Slot>(this);
  }
  boost::asio::awaitable<std::unique_ptr<rpc::OutboxSlot>> reserve_small() override {
    co_return std::make_unique<Slot>(this);
  }
  // Events are reported as queued but not counted, so they cannot be taken for the answers the
  // benchmark waits for.
  Offer offer_event(std::string, EventClass) override { return Offer::Queued; }
  void close_revoked() override {}
  // The first answer is kept whole (the greeting's), the rest only counted.
  void note(std::string text) {
    if (answers++ == 0) first = std::move(text);
  }
  std::uint64_t answers = 0;
  std::string first;
};

// Runs `io` until `done()` holds; false when it does not within a minute (a
// call that never answers, a session that ended), so that a broken set-up
// stops the benchmark with an error instead of spinning.
template <class Done>
bool run_until(boost::asio::io_context& io, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // Zero handlers run may just mean that nothing was ready for 10 ms. Only together with
    // stopped(), which is set once no work is left, does it mean that waiting longer is pointless.
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0 && io.stopped() && !done()) {
      // Nothing left to run: no answer can come any more.
      return done();
    }
  }
  return true;
}

void BM_PingThroughTheDispatcher(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto sessions = static_cast<std::size_t>(state.range(0));
  BenchDb bdb;
  boost::asio::io_context io;
  common::DataKey key{};
  key.fill(5);
  auto registry = std::make_shared<DeviceRegistry>(bdb.repo, key);
  auto identity = std::make_shared<IdentityStore>(bdb.repo, key);
  Bytes32 phone{};
  phone.fill(9);
  static_cast<void>(block_on(io, registry->add_pending(phone, "Phone", "Phone", "ios", "1.0")));
  const DeviceId device = device_id_of(phone);
  // The device was added as pending; this makes it active directly in the table, without going
  // through a pairing.
  static_cast<void>(bdb.db->execute(
      "UPDATE tunnel_devices SET status = 'active', in_roster = 1 WHERE device_id = ?", device.text()));
  static_cast<void>(block_on(io, identity->enable()));
  auto clock = std::make_shared<PingClock>();
  auto tasks = std::make_shared<common::async::TaskGroup>(io.get_executor(), "ping-bench");
  auto deps = std::make_shared<TunnelMethodDeps>();
  deps->desktop_version = "bench";
  deps->registry = registry;
  deps->identity = identity;
  deps->clock = clock;
  deps->executor = io.get_executor();
  deps->tasks = tasks;
  deps->streams = remote::DeviceStreams::make({io.get_executor(), tasks, clock});
  // The dispatcher, the method dependencies and the streams share one clock and one executor, so a
  // single advance moves time for all of them and running io drives them all.
  auto dispatcher = production_dispatcher(io.get_executor(), deps, std::nullopt, DispatcherOptions{clock});
  std::vector<std::shared_ptr<CountingOutbox>> boxes;
  std::vector<std::unique_ptr<RpcConversation>> open;
  for (std::size_t i = 0; i < sessions; ++i) {
    boxes.push_back(std::make_shared<CountingOutbox>());
    open.push_back(dispatcher->open(ChannelInfo{device, static_cast<std::uint32_t>(i + 1), 1, 0},
                                    DeviceRecord{device, true}, boxes.back()));
    static_cast<void>(open.back()->on_message(
        R"({"t":"req","id":0,"m":"tunnel.hello","p":{"app_version":"1","lang":"en","platform":"ios"}})"));
  }
  auto answered = [&] {
    std::uint64_t n = 0;
    for (const auto& b : boxes) n += b->answers;
    return n;
  };
  // Used on both ways out. The conversations are ended and destroyed before the tasks are shut
  // down, and the shutdown has to be driven through io here because no other thread runs it. The
  // coroutine reads tasks from the lambda object, so stop must stay alive until block_on returns.
  const auto shut = [&] {
    for (auto& o : open) o->on_end();
    open.clear();
    auto stop = [tasks]() -> boost::asio::awaitable<void> {
      co_await tasks->shutdown(std::chrono::seconds(5));
    };
    static_cast<void>(block_on(io, stop()));
  };
  const bool greeted = run_until(io, [&] { return answered() >= sessions; });
  for (const auto& b : boxes) {
    // The wait above only compares the total over all sessions, so each outbox is checked on its
    // own. Parsing without exceptions turns an empty or broken text into a value that is not an
    // object, which ends in the error below.
    const Json answer = Json::parse(b->first, nullptr, false);
    if (!greeted || !answer.is_object() || answer.value("ok", false) != true) {
      state.SkipWithError(
          ("tunnel.hello failed: " + (greeted ? b->first : std::string("no answer"))).c_str());
      shut();
      return;
    }
  }
  std::uint32_t id = 1;
  // The greetings are already in the count. With four sessions it starts at 4, and each round adds
  // 16 * 4 = 64, so the rounds wait for 68, 132 and so on.
  std::uint64_t expected = sessions;
  for (auto _ : state) {
    for (std::size_t s = 0; s < sessions; ++s) {
      for (int k = 0; k < 16; ++k) {
        const std::string req = R"({"t":"req","id":)" + std::to_string(id++) + R"(,"m":"tunnel.ping"})";
        static_cast<void>(open[s]->on_message(req));
      }
    }
    expected += 16 * sessions;
    // A round ends only when all its pings are answered, so no more than 16 per session are ever
    // open and the clock does not move under a running call.
    if (!run_until(io, [&] { return answered() >= expected; })) {
      state.SkipWithError("a ping was not answered");
      break;
    }
    clock->advance(std::chrono::seconds(1));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16 * sessions));
  shut();
}
BENCHMARK(BM_PingThroughTheDispatcher)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
