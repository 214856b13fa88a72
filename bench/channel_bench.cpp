// Chat channels: sends through the plugin registry from 50 concurrent
// senders (sends per second, p50 and p99 per send); the gate every incoming
// message passes (is_user_authorized, then get_or_create_session) over
// 10,000 authorised users with a session each (messages per second); and
// request_pairing over 100,000 old codes before and after the sweep of old
// codes removes them. All on a real database file.
//
//   MIRBEX_BUILD_TYPE=Release MIRBEX_BUILD_BENCH=ON scripts/build.sh channel_bench &&
//   build-release/bench/channel_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Drops each event, so the timings below hold no cost of delivering events to listeners.
class QuietBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage) override {}
};

// A plugin whose platform answers at once.
class InstantPlugin final : public channel::ChannelPlugin {
 public:
  asio::awaitable<channel::ChannelResult<void>> initialize(channel::PluginConfig,
                                                           channel::PluginCallbacks) override {
    co_return channel::ChannelResult<void>{};
  }
  asio::awaitable<channel::ChannelResult<void>> start() override { co_return channel::ChannelResult<void>{}; }
  asio::awaitable<channel::ChannelResult<void>> stop() override { co_return channel::ChannelResult<void>{}; }
  // Hands the chat id back as the message's id: a result that holds a value is all sender()
  // checks, and nothing here looks the id up again.
  asio::awaitable<channel::ChannelResult<std::string>> send_message(
      std::string chat_id, channel::UnifiedOutgoingMessage) override {
    co_return chat_id;
  }
  asio::awaitable<channel::ChannelResult<void>> edit_message(std::string, std::string,
                                                             channel::UnifiedOutgoingMessage) override {
    co_return channel::ChannelResult<void>{};
  }
  std::optional<channel::BotInfo> bot_info() const override { return std::nullopt; }
  // Fixed, whatever type the factory is asked for; it fits because the benchmark enables and sends
  // through "telegram" alone.
  channel::PluginType plugin_type() const override { return channel::PluginType::Telegram; }
  channel::PluginStatus status() const override { return channel::PluginStatus::Running; }
  std::optional<std::string> last_error() const override { return std::nullopt; }
};

// A database file in a folder of its own, removed at the end.
struct BenchDb {
  BenchDb() {
    // The process id keeps two runs at once apart, the counter two BenchDbs of one run: the third
    // one of process 4242 gets "mirbex-channel-bench-4242-2".
    root = fs::temp_directory_path() /
           ("mirbex-channel-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(root);
    auto opened = db::init_database_staged(root / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    repo = std::make_shared<db::SqliteChannelRepository>(*database);
  }
  ~BenchDb() {
    // Members are destroyed only after this body, so both are let go by hand: the repository
    // before the database it works on, and both before their folder is removed. The error code
    // keeps remove_all from throwing out of a destructor.
    repo.reset();
    database.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A plain int, so BenchDbs have to be made from one thread at a time, as the benchmarks here do.
  static int& counter() {
    static int n = 0;
    return n;
  }

  fs::path root;
  // Optional because it can be opened only once the folder exists, and has to be gone before the
  // folder is.
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteChannelRepository> repo;
};

// Sorts the caller's vector in place and takes the sample at index p * n, rounded down, turned
// from ns into µs. With 4 samples, p = 0.50 gives index 2 (the third smallest) and 0.99 gives
// 3.96, so index 3; the min keeps p = 1.0 inside the vector. Without samples it is 0.
double percentile_us(std::vector<std::int64_t>& ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  const auto at = std::min(ns.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ns.size())));
  return static_cast<double>(ns[at]) / 1000.0;
}

// The smoke run sends 5 a sender.
constexpr int kSenders = 50;
const int kSendsPerSender = mirbex::bench::measured_or_smoke(200, 5);

// One sender's sends go one after another, so at most kSenders are in flight at once. The shared
// pointers are taken by value: the coroutine's frame then keeps the vector and the counter alive.
// Each sender writes only its own stretch of `latencies`, so no lock is needed: at 200 sends each,
// send 7 of sender 3 goes to slot 3 * 200 + 7 = 607.
asio::awaitable<void> sender(std::shared_ptr<channel::ChannelManager> manager, int index,
                             std::shared_ptr<std::vector<std::int64_t>> latencies,
                             std::shared_ptr<std::atomic<int>> left) {
  const std::string chat = "chat-" + std::to_string(index);
  for (int i = 0; i < kSendsPerSender; ++i) {
    channel::UnifiedOutgoingMessage message;
    message.text = "reply";
    // Started once the message is built, so the sample covers the whole await, with any time the
    // coroutine is suspended, but not the building.
    const auto begin = std::chrono::steady_clock::now();
    channel::ChannelResult<std::string> sent;
    sent = co_await manager->send_message("telegram", chat, std::move(message));
    const auto took = std::chrono::steady_clock::now() - begin;
    if (!sent) throw std::runtime_error(sent.error().display());
    (*latencies)[static_cast<std::size_t>(index * kSendsPerSender + i)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  }
  // Comes after the sender's last write. The atomic count makes those writes visible to the
  // benchmark's thread once it reads 0.
  --*left;
}

// Each iteration is one burst: all senders are spawned together and the benchmark's thread waits
// until the last has finished. Setup and the closing of the manager lie outside the timed loop.
void BM_SendsThroughTheRegistry50Senders(benchmark::State& state) {
  BenchDb bench_db;
  common::async::Runtime rt(2);
  // The receivers are never read here. InstantPlugin ignores the callbacks it is given, so it
  // queues no messages itself.
  auto [mtx, mrx] =
      common::async::Channel<channel::UnifiedIncomingMessage>::make(channel::kChannelQueueCapacity);
  auto [ctx, crx] = common::async::Channel<channel::ConfirmPair>::make(channel::kChannelQueueCapacity);
  auto manager = std::make_shared<channel::ChannelManager>(
      rt.executor(), bench_db.repo, std::make_shared<QuietBus>(), common::DataKey{}, mtx, ctx);
  const channel::PluginFactory factory = [](channel::PluginType) {
    return std::make_unique<InstantPlugin>();
  };
  auto enabled = rt.block_on(manager->enable_plugin(
      "telegram", common::json::parse(R"({"credentials":{"token":"t"}})").value(), factory));
  if (!enabled) {
    state.SkipWithError(enabled.error().display().c_str());
    return;
  }
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "senders");
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    // Made at its full size, as the senders write by index and from several tasks: growing it
    // meanwhile would move the slots under them. A measured iteration has 50 * 200 = 10,000 slots,
    // a smoke one 250.
    auto latencies = std::make_shared<std::vector<std::int64_t>>(kSenders * kSendsPerSender);
    auto left = std::make_shared<std::atomic<int>>(kSenders);
    for (int s = 0; s < kSenders; ++s) tasks->spawn(sender(manager, s, latencies, left), "sender");
    while (left->load() > 0) std::this_thread::yield();
    // `left` is 0 by now, so no sender still writes to the samples being copied.
    all.insert(all.end(), latencies->begin(), latencies->end());
  }
  // Over the sends of all iterations together, not an average of each iteration's percentile.
  state.counters["p50_us"] = percentile_us(all, 0.50);
  state.counters["p99_us"] = percentile_us(all, 0.99);
  state.SetItemsProcessed(state.iterations() * kSenders * kSendsPerSender);
  rt.block_on(manager->stop_all());
  auto left = rt.block_on(tasks->shutdown(std::chrono::seconds(5)));
}
// Wall time, because the sends run on the runtime's executor while this thread only waits; its own
// CPU time would say little about them.
BENCHMARK(BM_SendsThroughTheRegistry50Senders)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smoke run gates over 200 users.
const int kUsers = mirbex::bench::measured_or_smoke(10'000, 200);

// Users and sessions are filled in before the timed loop. An iteration is then one message passed
// through the gate with block_on, so the time includes handing the coroutine to the runtime and
// waiting for its answer.
void BM_MessageGateOverTenThousandUsers(benchmark::State& state) {
  BenchDb bench_db;
  common::async::Runtime rt(2);
  auto repo = bench_db.repo;
  channel::PairingService pairing(repo, std::make_shared<QuietBus>());
  channel::SessionManager sessions(repo);
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame, so
  // `fill` is a named local that outlasts the block_on running it. The same holds for `gate`
  // below.
  auto fill = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kUsers; ++i) {
      db::AssistantUserRow user{"user-" + std::to_string(i),
                                "tg-" + std::to_string(i),
                                "telegram",
                                std::nullopt,
                                common::now_ms(),
                                std::nullopt,
                                std::nullopt};
      std::expected<void, db::DbError> made;
      made = co_await repo->create_user(std::move(user));
      if (!made) co_return false;
      channel::ChannelResult<db::AssistantSessionRow> session;
      // The same user, chat and "mirbex" as the gate asks for later, so the timed calls meet a
      // session that is already there.
      session = co_await sessions.get_or_create_session("user-" + std::to_string(i),
                                                        "chat-" + std::to_string(i), "mirbex", std::nullopt);
      if (!session) co_return false;
    }
    co_return true;
  };
  if (!rt.block_on(fill())) {
    state.SkipWithError("filling the users failed");
    return;
  }
  // A fixed seed, so runs of the same build visit the users in the same order. The distribution
  // includes both its ends, hence kUsers - 1.
  std::mt19937 pick(7);
  std::uniform_int_distribution<int> any(0, kUsers - 1);
  for (auto _ : state) {
    const int i = any(pick);
    auto gate = [&, i]() -> asio::awaitable<bool> {
      channel::ChannelResult<std::optional<std::string>> id;
      id = co_await pairing.is_user_authorized("tg-" + std::to_string(i), "telegram");
      // A failed lookup and a user who is not authorised both end the benchmark: every user picked
      // was filled in, so neither belongs in the timings.
      if (!id || !id->has_value()) co_return false;
      channel::ChannelResult<db::AssistantSessionRow> session;
      session =
          co_await sessions.get_or_create_session(**id, "chat-" + std::to_string(i), "mirbex", std::nullopt);
      co_return session.has_value();
    };
    if (!rt.block_on(gate())) {
      state.SkipWithError("gate failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageGateOverTenThousandUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The smoke run fills 1,000 codes.
const int kOldCodes = mirbex::bench::measured_or_smoke(100'000, 1'000);

// request_pairing with 100,000 codes that expired more than the retention
// ago (half never decided, half decided); range(0) 1: after the sweep.
void BM_RequestPairingOverOldCodes(benchmark::State& state) {
  const bool swept = state.range(0) == 1;
  BenchDb bench_db;
  common::async::Runtime rt(2);
  auto repo = bench_db.repo;
  const std::int64_t now = common::now_ms();
  // The service's clock stands still at `now`, so the ages given to the rows below stay exact
  // however long filling them takes.
  channel::PairingService pairing(repo, std::make_shared<QuietBus>(), [now] { return now; });
  // The first request sweeps (an empty table); the next sweep would be an
  // hour later on this clock, so the old codes below stay until swept here.
  auto first = rt.block_on(pairing.request_pairing("warm-up", "telegram", std::nullopt));
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  auto fill = [&]() -> asio::awaitable<bool> {
    // The moment the codes expired: one minute (60'000 ms) further back than the retention, so
    // they are clearly past it and not on its edge.
    const std::int64_t old = now - channel::kPairingRetentionMs - 60'000;
    for (int i = 0; i < kOldCodes; ++i) {
      // The codes run 000001, 000008, 000015 and so on; the last of 100,000 is 99,999 * 7 + 1 =
      // 699,994, below the modulus, so no two rows share one. By i % 4 the states go pending,
      // approved, pending, expired: half pending, a quarter each of the others.
      db::PairingCodeRow row{fmt::format("{:06d}", (i * 7 + 1) % 1'000'000),
                             "old-" + std::to_string(i),
                             "telegram",
                             std::nullopt,
                             old - channel::kPairingCodeLifetimeMs,
                             old,
                             i % 2 == 0 ? "pending" : (i % 4 == 1 ? "approved" : "expired")};
      std::expected<void, db::DbError> made;
      made = co_await repo->create_pairing(std::move(row));
      // A conflict only means the code is already in the table, as the warm-up's may be; that row
      // is left out and the filling goes on.
      if (!made && !made.error().is_conflict()) co_return false;
    }
    co_return true;
  };
  if (!rt.block_on(fill())) {
    state.SkipWithError("filling the codes failed");
    return;
  }
  if (swept) {
    // Run before the loop, so the sweep's own cost is not in the time per request.
    auto removed = rt.block_on(pairing.sweep_old_codes());
    if (!removed) {
      state.SkipWithError(removed.error().display().c_str());
      return;
    }
    state.counters["codes_removed"] = static_cast<double>(*removed);
  }
  // A new user for each request, so none of them repeats a request of a user who already has a
  // code.
  int n = 0;
  for (auto _ : state) {
    auto code = rt.block_on(pairing.request_pairing("new-" + std::to_string(n++), "telegram", std::nullopt));
    if (!code) {
      state.SkipWithError(code.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The number of iterations is fixed because each request leaves a code behind: both variants then
// add equally many to their tables, and their times can be compared.
BENCHMARK(BM_RequestPairingOverOldCodes)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(200));

}  // namespace
