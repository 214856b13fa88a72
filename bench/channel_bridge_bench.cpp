// The chat reply relay and the platform formatter.
//
// BM_RelayDeltas: 20,000 text deltas of one turn relayed to a recording
// sender whose edits take `latency` ms of an injected clock (each delta
// read costs 1 ms of it: 20 s of streaming). Counters: edits, CPU per edit,
// and final_ok (1 when the final edit's text equals the deltas joined).
// Deltas of 3, 5, 10, 15, 20 and 25 bytes make replies of about 60, 100,
// 200, 300, 400 and 500 KB, over which the CPU per edit grows.
// BM_Format: MB/s of each platform's conversion over 1 MB of mixed Markdown
// and HTML.
// BM_OneChatBurst: 10,000 messages from 50 senders in one chat through the
// whole bridge (executor, lanes, relay) over a real database, against turns
// that hold the conversation 5 ms after their end, as the conversations'
// claim does while the reply is stored. Counters: p50/p99 ms from a message's queueing to the final
// edit of the turn that answered it, lost and twice (both must be 0), turns
// beside paced_turns: the turns of a lane that takes everything waiting
// each time the conversation is free, from push_ms (how long handing the
// 10,000 messages to the bridge took, one at a time from the benchmark's
// thread, which paces the burst) over turn_period_ms (the median time
// between two turns' starts: the 5 ms hold and the turn's own work).
// BM_StartWithWaitingRows: a start that finds 100,000 chat messages of 50
// chats waiting in the intake journal, taken up a page at a time as the
// lanes take them into turns that end at once. Counters: rss_growth_mb
// (the peak resident set over the one before the start), turns, and
// most_merged (the most messages one turn carried).
// BM_OneSenderBurst: BM_OneChatBurst's 10,000 messages from one sender.
// BM_StartWithWaitingRowsOver500Chats: 100,000 waiting messages of 500
// chats, interleaved, taken up as a start does (a first page, then the rest
// chat by chat). Counters: turns, per_chat_turns, most_merged,
// rss_growth_mb.
// BM_HeldFinalsDrain: 600 and 5,000 finals held over 1,000 chats (5 a chat
// at 5,000) in the store for 1 to 5,000 paired users, handed over by a start
// and drained through a sender that takes each at once (the outbox's pace
// on a clock that does not wait), each reply's user checked before it goes.
// The last two run at the outbox's pace on the steady clock (a try every
// kOutboxPaceStep, as a start's drain goes: 25 s for 5,000), the others on
// a clock whose waits pass at once.
// Counters: cpu_us_per_final (the process's CPU over the finals, flat from
// 600 to 5,000 and from 1 user to 5,000), commits_per_final (the store's
// writes over the finals: at most 1, fewer where several are crossed off
// together), syncs_per_final (the syncs of the database's files over the
// finals, counted by a file layer beneath the store's; at most 0.15 at the
// pace: the cross-offs of finals delivered together share a commit),
// delivered (must equal held), start_ms beside empty_start_ms
// (the start's read of what is held, and of an empty outbox), and the
// memory: peak_kb_per_final (the resident set's peak growth in the drain
// over the finals) and kept_mb_after (its growth left once all are over).
// BM_LiveOutageDrain: 5,000 of the bridge's own messages over 1,000 chats
// (5 a chat) held while the server runs through an outage of the platform
// (send_or_hold: each chat's first refused, the others behind it), then the
// platform returns (its next_return signal) and the held finals, woken,
// drain at the outbox's pace on the steady clock, as after a live outage
// (the relay's finals held there go the same road). Counters: syncs_per_final and
// commits_per_final over the drain (from the return to the last
// cross-off; at most 0.15 syncs a final: the cross-offs of finals
// delivered together share a commit, as in the start's drain),
// delivered (must equal held) and left_chats (chats a next start would find rows of: must be 0).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/testing/counted_outbox.hpp"
#include "mirbex/db/repository/sqlite_channel_outbox.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::channel;
using namespace mirbex::channel::bridge;
namespace ev = ai_agent::protocol::events;

struct VirtualClock {
  std::atomic<std::int64_t> ms{0};
  std::chrono::steady_clock::time_point read() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(++ms));
  }
};

class LatencySender final : public ChannelSender {
 public:
  LatencySender(std::shared_ptr<VirtualClock> clock, std::int64_t latency_ms)
      : clock_(std::move(clock)), latency_ms_(latency_ms) {}
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string,
                                                                  UnifiedOutgoingMessage) override {
    co_return std::string("m1");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage message) override {
    clock_->ms += latency_ms_;
    ++edits;
    last_text = message.text.value_or("");
    co_return ChannelResult<void>{};
  }
  std::size_t edits = 0;
  std::string last_text;

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::int64_t latency_ms_;
};

boost::asio::awaitable<void> bench_relay_owner(RelayConfig config, RelayDeps deps, AgentTurn turn) {
  ChannelStreamRelay relay(std::move(config), std::move(deps));
  co_await std::move(relay).run(std::move(turn));
}

boost::asio::awaitable<void> bench_produce(std::shared_ptr<ai_agent::EventBroadcast> events,
                                           std::string delta, int count) {
  for (int i = 0; i < count; ++i) {
    events->send(
        ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Content>(ev::TextEventData{delta}));
    if (!events->has_room()) co_await events->wait_for_room();
  }
  events->send(ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Finish>());
}

void BM_RelayDeltas(benchmark::State& state) {
  const auto latency = state.range(0);
  const auto delta_bytes = static_cast<std::size_t>(state.range(1));
  // 2,000 deltas in the smoke run.
  const int deltas = mirbex::bench::measured_or_smoke(20'000, 2'000);
  const std::string delta(delta_bytes, 'a');
  std::size_t edits = 0;
  bool final_ok = true;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    auto sender = std::make_shared<LatencySender>(clock, latency);
    auto events = std::make_shared<ai_agent::EventBroadcast>(256);
    AgentTurn turn;
    turn.conversation_id = "bench";
    turn.events = events->subscribe_lossless();
    RelayDeps deps;
    deps.sender = sender;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.clock = [clock] { return clock->read(); };
    auto relayed = boost::asio::co_spawn(
        io,
        bench_relay_owner(RelayConfig{"lark", "c", 500, PluginType::Lark}, std::move(deps), std::move(turn)),
        boost::asio::use_future);
    auto produced = boost::asio::co_spawn(io, bench_produce(events, delta, deltas), boost::asio::use_future);
    io.run();
    relayed.get();
    produced.get();
    edits += sender->edits;
    final_ok = final_ok && sender->last_text.size() == delta_bytes * deltas;
  }
  state.counters["edits_per_turn"] = static_cast<double>(edits) / static_cast<double>(state.iterations());
  state.counters["cpu_per_edit"] = benchmark::Counter(
      static_cast<double>(edits), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["final_ok"] = final_ok ? 1 : 0;
  state.counters["text_kb"] = static_cast<double>(delta_bytes * deltas) / 1024.0;
}
BENCHMARK(BM_RelayDeltas)
    ->ArgsProduct({{50, 300}, {3, 5, 10, 15, 20, 25}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::string bench_mixed_text() {
  const std::string piece =
      "## Result\nHere is **bold** and *it*, `code_x`, a [link](https://e.x/a?b=1&c=2) and <b>html</b> &amp; "
      "&#x1F600; snake_case_name.\n```cpp\nint main() { return a < b; }\n```\n";
  std::string text;
  while (text.size() < (1 << 20)) text += piece;
  return text;
}

void BM_Format(benchmark::State& state) {
  const auto platform = static_cast<PluginType>(state.range(0));
  const std::string text = bench_mixed_text();
  for (auto _ : state) {
    auto out = format_text_for_platform(text, platform);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(to_string(platform)));
}
BENCHMARK(BM_Format)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_FormatHostile(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0:
      text.assign(1 << 20, '<');
      break;
    case 1:
      while (text.size() < (1 << 20)) text += "**x ";
      break;
    case 2:
      text = "```\n" + std::string(100 * 1024, 'c');
      break;
    default:
      text.assign(1 << 18, '[');
      text += "](x";
      break;
  }
  for (auto _ : state) {
    for (auto platform : {PluginType::Telegram, PluginType::Slack, PluginType::Weixin, PluginType::Lark}) {
      auto out = format_text_for_platform(text, platform);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 4));
}
BENCHMARK(BM_FormatHostile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- 100 chats sending bursts: time from the queue to the chat's first send ----

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "mirbex/channel/bridge/bridge.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace {

class QuietBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage) override {}
};

// Turns that finish as soon as they start.
class InstantTurns final : public IChannelMessageService {
 public:
  boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session, std::string,
                                                                 PluginType, std::string) override {
    auto events = std::make_shared<ai_agent::EventBroadcast>(16);
    AgentTurn turn;
    turn.conversation_id = "conv-" + session.id;
    turn.events = events->subscribe();
    events->send(
        ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Content>(ev::TextEventData{"ok"}));
    events->send(ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Finish>());
    co_return turn;
  }
  // A stored message's turn runs again like a new one.
  boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                   std::string, std::string text,
                                                                   PluginType platform) override {
    return send_to_agent(std::move(session), std::move(text), platform, std::string());
  }
  // Its turns hold nothing once they finished.
  boost::asio::awaitable<void> wait_turn_released(std::string, std::optional<std::string>) override {
    co_return;
  }
};

// Notes when each chat saw its first message.
class FirstSendClock final : public ChannelSender {
 public:
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage) override {
    std::lock_guard hold(mutex);
    first.emplace(chat_id, std::chrono::steady_clock::now());
    ++sends;
    co_return std::string("m");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    co_return ChannelResult<void>{};
  }
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> first;
  std::size_t sends = 0;
};

boost::asio::awaitable<void> bench_push(IncomingSender tx, UnifiedIncomingMessage message) {
  bool sent = false;
  sent = co_await tx.send(std::move(message));
  (void)sent;
}

// A channel database with `users` chat users ("<prefix><n>") paired on
// `platform`, and the bridge's dependencies over it.
struct PairedChannelDb {
  PairedChannelDb(const char* folder, const std::string& prefix, const std::string& platform, int users)
      : dir(folder) {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) return;
    database.emplace(*opened);
    repo = std::make_shared<db::SqliteChannelRepository>(*database);
    prefs = std::make_shared<db::SqliteClientPreferenceRepository>(*database, std::nullopt);
    pairing = std::make_shared<PairingService>(repo, std::make_shared<QuietBus>());
    for (int i = 0; i < users; ++i) {
      auto code = rt.block_on(pairing->request_pairing(prefix + std::to_string(i), platform, std::nullopt));
      (void)rt.block_on(pairing->approve_pairing(*code));
    }
  }
  ChannelBridgeDeps deps(std::shared_ptr<ChannelSender> sender,
                         std::shared_ptr<IChannelMessageService> service,
                         std::shared_ptr<common::async::TaskGroup> tasks) const {
    ChannelBridgeDeps out;
    out.sender = std::move(sender);
    out.pairing_service = pairing;
    out.session_manager = std::make_shared<SessionManager>(repo);
    out.settings_service = std::make_shared<channel_settings::ChannelSettingsService>(prefs);
    out.channel_repo = repo;
    out.tasks = std::move(tasks);
    out.message_service = std::move(service);
    return out;
  }

  // The database is closed (its work done, its last answers posted) while
  // the event loop its answers go to still runs.
  ~PairedChannelDb() {
    if (database) database->close();
  }

  common::testing::TempDir dir;
  common::async::Runtime rt{2};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteChannelRepository> repo;
  std::shared_ptr<db::SqliteClientPreferenceRepository> prefs;
  std::shared_ptr<PairingService> pairing;
};

// The bridge over `channel_db`, started on fresh queues; finish() closes
// them and ends its tasks.
struct RunningBridge {
  RunningBridge(PairedChannelDb& channel_db, std::shared_ptr<ChannelSender> sender,
                std::shared_ptr<IChannelMessageService> service, const char* name,
                std::shared_ptr<IntakeJournal> intake = nullptr)
      : rt(channel_db.rt),
        tasks(std::make_shared<common::async::TaskGroup>(rt.executor(), name)),
        bridge(build_channel_bridge(
            with_intake(channel_db.deps(std::move(sender), std::move(service), tasks), std::move(intake)))) {
    auto [message_tx, message_rx] =
        common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    auto [confirm_tx, confirm_rx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
    mtx = std::move(message_tx);
    ctx = std::move(confirm_tx);
    start_channel_bridge(bridge, std::move(message_rx), std::move(confirm_rx));
  }
  static ChannelBridgeDeps with_intake(ChannelBridgeDeps deps, std::shared_ptr<IntakeJournal> intake) {
    deps.intake = std::move(intake);
    return deps;
  }
  void push(UnifiedIncomingMessage message) { rt.block_on(bench_push(mtx, std::move(message))); }
  void finish() {
    mtx = {};
    ctx = {};
    (void)rt.block_on(tasks->shutdown(std::chrono::seconds(10)));
  }

  common::async::Runtime& rt;
  std::shared_ptr<common::async::TaskGroup> tasks;
  ChannelBridge bridge;
  IncomingSender mtx;
  ConfirmSender ctx;
};

// The value at quantile `q` of sorted `values` (0 when there is none).
double quantile_of(const std::vector<double>& values, double q) {
  return values.empty() ? 0.0 : values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_ChatBursts(benchmark::State& state) {
  constexpr int kChats = 100;
  constexpr int kBurst = 5;
  PairedChannelDb channel_db("bench-chat-bursts", "u", "lark", kChats);
  if (!channel_db.database) {
    state.SkipWithError("database");
    return;
  }
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    auto sender = std::make_shared<FirstSendClock>();
    RunningBridge running(channel_db, sender, std::make_shared<InstantTurns>(), "bench-bridge");
    std::map<std::string, std::chrono::steady_clock::time_point> queued;
    for (int b = 0; b < kBurst; ++b) {
      for (int i = 0; i < kChats; ++i) {
        UnifiedIncomingMessage message;
        message.chat_id = "chat-" + std::to_string(i);
        message.user = UnifiedUser{"u" + std::to_string(i), "U", std::nullopt};
        message.content.text = "message " + std::to_string(b);
        message.platform = PluginType::Lark;
        queued.emplace(message.chat_id, std::chrono::steady_clock::now());
        running.push(std::move(message));
      }
    }
    for (;;) {
      {
        std::lock_guard hold(sender->mutex);
        if (sender->first.size() == kChats) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard hold(sender->mutex);
      for (const auto& [chat, at] : sender->first) {
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(at - queued.at(chat)).count());
      }
    }
    running.finish();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = quantile_of(latencies_ms, 0.50);
  state.counters["p99_ms"] = quantile_of(latencies_ms, 0.99);
  state.counters["max_ms"] = quantile_of(latencies_ms, 1.0);
}
BENCHMARK(BM_ChatBursts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(5));

// ---- one chat, 10,000 messages: from the queue to the final edit ----

// Turns that end at once but let go of the conversation only once the
// claim lag has passed: a send before that is refused as held.
class HeldTurns final : public IChannelMessageService {
 public:
  static constexpr int kReleaseLagMs = 5;
  boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session,
                                                                 std::string text, PluginType,
                                                                 std::string) override {
    const std::string id = "conv-one";
    {
      std::lock_guard hold(mutex);
      if (claimed) co_return std::unexpected(ChannelError::conversation_held("busy"));
      claimed = true;
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::min(text.find("\n\n", at), text.size());
        pieces.push_back(text.substr(at, end - at));
        at = end + 2;
      }
      turns.push_back(std::move(pieces));
      starts.push_back(std::chrono::steady_clock::now());
    }
    (void)session;
    auto events = std::make_shared<ai_agent::EventBroadcast>(16);
    AgentTurn turn;
    turn.conversation_id = id;
    turn.events = events->subscribe();
    events->send(
        ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Content>(ev::TextEventData{"ok"}));
    events->send(ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Finish>());
    // The claim goes a few milliseconds after the turn's end, as the
    // conversations' does once the reply is stored.
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer =
        std::make_shared<boost::asio::steady_timer>(executor, std::chrono::milliseconds(kReleaseLagMs));
    timer->async_wait([this, timer](const boost::system::error_code&) {
      {
        std::lock_guard hold(mutex);
        claimed = false;
      }
      releases.notify_all();
    });
    co_return turn;
  }
  // A stored message's turn runs again like a new one.
  boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                   std::string, std::string text,
                                                                   PluginType platform) override {
    return send_to_agent(std::move(session), std::move(text), platform, std::string());
  }
  boost::asio::awaitable<void> wait_turn_released(std::string, std::optional<std::string>) override {
    for (;;) {
      const auto seen = releases.epoch();
      {
        std::lock_guard hold(mutex);
        if (!claimed) co_return;
      }
      co_await releases.wait(seen);
    }
  }
  std::mutex mutex;
  bool claimed = false;                         // guarded by mutex
  std::vector<std::vector<std::string>> turns;  // guarded by mutex
  // When each turn was taken by the agent (guarded by mutex).
  std::vector<std::chrono::steady_clock::time_point> starts;
  common::async::WaitSet releases;
};

// When each final edit (the one with buttons) came, in order.
class FinalEdits final : public ChannelSender {
 public:
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string,
                                                                  UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex);
    if (message.text && message.text->starts_with("\u274c")) ++errors;
    co_return std::string("m");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex);
    if (message.buttons) finals.push_back(std::chrono::steady_clock::now());
    co_return ChannelResult<void>{};
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> finals;  // guarded by mutex
  std::size_t errors = 0;                                     // guarded by mutex
};

// 10,000 messages in one chat from `senders` users (`senders` a constant
// below the messages' count).
void one_chat_burst(benchmark::State& state, const char* folder, int senders) {
  constexpr int kMessages = 10'000;
  PairedChannelDb channel_db(folder, "s", "slack", senders);
  if (!channel_db.database) {
    state.SkipWithError("database");
    return;
  }
  std::vector<double> latencies_ms;
  double lost = 0;
  double twice = 0;
  double turns = 0;
  double push_ms = 0;
  std::vector<double> periods_ms;
  for (auto _ : state) {
    auto sender = std::make_shared<FinalEdits>();
    auto service = std::make_shared<HeldTurns>();
    RunningBridge running(channel_db, sender, service, "bench-one-chat");
    const auto& bridge = running.bridge;
    std::map<std::string, std::chrono::steady_clock::time_point> queued;
    const auto push_began = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      UnifiedIncomingMessage message;
      message.id = "in-" + std::to_string(i);
      message.chat_id = "C-one";
      message.user = UnifiedUser{"s" + std::to_string(i % senders), "S", std::nullopt};
      message.content.text = "burst-" + std::to_string(i);
      message.platform = PluginType::Slack;
      queued.emplace(message.content.text, std::chrono::steady_clock::now());
      running.push(std::move(message));
    }
    push_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - push_began).count();
    // Until every message was answered, or the lanes are idle with some not.
    std::size_t answered = 0;
    for (;;) {
      std::size_t seen = 0;
      std::size_t finals = 0;
      {
        std::lock_guard hold(service->mutex);
        for (const auto& turn : service->turns) seen += turn.size();
      }
      {
        std::lock_guard hold(sender->mutex);
        finals = sender->finals.size();
      }
      answered = seen;
      std::size_t turn_count = 0;
      {
        std::lock_guard hold(service->mutex);
        turn_count = service->turns.size();
      }
      if (finals == turn_count &&
          (seen >= static_cast<std::size_t>(kMessages) || bridge.orchestrator->lanes()->lane_count() == 0)) {
        if (bridge.orchestrator->lanes()->lane_count() == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::map<std::string, int> count;
    {
      std::lock_guard hold(service->mutex);
      std::lock_guard hold_edits(sender->mutex);
      for (std::size_t k = 0; k < service->turns.size(); ++k) {
        for (const auto& text : service->turns[k]) {
          if (++count[text] > 1) continue;
          const auto at = queued.find(text);
          if (at == queued.end() || k >= sender->finals.size()) continue;
          latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(sender->finals[k] - at->second).count());
        }
      }
      turns += static_cast<double>(service->turns.size());
      for (std::size_t k = 1; k < service->starts.size(); ++k) {
        periods_ms.push_back(
            std::chrono::duration<double, std::milli>(service->starts[k] - service->starts[k - 1]).count());
      }
    }
    for (const auto& [text, n] : queued) {
      const auto it = count.find(text);
      if (it == count.end())
        ++lost;
      else if (it->second > 1)
        ++twice;
    }
    (void)answered;
    running.finish();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto runs = static_cast<double>(state.iterations());
  state.counters["p50_ms"] = quantile_of(latencies_ms, 0.50);
  state.counters["p99_ms"] = quantile_of(latencies_ms, 0.99);
  state.counters["lost"] = lost / runs;
  state.counters["twice"] = twice / runs;
  state.counters["turns"] = turns / runs;
  // The peer of `turns`: a lane that starts each turn as soon as the
  // conversation is free and puts into it every message that came by then
  // makes one turn per period while the messages come, and one more for the
  // last ones; no fewer than the merge cap allows.
  std::sort(periods_ms.begin(), periods_ms.end());
  const double period_ms = quantile_of(periods_ms, 0.50);
  const double pushing_ms = push_ms / runs;
  // (Each message "burst-<i>" and the blank line before it.)
  double merged_bytes = 0;
  for (int i = 0; i < kMessages; ++i) merged_bytes += static_cast<double>(std::to_string(i).size() + 8);
  const double capped = std::ceil(merged_bytes / static_cast<double>(kMergeMaxBytes));
  state.counters["push_ms"] = pushing_ms;
  state.counters["turn_period_ms"] = period_ms;
  state.counters["paced_turns"] = period_ms > 0 ? std::max(capped, 1.0 + pushing_ms / period_ms) : capped;
}

void BM_OneChatBurst(benchmark::State& state) { one_chat_burst(state, "bench-one-chat-burst", 50); }
BENCHMARK(BM_OneChatBurst)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(3));

// One sender's 10,000 messages in one chat: its turns are capped by their
// size, not by a count that small messages reach first.
void BM_OneSenderBurst(benchmark::State& state) { one_chat_burst(state, "bench-one-sender-burst", 1); }
BENCHMARK(BM_OneSenderBurst)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(3));

// ---- a start with 100,000 waiting messages ----

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when unread.
std::int64_t status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field)) continue;
    return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// Turns that end at once, counted with the messages each carried.
class CountingTurns final : public IChannelMessageService {
 public:
  boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session,
                                                                 std::string text, PluginType,
                                                                 std::string) override {
    std::size_t pieces = 1;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2))
      ++pieces;
    turns.fetch_add(1);
    messages.fetch_add(pieces);
    for (std::size_t most = most_merged.load();
         pieces > most && !most_merged.compare_exchange_weak(most, pieces);) {
    }
    auto events = std::make_shared<ai_agent::EventBroadcast>(16);
    AgentTurn turn;
    turn.conversation_id = "conv-" + session.id;
    turn.events = events->subscribe();
    events->send(ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Finish>());
    co_return turn;
  }
  boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                   std::string, std::string text,
                                                                   PluginType platform) override {
    return send_to_agent(std::move(session), std::move(text), platform, std::string());
  }
  boost::asio::awaitable<void> wait_turn_released(std::string, std::optional<std::string>) override {
    co_return;
  }
  std::atomic<std::size_t> turns{0};
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> most_merged{0};
};

// Keeps `rows` waiting messages over `chats` chats of Slack, interleaved as
// they came (row i in chat i % chats, its text ending in `tail`), as intake
// keeps them; false when the store refused.
bool keep_interleaved(PairedChannelDb& channel_db, int rows, int chats, const std::string& run,
                      std::string_view tail) {
  const std::int64_t now = common::now_ms();
  std::vector<db::IntakeKeep> items;
  for (int i = 0; i < rows; ++i) {
    UnifiedIncomingMessage message;
    message.id = run + "-" + std::to_string(i);
    message.chat_id = "C-" + std::to_string(i % chats);
    message.user = UnifiedUser{"s" + std::to_string(i % chats), "S", std::nullopt};
    message.content.text = "waiting message " + std::to_string(i);
    message.content.text += tail;
    message.platform = PluginType::Slack;
    items.push_back(db::IntakeKeep{"slack", message.chat_id, message.id, intake_payload(message)});
    if (items.size() < 5000 && i + 1 < rows) continue;
    if (!channel_db.rt.block_on(channel_db.repo->keep_intake(std::move(items), now, now - 1))) return false;
    items.clear();
  }
  return true;
}

// What one start over waiting rows measured.
struct StartFigures {
  double growth_mb = 0;
  double turns = 0;
  double most_merged = 0;
};

// One start of a bridge named `name` that finds `rows` messages waiting
// (already kept), timed from the start to the last turn (the timing is
// paused when called and when it returns). With `first_page` it takes them
// up as the server does (a first page, then the rest chat by chat), else
// the rest alone from the journal's start. The error text when a step
// failed, else null (the figures in `out`).
const char* start_over_waiting(benchmark::State& state, PairedChannelDb& channel_db, int rows,
                               const char* name, bool first_page, StartFigures& out) {
  auto intake = std::make_shared<IntakeJournal>(channel_db.repo, channel_db.rt.executor());
  auto service = std::make_shared<CountingTurns>();
  // The peak from here on (Linux: 5 resets it to the resident set now).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before_kb = status_kb("VmRSS:");
  state.ResumeTiming();

  RunningBridge running(channel_db, std::make_shared<FirstSendClock>(), service, name, intake);
  auto last = channel_db.rt.block_on(intake->last_seq());
  if (!last) return "the newest row could not be read";
  IntakeJournal::WaitingCursor cursor;
  cursor.until_seq = *last;
  if (first_page) {
    auto first = channel_db.rt.block_on(intake->waiting_page(cursor, kTakeUpPageRows));
    if (!first) return "the first page could not be read";
    running.bridge.orchestrator->take_up(std::move(first->messages));
    cursor = first->next;
  }
  channel_db.rt.block_on(ChannelOrchestrator::take_up_rest(running.bridge.orchestrator, intake, cursor, {}));
  while (service->messages.load() < static_cast<std::size_t>(rows) ||
         running.bridge.orchestrator->lanes()->lane_count() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  state.PauseTiming();
  out.growth_mb = static_cast<double>(status_kb("VmHWM:") - before_kb) / 1024.0;
  out.turns = static_cast<double>(service->turns.load());
  out.most_merged = static_cast<double>(service->most_merged.load());
  channel_db.rt.block_on(intake->stop());
  running.finish();
  return nullptr;
}

// Each round keeps `rows` messages waiting over `chats` chats (run ids
// `run`0, `run`1, ...; texts ending in `tail`) and times one start over
// them; the last round's figures, none when a step failed (the benchmark is
// then skipped).
std::optional<StartFigures> time_starts(benchmark::State& state, PairedChannelDb& channel_db, int rows,
                                        int chats, const char* run, std::string_view tail, const char* name,
                                        bool first_page) {
  StartFigures figures;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What a run before left waiting, kept as intake keeps it.
    if (!keep_interleaved(channel_db, rows, chats, run + std::to_string(round++), tail)) {
      state.SkipWithError("the waiting rows could not be kept");
      return std::nullopt;
    }
    if (const char* failed = start_over_waiting(state, channel_db, rows, name, first_page, figures)) {
      state.SkipWithError(failed);
      return std::nullopt;
    }
    state.ResumeTiming();
  }
  return figures;
}

void BM_StartWithWaitingRows(benchmark::State& state) {
  const int rows = mirbex::bench::measured_or_smoke(100'000, 600);
  constexpr int kChats = 50;
  PairedChannelDb channel_db("bench-start-waiting", "s", "slack", kChats);
  if (!channel_db.database) {
    state.SkipWithError("database");
    return;
  }
  const auto figures =
      time_starts(state, channel_db, rows, kChats, "w", " of the backlog", "bench-start", false);
  if (!figures) return;
  state.counters["rows"] = rows;
  state.counters["rss_growth_mb"] = figures->growth_mb;
  state.counters["turns"] = figures->turns;
  state.counters["most_merged"] = figures->most_merged;
}
BENCHMARK(BM_StartWithWaitingRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A start that finds 100,000 messages of 500 chats waiting, their rows
// interleaved as the chats wrote, taken up as the server does (a first
// page, then the rest chat by chat) into turns that end at once.
// Counters: turns, most_merged, per_chat_turns (turns over chats), and
// rss_growth_mb; the time is the start's, from the first read to the last
// turn.
void BM_StartWithWaitingRowsOver500Chats(benchmark::State& state) {
  const int rows = mirbex::bench::measured_or_smoke(100'000, 1000);
  const int chats = mirbex::bench::measured_or_smoke(500, 10);
  PairedChannelDb channel_db("bench-start-500-chats", "s", "slack", chats);
  if (!channel_db.database) return state.SkipWithError("database");
  const auto figures = time_starts(state, channel_db, rows, chats, "r", "", "bench-start-500", true);
  if (!figures) return;
  state.counters["rows"] = rows;
  state.counters["chats"] = chats;
  state.counters["turns"] = figures->turns;
  state.counters["per_chat_turns"] = figures->turns / chats;
  state.counters["most_merged"] = figures->most_merged;
  state.counters["rss_growth_mb"] = figures->growth_mb;
}
BENCHMARK(BM_StartWithWaitingRowsOver500Chats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A clock whose sleeps pass at once (moving its time on): the outbox's
// pace costs no wall time.
class InstantClock final : public common::async::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) override {
    auto at = now_.load();
    while (!now_.compare_exchange_weak(at, at + delay)) {
    }
    co_return;
  }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

// The store's outbox, counting its writes.
using CountedOutbox = channel::testing::CountedOutboxStore;

// Every sync of a database file (the log's, the database's) this process
// asks for, counted by a file layer over the default one, made the default
// before any database opens (the log's layer of the store goes over it).
namespace synced {

std::atomic<std::int64_t> syncs{0};
sqlite3_vfs* base = nullptr;

struct File {
  sqlite3_file file;
  sqlite3_file* real;
};
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), out, n, at);
}
int write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int sync(sqlite3_file* f, int flags) {
  syncs.fetch_add(1);
  return real(f)->pMethods->xSync(real(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int check_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), at, page);
}

const sqlite3_io_methods methods{3,        close,       read,       write,   truncate, sync,   file_size,
                                 lock,     unlock,      check_lock, control, sector,   device, shm_map,
                                 shm_lock, shm_barrier, shm_unmap,  fetch,   unfetch};

int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = base->xOpen(base, name, file->real, flags, out_flags);
  // (The default layer's files are all of the third version.)
  const bool opened = file->real->pMethods != nullptr && file->real->pMethods->iVersion >= 3;
  file->file.pMethods = opened ? &methods : nullptr;
  if (!opened && file->real->pMethods) file->real->pMethods->xClose(file->real);
  return opened || rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
}
int remove(sqlite3_vfs*, const char* name, int sync_dir) { return base->xDelete(base, name, sync_dir); }
int access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base->xAccess(base, name, flags, out);
}
int full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  return base->xFullPathname(base, name, n, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void dl_error(sqlite3_vfs*, int n, char* out) { base->xDlError(base, n, out); }
void (*dl_sym(sqlite3_vfs*, void* lib, const char* name))(void) { return base->xDlSym(base, lib, name); }
void dl_close(sqlite3_vfs*, void* lib) { base->xDlClose(base, lib); }
int randomness(sqlite3_vfs*, int n, char* out) { return base->xRandomness(base, n, out); }
int nap(sqlite3_vfs*, int us) { return base->xSleep(base, us); }
int now(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int last_error(sqlite3_vfs*, int n, char* out) { return base->xGetLastError(base, n, out); }
int now64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

sqlite3_vfs layer{};

const bool registered = [] {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 2) return false;
  layer.iVersion = 2;
  layer.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
  layer.mxPathname = base->mxPathname;
  layer.zName = "bench-counted-syncs";
  layer.xOpen = open;
  layer.xDelete = remove;
  layer.xAccess = access;
  layer.xFullPathname = full_path;
  layer.xDlOpen = dl_open;
  layer.xDlError = dl_error;
  layer.xDlSym = dl_sym;
  layer.xDlClose = dl_close;
  layer.xRandomness = randomness;
  layer.xSleep = nap;
  layer.xCurrentTime = now;
  layer.xGetLastError = last_error;
  layer.xCurrentTimeInt64 = now64;
  return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}();

}  // namespace synced

// Takes every reply at once.
class TakingSender final : public ChannelSender {
 public:
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string,
                                                                  UnifiedOutgoingMessage) override {
    taken.fetch_add(1);
    co_return std::string("sent");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    taken.fetch_add(1);
    co_return ChannelResult<void>{};
  }
  std::atomic<int> taken{0};
};

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// `users` chat users paired on Telegram ("u<n>") in `database`, in one
// write.
void pair_users(db::Database& database, int users) {
  (void)database.execute(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
                  "SELECT 'u' || i, 'p' || i, 'telegram', 1 FROM n",
                  users - 1));
}

// The chats whose rows a next start would find in `database`'s outbox.
std::size_t take_left_chats(common::async::Runtime& rt, db::Database& database, std::filesystem::path files) {
  OpenReplies next(std::make_shared<db::SqliteChannelOutboxRepository>(database), std::move(files));
  const auto left = rt.block_on(next.take_left());
  return left.chats.size();
}

void BM_HeldFinalsDrain(benchmark::State& state) {
  const int held = mirbex::bench::measured_or_smoke(static_cast<int>(state.range(0)), 200);
  const int chats = std::min(held, mirbex::bench::measured_or_smoke(1000, 50));
  const int users = std::min(static_cast<int>(state.range(1)), mirbex::bench::measured_or_smoke(5000, 50));
  // At the outbox's pace on the steady clock (a step between two tries, as
  // a start's drain goes), or on a clock whose waits pass at once.
  const bool paced = state.range(2) != 0;
  if (!synced::registered) return state.SkipWithError("the sync-counting file layer");
  double cpu_us = 0;
  double start_ms = 0;
  double empty_start_ms = 0;
  double peak_growth_kb = 0;
  double kept_kb = 0;
  std::int64_t commits = 0;
  std::int64_t syncs = 0;
  int delivered = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    common::testing::TempDir dir("bench-held-finals-drain");
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) return state.SkipWithError("database");
    pair_users(*opened, users);
    common::async::Runtime rt(1);
    {
      // A start with nothing held, for the start's figure beside it.
      auto empty =
          std::make_shared<OpenReplies>(std::make_shared<CountedOutbox>(*opened), dir.path / "files");
      const auto at = std::chrono::steady_clock::now();
      (void)rt.block_on(empty->take_left());
      empty_start_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    }
    {
      // What a run before held through an outage, each reply for one of
      // the paired users.
      auto store = std::make_shared<CountedOutbox>(*opened);
      auto before = std::make_shared<OpenReplies>(store, dir.path / "files");
      (void)rt.block_on(before->take_left());
      for (int i = 0; i < held; ++i) {
        OpenReply reply{"telegram", "chat-" + std::to_string(i % chats), "m-" + std::to_string(i), "conv-1",
                        true};
        reply.turn_key = "asked-" + std::to_string(i);
        reply.user_id = "u" + std::to_string(i % users);
        (void)rt.block_on(before->open(std::move(reply)));
      }
    }
    auto store = std::make_shared<CountedOutbox>(*opened);
    auto replies = std::make_shared<OpenReplies>(store, dir.path / "files");
    const std::int64_t rss_before_kb = status_kb("VmRSS:");
    const auto at = std::chrono::steady_clock::now();
    auto left = rt.block_on(replies->take_left());
    start_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    auto sender = std::make_shared<TakingSender>();
    auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "bench-outbox");
    StoredTurnReply stored = [](std::string, std::string turn) -> boost::asio::awaitable<StoredReplyRead> {
      co_return std::optional<std::string>("the stored reply of " + turn);
    };
    RetryPlan plan{.clock = paced ? common::async::steady_clock_source()
                                  : std::shared_ptr<common::async::Clock>(std::make_shared<InstantClock>()),
                   .random = [] { return 0.0; },
                   .replies = replies,
                   .outbox = tasks,
                   .user_bound = bound_users_of(std::make_shared<db::SqliteChannelRepository>(*opened))};
    const auto writes_before = store->writes->load();
    const auto syncs_before = synced::syncs.load();
    state.ResumeTiming();
    const double cpu_before = process_cpu_us();
    std::int64_t peak_kb = 0;
    rt.block_on(tell_interrupted(sender, std::move(left), stored, plan));
    while (tasks->running() > 0) {
      peak_kb = std::max(peak_kb, status_kb("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cpu_us += process_cpu_us() - cpu_before;
    state.PauseTiming();
    peak_growth_kb += static_cast<double>(std::max<std::int64_t>(peak_kb - rss_before_kb, 0));
    kept_kb += static_cast<double>(std::max<std::int64_t>(status_kb("VmRSS:") - rss_before_kb, 0));
    commits += store->writes->load() - writes_before;
    syncs += synced::syncs.load() - syncs_before;
    delivered += sender->taken.load();
    (void)rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
    ++round;
    state.ResumeTiming();
  }
  const double finals = static_cast<double>(held) * round;
  const double rounds = std::max(round, 1);
  state.counters["held"] = held;
  state.counters["chats"] = chats;
  state.counters["users"] = users;
  state.counters["cpu_us_per_final"] = cpu_us / finals;
  state.counters["commits_per_final"] = static_cast<double>(commits) / finals;
  state.counters["syncs_per_final"] = static_cast<double>(syncs) / finals;
  state.counters["paced"] = paced ? 1 : 0;
  state.counters["delivered"] = delivered / std::max(round, 1);
  state.counters["start_ms"] = start_ms / rounds;
  state.counters["empty_start_ms"] = empty_start_ms / rounds;
  state.counters["peak_kb_per_final"] = peak_growth_kb / finals;
  state.counters["kept_mb_after"] = kept_kb / 1024.0 / rounds;
}
// Refuses every send as a server fault while the platform is out; takes
// each once it is back, whose return it signals (next_return).
class ReturningSender final : public ChannelSender {
 public:
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string,
                                                                  UnifiedOutgoingMessage) override {
    if (!up.load()) co_return std::unexpected(outage());
    taken.fetch_add(1);
    co_return std::string("sent");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    if (!up.load()) co_return std::unexpected(outage());
    taken.fetch_add(1);
    co_return ChannelResult<void>{};
  }
  std::shared_ptr<common::async::Event> next_return(const std::string&) override {
    std::lock_guard hold(mutex_);
    return back_;
  }
  // The platform is back.
  void come_back() {
    up = true;
    std::shared_ptr<common::async::Event> back;
    {
      std::lock_guard hold(mutex_);
      back = std::exchange(back_, std::make_shared<common::async::Event>());
    }
    back->set();
  }
  std::atomic<bool> up{false};
  std::atomic<int> taken{0};

 private:
  static ChannelError outage() {
    return ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait);
  }
  std::mutex mutex_;
  std::shared_ptr<common::async::Event> back_ = std::make_shared<common::async::Event>();
};

boost::asio::awaitable<void> hold_one(std::shared_ptr<ChannelSender> sender, std::string chat,
                                      std::string text, RetryPlan plan,
                                      std::shared_ptr<std::atomic<int>> held) {
  co_await send_or_hold(std::move(sender), "telegram", std::move(chat), build_final_message(std::move(text)),
                        std::move(plan));
  held->fetch_add(1);
}

void BM_LiveOutageDrain(benchmark::State& state) {
  const int held = mirbex::bench::measured_or_smoke(static_cast<int>(state.range(0)), 200);
  const int chats = std::min(held, mirbex::bench::measured_or_smoke(1000, 50));
  if (!synced::registered) return state.SkipWithError("the sync-counting file layer");
  std::int64_t commits = 0;
  std::int64_t syncs = 0;
  int delivered = 0;
  std::size_t left_chats = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    common::testing::TempDir dir("bench-live-outage-drain");
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) return state.SkipWithError("database");
    common::async::Runtime rt(1);
    auto store = std::make_shared<CountedOutbox>(*opened);
    auto replies = std::make_shared<OpenReplies>(store, dir.path / "files");
    (void)rt.block_on(replies->take_left());
    auto sender = std::make_shared<ReturningSender>();
    auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "bench-outbox");
    RetryPlan plan{.clock = common::async::steady_clock_source(),
                   .random = [] { return 0.0; },
                   .replies = replies,
                   .outbox = tasks};
    // Held through the outage, each chat's in their order.
    auto holding = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < held; ++i) {
      tasks->spawn(
          hold_one(sender, "chat-" + std::to_string(i % chats), "answer " + std::to_string(i), plan, holding),
          "bench-hold");
    }
    while (holding->load() < held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto writes_before = store->writes->load();
    const auto syncs_before = synced::syncs.load();
    state.ResumeTiming();
    sender->come_back();
    while (tasks->running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    commits += store->writes->load() - writes_before;
    syncs += synced::syncs.load() - syncs_before;
    delivered += sender->taken.load();
    left_chats += take_left_chats(rt, *opened, dir.path / "files-after");
    (void)rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
    ++round;
    state.ResumeTiming();
  }
  const double finals = static_cast<double>(held) * round;
  state.counters["held"] = held;
  state.counters["chats"] = chats;
  state.counters["commits_per_final"] = static_cast<double>(commits) / finals;
  state.counters["syncs_per_final"] = static_cast<double>(syncs) / finals;
  state.counters["delivered"] = delivered / std::max(round, 1);
  state.counters["left_chats"] = static_cast<double>(left_chats) / std::max(round, 1);
}
BENCHMARK(BM_LiveOutageDrain)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_HeldFinalsDrain)
    ->Args({600, 1, 0})
    ->Args({5000, 1, 0})
    ->Args({5000, 250, 0})
    ->Args({5000, 1000, 0})
    ->Args({5000, 5000, 0})
    ->Args({600, 1, 1})
    ->Args({5000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
